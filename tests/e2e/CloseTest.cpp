// SIGTERM while a modal window is open: the node closes the normal way,
// exits 0 and leaves its run log. SIGTERM with a worker that never ends: the
// node exits in bounded time with its files whole, and what a cut save left
// is gone after the next start.
#include "support/NetLab.h"
#include "support/NodeFiles.h"
#include "support/RowNames.h"
#include "core/KnownPeers.h"
#include "core/MessageLogFile.h"
#include "platform/FileIO.h"

#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LabNode;
using testsupport::NetLab;
using testsupport::NodeProfile;
using testsupport::RunLogLines;
using testsupport::WaitUntil;

using testsupport::PrintTo; // a failing row prints its name

struct ModalCase {
    const char* name;   // the kind of window, as the test node's modal command takes it
    const char* window; // the class of the modal window
};

class ModalClose : public ::testing::TestWithParam<ModalCase> {};

TEST_P(ModalClose, SigtermWithTheWindowOpenClosesTheNodeTheNormalWay)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    const ModalCase& c = GetParam();
    testsupport::ScratchFolder scratch;
    NetLab lab({"10.77.0.11"});
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    LabNode node;
    NodeProfile profile;
    profile.Nick = QStringLiteral("modal-node");
    profile.Uid = 31337;
    profile.Discovery = false;
    ASSERT_TRUE(node.Launch(lab, 1, scratch / "", profile, QVN_TEST_NODE_BINARY));
    fs::create_directories(node.Folder() + "/FILES");
    ASSERT_TRUE(node.WaitUp()) << node.StderrText();

    ASSERT_EQ(node.Command(std::string("modal ") + c.name), std::vector<std::string>{"opening"});
    const std::string shown = std::string("modal ") + c.window;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> answer = node.Command("modalshown");
            return answer.size() == 1 && answer[0].rfind(shown, 0) == 0;
        },
        20s))
        << "the " << c.name << " window did not open: " << node.StderrText();

    node.Process().Signal(SIGTERM);
    EXPECT_EQ(node.Process().WaitForExit(30s), 0) << node.StderrText();

    const std::vector<std::string> log = RunLogLines(node.Folder());
    ASSERT_GE(log.size(), 3u) << "no run log";
    EXPECT_EQ(log.front(), "MemoLog");
    EXPECT_EQ(log[log.size() - 2], "Form is closing, setting OwnerForm = NULL");
    EXPECT_EQ(log.back(), "Terminating UDP thread.");
    EXPECT_EQ(std::find(log.begin(), log.end(), "Receive port changed: restarting thread..."), log.end());
    EXPECT_EQ(testsupport::SanitizerReport(node.StderrText()), "");
}

INSTANTIATE_TEST_SUITE_P(Windows, ModalClose,
                         ::testing::Values(ModalCase{"message", "QMessageBox"}, ModalCase{"help", "QDialog HelpDialog"},
                                           ModalCase{"file", "QFileDialog"}, ModalCase{"port", "QMessageBox"}),
                         testsupport::RowName{});

// Launches the node of this folder, waits until it is up, runs what the
// test asks of it, sends SIGTERM and gives the time from the signal to its
// exit; -1 ms when it did not exit 0.
std::chrono::milliseconds RunAndClose(const NetLab& lab, const testsupport::ScratchFolder& scratch,
                                      const NodeProfile& profile, const std::function<void(LabNode&)>& before)
{
    LabNode node;
    // The same folder each time: the copy of the program from the last run goes first.
    fs::remove(fs::path(scratch / "node1") / fs::path(QVN_TEST_NODE_BINARY).filename());
    if (!node.Launch(lab, 1, scratch / "", profile, QVN_TEST_NODE_BINARY) || !node.WaitUp()) {
        ADD_FAILURE() << "the node did not come up: " << node.StderrText();
        return std::chrono::milliseconds(-1);
    }
    before(node);
    const auto start = std::chrono::steady_clock::now();
    node.Process().Signal(SIGTERM);
    const int code = node.Process().WaitForExit(30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(code, 0) << node.StderrText();
    EXPECT_EQ(testsupport::SanitizerReport(node.StderrText()), "");
    return code == 0 ? took : std::chrono::milliseconds(-1);
}

TEST(StuckWorkerClose, ExitsWithinIdlePlusTwoSecondsAndTheNextStartLeavesNoTemporaryFile)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    testsupport::ScratchFolder scratch;
    NetLab lab({"10.77.0.12"});
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    NodeProfile profile;
    profile.Nick = QStringLiteral("stuck-node");
    profile.Uid = 31338;
    profile.Discovery = false;
    const std::string folder = scratch / "node1";
    const auto logs = fs::path(folder) / "Quilvane_Node_Logs";

    // What the last run's cut saves left beside the node's files.
    fs::create_directories(logs);
    const auto cutName = [](const std::string& target, const std::string& random) {
        std::string name = platform::SaveTempPattern(target);
        return name.replace(name.size() - random.size(), random.size(), random);
    };
    const std::vector<fs::path> cut = {fs::path(folder) / cutName("MessageLog.txt", "k3Jd9Q"),
                                       fs::path(folder) / cutName("ReceivedFiles.dat", "00aZ9z"),
                                       logs / cutName("Quilvane_Node_Log_260101_101010.txt", "Qq1Ww2")};
    for (const fs::path& path : cut)
        std::ofstream(path) << "part of a save";

    const auto idle = RunAndClose(lab, scratch, profile, [&](LabNode&) {
        for (const fs::path& path : cut)
            EXPECT_FALSE(fs::exists(path)) << path << " is still there after the start";
    });
    ASSERT_GE(idle.count(), 0);
    fs::remove_all(logs);

    // A chat log that the node loads and saves again at its close.
    {
        const QByteArray bytes
            = EncodeMessageLog({QStringLiteral("2026-01-01 10:10:10 [peer]:\r\na line the chat log keeps\r\n")});
        std::ofstream(folder + "/MessageLog.txt", std::ios::binary).write(bytes.constData(), bytes.size());
    }
    const auto stuck = RunAndClose(lab, scratch, profile, [](LabNode& node) {
        const std::vector<std::string> answer = node.Command("stuckworker");
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].rfind("stuck ", 0), 0u);
    });
    ASSERT_GE(stuck.count(), 0);
    std::printf("close: idle %lld ms, with a worker that never ends %lld ms\n", static_cast<long long>(idle.count()),
                static_cast<long long>(stuck.count()));
    // The 2 s are the close's wait for workers; the rest is slack for a loaded machine.
    EXPECT_LE(stuck, idle + 2000ms + 1000ms);

    // Every file whole.
    bool framed = false;
    const std::vector<std::string> log = RunLogLines(folder, &framed);
    EXPECT_TRUE(framed) << "the run log is cut";
    EXPECT_NE(std::find(log.begin(), log.end(), "Terminating UDP thread."), log.end());
    EXPECT_EQ(log.back(), "Warning: 1 worker thread(s) still running; closing without them");
    const QByteArray chat = testsupport::ReadAll(folder + "/MessageLog.txt");
    const std::deque<QString> lines = ParseMessageLog(chat);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines.front().contains(QStringLiteral("a line the chat log keeps")));
    EXPECT_EQ(EncodeMessageLog(lines), chat) << "the chat log is not whole";
    const QByteArray peers = testsupport::ReadAll(folder + "/KnownPeers.dat");
    std::vector<KnownPeerRecord> known;
    EXPECT_TRUE(ParseKnownPeers(reinterpret_cast<const std::uint8_t*>(peers.constData()),
                                static_cast<std::size_t>(peers.size()), known));
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(platform::SaveTempTarget(entry.path().filename().string()), "") << entry.path();
}

} // namespace
