// A person at one node's window, replayed with QTest on its real widgets, and
// what the other node on the LAN shows for it: group texts by button and by
// Enter, the peer panel opened from the grid, a private text and a file sent
// from that panel.
#include "core/Identifiers.h"
#include "LabNodes.h"
#include "support/NetLab.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Escape;
using testsupport::LabNode;
using testsupport::NetLab;
using testsupport::NodeProfile;
using testsupport::ReadAll;
using testsupport::Unescape;
using testsupport::WaitUntil;

// A path as one word of qt-pick-files.
std::string PathWord(const std::string& path) { return testsupport::EscapeWord(QString::fromStdString(path)); }

class UiReplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLab::Possible())
            GTEST_SKIP() << "network namespaces need root and ip";
        FLab = std::make_unique<NetLab>(2);
        ASSERT_TRUE(FLab->Ready()) << FLab->Error();
        const std::vector<NodeProfile> profiles = {{QStringLiteral("alice"), 7001}, {QStringLiteral("bob"), 7002}};
        const std::string failed = testsupport::StartNodes(*FLab, FScratch / "", profiles, QVN_TEST_NODE_BINARY, FNodes);
        ASSERT_TRUE(failed.empty()) << failed;
    }
    void TearDown() override
    {
        e2e::ExpectNodesCloseCleanly(FNodes);
        FNodes.clear();
        FLab.reset();
    }

    LabNode& Alice() { return *FNodes[0]; }
    LabNode& Bob() { return *FNodes[1]; }

    // One replayed action at alice's window; its single answer line.
    std::string Act(const std::string& command)
    {
        const std::vector<std::string> answer = Alice().Command(command);
        if (answer.size() == 1)
            return answer[0];
        return "(" + std::to_string(answer.size()) + " lines) " + Alice().StderrText();
    }
    QString TextOf(const std::string& widget)
    {
        const std::string line = Act("qt-text " + widget);
        return line.rfind("text ", 0) == 0 ? Unescape(line.substr(5)) : QStringLiteral("<") + QString::fromStdString(line) + QStringLiteral(">");
    }
    // The grid row that lists this UID as active, -1 when none does.
    int ActiveGridRow(double uid)
    {
        for (const std::string& line : Alice().Command("qt-text PeerGrid")) {
            if (line.rfind("row ", 0) != 0)
                continue;
            const std::size_t gap = line.find(' ', 4);
            const QStringList cells = Unescape(line.substr(gap + 1)).split(QLatin1Char('\t'));
            if (cells.size() == 4 && cells[0] == UidText(uid) && cells[3] == QStringLiteral("Yes"))
                return std::stoi(line.substr(4, gap - 4));
        }
        return -1;
    }
    bool BobShows(const QString& text)
    {
        return WaitUntil([&] { return Bob().HasChatText(QStringLiteral("alice"), text); }, 10s, 100ms);
    }

    testsupport::ScratchFolder FScratch;
    std::unique_ptr<NetLab> FLab;
    std::vector<std::unique_ptr<LabNode>> FNodes;
};

TEST_F(UiReplay, TextsPanelAndFileFromTheWindowReachThePeer)
{
    const double bobUid = Bob().Profile().Uid;
    ASSERT_TRUE(testsupport::EveryoneListsEveryone(FNodes, {7001, 7002}));

    // Group text by the button; the window empties the memo once it went out.
    const QString byButton = QStringLiteral("by the button \u00e9\u20ac");
    ASSERT_EQ(Act("qt-type MemoInput " + Escape(byButton)), "typed");
    ASSERT_EQ(TextOf("MemoInput"), byButton);
    ASSERT_EQ(Act("qt-click BitBtnSendAll"), "clicked");
    EXPECT_TRUE(BobShows(byButton));
    EXPECT_TRUE(WaitUntil([&] { return TextOf("MemoInput").isEmpty(); }, 5s, 100ms)) << TextOf("MemoInput").toStdString();

    // Group text by Enter: the Enter is swallowed and sends.
    const QString byEnter = QStringLiteral("by the Enter key");
    ASSERT_EQ(Act("qt-type MemoInput " + Escape(byEnter)), "typed");
    ASSERT_EQ(Act("qt-key MemoInput Return"), "pressed");
    EXPECT_TRUE(BobShows(byEnter));

    // A click on bob's row opens the panel for bob.
    int row = -1;
    ASSERT_TRUE(WaitUntil([&] { return (row = ActiveGridRow(bobUid)) >= 0; }, 10s, 200ms));
    ASSERT_EQ(Act("qt-visible PanelPeer"), "visible 0");
    ASSERT_EQ(Act("qt-click-row PeerGrid " + std::to_string(row) + " 1"), "clicked");
    ASSERT_EQ(Act("qt-visible PanelPeer"), "visible 1");
    EXPECT_EQ(Act("qt-visible PeerGrid"), "visible 0");
    EXPECT_EQ(TextOf("LabelPeerName"), QStringLiteral("bob"));

    // A private text from the panel.
    const QString privateText = QStringLiteral("only for bob, from the panel");
    ASSERT_EQ(Act("qt-type MemoPeerInput " + Escape(privateText)), "typed");
    ASSERT_EQ(Act("qt-click ButtonPeerSend"), "clicked");
    EXPECT_TRUE(BobShows(privateText));
    EXPECT_TRUE(TextOf("MemoPeerInput").isEmpty());

    // A file picked in the dialog and sent from the panel arrives unchanged.
    QByteArray bytes;
    for (int i = 0; i < 5000; ++i)
        bytes.append(static_cast<char>((i * 131 + 7) & 0xFF));
    const std::string source = Alice().Folder() + "/out/picked file.bin";
    fs::create_directories(fs::path(source).parent_path());
    {
        QFile file(QString::fromStdString(source));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    }
    ASSERT_EQ(Act("qt-pick-files " + PathWord(source)), "picked 1");
    ASSERT_EQ(Act("qt-click ButtonPeerSendFile"), "clicked");
    const std::string target = Bob().Folder() + "/FILES/FILES/picked file.bin";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(target) && ReadAll(target).size() == bytes.size(); }, 20s, 100ms))
        << "the file did not arrive at bob";
    EXPECT_TRUE(ReadAll(target) == bytes);
}

} // namespace
