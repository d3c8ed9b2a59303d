// The descriptor limit the node raises for itself, and the programs it starts
// for the person, which get the limit it had at start.
#include "platform/DesktopLaunch.h"
#include "platform/SystemInfo.h"
#include "ScratchFolders.h"
#include "support/ChildProcess.h"
#include "support/RowNames.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using platformtest::TempFolder;
using testsupport::PrintTo;

namespace {

using namespace std::chrono_literals;

// A missing or unreadable file yields an empty string.
std::string Content(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a started program wrote, once it is all there (it renames its file
// into place when done).
std::optional<std::string> WaitForReport(const std::string& path)
{
    // Polls up to 10 s for the final name; since the writer renames into place, the name appearing
    // means the content is complete.
    if (!testsupport::WaitUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, 10s))
        return std::nullopt;
    return Content(path);
}

// Each test starts from a soft limit of its own and the note of the original
// forgotten, and leaves the process's limit as it found it.
class DescriptorLimit : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &FSaved), 0);
        // An infinite hard limit becomes the largest uint64, so the room checks below can compare
        // it as a number.
        FHard = FSaved.rlim_max == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : FSaved.rlim_max;
        if (FHard <= 2000)
            GTEST_SKIP() << "the hard limit " << FHard << " leaves no room to raise";
        // Clears the remembered original, so the first raise in this test records this test's own
        // starting soft limit.
        platform::ForgetOriginalDescriptorSoftLimitForTest();
    }
    void TearDown() override
    {
        ::setrlimit(RLIMIT_NOFILE, &FSaved);
        platform::ForgetOriginalDescriptorSoftLimitForTest();
    }
    static void SetSoft(std::uint64_t soft)
    {
        // Changes only the soft limit, keeping the hard limit the kernel reports.
        struct rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = static_cast<rlim_t>(soft);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    struct rlimit FSaved{};
    std::uint64_t FHard = 0;
};

TEST_F(DescriptorLimit, RaisesOnlyAsFarAsTheNodeNeeds)
{
    // Rows expect 8192 and 10000 to be reachable, so the hard limit must sit above both.
    if (FHard < 16384)
        GTEST_SKIP() << "the hard limit " << FHard << " leaves no room above the node's need";
    // 0 in the expected column means the process's hard limit, known only at run time.
    constexpr std::uint64_t kTheHardLimit = 0;
    struct Row {
        const char* name;
        std::uint64_t soft;
        std::uint64_t wanted;
        std::uint64_t expected;
    } rows[] = {
        {"a low soft limit goes up to the need", 1024, platform::kNodeDescriptorSoftLimit, 8192},
        {"a soft limit above the need is never lowered", 10000, platform::kNodeDescriptorSoftLimit, 10000},
        {"a need above the hard limit stops there", 1024, std::numeric_limits<std::uint64_t>::max(), kTheHardLimit},
    };
    // For example, soft 1024 with the node's need gives 8192, soft 10000 stays 10000, and an
    // unbounded need stops at FHard; each row forgets the original first, so the note reports that
    // row's soft value.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        platform::ForgetOriginalDescriptorSoftLimitForTest();
        SetSoft(row.soft);
        const std::uint64_t expected = row.expected == kTheHardLimit ? FHard : row.expected;
        EXPECT_EQ(platform::RaiseDescriptorSoftLimit(row.wanted), expected);
        EXPECT_EQ(platform::DescriptorSoftLimit(), expected);
        EXPECT_EQ(platform::OriginalDescriptorSoftLimit(), row.soft);
    }
}

TEST_F(DescriptorLimit, TheOriginalIsTheLimitBeforeTheFirstRaise)
{
    SetSoft(1000);
    EXPECT_EQ(platform::OriginalDescriptorSoftLimit(), 1000u) << "nothing raised yet: the limit in force";
    const std::uint64_t raised = platform::RaiseDescriptorSoftLimit();
    EXPECT_GT(raised, 1000u);
    // Raising again from 2000 still reaches the same value, and the note keeps 1000.
    SetSoft(2000);
    EXPECT_EQ(platform::RaiseDescriptorSoftLimit(), raised);
    EXPECT_EQ(platform::OriginalDescriptorSoftLimit(), 1000u) << "a later raise keeps the first note";
}

// A started program: the soft limit the process had before the raise, no
// blocked signals, none of the node's descriptors, its own session.
TEST_F(DescriptorLimit, AStartedProgramGetsWhatTheProcessHadAtStart)
{
    TempFolder temp;
    SetSoft(1000);
    const std::uint64_t raised = platform::RaiseDescriptorSoftLimit();
    ASSERT_GT(raised, 1000u);

    // A descriptor left inheritable and a blocked signal, as threads of the
    // node may have them.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    // At least 3, so it is not a standard stream, which a started program keeps.
    ASSERT_GE(inheritable, 3);
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);

    const std::string out = temp.path() + "/report";
    // Report lines: the shell's limit, the kernel's soft limit, the blocked-signal mask, whether
    // that descriptor number is open, the session id (field 6 of stat) and the parent pid; it is
    // written to a .tmp name and renamed so it is only seen whole.
    const std::string script = "{ ulimit -n; grep '^Max open files' /proc/self/limits | tr -s ' ' | cut -d' ' -f4;"
                               " grep '^SigBlk' /proc/self/status | cut -f2;"
                               " if [ -e /proc/$$/fd/" + std::to_string(inheritable) + " ]; then echo open; else echo closed; fi;"
                               " cut -d' ' -f6 /proc/$$/stat; echo $PPID; } > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'";
    const bool started = platform::LaunchDetached("sh", {"-c", script});
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(inheritable);
    ASSERT_TRUE(started);

    const std::optional<std::string> report = WaitForReport(out);
    ASSERT_TRUE(report.has_value()) << "the program did not run";
    std::istringstream lines(*report);
    std::string ulimit, limits, blocked, descriptor, session, parent;
    std::getline(lines, ulimit);
    std::getline(lines, limits);
    std::getline(lines, blocked);
    std::getline(lines, descriptor);
    std::getline(lines, session);
    std::getline(lines, parent);
    EXPECT_EQ(ulimit, "1000");
    EXPECT_EQ(limits, "1000");
    // All zeros: the SIGUSR1 blocked here does not carry into the program.
    EXPECT_EQ(blocked, "0000000000000000");
    EXPECT_EQ(descriptor, "closed");
    EXPECT_NE(session, std::to_string(::getsid(0)));
    EXPECT_NE(parent, std::to_string(::getpid())) << "the program is the node's own child and would need reaping";
    EXPECT_EQ(platform::DescriptorSoftLimit(), raised) << "the node keeps its own limit";
}

TEST(LaunchDetached, ReportsAProgramThatCannotRun)
{
    TempFolder temp;
    const std::string broken = temp.path() + "/broken";
    {
        // Executable but naming an interpreter that does not exist, so exec of it fails.
        std::ofstream(broken) << "#!/nonexistent/interpreter\n";
    }
    ASSERT_EQ(::chmod(broken.c_str(), 0700), 0);
    struct Row {
        const char* name;
        std::string program;
    } rows[] = {
        {"not in PATH", "qvn-no-such-program"},
        {"no such file", temp.path() + "/missing"},
        {"exec refuses it", broken},
        {"empty name", ""},
    };
    // Each failure must come back from LaunchDetached itself as false.
    for (const Row& row : rows)
        EXPECT_FALSE(platform::LaunchDetached(row.program, {})) << row.name;
}

// The desktop's opener is the xdg-open of PATH, and gets the URL as it is.
TEST_F(DescriptorLimit, TheDesktopOpenerGetsTheUrlAndTheStartLimit)
{
    TempFolder temp;
    const std::string out = temp.path() + "/opened";
    const std::string opener = temp.path() + "/xdg-open";
    {
        std::ofstream script(opener);
        // The fake opener records its argument count, its first argument and its soft limit, then
        // renames its report into place.
        script << "#!/bin/sh\n{ printf '%s\\n' \"$#\" \"$1\"; ulimit -n; } > '" << out << ".tmp' && mv '" << out
               << ".tmp' '" << out << "'\n";
    }
    ASSERT_EQ(::chmod(opener.c_str(), 0700), 0);
    const char* path = std::getenv("PATH");
    // A null PATH is saved as empty; the temp folder goes first, so this opener is found before
    // any other xdg-open.
    const std::string savedPath = path ? path : "";
    ::setenv("PATH", (temp.path() + ":" + savedPath).c_str(), 1);
    SetSoft(1500);
    platform::RaiseDescriptorSoftLimit();
    const std::string url = "file:///tmp/a%20b/%C3%A9t%C3%A9.txt";
    const bool started = platform::OpenWithDesktopOpener(url);
    ::setenv("PATH", savedPath.c_str(), 1);
    ASSERT_TRUE(started);
    const std::optional<std::string> report = WaitForReport(out);
    ASSERT_TRUE(report.has_value());
    // Exactly one argument, the URL with its percent-escapes untouched, and 1500, the limit from
    // before the raise.
    EXPECT_EQ(*report, "1\n" + url + "\n1500\n");
}

} // namespace
