/*
 * Tests the platform folder functions against real files, environment variables and mounts: the
 * executable folder, app data and download folders taken from the environment, the folder
 * writability probe, ForceDirectories, the choice between the executable folder and app data, the
 * cached DataFolder and the name existence checks. ScopedEnv sets variables for one test and
 * restores them afterwards. MakeSquatter plants an object under a name and records its lstat mode
 * and inode, and Look takes that fingerprint again after the code runs. ProbeWithoutHanging runs
 * each probe on its own thread, so a probe that blocks on a FIFO fails the test instead of hanging
 * it. The read-only cases need a private tmpfs mount and are skipped when none can be made.
 */
#include "platform/Folders.h"
#include "ScratchFolders.h"
#include "support/RowNames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using platformtest::ScratchMount;
using platformtest::TempFolder;
using testsupport::PrintTo; // a row prints as its name

namespace {

// The stream is a temporary, so the file is flushed and closed before the function returns; a file
// that cannot be opened is not reported.
void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : FName(name)
    {
        // The old value is copied into FOld before setenv runs, because setenv may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv(name))
            FOld = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        // A variable that was unset before is unset again, not left set to an empty string.
        if (FOld)
            setenv(FName, FOld->c_str(), 1);
        else
            unsetenv(FName);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* FName;
    // Empty when the variable was unset at construction.
    std::optional<std::string> FOld;
};

} // namespace

TEST(ExecutableFolder, HoldsThisExecutable)
{
    const std::string folder = platform::ExecutableFolder();
    ASSERT_FALSE(folder.empty());
    // The folder must be absolute and end in a slash, so a file name can be appended directly.
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.back(), '/');
    // NonFolderExists is used so that a folder with the binary's name would not pass.
    EXPECT_TRUE(platform::NonFolderExists(folder + "platform_tests"));
}

// One row: the values to set (null unsets the variable) and the app data and download folders
// expected from them.
struct AppDataCase {
    const char* name;
    const char* xdgDataHome;
    const char* home;
    const char* appData;
    const char* downloads;
};

class AppData : public testing::TestWithParam<AppDataCase> {};

TEST_P(AppData, ComesFromTheEnvironment)
{
    const AppDataCase& c = GetParam();
    ScopedEnv xdg("XDG_DATA_HOME", c.xdgDataHome);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(platform::AppDataFolder(), c.appData);
    EXPECT_EQ(platform::DefaultDownloadFolder(), c.downloads);
}

// Traced rows: XDG_DATA_HOME "/data/xdg/" gives "/data/xdg", with the trailing slash dropped.
// Without it, HOME "/home/u/" gives "/home/u/.local/share". A relative XDG value falls back to
// HOME, and when neither value is absolute both results are empty. Every row takes the download
// folder from HOME, even when XDG wins.
INSTANTIATE_TEST_SUITE_P(
    Variables, AppData,
    testing::Values(AppDataCase{"XdgWins", "/data/xdg/", "/home/u", "/data/xdg", "/home/u/QVDownloads"},
                    AppDataCase{"HomeWhenNoXdg", nullptr, "/home/u/", "/home/u/.local/share", "/home/u/QVDownloads"},
                    // The XDG rules ignore relative paths.
                    AppDataCase{"RelativeXdgIgnored", "rel/xdg", "/home/u", "/home/u/.local/share", "/home/u/QVDownloads"},
                    AppDataCase{"NothingAbsolute", "rel", "rel", "", ""}), testsupport::RowName{});

// What may already have a name in the folder, and what must become of it.
enum class Squatter { File, Fifo, LinkToFile, DanglingLink, Folder };

// Only LinkToFile creates outside. The returned fingerprint is the lstat mode and inode, or empty
// when nothing is there; lstat reads the link itself rather than its target.
std::string MakeSquatter(Squatter kind, const std::string& path, const std::string& outside)
{
    switch (kind) {
    case Squatter::File:
        WriteFile(path, "left over from an earlier run");
        break;
    case Squatter::Fifo:
        // Without O_NONBLOCK, opening a FIFO blocks until the other end is opened, which is the
        // hang ProbeWithoutHanging guards against.
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Squatter::LinkToFile:
        WriteFile(outside, "someone else's file");
        EXPECT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
        break;
    case Squatter::DanglingLink:
        // outside is never created here, so a probe that opened this link with O_CREAT would
        // create the target.
        EXPECT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
        break;
    case Squatter::Folder:
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
    }
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_mode) + ":" + std::to_string(st.st_ino) : "";
}

// A removal, a replacement or a change of type shows as a different string. Writing into an
// existing file keeps its mode and inode, so the tests check content separately.
std::string Look(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_mode) + ":" + std::to_string(st.st_ino) : "";
}

// Reads the whole file as bytes; a missing file reads as empty.
std::string Content(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The probe, on a thread of its own: a probe that waited on a FIFO would
// otherwise hang the test. A stuck probe is let go by opening the FIFO.
std::optional<bool> ProbeWithoutHanging(const std::function<bool()>& probe, const std::vector<std::string>& fifos)
{
    // std::launch::async forces a separate thread, so wait_for can time out while the probe is
    // blocked.
    auto result = std::async(std::launch::async, probe);
    if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        return result.get();
    for (const std::string& fifo : fifos) {
        // A non-blocking open for reading succeeds at once and gives the FIFO a reader, which lets
        // a probe blocked opening it for writing go on.
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    // Waits for the released probe to finish; nullopt then tells the caller it had hung.
    result.wait();
    return std::nullopt;
}

struct SquatterRow {
    const char* name;
    Squatter kind;
};

class WritabilityProbe : public testing::TestWithParam<SquatterRow> {};

// The old probe's fixed name: whatever has it is left exactly as it was.
TEST_P(WritabilityProbe, LeavesWhatHasTheOldProbeNameAlone)
{
    // Link targets go into elsewhere, so they are never counted among temp's entries.
    TempFolder temp, elsewhere;
    const std::string old = temp.path() + "/__writetest.tmp";
    const std::string outside = elsewhere.path() + "/target";
    const std::string before = MakeSquatter(GetParam().kind, old, outside);
    const std::optional<bool> writable =
        ProbeWithoutHanging([&] { return platform::IsFolderWritable(temp.path()); }, {old});
    ASSERT_TRUE(writable.has_value()) << "the probe waited on what has its old name";
    EXPECT_TRUE(*writable);
    // Equal fingerprints mean the object was neither removed, replaced nor changed in type.
    EXPECT_EQ(Look(old), before);
    if (GetParam().kind == Squatter::File) {
        EXPECT_EQ(Content(old), "left over from an earlier run");
    }
    if (GetParam().kind == Squatter::LinkToFile) {
        EXPECT_EQ(Content(outside), "someone else's file");
    }
    if (GetParam().kind == Squatter::DanglingLink) {
        EXPECT_FALSE(platform::NameExists(outside)) << "the probe created the link's target";
    }
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
        (void)entry;
        ++entries;
    }
    // Exactly one entry, the squatter, may remain, so the probe's own file must be gone.
    EXPECT_EQ(entries, 1u) << "the probe left a file behind";
}

// Names of the new probe's own pattern that are taken are passed over,
// whatever has them, and nothing is written through them.
TEST_P(WritabilityProbe, PassesOverTakenNamesOfItsOwnPattern)
{
    TempFolder temp, elsewhere;
    const std::string outside = elsewhere.path() + "/target";
    std::vector<std::string> taken, before, fifos;
    // Three names from the real generator are taken in advance, each occupied by the row's kind of
    // object.
    for (int i = 0; i < 3; ++i) {
        taken.push_back(platform::NextWritabilityProbeName());
        before.push_back(MakeSquatter(GetParam().kind, temp.path() + "/" + taken.back(), outside));
        fifos.push_back(temp.path() + "/" + taken.back());
    }
    // A fourth name, left free, which the name source hands out once the taken names are used up.
    const std::string fresh = platform::NextWritabilityProbeName();
    std::vector<std::string> offered;
    // The name source given to the probe returns taken[0..2] in order, then fresh on every later
    // call. It records each name it hands out.
    auto names = [&, next = std::size_t(0)]() mutable {
        offered.push_back(next < taken.size() ? taken[next] : fresh);
        ++next;
        return offered.back();
    };
    const std::optional<bool> writable =
        ProbeWithoutHanging([&] { return platform::IsFolderWritable(temp.path(), names); }, fifos);
    ASSERT_TRUE(writable.has_value()) << "the probe waited on a taken name";
    EXPECT_TRUE(*writable);
    // Exactly four offers mean the probe moved past each taken name and stopped at the first free
    // one.
    EXPECT_EQ(offered, (std::vector<std::string>{taken[0], taken[1], taken[2], fresh}));
    for (std::size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(Look(temp.path() + "/" + taken[i]), before[i]) << taken[i];
    EXPECT_FALSE(platform::NameExists(temp.path() + "/" + fresh)) << "the probe was not removed";
    if (GetParam().kind == Squatter::LinkToFile) {
        EXPECT_EQ(Content(outside), "someone else's file");
    }
    if (GetParam().kind == Squatter::DanglingLink) {
        EXPECT_FALSE(platform::NameExists(outside));
    }
}

INSTANTIATE_TEST_SUITE_P(Squatters, WritabilityProbe,
                         testing::Values(SquatterRow{"File", Squatter::File}, SquatterRow{"Fifo", Squatter::Fifo},
                                         SquatterRow{"LinkToFile", Squatter::LinkToFile},
                                         SquatterRow{"DanglingLink", Squatter::DanglingLink},
                                         SquatterRow{"Folder", Squatter::Folder}),
                         testsupport::RowName{});

TEST(IsFolderWritable, EveryNameTakenCountsAsNotWritable)
{
    TempFolder temp;
    const std::string name = platform::NextWritabilityProbeName();
    // A FIFO needs no link target, so outside is empty.
    MakeSquatter(Squatter::Fifo, temp.path() + "/" + name, "");
    int offered = 0;
    // The source always returns the one occupied name.
    EXPECT_FALSE(platform::IsFolderWritable(temp.path(), [&] {
        ++offered;
        return name;
    }));
    // The probe gives up after kWritabilityProbeAttempts names and reports not writable; the count
    // shows it neither stops early nor keeps asking.
    EXPECT_EQ(offered, platform::kWritabilityProbeAttempts);
}

TEST(IsFolderWritable, EachCallHasANameOfItsOwn)
{
    const std::string first = platform::NextWritabilityProbeName();
    const std::string second = platform::NextWritabilityProbeName();
    EXPECT_NE(first, second);
    // New names must differ from the old fixed name and hold no slash, so the probe file always
    // lands in the probed folder itself.
    EXPECT_NE(first, "__writetest.tmp");
    EXPECT_EQ(first.find('/'), std::string::npos);
    TempFolder temp;
    EXPECT_TRUE(platform::IsFolderWritable(temp.path()));
    // A trailing slash on the folder must give the same answer.
    EXPECT_TRUE(platform::IsFolderWritable(temp.path() + "/"));
    // Both probes removed their files.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST(IsFolderWritable, MissingFolderIsNotWritableAndNotCreated)
{
    TempFolder temp;
    const std::string missing = temp.path() + "/not-there";
    EXPECT_FALSE(platform::IsFolderWritable(missing));
    // The probe must not create the folder it is asked about.
    EXPECT_FALSE(platform::DirectoryExists(missing));
}

TEST(ForceDirectories, CreatesEveryMissingLevel)
{
    TempFolder temp;
    const std::string nested = temp.path() + "/a/b/c/";
    EXPECT_TRUE(platform::ForceDirectories(nested));
    EXPECT_TRUE(platform::DirectoryExists(temp.path() + "/a/b/c"));
    // A folder that already exists counts as success.
    EXPECT_TRUE(platform::ForceDirectories(nested)) << "an existing folder is success";
}

TEST(ForceDirectories, FailsBelowAFile)
{
    TempFolder temp;
    WriteFile(temp.path() + "/file", "x");
    // A regular file in the path makes creation below it fail, and so does an empty path.
    EXPECT_FALSE(platform::ForceDirectories(temp.path() + "/file/sub"));
    EXPECT_FALSE(platform::ForceDirectories(""));
}

TEST(ChooseDataFolder, WritableExecutableFolderIsUsedBeside)
{
    TempFolder exe, appData;
    const auto choice = platform::ChooseDataFolder(exe.path(), appData.path());
    EXPECT_TRUE(choice.besideExecutable);
    // The chosen folder comes back with a trailing slash added.
    EXPECT_EQ(choice.folder, exe.path() + "/");
    // The app data subfolder is created only when it is chosen.
    EXPECT_FALSE(platform::DirectoryExists(appData.path() + "/QuilvaneNode"));
}

// Root ignores permission bits, so a read-only mount is the only honest way to
// give the executable a folder that cannot be written.
class ReadOnlyExecutableFolder : public testing::Test {
protected:
    // The tmpfs is remounted read-only. The macro skips the test when no private mount can be made
    // and fails it on any other mount error.
    void SetUp() override { QVN_MOUNT_OR_SKIP(FMount, FRoot.path() + "/exe", "size=64k", true); }
    std::string exeFolder() const { return FRoot.path() + "/exe/"; }

    TempFolder FRoot;
    // Declared after FRoot, so it is destroyed first: the mount is detached before FRoot removes
    // the folder that holds it.
    ScratchMount FMount;
};

TEST_F(ReadOnlyExecutableFolder, IsNotWritable)
{
    EXPECT_FALSE(platform::IsFolderWritable(exeFolder()));
    EXPECT_FALSE(platform::ForceDirectories(exeFolder() + "sub"));
}

TEST_F(ReadOnlyExecutableFolder, FallsBackToTheCreatedAppDataFolder)
{
    TempFolder appData;
    const std::string base = appData.path() + "/share";
    // base does not exist yet, so choosing it must create base and the subfolder beneath it.
    const auto choice = platform::ChooseDataFolder(exeFolder(), base);
    EXPECT_FALSE(choice.besideExecutable);
    EXPECT_EQ(choice.folder, base + "/QuilvaneNode/");
    EXPECT_TRUE(platform::DirectoryExists(choice.folder));
    EXPECT_TRUE(platform::IsFolderWritable(choice.folder));
}

TEST(DataFolder, IsDecidedOnceAndCanBeForcedForTests)
{
    const platform::DataFolderChoice forced{"/forced/", false};
    // With a choice, DataFolder returns that choice without deciding; with nullptr, the next call
    // decides anew.
    platform::ResetDataFolderForTest(&forced);
    EXPECT_EQ(platform::DataFolder().folder, "/forced/");
    EXPECT_FALSE(platform::DataFolder().besideExecutable);

    platform::ResetDataFolderForTest(nullptr);
    // Computed directly, to compare with what DataFolder decides after the reset.
    const auto expected = platform::ChooseDataFolder(platform::ExecutableFolder(), platform::AppDataFolder());
    const platform::DataFolderChoice& first = platform::DataFolder();
    EXPECT_EQ(first.folder, expected.folder);
    EXPECT_EQ(first.besideExecutable, expected.besideExecutable);
    // A second call returns the same object, so the choice is made once and kept.
    EXPECT_EQ(&platform::DataFolder(), &first);
    // Resets again so that later tests start undecided.
    platform::ResetDataFolderForTest(nullptr);
}

TEST(FileAndDirectoryExists, TellFilesFromFolders)
{
    TempFolder temp;
    WriteFile(temp.path() + "/f", "");
    EXPECT_TRUE(platform::NonFolderExists(temp.path() + "/f"));
    EXPECT_FALSE(platform::DirectoryExists(temp.path() + "/f"));
    EXPECT_FALSE(platform::NonFolderExists(temp.path()));
    EXPECT_TRUE(platform::DirectoryExists(temp.path()));
    EXPECT_FALSE(platform::NonFolderExists(temp.path() + "/none"));
}

// The name itself counts, whatever it is: the chat log is not saved over a
// name that a load could not read, a link that leads nowhere included.
TEST(NameExists, CountsEveryKindOfNameAndNothingElse)
{
    TempFolder temp;
    WriteFile(temp.path() + "/f", "");
    ASSERT_EQ(::symlink((temp.path() + "/gone").c_str(), (temp.path() + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((temp.path() + "/fifo").c_str(), 0600), 0);
    EXPECT_TRUE(platform::NameExists(temp.path() + "/f"));
    EXPECT_TRUE(platform::NameExists(temp.path()));
    EXPECT_TRUE(platform::NameExists(temp.path() + "/dangling"));
    // NonFolderExists follows the link and finds nothing, while NameExists counts the link itself.
    EXPECT_FALSE(platform::NonFolderExists(temp.path() + "/dangling"));
    EXPECT_TRUE(platform::NameExists(temp.path() + "/fifo"));
    EXPECT_FALSE(platform::NameExists(temp.path() + "/none"));
    EXPECT_FALSE(platform::NameExists(""));
}
