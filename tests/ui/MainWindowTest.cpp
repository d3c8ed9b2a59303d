#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/RunLog.h"
#include "core/SettingsFile.h"
#include "core/WorkerMessages.h"
#include "WindowFixture.h"
#include "net/SendSocket.h"
#include "net/UdpReceiverThread.h"
#include "platform/WindowEvents.h"
#include "platform/Workers.h"
#include "ui/Dialogs.h"
#include "ui/TForm1.h"
#include "ui/TRadioGroup.h"
#include "ui/WelcomeForm.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

namespace {

std::atomic<int> g_liveTexts{0};

// A text payload that counts how many of its kind are alive.
struct CountedText : TextPayload {
    explicit CountedText(const QString& text) : TextPayload(text) { ++g_liveTexts; }
    ~CountedText() override { --g_liveTexts; }
};

QStringList MemoLines(const TForm1& form)
{
    return form.MemoLog->toPlainText().split(QLatin1Char('\n'));
}

class MainWindow : public uitest::WindowFixture {
protected:
    void TearDown() override
    {
        SetWelcomeFormHook(nullptr);
        WindowFixture::TearDown();
    }
    void WriteSettings(const QString& nick, bool discovery = true)
    {
        AppSettingsRecord settings = NodeSettings(nick);
        settings.Discovery = discovery ? 1 : 0;
        settings.SendSpeed = 4;
        settings.ReadPort = 57163;
        WriteSettingsFile(settings);
    }
};

TEST_F(MainWindow, StartsInOrderAndClosesInOrder)
{
    WriteSettings(QStringLiteral("Tester_1 a-b"));
    auto form = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
    QCoreApplication::processEvents();

    EXPECT_FALSE(form->TerminateRequested());
    ASSERT_NE(form->ReceiverThread(), nullptr);
    EXPECT_NE(g_DiscoveryThread, nullptr);
    EXPECT_TRUE(FMessages.isEmpty());
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Quilvane Node: 123456789 : Tester_1 a-b"));
    EXPECT_EQ(form->LabelUID->text(), QStringLiteral("UID: 123456789"));
    EXPECT_EQ(form->RadioSendSpeed->ItemIndex(), 3);
    EXPECT_EQ(form->RadioReadPort->ItemIndex(), 2);
    EXPECT_EQ(form->MemoInput->toPlainText(), QStringLiteral("TYPE YOUR MESSAGE TO ALL HERE:"));

    const QStringList lines = MemoLines(*form);
    EXPECT_EQ(lines.front(), QStringLiteral("MemoLog"));
    const int wsa = lines.indexOf(QStringLiteral("WSAStartup OK"));
    const int welcome = lines.indexOf(QStringLiteral("Welcome, Tester_1 a-b"));
    const int ports = lines.indexOf(QStringLiteral("Using ports: Read=57163, Send=57297"));
    const int receiver = lines.indexOf(QStringLiteral("Receiver thread started"));
    EXPECT_GE(wsa, 0);
    EXPECT_GT(welcome, wsa);
    EXPECT_EQ(ports, welcome + 1);
    EXPECT_EQ(receiver, ports + 1);
    EXPECT_GE(g_SendSocket.load(), 0);

    form->close();
    EXPECT_EQ(g_SendSocket.load(), -1);
    EXPECT_EQ(g_SendLock, nullptr);
    EXPECT_EQ(g_IncomingLock, nullptr);
    EXPECT_EQ(g_PeersLock, nullptr);
    EXPECT_EQ(g_MessageLogLock, nullptr);
    EXPECT_EQ(g_DiscoveryThread, nullptr);
    EXPECT_EQ(form->ReceiverThread(), nullptr);
    EXPECT_EQ(platform::LiveWorkers::Count(), 0);

    const QDir logs(QString::fromStdString(Path("Quilvane_Node_Logs")));
    const QStringList files = logs.entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile log(logs.filePath(files.front()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray content = log.readAll();
    EXPECT_TRUE(content.startsWith("\xEF\xBB\xBFMemoLog\r\n"));
    EXPECT_TRUE(content.endsWith("Form is closing, setting OwnerForm = NULL\r\nTerminating UDP thread.\r\n"))
        << content.toStdString();

    // A second close request is ignored.
    form->close();
    InitUnit1Globals();
}

// The memo keeps its newest 2,000 lines; the run log still begins with
// "MemoLog" and the start-up lines, once each, then what the memo kept.
TEST_F(MainWindow, TheRunLogKeepsItsHeadAfterThousandsOfStatusLines)
{
    WriteSettings(QStringLiteral("Head"), false);
    auto form = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
    QCoreApplication::processEvents();
    const QStringList start = MemoLines(*form);
    EXPECT_EQ(form->RunLogLines(), start) << "with nothing dropped the run log is the memo";
    const int startEnd = static_cast<int>(start.indexOf(QStringLiteral("Receiver thread started"))) + 1;
    ASSERT_GT(startEnd, 0);

    constexpr int kStatusLines = 2500;
    // Straight to the window, past the throttle that would sum them up.
    for (int i = 0; i < kStatusLines; ++i)
        platform::PostWindowMessage(form.get(), WM_LOG_LINE, 0,
                                    std::make_unique<TextPayload>(QStringLiteral("status ") + QString::number(i)));
    QCoreApplication::processEvents();
    ASSERT_FALSE(MemoLines(*form).contains(QStringLiteral("MemoLog"))) << "the memo's cap did not drop the start";

    form->close();
    const QDir logs(QString::fromStdString(Path("Quilvane_Node_Logs")));
    const QStringList files = logs.entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile file(logs.filePath(files.front()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray content = file.readAll();
    ASSERT_TRUE(content.startsWith("\xEF\xBB\xBF"));
    ASSERT_TRUE(content.endsWith("\r\n"));
    content.chop(2);
    const QStringList lines = QString::fromUtf8(content.mid(3)).split(QStringLiteral("\r\n"));

    EXPECT_EQ(lines.mid(0, startEnd), start.mid(0, startEnd));
    EXPECT_EQ(lines.front(), QStringLiteral("MemoLog"));
    EXPECT_EQ(lines.count(QStringLiteral("MemoLog")), 1);
    EXPECT_EQ(lines.count(QStringLiteral("Receiver thread started")), 1);
    EXPECT_EQ(lines.count(QStringLiteral("status %1").arg(kStatusLines - 1)), 1);
    EXPECT_EQ(lines.count(QStringLiteral("status 0")), 0) << "the memo dropped it, the run log has no gap-filler";
    EXPECT_EQ(lines.back(), QStringLiteral("Terminating UDP thread."));
    // The head, then the memo's 2,000 lines without the head's.
    EXPECT_LE(lines.size(), startEnd + kMemoLogMaxLines + kRunLogHeadLines);
    InitUnit1Globals();
}

TEST_F(MainWindow, NicknameOutsideTheAllowedSetStopsBeforeTheThreads)
{
    const QString nicks[] = {QStringLiteral("bad!"), QStringLiteral("\u0141ukasz"), QStringLiteral("x\u4E20")};
    for (const QString& nick : nicks) {
        InitUnit1Globals();
        FreeTransferLocks();
        g_AppClosing.store(0);
        FMessages.clear();
        WriteSettings(nick, false);
        auto form = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
        EXPECT_EQ(FMessages, QStringList{QStringLiteral("Only letters, numbers, spaces, '-' and '_' are allowed.")});
        EXPECT_EQ(form->ReceiverThread(), nullptr) << nick.toStdString();
        EXPECT_EQ(g_DiscoveryThread, nullptr);
        form.reset();
        EXPECT_EQ(platform::LiveWorkers::Count(), 0);
    }
    InitUnit1Globals();
}

TEST_F(MainWindow, FirstStartMakesAUidAndEndsWhenTheWelcomeWindowIsLeft)
{
    SetWelcomeFormHook([](QWidget*) { return false; });
    auto form = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
    EXPECT_TRUE(form->TerminateRequested());
    EXPECT_EQ(form->ReceiverThread(), nullptr);
    EXPECT_TRUE(IsValidUid(g_AppSettings.Uid));

    AppSettingsRecord saved;
    ASSERT_TRUE(DecodeAppSettings(ReadBytes("AppSettings.dat"), saved));
    EXPECT_EQ(saved.Uid, g_AppSettings.Uid);
    const QString downloads = FieldText(saved.DownloadFolder);
    EXPECT_TRUE(QDir(downloads + QStringLiteral("/FILES")).exists()) << downloads.toStdString();
    form.reset();
    QCoreApplication::processEvents(); // the exit request of the start-up
    InitUnit1Globals();
}

// A window destroyed without its close (a start that ended early) waits for
// a worker no longer than the close does: with one that never ends, the
// process ends without it, and a clean status.
TEST_F(MainWindow, DestroyedWithoutItsCloseLeavesAStuckWorkerBehindInBoundedTime)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            WriteSettings(QStringLiteral("Tester_1 a-b"), false);
            TForm1* form = TForm1::CreateMainWindow();
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::seconds(30));
                std::_Exit(5); // the destroy did not end
            }).detach();
            platform::StartDetachedWorker([] {
                for (;;)
                    std::this_thread::sleep_for(std::chrono::hours(1));
            });
            delete form;
            std::_Exit(6); // the destroy ended as if no worker were left
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MainWindow, StoredUidThatIsNotValidIsReplacedAtStart)
{
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), 0.0, 2147483648.0, 12.5}) {
        InitUnit1Globals();
        FreeTransferLocks();
        g_AppClosing.store(0);
        WriteSettings(QStringLiteral("bad!"), false); // stops before the threads
        AppSettingsRecord stored;
        ASSERT_TRUE(DecodeAppSettings(ReadBytes("AppSettings.dat"), stored));
        stored.Uid = bad;
        WriteBytes("AppSettings.dat", EncodeAppSettings(stored));
        auto form = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
        EXPECT_TRUE(IsValidUid(g_AppSettings.Uid)) << bad;
        ASSERT_TRUE(DecodeAppSettings(ReadBytes("AppSettings.dat"), stored));
        EXPECT_EQ(stored.Uid, g_AppSettings.Uid) << bad;
        EXPECT_TRUE(form->windowTitle().startsWith(QStringLiteral("Quilvane Node: ") + UidWholeText(stored.Uid)));
    }
    InitUnit1Globals();
}

class MessageTable : public MainWindow {
protected:
    void SetUp() override
    {
        MainWindow::SetUp();
        CreateTransferLocks(); // as start-up does before any message can arrive
        FForm = std::make_unique<TForm1>();
    }
    void TearDown() override
    {
        FForm.reset();
        MainWindow::TearDown();
    }
    void Post(int message, std::intptr_t wParam, std::unique_ptr<platform::MessagePayload> payload = nullptr)
    {
        PostToWindow(FForm.get(), message, wParam, std::move(payload));
        QCoreApplication::processEvents();
    }
    std::unique_ptr<TForm1> FForm;
};

TEST_F(MessageTable, StatusLinesWhileOpenAndWhileClosing)
{
    Post(WM_LOG_LINE, 0, std::make_unique<CountedText>(QStringLiteral("first")));
    EXPECT_EQ(MemoLines(*FForm).back(), QStringLiteral("first"));
    FForm->FClosing = true;
    Post(WM_LOG_LINE, 0, std::make_unique<CountedText>(QStringLiteral("too late")));
    EXPECT_EQ(MemoLines(*FForm).back(), QStringLiteral("first"));
    Post(WM_LOG_LINE, 0); // no text at all
    EXPECT_EQ(g_liveTexts.load(), 0);
}

TEST_F(MessageTable, ChatRefreshEmptiesTheInputOnlyForTheOwnText)
{
    FForm->MemoInput->setPlainText(QStringLiteral("hello all"));
    Post(WM_CHAT_REFRESH, 0);
    EXPECT_EQ(FForm->MemoInput->toPlainText(), QStringLiteral("hello all"));
    Post(WM_CHAT_REFRESH, 1);
    EXPECT_TRUE(FForm->MemoInput->toPlainText().isEmpty());
}

TEST_F(MessageTable, SendButtonsFollowWParam)
{
    const std::pair<std::intptr_t, bool> cases[] = {{0, false}, {5, true}, {0, false}, {1, true}};
    for (const auto& [wParam, enabled] : cases) {
        Post(WM_SEND_BUTTONS, wParam);
        EXPECT_EQ(FForm->ButtonPeerSendFile->isEnabled(), enabled) << wParam;
        EXPECT_EQ(FForm->BitBtnFileAll->isEnabled(), enabled) << wParam;
    }
}

TEST_F(MessageTable, EveryPayloadIsFreedOnceWhateverTheMessage)
{
    const int messages[] = {WM_CHAT_REFRESH,  WM_PEER_PROGRESS, WM_GENERAL_PROGRESS,  WM_SEND_NEXT,
                            WM_SEND_BUTTONS,  WM_LOG_LINE,      WM_FILES_REFRESH,     WM_PEERS_REFRESH,
                            WM_SAVE_PEERS,    WM_VOICE_AUTOPLAY, WM_SHOW_NOTIFICATION, platform::WM_APP + 150};
    for (const bool closing : {false, true}) {
        FForm->FClosing = closing;
        for (const int message : messages)
            Post(message, 0, std::make_unique<CountedText>(QStringLiteral("payload")));
        EXPECT_EQ(g_liveTexts.load(), 0) << "closing " << closing;
    }
    // Posted but never delivered: the window goes first.
    PostToWindow(FForm.get(), WM_LOG_LINE, 0, std::make_unique<CountedText>(QStringLiteral("never shown")));
    FForm.reset();
    EXPECT_EQ(g_liveTexts.load(), 0);
}

TEST_F(MessageTable, PostLogLineBeforeTheWindowExistsDoesNothing)
{
    FForm.reset();
    ASSERT_EQ(Form1.load(), nullptr);
    PostLogLine(QStringLiteral("lost"));
    QCoreApplication::processEvents();
    EXPECT_EQ(g_liveTexts.load(), 0);
}

TEST_F(MessageTable, BurstOfStatusLinesFromAWorkerKeepsItsOrder)
{
    std::thread worker([] {
        for (int i = 0; i < 1000; ++i)
            PostLogLine(QString::number(i));
    });
    worker.join();
    QCoreApplication::processEvents();
    const QStringList lines = MemoLines(*FForm);
    ASSERT_EQ(lines.size(), 1001);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(lines[i + 1], QString::number(i));
}

TEST_F(MessageTable, ActivationClearsTheBadge)
{
    FForm->InitTrayIcon();
    FForm->SetTrayBadge(true);
    ASSERT_TRUE(FForm->FBadgeOn);
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(FForm.get(), &deactivate);
    EXPECT_TRUE(FForm->FBadgeOn);
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(FForm.get(), &activate);
    EXPECT_FALSE(FForm->FBadgeOn);
}

TEST_F(MessageTable, ShownAtTheTopOfTheWorkAreaCentredByItsWidth)
{
    FForm->show();
    const QRect area = FForm->screen()->availableGeometry();
    EXPECT_EQ(FForm->pos().y(), area.top());
    EXPECT_EQ(FForm->pos().x(), (area.width() - FForm->width()) / 2);
    FForm->hide();
}

} // namespace
