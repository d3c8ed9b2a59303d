// SIGTERM while a modal window is open: the node closes the normal way,
// exits 0 and leaves its run log.
#include "support/NetLab.h"
#include "support/RowNames.h"

#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <csignal>
#include <filesystem>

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

} // namespace
