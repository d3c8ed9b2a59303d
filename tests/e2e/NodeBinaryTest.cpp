// The real node binary, started as a user would, each run in a network
// namespace of its own (and, for the read-only case, a mount namespace).
#include "core/AppSettings.h"
#include "core/SettingsFile.h"
#include "NodeProcess.h"
#include "support/FifoTrap.h"
#include "support/NodeFiles.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using e2e::NodeProcess;
using e2e::Scratch;
using e2e::WaitUntil;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Sets the nickname in a settings file and keeps every other field the file already holds; a
// missing or empty file starts from the defaults with a fixed UID instead. A failed ASSERT here
// returns only from this helper, and the calling test goes on.
void WriteSettingsWithNick(const std::string& path, const QString& nick)
{
    AppSettingsRecord settings;
    SetDefaultAppSettings(settings);
    const QByteArray existing = ReadAll(path);
    // Bytes that are present must decode, so a damaged file stops the helper and is never
    // overwritten with defaults.
    if (!existing.isEmpty())
        ASSERT_TRUE(DecodeAppSettings(existing, settings));
    else
        settings.Uid = 424242.0;
    SetFieldText(settings.NickName, nick);
    settings.Discovery = 0; // nothing to discover in an empty namespace
    ASSERT_TRUE(WriteAll(path, EncodeAppSettings(settings)));
}

// The one run log of a node folder, as lines; its byte-order mark and line
// ends checked.
std::vector<std::string> RunLogLines(const std::string& nodeFolder)
{
    bool framed = false;
    // The shared reader sets framed to say whether the byte-order mark and the CR LF line ends
    // were found. Here that is an EXPECT, not an ASSERT, so the lines still come back for the
    // checks that follow.
    std::vector<std::string> lines = testsupport::RunLogLines(nodeFolder, &framed);
    EXPECT_TRUE(framed) << "the run log does not start with the byte-order mark or a line does not end in CR LF";
    return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& wanted)
{
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

TEST(NodeBinary, FirstStartThenNormalRunKeepFilesBesideTheBinary)
{
    Scratch scratch;
    ASSERT_TRUE(scratch.InstallNode());
    const std::string bin = scratch.Bin();
    // The node is started from this folder so the test can show it writes nothing into its working
    // directory.
    const std::string elsewhere = scratch / "cwd";
    const std::string home = scratch.Home();
    fs::create_directories(elsewhere);
    const std::vector<std::string> env = e2e::NodeEnvironment(home);

    // First start: settings with a new UID beside the binary; the welcome
    // window waits for a nickname and a SIGTERM ends the program there.
    {
        NodeProcess node;
        // unshare --net gives the node a network namespace of its own, with no peers to find.
        ASSERT_TRUE(node.Start({"unshare", "--net", "--", bin + "/QuilvaneNode"}, elsewhere, env));
        // The file only counts once it reaches the full settings size, so a half-written file is
        // never decoded.
        ASSERT_TRUE(WaitUntil([&] { return ReadAll(bin + "/AppSettings.dat").size() == kSettingsFileSize; }, 20s));
        EXPECT_EQ(node.Close(20s), 0);
    }
    AppSettingsRecord first;
    ASSERT_TRUE(DecodeAppSettings(ReadAll(bin + "/AppSettings.dat"), first));
    EXPECT_GE(first.Uid, 1.0);
    // With no download folder chosen yet, the node picks one under the data folder of the HOME
    // given in env.
    EXPECT_EQ(FieldText(first.DownloadFolder), QString::fromStdString(home + "/data/QuilvaneNode"));
    EXPECT_TRUE(fs::is_directory(home + "/data/QuilvaneNode/FILES"));
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // With a nickname the node comes up whole, and SIGTERM closes it in order.
    WriteSettingsWithNick(bin + "/AppSettings.dat", QStringLiteral("e2e-node"));
    {
        NodeProcess node;
        ASSERT_TRUE(node.Start({"unshare", "--net", "--", bin + "/QuilvaneNode"}, elsewhere, env));
        // The UDP port being bound is taken as the sign that the node is fully up before it is
        // closed.
        ASSERT_TRUE(WaitUntil([&] { return node.HasUdpPort(57297); }, 20s));
        EXPECT_EQ(node.Close(30s), 0);
    }
    const std::vector<std::string> lines = RunLogLines(bin);
    // At least the header line and the two closing lines checked below must be present.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "MemoLog");
    EXPECT_TRUE(Contains(lines, "Data folder: " + bin + "/"));
    EXPECT_TRUE(Contains(lines, "WSAStartup OK"));
    EXPECT_TRUE(Contains(lines, "Welcome, e2e-node"));
    EXPECT_TRUE(Contains(lines, "Receiver thread started"));
    // The last two lines fix the shutdown order: the form closes first, then the UDP thread ends.
    EXPECT_EQ(lines[lines.size() - 2], "Form is closing, setting OwnerForm = NULL");
    EXPECT_EQ(lines.back(), "Terminating UDP thread.");
    AppSettingsRecord second;
    ASSERT_TRUE(DecodeAppSettings(ReadAll(bin + "/AppSettings.dat"), second));
    // The second start decodes the same file, so a changed UID would mean the node made a new one
    // over an existing file.
    EXPECT_EQ(second.Uid, first.Uid) << "the UID stays once made";
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A room of nodes first started together: each makes a UID of its own.
TEST(NodeBinary, TenFirstStartsAtOnceMakeTenDistinctUids)
{
    constexpr int kNodes = 10;
    std::vector<std::unique_ptr<Scratch>> scratches;
    std::vector<std::unique_ptr<NodeProcess>> nodes;
    for (int i = 0; i < kNodes; ++i) {
        scratches.push_back(std::make_unique<Scratch>());
        ASSERT_TRUE(scratches.back()->InstallNode());
    }
    // All ten are started before any wait, so their first starts overlap and race to make their
    // UIDs.
    for (const auto& scratch : scratches) {
        nodes.push_back(std::make_unique<NodeProcess>());
        ASSERT_TRUE(nodes.back()->Start({"unshare", "--net", "--", scratch->Bin() + "/QuilvaneNode"}, scratch->Home(),
                                        e2e::NodeEnvironment(scratch->Home())));
    }
    for (const auto& scratch : scratches)
        ASSERT_TRUE(WaitUntil(
            [&] { return ReadAll(scratch->Bin() + "/AppSettings.dat").size() == kSettingsFileSize; }, 30s));
    std::this_thread::sleep_for(300ms); // as NodeProcess::Close: the node settles after coming up
    for (const auto& node : nodes)
        node->Signal(SIGTERM);
    std::set<double> uids;
    for (int i = 0; i < kNodes; ++i) {
        EXPECT_EQ(nodes[std::size_t(i)]->WaitForExit(30s), 0);
        AppSettingsRecord settings;
        ASSERT_TRUE(DecodeAppSettings(ReadAll(scratches[std::size_t(i)]->Bin() + "/AppSettings.dat"), settings));
        // Each UID must be a whole number from 1 to 2147483647.
        EXPECT_GE(settings.Uid, 1.0);
        EXPECT_LE(settings.Uid, 2147483647.0);
        EXPECT_EQ(settings.Uid, std::floor(settings.Uid));
        uids.insert(settings.Uid);
    }
    // The set drops duplicates, so a size of ten means no two nodes drew the same UID.
    EXPECT_EQ(uids.size(), std::size_t(kNodes));
}

TEST(NodeBinary, ReadOnlyFolderFallsBackToTheUserDataFolder)
{
    Scratch scratch;
    const std::string ro = scratch / "ro";
    const std::string home = scratch / "home";
    const std::string fallback = home + "/data/QuilvaneNode";
    fs::create_directories(ro);
    fs::create_directories(fallback);
    // The fallback folder already holds settings with a nickname, so the node comes fully up there
    // instead of waiting at the welcome window.
    WriteSettingsWithNick(fallback + "/AppSettings.dat", QStringLiteral("ro-node"));
    const std::vector<std::string> env = e2e::NodeEnvironment(home);

    // Inside the new mount namespace, the script mounts a tmpfs over ro, copies the binary into
    // it, remounts it read-only and execs the copy. The paths are wrapped in single quotes and
    // must not contain one.
    const std::string script = "mount -t tmpfs tmpfs '" + ro + "' && cp '" + std::string(QVN_NODE_BINARY) + "' '" + ro
                               + "/QuilvaneNode' && mount -o remount,ro '" + ro + "' && exec '" + ro + "/QuilvaneNode'";
    NodeProcess node;
    // --propagation private keeps the tmpfs and remount inside this namespace.
    ASSERT_TRUE(node.Start({"unshare", "--net", "--mount", "--propagation", "private", "--", "sh", "-c", script}, home, env));
    // If the port never appears, a positive exit status within a second is read as the mount steps
    // failing, and the test skips. Any other result fails it.
    if (!WaitUntil([&] { return node.HasUdpPort(57297); }, 20s)) {
        const int status = node.WaitForExit(1s);
        if (status > 0)
            GTEST_SKIP() << "no private mount could be made here (exit " << status << ")";
        FAIL() << "the node did not come up";
    }
    EXPECT_EQ(node.Close(30s), 0);

    // The run log is looked for in the fallback folder, because the binary's own folder could not
    // take it.
    const std::vector<std::string> lines = RunLogLines(fallback);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(Contains(lines, "Data folder: " + fallback + "/ (the program's own folder cannot be written)"));
    EXPECT_TRUE(Contains(lines, "Welcome, ro-node"));
}

TEST(NodeBinary, FifosNamedLikeItsFilesNeitherBlockNorStopTheStart)
{
    Scratch scratch;
    ASSERT_TRUE(scratch.InstallNode());
    const std::string bin = scratch.Bin();
    const std::string home = scratch.Home();
    const std::vector<std::string> env = e2e::NodeEnvironment(home);

    // withSettings false makes the case a first start. links lists names made into symlinks to
    // outside.
    struct Case {
        const char* proves;
        std::vector<std::string> fifos;
        bool withSettings;
        // Names made links to a file elsewhere, which must stay as it is.
        std::vector<std::string> links = {};
    };
    const Case cases[] = {
        {"every record file is a FIFO",
         {"KnownPeers.dat", "MessageLog.txt", "SentFiles.dat", "ReceivedFiles.dat", "ReceivedWhen.dat"}, true},
        // Unreadable settings are a first start: the FIFO is replaced by a whole file.
        {"the settings file is a FIFO", {"AppSettings.dat"}, false},
        // The folder's writability probe once had this fixed name; a writer's
        // open of the FIFO would wait for a reader before the signals are set.
        {"a FIFO has the writability probe's old name", {"__writetest.tmp"}, true},
        {"a link to a file elsewhere has the writability probe's old name", {}, true, {"__writetest.tmp"}},
    };
    const std::string outside = scratch / "outside.txt";
    // All cases share one bin folder and run in order, so each one first clears the folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proves);
        std::error_code ignored;
        // Every file but the binary is removed, so nothing from an earlier case, not even the run
        // log, carries over.
        for (const auto& entry : fs::directory_iterator(bin))
            if (entry.path().filename() != "QuilvaneNode")
                fs::remove_all(entry.path(), ignored);
        if (c.withSettings)
            WriteSettingsWithNick(bin + "/AppSettings.dat", QStringLiteral("fifo-node"));
        std::vector<std::unique_ptr<testsupport::FifoTrap>> traps;
        for (const std::string& name : c.fifos) {
            // Each trap puts a FIFO at a name the node uses for its own files.
            traps.push_back(std::make_unique<testsupport::FifoTrap>(bin + "/" + name));
            ASSERT_TRUE(traps.back()->Made()) << name;
        }
        // The outside file is rewritten before each case, so the check at the end only sees writes
        // from this run.
        ASSERT_TRUE(WriteAll(outside, QByteArray("not the node's")));
        for (const std::string& name : c.links)
            fs::create_symlink(outside, bin + "/" + name);
        {
            NodeProcess node;
            ASSERT_TRUE(node.Start({"unshare", "--net", "--", bin + "/QuilvaneNode"}, home, env));
            // With settings, the bound port shows the node is up. Without them, the node stops at
            // the welcome window, so the replaced settings file is awaited instead.
            if (c.withSettings)
                ASSERT_TRUE(WaitUntil([&] { return node.HasUdpPort(57161); }, 20s));
            else
                ASSERT_TRUE(WaitUntil(
                    [&] {
                        // Never open the FIFO from here: that is what the trap watches for.
                        return fs::is_regular_file(bin + "/AppSettings.dat")
                               && ReadAll(bin + "/AppSettings.dat").size() == kSettingsFileSize;
                    },
                    20s));
            EXPECT_EQ(node.Close(30s), 0);
        }
        for (std::size_t i = 0; i < traps.size(); ++i)
            EXPECT_FALSE(traps[i]->Sprung()) << c.fifos[i] << " was opened for reading and would have blocked";
        EXPECT_EQ(ReadAll(outside), QByteArray("not the node's")) << "written through a link";
        for (const std::string& name : c.links)
            EXPECT_TRUE(fs::is_symlink(bin + "/" + name)) << name << " was replaced or removed";
        // Only a case with settings starts the node fully, so only those cases have the receiver
        // and UDP lines to check.
        if (c.withSettings) {
            const std::vector<std::string> lines = RunLogLines(bin);
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(Contains(lines, "Receiver thread started"));
            EXPECT_EQ(lines.back(), "Terminating UDP thread.");
        }
    }
}

} // namespace
