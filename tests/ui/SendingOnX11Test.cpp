// Sending as a person does it on a real X server: keys and clicks through
// XTest (xdotool), what shows read back from the server's pixels. A group
// text typed while the sending socket is full, and more typed before its
// copy is back: nothing typed is lost and nothing goes twice. A send's
// progress shows without moving a button from under the pointer. Runs on
// Xvfb, inside DesktopOnX11.WindowTestsPassOnXvfb.
#include "PeerViewFixture.h"
#include "net/HeldWire.h"
#include "net/PeerNetTestSupport.h"
#include "net/SendSocket.h"
#include "net/TextMessages.h"
#include "support/XvfbServer.h"
#include "ui/NodeApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextEdit>
#include <arpa/inet.h>
#include <string>
#include <vector>

namespace {

constexpr double kPeerUid = 5550001.0;
constexpr std::uint16_t kPeerPort = 47161;
constexpr std::uint16_t kOwnReadPort = 57163;

bool Xdotool(std::vector<std::string> args)
{
    args.insert(args.begin(), "xdotool");
    int rc = -1;
    testsupport::RunAndCapture(args, {}, &rc);
    return rc == 0;
}

// Moves the pointer off the window first, so that no hover changes a button's look.
bool ClickAt(const QPoint& screen)
{
    return Xdotool({"mousemove", "--sync", std::to_string(screen.x()), std::to_string(screen.y())})
           && Xdotool({"click", "1"});
}

void PointerAway()
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    Xdotool({"mousemove", "--sync", std::to_string(screen.right() - 2), std::to_string(screen.bottom() - 2)});
}

// The union of the widgets' places, on the screen.
QRect ScreenRect(std::initializer_list<const QWidget*> widgets)
{
    QRect all;
    for (const QWidget* widget : widgets)
        all |= QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    return all;
}

// What the X server shows there (the root window's pixels).
QImage ServerPixels(const QRect& rect)
{
    QCoreApplication::processEvents();
    QTest::qWait(50); // the server has drawn what Qt flushed
    return QGuiApplication::primaryScreen()->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height()).toImage();
}

// A file dialog that only counts how often it was asked.
class CountingDialog : public TOpenDialog {
public:
    using TOpenDialog::TOpenDialog;
    bool Execute() override
    {
        ++Opened;
        return false;
    }
    int Opened = 0;
};

// Counts presses on a widget and keeps them from it.
class PressTrap : public QObject {
public:
    using QObject::QObject;
    int Presses = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease)
            return false;
        Presses += event->type() == QEvent::MouseButtonPress;
        return true;
    }
};

void AddLivePeer(double uid, const QString& nick, std::uint16_t port)
{
    PeerEntry peer;
    peer.Uid = uid;
    SetFieldText(peer.NickName, nick);
    peer.Addr.Ip = htonl(platform::kLoopbackAddress);
    peer.Addr.Port = htons(port);
    peer.LastSeenTick = platform::TickCount();
    peer.Active = 1;
    CriticalSectionGuard guard(g_PeersLock);
    g_Peers[uid] = peer;
}

// The panel of one peer in a window on the X server.
class SendingOnX11 : public uitest::PeerViewFixture {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "runs on Xvfb, inside DesktopOnX11.WindowTestsPassOnXvfb";
        PrepareNodeApplication(*qApp);
        PeerViewFixture::SetUp();
    }
    void TearDown() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            return;
        PeerViewFixture::TearDown();
    }
};

TEST_F(SendingOnX11, ButtonsStayUnderThePointerOnceASendShowsItsProgress)
{
    AddPeer(kPeerUid, QStringLiteral("pat"), kPeerPort, 0, true);
    FForm->UpdatePeerGrid();
    FForm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
    QTableWidget* grid = FForm->PeerGrid;
    FForm->PeerGridMouseDown(grid->visualRect(grid->model()->index(0, 0)).center());
    ASSERT_TRUE(FForm->PanelPeer->isVisible());
    auto* dialog = new CountingDialog(FForm.get());
    FForm->OpenDialog1 = dialog;
    PressTrap recordTrap;
    FForm->ButtonPeerRecordVoice->installEventFilter(&recordTrap);
    FForm->ButtonGroupRecordVoice->installEventFilter(&recordTrap);
    PointerAway();

    struct Row {
        const char* Name;
        QPushButton* Target; // the button a person goes back to after a send
        std::vector<const QWidget*> Buttons;
        std::function<void()> ShowProgress;
    };
    const Row rows[] = {
        {"the peer panel after SENT : 100 %", FForm->ButtonPeerSendFile,
         {FForm->ButtonPeerSend, FForm->ButtonPeerSendFile, FForm->ButtonPeerRecordVoice},
         [this] {
             PostTextToWindow(FForm.get(), WM_PEER_PROGRESS, 40, QStringLiteral("file.bin"));
             PostTextToWindow(FForm.get(), WM_PEER_PROGRESS, 100, QStringLiteral("file.bin"));
         }},
        {"the group row while a queued send shows", FForm->BitBtnFileAll,
         {FForm->BitBtnSendAll, FForm->BitBtnFileAll, FForm->ButtonGroupRecordVoice},
         [this] {
             PostTextToWindow(FForm.get(), WM_GENERAL_PROGRESS, 40,
                              QStringLiteral("Sending a_rather_long_file_name_of_a_holiday_video.mkv 40%"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        QRect area;
        for (const QWidget* button : row.Buttons)
            area |= ScreenRect({button});
        const QPoint target = ScreenRect({row.Target}).center();
        const QImage before = ServerPixels(area);
        row.ShowProgress();
        QCoreApplication::processEvents();
        const QImage after = ServerPixels(area);
        EXPECT_EQ(ScreenRect({row.Target}).center(), target);
        EXPECT_TRUE(before == after) << "the buttons' pixels changed once the progress showed";
        const int opened = dialog->Opened;
        ASSERT_TRUE(ClickAt(target));
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->Opened == opened + 1; }, 5000))
            << "the click did not reach the button that stood there";
        EXPECT_EQ(recordTrap.Presses, 0) << "the click landed on a record button";
        PointerAway();
    }
    EXPECT_EQ(FForm->LabelPeerProgress->text(), QStringLiteral("SENT : 100 % "));
    EXPECT_TRUE(FForm->LabelPeerProgress->isVisible());
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
}

// A wire that takes nothing until the test gives it room; what it takes
// goes out for real, so that the copy to the node itself reaches its receiver.
class RelayWire : public sendtest::HeldWire {
public:
    RelayWire() { FOut.Open(); }
    int TrySend(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& to) override
    {
        const int sent = HeldWire::TrySend(data, length, to);
        if (sent > 0)
            FOut.SendTo(data, length, to, false);
        return sent;
    }

private:
    platform::UdpSocket FOut;
};

// A node that runs (its receiver hears its own copies), alone on loopback
// with one peer, whose sending socket is full until the test says.
class GroupTextOnX11 : public uitest::WindowFixture {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "runs on Xvfb, inside DesktopOnX11.WindowTestsPassOnXvfb";
        PrepareNodeApplication(*qApp);
        WindowFixture::SetUp();
        AppSettingsRecord settings = NodeSettings(QStringLiteral("Typist"));
        settings.Discovery = 0;
        settings.ReadPort = kOwnReadPort;
        WriteSettingsFile(settings);
    }
    void TearDown() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            return;
        WindowFixture::TearDown();
        InitUnit1Globals();
    }
    QStringList ChatLines() const
    {
        QStringList lines;
        // Without the isolates the view puts around each line's text.
        const QString shown = FForm->Memo3->toPlainText().remove(QChar(0x2068)).remove(QChar(0x2069));
        for (const QString& line : shown.split(QLatin1Char('\n')))
            lines << QString(line).remove(QLatin1Char('\r'));
        return lines;
    }
    std::unique_ptr<TForm1> FForm;
};

TEST_F(GroupTextOnX11, TextTypedBehindAFullSocketIsNeitherLostNorSentTwice)
{
    FForm.reset(TForm1::CreateMainWindow());
    ASSERT_NE(FForm->ReceiverThread(), nullptr);
    RelayWire wire;
    auto queue = std::make_unique<OutboundDatagrams>(wire);
    UseSendQueue(queue.get());
    peertest::LoopbackReceiver peer(kPeerPort);
    ASSERT_TRUE(peer.Ok());
    AddLivePeer(kPeerUid, QStringLiteral("pat"), kPeerPort);
    AddLivePeer(kOwnUid, QStringLiteral("Typist"), kOwnReadPort);

    FForm->show();
    FForm->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(FForm.get()));
    PointerAway();
    FForm->MemoInput->setFocus();
    FForm->MemoInput->setPlainText(QString());
    const QString first = QStringLiteral("hello all");
    const QString typedOn = first + QStringLiteral(" and more");

    ASSERT_TRUE(Xdotool({"type", "--delay", "10", "hello all"}));
    ASSERT_TRUE(Xdotool({"key", "Return"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue->Stats().Accepted == 2; }, 5000))
        << "the text was not queued for the peer and the node itself";
    EXPECT_EQ(FForm->MemoInput->toPlainText(), first);
    const QRect sendButton = ScreenRect({FForm->BitBtnSendAll});
    const QImage onItsWay = ServerPixels(sendButton);

    // Enter again, as a person does when nothing seems to happen.
    ASSERT_TRUE(Xdotool({"key", "Return"}));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return FForm->MemoLog->toPlainText().endsWith(QStringLiteral("This text is on its way; it is not sent twice.")); },
        5000));
    ASSERT_TRUE(Xdotool({"type", "--delay", "10", " and more"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return FForm->MemoInput->toPlainText() == typedOn; }, 5000));
    EXPECT_FALSE(ServerPixels(sendButton) == onItsWay) << "the button does not show that a new text can go";

    // The socket takes the text; its copy comes back while the input holds more.
    wire.GiveRoom();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ChatLines().contains(first); }, 5000)) << "the copy did not come back";
    QCoreApplication::processEvents();
    EXPECT_EQ(FForm->MemoInput->toPlainText(), typedOn) << "what was typed since was emptied";

    ASSERT_TRUE(Xdotool({"key", "Return"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return FForm->MemoInput->toPlainText().isEmpty(); }, 5000))
        << "the input keeps the text whose copy came back";

    QStringList received;
    for (const auto& d : peer.Collect(2))
        received << QString::fromUtf8(reinterpret_cast<const char*>(d.data()) + kChatPayloadOffset,
                                      qsizetype(d.size() - kChatPayloadOffset));
    EXPECT_EQ(received, (QStringList{first, typedOn}));
    EXPECT_EQ(ChatLines().count(first), 1);
    EXPECT_EQ(ChatLines().count(typedOn), 1);

    UseSendQueue(nullptr);
    FForm->close();
    queue.reset();
    FForm.reset();
}

} // namespace
