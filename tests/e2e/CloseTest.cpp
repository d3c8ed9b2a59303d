// SIGTERM while a modal window is open: the node closes the normal way,
// exits 0 and leaves its run log.
#include "support/NetLab.h"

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
using testsupport::NodeSpec;
using testsupport::ReadAll;
using testsupport::WaitUntil;

std::vector<std::string> RunLog(const std::string& folder)
{
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder + "/Quilvane_Node_Logs", ec)) {
        const QByteArray bytes = ReadAll(entry.path().string());
        for (const QByteArray& line : bytes.mid(3).split('\n'))
            if (!line.isEmpty())
                lines.push_back(line.endsWith('\r') ? line.chopped(1).toStdString() : line.toStdString());
        break;
    }
    return lines;
}

struct ModalCase {
    const char* kind;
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
    NodeSpec spec;
    spec.Nick = QStringLiteral("modal-node");
    spec.Uid = 31337;
    spec.Discovery = false;
    ASSERT_TRUE(node.Launch(lab, 1, scratch / "", spec, QVN_TEST_NODE_BINARY));
    fs::create_directories(node.Folder() + "/FILES");
    ASSERT_TRUE(node.WaitUp()) << node.StderrText();

    ASSERT_EQ(node.Command(std::string("modal ") + c.kind), std::vector<std::string>{"opening"});
    const std::string shown = std::string("modal ") + c.window;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> answer = node.Command("modalshown");
            return answer.size() == 1 && answer[0].rfind(shown, 0) == 0;
        },
        20s))
        << "the " << c.kind << " window did not open: " << node.StderrText();

    node.Process().Signal(SIGTERM);
    EXPECT_EQ(node.Process().WaitForExit(30s), 0) << node.StderrText();

    const std::vector<std::string> log = RunLog(node.Folder());
    ASSERT_GE(log.size(), 3u) << "no run log";
    EXPECT_EQ(log.front(), "MemoLog");
    EXPECT_EQ(log[log.size() - 2], "Form is closing, setting OwnerForm = NULL");
    EXPECT_EQ(log.back(), "Terminating UDP thread.");
    EXPECT_EQ(std::find(log.begin(), log.end(), "Receive port changed: restarting thread..."), log.end());
    const std::string err = node.StderrText();
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Windows, ModalClose,
                         ::testing::Values(ModalCase{"message", "QMessageBox"}, ModalCase{"help", "QDialog HelpDialog"},
                                           ModalCase{"file", "QFileDialog"}, ModalCase{"port", "QMessageBox"}),
                         [](const ::testing::TestParamInfo<ModalCase>& info) { return std::string(info.param.kind); });

} // namespace
