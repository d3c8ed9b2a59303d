#include "net/HeldWire.h"
#include "net/NetGlobals.h"
#include "net/OwnTextIds.h"
#include "net/PeerNetTestSupport.h"
#include "net/SendSocket.h"
#include "net/TextMessages.h"
#include "ui/PendingGroupTexts.h"
#include "support/FifoTrap.h"
#include "ui/PeerViewFixture.h"

#include <QFrame>
#include <functional>
#include <QPushButton>
#include <QTest>

namespace {

using uitest::PeerViewFixture;

constexpr std::uint16_t kPeerPort = 47161;
constexpr double kPeerUid = 5550001.0;
// The node's own entry, to which its group texts go and come back from.
constexpr std::uint16_t kOwnPort = 47162;

// The text carried by each R_CHAT_PART datagram, in arrival order.
QStringList Texts(const std::vector<std::vector<std::uint8_t>>& datagrams)
{
    QStringList texts;
    for (const auto& d : datagrams) {
        ChatPartHeader header;
        if (!ParseChatPartHeader(d.data(), d.size(), header) || header.Sealed) {
            texts.append(QStringLiteral("<not a plain text part>"));
            continue;
        }
        texts.append(QString::fromUtf8(reinterpret_cast<const char*>(d.data()) + kChatPayloadOffset,
                                       static_cast<qsizetype>(d.size() - kChatPayloadOffset)));
    }
    return texts;
}

class MessageCommands : public PeerViewFixture {
protected:
    void SetUp() override
    {
        PeerViewFixture::SetUp();
        ASSERT_GE(g_SendSocket.load(), 0) << "start-up opens the sending socket before the nickname check";
        FPeer = std::make_unique<peertest::LoopbackReceiver>(kPeerPort);
        ASSERT_TRUE(FPeer->Ok());
        AddPeer(kPeerUid, QStringLiteral("<i>peer</i>"), kPeerPort, 0, true);
    }
    void TearDown() override
    {
        FPeer.reset();
        PeerViewFixture::TearDown();
    }
    void SetMemo(QPlainTextEdit* memo, const QString& text)
    {
        memo->setPlainText(text);
        memo->moveCursor(QTextCursor::End);
    }
    void OpenPanel()
    {
        FForm->UpdatePeerGrid();
        QTableWidget* grid = FForm->PeerGrid;
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier,
                          grid->visualRect(grid->model()->index(0, 0)).center());
        ASSERT_FALSE(FForm->PanelPeer->isHidden());
    }
    std::unique_ptr<peertest::LoopbackReceiver> FPeer;
};

TEST_F(MessageCommands, GroupTextByButtonAndByEnter)
{
    SetMemo(FForm->MemoInput, QStringLiteral("hello all"));
    QTest::mouseClick(FForm->BitBtnSendAll, Qt::LeftButton);
    EXPECT_EQ(Texts(FPeer->Collect(1)), QStringList{QStringLiteral("hello all")});
    // The memo empties only when the text comes back through the node's own entry.
    EXPECT_EQ(FForm->MemoInput->toPlainText(), QStringLiteral("hello all"));

    SetMemo(FForm->MemoInput, QStringLiteral("line one\nline two"));
    QTest::keyClick(FForm->MemoInput, Qt::Key_Return);
    EXPECT_EQ(Texts(FPeer->Collect(1)), QStringList{QStringLiteral("line one\r\nline two")});
    EXPECT_EQ(FForm->MemoInput->toPlainText(), QStringLiteral("line one\nline two"));

    // The button does not trim: blanks go out as they are.
    SetMemo(FForm->MemoInput, QStringLiteral("   "));
    QTest::mouseClick(FForm->BitBtnSendAll, Qt::LeftButton);
    EXPECT_EQ(Texts(FPeer->Collect(1)), QStringList{QStringLiteral("   ")});

    SetMemo(FForm->MemoInput, QString());
    QTest::mouseClick(FForm->BitBtnSendAll, Qt::LeftButton);
    EXPECT_TRUE(FPeer->Collect().empty());
    EXPECT_EQ(MemoLogLines().back(), QStringLiteral("No input to send."));
}

TEST_F(MessageCommands, KeysThatDoNotSend)
{
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* before;
        const char* after;
    } cases[] = {
        {"Ctrl+Enter breaks the line", Qt::Key_Return, Qt::ControlModifier, "ab", "ab\n"},
        {"Shift+Enter breaks the line", Qt::Key_Return, Qt::ShiftModifier, "ab", "ab\n"},
        {"Ctrl+keypad Enter breaks the line", Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, "ab", "ab\n"},
        {"Enter in a blank memo is swallowed", Qt::Key_Return, Qt::NoModifier, " \t ", " \t "},
        {"Enter in an empty memo is swallowed", Qt::Key_Enter, Qt::KeypadModifier, "", ""},
        {"other keys reach the memo", Qt::Key_X, Qt::NoModifier, "ab", "abx"},
    };
    OpenPanel();
    for (QPlainTextEdit* memo : {FForm->MemoInput, FForm->MemoPeerInput}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (memo == FForm->MemoInput ? " (group)" : " (peer)"));
            SetMemo(memo, QString::fromUtf8(c.before));
            QTest::keyClick(memo, c.key, c.modifiers);
            EXPECT_EQ(memo->toPlainText(), QString::fromUtf8(c.after));
            EXPECT_TRUE(FPeer->Collect().empty());
        }
    }
    EXPECT_TRUE(FMessages.isEmpty());
}

TEST_F(MessageCommands, PrivateTextByEnterAndByButton)
{
    OpenPanel();
    SetMemo(FForm->MemoPeerInput, QStringLiteral("  just for you  "));
    QTest::keyClick(FForm->MemoPeerInput, Qt::Key_Return);
    EXPECT_EQ(Texts(FPeer->Collect(1)), QStringList{QStringLiteral("just for you")});
    EXPECT_TRUE(FForm->MemoPeerInput->toPlainText().isEmpty());
    {
        CriticalSectionGuard guard(g_MessageLogLock);
        ASSERT_FALSE(g_MessageLog.empty());
        EXPECT_TRUE(g_MessageLog.back().endsWith(QStringLiteral(" (You to <i>peer</i>):\r\njust for you\r\n")))
            << g_MessageLog.back().toStdString();
    }
    // The panel's conversation shows the line at once, literally (the name
    // between its invisible direction isolates).
    const QString shown = FForm->PeerHistory->toPlainText().remove(QChar(0x2068)).remove(QChar(0x2069));
    EXPECT_TRUE(shown.contains(QStringLiteral("(You to <i>peer</i>):"))) << shown.toStdString();

    SetMemo(FForm->MemoPeerInput, QStringLiteral("again"));
    QTest::mouseClick(FForm->ButtonPeerSend, Qt::LeftButton);
    EXPECT_EQ(Texts(FPeer->Collect(1)), QStringList{QStringLiteral("again")});
}

TEST_F(MessageCommands, PrivateTextOutcomesThatSendNothing)
{
    OpenPanel();
    SetMemo(FForm->MemoPeerInput, QStringLiteral(" \r\n "));
    QTest::mouseClick(FForm->ButtonPeerSend, Qt::LeftButton);
    EXPECT_EQ(MemoLogLines().back(), QStringLiteral("No message to selective send."));
    EXPECT_TRUE(FMessages.isEmpty());

    {
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers[kPeerUid].Active = 0;
    }
    SetMemo(FForm->MemoPeerInput, QStringLiteral("are you there?"));
    QTest::mouseClick(FForm->ButtonPeerSend, Qt::LeftButton);
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Selected peer is no longer active.")});
    EXPECT_EQ(FForm->MemoPeerInput->toPlainText(), QStringLiteral("are you there?"));
    EXPECT_TRUE(FPeer->Collect().empty());
}

// A send queue whose socket takes nothing until the test gives it room, and
// the node's own entry, so that each group text has a copy to come back.
class GroupTextsOnAFullSocket : public MessageCommands {
protected:
    void SetUp() override
    {
        MessageCommands::SetUp();
        UseSendQueue(&FQueue);
        AddPeer(kOwnUid, QStringLiteral("stop!"), kOwnPort, 0, true);
    }
    void TearDown() override
    {
        UseSendQueue(nullptr);
        EXPECT_TRUE(FQueue.Stop(10000));
        MessageCommands::TearDown();
    }
    void Enter() { QTest::keyClick(FForm->MemoInput, Qt::Key_Return); }
    // The texts that went out, each once per target, once at least count did.
    QStringList WireTexts(std::size_t count)
    {
        std::vector<std::vector<std::uint8_t>> datagrams;
        for (const sendtest::WireDatagram& d : FWire.Sent(count))
            datagrams.push_back(d.bytes);
        return Texts(datagrams);
    }
    // The receiver's part for every copy that went to the node itself.
    void CopiesComeBack()
    {
        for (const sendtest::WireDatagram& d : FWire.Sent()) {
            ChatPartHeader header;
            if (d.to.port == kOwnPort && ParseChatPartHeader(d.bytes.data(), d.bytes.size(), header)
                && TakeOwnTextId(header.MessageId))
                PostToWindow(FForm.get(), WM_CHAT_REFRESH, 1);
        }
        QCoreApplication::processEvents();
    }
    // Waits until count datagrams left the queue (the queue is done with them).
    void WaitSent(std::uint64_t count)
    {
        for (int i = 0; i < 1000 && FQueue.Stats().Sent < count; ++i)
            QTest::qWait(5);
        ASSERT_EQ(FQueue.Stats().Sent, count);
    }
    QString Input() const { return FForm->MemoInput->toPlainText(); }

    sendtest::HeldWire FWire;
    OutboundDatagrams FQueue{FWire};
};

TEST_F(GroupTextsOnAFullSocket, ATextOnItsWayGoesOnceAndWhatIsTypedSinceStays)
{
    SetMemo(FForm->MemoInput, QStringLiteral("hello all"));
    Enter();
    EXPECT_EQ(FQueue.Stats().Accepted, 2u) << "one part to the peer and one to the node itself";
    EXPECT_EQ(Input(), QStringLiteral("hello all"));
    EXPECT_FALSE(FForm->BitBtnSendAll->isEnabled()) << "the text is shown on its way";

    // Enter again, and the button's handler (a click cannot reach it while it is off).
    Enter();
    FForm->BitBtnSendAllClick();
    EXPECT_EQ(FQueue.Stats().Accepted, 2u) << "the text on its way was queued again";
    EXPECT_EQ(MemoLogLines().back(), QStringLiteral("This text is on its way; it is not sent twice."));
    EXPECT_EQ(Input(), QStringLiteral("hello all"));

    QTest::keyClicks(FForm->MemoInput, QStringLiteral(" and more"));
    EXPECT_TRUE(FForm->BitBtnSendAll->isEnabled()) << "a new text can go";
    FWire.GiveRoom();
    EXPECT_EQ(WireTexts(2), (QStringList{QStringLiteral("hello all"), QStringLiteral("hello all")}));
    CopiesComeBack();
    EXPECT_EQ(Input(), QStringLiteral("hello all and more")) << "the late copy emptied what was typed since";

    // The text typed since goes, and its own copy empties the input.
    Enter();
    EXPECT_EQ(WireTexts(4).mid(2), (QStringList{QStringLiteral("hello all and more"), QStringLiteral("hello all and more")}));
    CopiesComeBack();
    EXPECT_TRUE(Input().isEmpty());
    EXPECT_TRUE(FForm->BitBtnSendAll->isEnabled());
    EXPECT_EQ(FWire.Sent().size(), 4u);
}

// A copy that never comes back does not hold the text for ever: once the
// queue is done with it and the grace is over, the same text can go again.
TEST_F(GroupTextsOnAFullSocket, ATextWhoseCopyIsLostCanGoAgainAfterItsGrace)
{
    SetMemo(FForm->MemoInput, QStringLiteral("anyone?"));
    Enter();
    FClock.advance(PendingGroupTexts::kCopyGraceMs * 2);
    FForm->PendingTextsTimerTimer();
    EXPECT_FALSE(FForm->BitBtnSendAll->isEnabled()) << "still waiting in the queue, however long";

    FWire.GiveRoom();
    WaitSent(2);
    FForm->PendingTextsTimerTimer();
    FClock.advance(PendingGroupTexts::kCopyGraceMs - 1);
    FForm->PendingTextsTimerTimer();
    EXPECT_FALSE(FForm->BitBtnSendAll->isEnabled()) << "within the grace its copy may still show";
    FClock.advance(1);
    FForm->PendingTextsTimerTimer();
    EXPECT_TRUE(FForm->BitBtnSendAll->isEnabled());
    Enter();
    EXPECT_EQ(WireTexts(4), QStringList(4, QStringLiteral("anyone?")));
    EXPECT_EQ(Input(), QStringLiteral("anyone?")) << "no copy came back: the input keeps the text";
}

// A private text to the node itself comes back as its own text too; the
// group input is no part of it. A private text the queue took only in part
// stays in its memo, since nothing else shows it.
TEST_F(GroupTextsOnAFullSocket, PrivateTextsLeaveTheGroupInputAndKeepWhatDidNotGo)
{
    OpenPanel();
    SetMemo(FForm->MemoInput, QStringLiteral("typing to all"));
    FForm->PanelPeer->setProperty("Tag", kOwnUid);
    SetMemo(FForm->MemoPeerInput, QStringLiteral("a note to myself"));
    QTest::keyClick(FForm->MemoPeerInput, Qt::Key_Return);
    EXPECT_TRUE(FForm->MemoPeerInput->toPlainText().isEmpty()) << "taken whole: its chat line shows it";
    FWire.GiveRoom();
    WaitSent(1);
    CopiesComeBack();
    EXPECT_EQ(Input(), QStringLiteral("typing to all"));

    FForm->PanelPeer->setProperty("Tag", kPeerUid);
    const QString lost = QString(1800, QLatin1Char('p')); // four parts
    SetMemo(FForm->MemoPeerInput, lost);
    UseSendQueue(nullptr);
    CloseSendSocket(); // every part refused
    QTest::keyClick(FForm->MemoPeerInput, Qt::Key_Return);
    EXPECT_EQ(MemoLogLines().back(), QStringLiteral("Some parts of the message failed to send."));
    EXPECT_EQ(FForm->MemoPeerInput->toPlainText(), lost);
}

// The file dialog answers with a fixed list.
class PickedFiles : public TOpenDialog {
public:
    PickedFiles(QWidget* owner, QStringList files) : TOpenDialog(owner), FPicked(std::move(files)) {}
    bool Execute() override
    {
        SetFiles(FPicked);
        return !FPicked.isEmpty();
    }

private:
    QStringList FPicked;
};

TEST_F(MessageCommands, PeerFileButtonRefusesAnInactivePeerAndUnreadableFiles)
{
    OpenPanel();
    FForm->OpenDialog1 = new PickedFiles(FForm.get(), {QString::fromStdString(Path("missing.bin"))});
    {
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers[kPeerUid].Active = 0;
    }
    QTest::mouseClick(FForm->ButtonPeerSendFile, Qt::LeftButton);
    EXPECT_EQ(FMessages, QStringList{QStringLiteral(
                             "The selected peer is not active.\nPlease wait until it is online before sending files.")});

    FMessages.clear();
    {
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers[kPeerUid].Active = 1;
    }
    QTest::mouseClick(FForm->ButtonPeerSendFile, Qt::LeftButton);
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Cannot open file.")});
    EXPECT_TRUE(FPeer->Collect().empty());
}

// A FIFO picked with a file button is refused like any file that cannot be
// opened, and the check never waits for a writer: the same check as a drop.
TEST_F(MessageCommands, AFifoPickedWithAnyFileButtonIsRefusedWithoutBlocking)
{
    const std::string fifo = Path("pipe");
    testsupport::FifoTrap trap(fifo);
    ASSERT_TRUE(trap.Made());
    const QString good = QString::fromStdString(Path("good.bin"));
    WriteBytes("good.bin", QByteArray(10, 'g'));
    OpenPanel();
    struct Button {
        const char* Name;
        std::function<void()> Click;
    };
    const Button buttons[] = {
        {"SendFileToALL", [this] { QTest::mouseClick(FForm->BitBtnFileAll, Qt::LeftButton); }},
        {"SendFileToPeer", [this] { QTest::mouseClick(FForm->ButtonPeerSendFile, Qt::LeftButton); }},
        {"OneFileToAllActive", [this] { FForm->ButtonSendFileClick(); }},
    };
    for (const Button& button : buttons) {
        SCOPED_TRACE(button.Name);
        FMessages.clear();
        FForm->OpenDialog1 = new PickedFiles(FForm.get(), {QString::fromStdString(fifo)});
        button.Click();
        EXPECT_EQ(FMessages, QStringList{QStringLiteral("Cannot open file.")});
    }
    EXPECT_FALSE(trap.Sprung()) << "the FIFO was opened for reading";
    EXPECT_TRUE(FPeer->Collect().empty());
}

} // namespace
