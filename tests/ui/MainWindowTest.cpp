#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/KnownPeers.h"
#include "core/MessageLogFile.h"
#include "core/WavFile.h"
#include "net/FileDatagramHandler.h"
#include "net/HeldWire.h"
#include "net/IdentityDatagrams.h"
#include "net/OutboundDatagrams.h"
#include "net/NetGlobals.h"
#include "net/PeerTable.h"
#include "net/TextMessages.h"
#include "support/PortBlocker.h"
#include "support/RowNames.h"
#include "support/SaveFlushHold.h"
#include "transfer/NodeThreads.h"
#include "transfer/TransferReceiver.h"
#include "ui/CutSaves.h"
#include "ui/VoiceRecorder.h"
#include "core/RunLog.h"
#include "core/SettingsFile.h"
#include "core/WorkerMessages.h"
#include "ModalSupport.h"
#include "WindowFixture.h"
#include "net/SendSocket.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"
#include "platform/DiskStall.h"
#include "platform/FileIO.h"
#include "platform/WindowEvents.h"
#include "platform/Workers.h"
#include "ui/Dialogs.h"
#include "ui/TForm1.h"
#include "ui/TRadioGroup.h"
#include "ui/WelcomeForm.h"

#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <vector>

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

// A live peer in the table, as a hello makes one.
void AddPeer(double uid, const QString& nick)
{
    PeerEntry entry;
    entry.Uid = uid;
    SetFieldText(entry.NickName, nick);
    entry.Addr.Ip = htonl(0x7F000001);
    entry.Addr.Port = htons(57161);
    entry.LastSeenTick = platform::TickCount();
    entry.Active = 1;
    CriticalSectionGuard guard(g_PeersLock);
    g_Peers[entry.Uid] = entry;
}

// What a finished close leaves: the socket shut, every lock, thread and
// worker gone.
void ExpectFreedAfterClose(const TForm1& form)
{
    EXPECT_EQ(g_SendSocket.load(), -1);
    EXPECT_EQ(g_SendLock, nullptr);
    EXPECT_EQ(g_IncomingLock, nullptr);
    EXPECT_EQ(g_PeersLock, nullptr);
    EXPECT_EQ(g_MessageLogLock, nullptr);
    EXPECT_EQ(g_DiscoveryThread, nullptr);
    EXPECT_EQ(form.ReceiverThread(), nullptr);
    EXPECT_EQ(platform::LiveWorkers::Count(), 0);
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
    ExpectFreedAfterClose(*form);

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
    // The start-up ended the application with no loop running.
    uitest::ClearPendingQuit();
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
    FForm->MarkCloseRequestedForTest(true);
    Post(WM_LOG_LINE, 0, std::make_unique<CountedText>(QStringLiteral("too late")));
    EXPECT_EQ(MemoLines(*FForm).back(), QStringLiteral("first"));
    Post(WM_LOG_LINE, 0); // no text at all
    EXPECT_EQ(g_liveTexts.load(), 0);
}

// The input empties only for a group text this window sent that it still
// holds (MessageCommands shows that path); the copy of any other own text,
// such as a private text to the node itself, leaves it alone.
TEST_F(MessageTable, ChatRefreshLeavesAnInputThatWasNotSent)
{
    FForm->MemoInput->setPlainText(QStringLiteral("hello all"));
    Post(WM_CHAT_REFRESH, 0);
    EXPECT_EQ(FForm->MemoInput->toPlainText(), QStringLiteral("hello all"));
    Post(WM_CHAT_REFRESH, 1);
    EXPECT_EQ(FForm->MemoInput->toPlainText(), QStringLiteral("hello all"));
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
        FForm->MarkCloseRequestedForTest(closing);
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

// ---------------------------------------------------------------- one receiver at a time

// Holds the receiver in a file datagram's handling while armed, as a chunk
// write that the disk stalls does; otherwise the node's own file handling.
struct StallGate {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;
    bool held = false;
    bool released = false;
    int liveHandlers = 0;   // file handlers alive, one per receiver object
    int made = 0;           // receivers made
    bool madeBesideAnother = false;

    void Release()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            released = true;
        }
        changed.notify_all();
    }
    bool WaitHeld(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return held; });
    }
};

class StallingFiles final : public FileDatagramHandler {
public:
    explicit StallingFiles(StallGate& gate) : FGate(gate)
    {
        std::lock_guard<std::mutex> guard(FGate.lock);
        ++FGate.liveHandlers;
    }
    ~StallingFiles() override
    {
        std::lock_guard<std::mutex> guard(FGate.lock);
        --FGate.liveHandlers;
    }
    bool HandleFileDatagram(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                            const platform::Ipv4Endpoint& source) override
    {
        {
            std::unique_lock<std::mutex> guard(FGate.lock);
            if (FGate.armed && !FGate.released) {
                FGate.held = true;
                FGate.changed.notify_all();
                FGate.changed.wait(guard, [&] { return FGate.released; });
            }
        }
        FReal.HandleFileDatagram(thread, data, length, source);
        return true;
    }
    void SweepIncoming(TUdpReceiverThread& thread) override { FReal.SweepIncoming(thread); }
    void SweepOutgoing(TUdpReceiverThread& thread) override { FReal.SweepOutgoing(thread); }
    void Shutdown(TUdpReceiverThread& thread) override { FReal.Shutdown(thread); }

private:
    StallGate& FGate;
    TransferReceiver FReal;
};

// Datagrams to the node's read ports on loopback, as a peer sends them.
class LoopbackPeer {
public:
    LoopbackPeer() : FFd(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~LoopbackPeer()
    {
        if (FFd >= 0)
            close(FFd);
    }
    void Send(std::uint16_t port, const QByteArray& datagram) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(FFd, datagram.constData(), static_cast<std::size_t>(datagram.size()), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Part partNo (1-based) of a text cut into partCount pieces.
    static QByteArray Part(double messageId, const QByteArray& text, int partNo, int partCount)
    {
        const qsizetype piece = (text.size() + partCount - 1) / partCount;
        ChatPartHeader header;
        header.TextLength = static_cast<std::uint32_t>(text.size());
        header.MessageId = messageId;
        header.SenderUid = 2000.0;
        header.PartNo = static_cast<std::uint8_t>(partNo);
        header.PartCount = static_cast<std::uint8_t>(partCount);
        QByteArray datagram(static_cast<qsizetype>(kChatPayloadOffset), '\0');
        EncodeChatPartHeader(header, reinterpret_cast<std::uint8_t*>(datagram.data()));
        return datagram + text.mid((partNo - 1) * piece, piece);
    }
    void SendText(std::uint16_t port, double messageId, const QByteArray& text, int partCount) const
    {
        // Last part first: the text completes only with its first part.
        for (int n = partCount; n >= 1; --n)
            Send(port, Part(messageId, text, n, partCount));
    }

private:
    int FFd;
};

// Whether a UDP port on loopback is free (nothing of ours bound to it).
bool PortFree(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

// The texts of the chat lines, without stamp and label.
QStringList ShownTexts()
{
    QStringList texts;
    CriticalSectionGuard guard(g_MessageLogLock);
    for (const QString& line : g_MessageLog) {
        const qsizetype at = line.indexOf(QStringLiteral("]:\r\n"));
        texts.append(at < 0 ? line : line.mid(at + 4).chopped(2));
    }
    return texts;
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ReceiverRestart : public MainWindow {
protected:
    void SetUp() override
    {
        MainWindow::SetUp();
        SetNodeReceiverFactoryForTest([this](QObject* owner) {
            {
                std::lock_guard<std::mutex> guard(FGate.lock);
                ++FGate.made;
                // The old receiver object is freed only after its thread ended.
                if (FGate.liveHandlers > 0)
                    FGate.madeBesideAnother = true;
            }
            return std::make_unique<TUdpReceiverThread>(owner, std::make_unique<StallingFiles>(FGate));
        });
        AppSettingsRecord settings = NodeSettings(QStringLiteral("Restarter"));
        settings.Discovery = 0;
        settings.ReadPort = 57161;
        WriteSettingsFile(settings);
        QDir().mkpath(DownloadFolder()); // the settings OK checks it
    }
    void TearDown() override
    {
        FGate.Release();
        SetNodeReceiverFactoryForTest({});
        MainWindow::TearDown();
    }
    // Holds the running receiver in a stalled write, then presses OK with the
    // read port moved to 57162: the old receiver does not end within its
    // limit, and the change waits for it.
    void HoldTheReceiverAndMoveTheReadPort(TForm1& form)
    {
        {
            std::lock_guard<std::mutex> guard(FGate.lock);
            FGate.armed = true;
        }
        LoopbackPeer().Send(57161, QByteArray(1, char(R_FILE_CHUNK)) + QByteArray(40, '\0'));
        ASSERT_TRUE(FGate.WaitHeld(std::chrono::seconds(5)));
        FStoredBefore = ReadBytes("AppSettings.dat");
        SetConfirmHook([](const QString&) { return true; });
        if (form.PanelSettings->isHidden())
            form.BitBtnSettingsClick();
        form.RadioReadPort->SetItemIndex(1);
        form.BitBtnApplyClick();
        EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
        const QStringList lines = MemoLines(form);
        EXPECT_TRUE(lines.contains(QStringLiteral("Exception in WaitFor: the thread did not end within 2000 ms")));
        EXPECT_TRUE(lines.contains(
            QStringLiteral("The receiver on port 57161 has not ended yet: port 57162 takes effect as soon as it has.")));
        // Nothing of the OK is in force or stored while it waits.
        EXPECT_TRUE(form.PortChangeWaits());
        EXPECT_FALSE(lines.contains(QStringLiteral("Settings applied.")));
        EXPECT_EQ(ReadBytes("AppSettings.dat"), FStoredBefore);
        EXPECT_EQ(CopyHelloSettings().ReadPort, 57161);
        EXPECT_FALSE(form.BitBtnApply->isEnabled()) << "no second OK while one waits";
        EXPECT_EQ(form.ReceiverThread(), nullptr) << "no second receiver while the old one runs";
        EXPECT_TRUE(PortFree(57162));
    }
    StallGate FGate;
    QByteArray FStoredBefore;
};

TEST_F(ReceiverRestart, PortChangeWaitsForTheOldReceiverHeldByAStalledWriteAndChatStaysWhole)
{
    auto form = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
    QCoreApplication::processEvents();
    ASSERT_NE(form->ReceiverThread(), nullptr);
    ASSERT_EQ(form->ReceiverThread()->BoundPort(), 57161);
    LoopbackPeer peer;
    const QByteArray before("a text before the change, in three parts");
    peer.SendText(57161, 11.0, before, 3);
    ASSERT_TRUE(PumpUntil([&] { return ShownTexts().contains(QString::fromUtf8(before)); }, std::chrono::seconds(5)));

    // A text half there when the old receiver is held by a stalled write.
    const QByteArray halfThere("a text whose second part comes too late");
    peer.Send(57161, LoopbackPeer::Part(12.0, halfThere, 1, 2));
    HoldTheReceiverAndMoveTheReadPort(*form);

    // Chat meanwhile: the rest of the held text reaches the old socket, a text
    // reaches the new port before anything listens there.
    peer.Send(57161, LoopbackPeer::Part(12.0, halfThere, 2, 2));
    const QByteArray lost("a text to the new port before it listens");
    peer.SendText(57162, 13.0, lost, 2);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(FGate.made, 1);

    FGate.Release();
    ASSERT_TRUE(PumpUntil([&] { return form->ReceiverThread() && form->ReceiverThread()->BoundPort() == 57162; },
                          std::chrono::seconds(10)));
    EXPECT_EQ(FGate.made, 2);
    EXPECT_FALSE(FGate.madeBesideAnother) << "the new receiver was made while the old one still ran";
    EXPECT_TRUE(PortFree(57161));
    EXPECT_EQ(MemoLines(*form).count(QStringLiteral("Receiver thread started")), 2);
    // Bound: only now is the change in force, stored and said.
    EXPECT_FALSE(form->PortChangeWaits());
    EXPECT_EQ(MemoLines(*form).count(QStringLiteral("Settings applied.")), 1);
    AppSettingsRecord stored;
    ASSERT_TRUE(DecodeAppSettings(ReadBytes("AppSettings.dat"), stored));
    EXPECT_EQ(stored.ReadPort, 57162);
    EXPECT_EQ(CopyHelloSettings().ReadPort, 57162);
    EXPECT_TRUE(form->BitBtnApply->isEnabled());
    EXPECT_TRUE(form->PanelSettings->isHidden());

    // Two texts whose parts interleave, on the new port.
    const QByteArray after1("the first text after the change, in four parts of a few bytes");
    const QByteArray after2("the second text after the change, in two parts");
    for (int n = 4; n >= 1; --n) {
        peer.Send(57162, LoopbackPeer::Part(21.0, after1, n, 4));
        if (n <= 2)
            peer.Send(57162, LoopbackPeer::Part(22.0, after2, n, 2));
    }
    ASSERT_TRUE(PumpUntil(
        [&] {
            const QStringList shown = ShownTexts();
            return shown.contains(QString::fromUtf8(after1)) && shown.contains(QString::fromUtf8(after2));
        },
        std::chrono::seconds(5)));
    const QStringList shown = ShownTexts();
    const QStringList whole = {QString::fromUtf8(before), QString::fromUtf8(after1), QString::fromUtf8(after2)};
    EXPECT_EQ(shown, whole) << "every text shown once and whole, none cut: " << shown.join(QLatin1Char('|')).toStdString();

    // The thread that was left running has ended: the close is the normal one.
    form->close();
    EXPECT_TRUE(form->CloseDone());
    EXPECT_EQ(g_SendLock, nullptr);
    EXPECT_EQ(g_MessageLogLock, nullptr);
    EXPECT_EQ(platform::LiveWorkers::Count(), 0);
    SetConfirmHook(nullptr);
    InitUnit1Globals();
}

// Another node takes the new port while the old receiver is held: once the
// old one has ended, the bind fails, and the change rolls back as OK does
// when a bind fails at once. The old port is listened on again, nothing of
// the OK is stored or announced, and the person is told.
TEST_F(ReceiverRestart, WaitedPortChangeWhoseBindFailsKeepsThePortsInForce)
{
    auto form = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
    QCoreApplication::processEvents();
    ASSERT_NE(form->ReceiverThread(), nullptr);
    HoldTheReceiverAndMoveTheReadPort(*form);
    testsupport::PortBlocker otherNode(57162);
    ASSERT_TRUE(otherNode.Bound());

    FGate.Release();
    ASSERT_TRUE(PumpUntil([&] { return !form->PortChangeWaits(); }, std::chrono::seconds(10)));
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Failed to restart the receiver on port 57162.")});
    ASSERT_NE(form->ReceiverThread(), nullptr);
    EXPECT_EQ(form->ReceiverThread()->BoundPort(), 57161) << "the old port is listened on again";
    EXPECT_EQ(g_ReadPort.load(), 57161);
    EXPECT_EQ(ReadBytes("AppSettings.dat"), FStoredBefore) << "nothing of the OK is stored";
    EXPECT_EQ(CopyHelloSettings().ReadPort, 57161) << "hellos announce the port in force";
    EXPECT_FALSE(MemoLines(*form).contains(QStringLiteral("Settings applied.")));
    EXPECT_TRUE(form->BitBtnApply->isEnabled());
    EXPECT_FALSE(form->PanelSettings->isHidden()) << "the panel stays open for another try";

    // It hears: a text to the old port is shown.
    const QByteArray heard("a text to the port in force after the roll-back");
    LoopbackPeer().SendText(57161, 31.0, heard, 2);
    EXPECT_TRUE(PumpUntil([&] { return ShownTexts().contains(QString::fromUtf8(heard)); }, std::chrono::seconds(5)));

    form->close();
    EXPECT_TRUE(form->CloseDone());
    EXPECT_EQ(platform::LiveWorkers::Count(), 0);
    SetConfirmHook(nullptr);
    InitUnit1Globals();
}

// ---------------------------------------------------------------- texts given up around the close

// A link that takes nothing. Held, its send thread gets its next try only
// once the close has begun: a text whose time ran out meanwhile is given up
// in the close's first moments.
class CloseWakesWire final : public sendtest::HeldWire {
public:
    explicit CloseWakesWire(bool holdUntilClose) : FHoldUntilClose(holdUntilClose) {}
    bool WaitForRoom(std::uint32_t ms) override
    {
        if (!FHoldUntilClose)
            return HeldWire::WaitForRoom(ms);
        while (g_AppClosing.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

private:
    const bool FHoldUntilClose;
};

struct GivenUpAtCloseCase {
    const char* name;
    bool wakesAtClose;       // the send thread's next try comes with the close
    std::uint32_t giveUpMs;  // the queue's give-up time
    bool givenUpBefore;      // given up (its line posted) before the close
    bool messagesWhileOpen;  // ... and the window handled its messages then
    bool messagesWhileClosing; // ... or handled them under the closing guards
    const char* line;        // what the run log says of the text, once
};

using testsupport::PrintTo; // a failing row prints its name

class TextGivenUpAroundTheClose : public MainWindow, public ::testing::WithParamInterface<GivenUpAtCloseCase> {};

TEST_P(TextGivenUpAroundTheClose, TheRunLogNamesTheTextAndPeerOnce)
{
    const GivenUpAtCloseCase& c = GetParam();
    WriteSettings(QStringLiteral("Closer"), false);
    auto form = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
    QCoreApplication::processEvents();
    CloseWakesWire wire(c.wakesAtClose);
    OutboundDatagrams::Limits limits;
    limits.GiveUpMs = c.giveUpMs;
    OutboundDatagrams queue(wire, limits);
    UseSendQueue(&queue);
    struct PutBack {
        ~PutBack() { UseSendQueue(nullptr); }
    } putBack;
    AddPeer(4343.0, QStringLiteral("Bob"));

    const QString text = QStringLiteral("meet at the gate");
    ASSERT_EQ(SendPrivateText(4343.0, text).Result, PrivateTextResult::Sent) << "taken: the chat shows it";
    if (c.givenUpBefore) {
        for (int i = 0; i < 500 && queue.Stats().Dropped == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(queue.Stats().Dropped, 1u);
        if (c.messagesWhileOpen)
            QCoreApplication::processEvents();
        if (c.messagesWhileClosing) {
            form->MarkCloseRequestedForTest(true);
            QCoreApplication::processEvents();
        }
    } else if (c.wakesAtClose) {
        // The give-up time passes before the close; the thread tries again only then.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.giveUpMs + 100));
        ASSERT_EQ(queue.Stats().Dropped, 0u);
    }

    form->close();
    ASSERT_TRUE(form->CloseDone());
    EXPECT_EQ(queue.Stats().Dropped, 1u);
    const QStringList log = form->RunLogLines();
    const QString named = QStringLiteral("(You to Bob): ") + text;
    EXPECT_EQ(log.filter(named).size(), 1) << log.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(log.contains(QString::fromUtf8(c.line))) << log.join(QLatin1Char('|')).toStdString();
    InitUnit1Globals();
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextGivenUpAroundTheClose,
    ::testing::Values(
        GivenUpAtCloseCase{"GivenUpAsTheCloseBegins", true, 200, false, false, false,
                           "Some parts of the message failed to send. (You to Bob): meet at the gate"},
        GivenUpAtCloseCase{"GivenUpBeforeItsLineDroppedByTheClosingGuards", false, 50, true, false, true,
                           "Some parts of the message failed to send. (You to Bob): meet at the gate"},
        GivenUpAtCloseCase{"GivenUpBeforeItsLineNeverDelivered", false, 50, true, false, false,
                           "Some parts of the message failed to send. (You to Bob): meet at the gate"},
        GivenUpAtCloseCase{"GivenUpAndShownBefore", false, 50, true, true, false,
                           "Some parts of the message failed to send. (You to Bob): meet at the gate"},
        GivenUpAtCloseCase{"StillQueuedWhenTheCloseIsDone", false, 600000, false, false, false,
                           "Some parts of the message failed to send before the close: (You to Bob): meet at the gate"}),
    testsupport::RowName{});

// ---------------------------------------------------------------- the close's saves

// Records into a WAV file through the node's own writer; the test feeds it.
class FeedRecorder : public VoiceRecorder {
public:
    bool Start(const QString& path, QString& error) override
    {
        std::string reason;
        if (!FWriter.Open(path.toStdString(), kVoiceWavFormat, reason)) {
            error = QString::fromStdString(reason);
            return false;
        }
        return true;
    }
    bool Stop(QString& error) override
    {
        if (!FWriter.IsOpen())
            return true;
        std::string reason;
        const bool finished = FWriter.Finish(reason);
        error = QString::fromStdString(reason);
        return finished;
    }
    bool Recording() const override { return FWriter.IsOpen(); }
    void Feed(std::size_t bytes)
    {
        const std::vector<std::uint8_t> samples(bytes, 0x11);
        FWriter.Append(samples.data(), samples.size());
    }

private:
    WavWriter FWriter;
};

struct CloseLeftBehindCase {
    const char* name;
    bool workerNeverEnds;  // a sender-like worker that never returns
    bool messageLogStalls; // the chat log's save never returns
    bool noHelperThreads;  // saves cannot be given a thread of their own
};

using testsupport::PrintTo; // a failing row prints its name

class CloseLeavingAThread : public MainWindow, public ::testing::WithParamInterface<CloseLeftBehindCase> {};

// Exit codes of the child; 0 means every check passed.
enum CloseCheck : int {
    kPassed = 0,
    kTooSlow = 40,
    kMessageLogNotWhole,
    kKnownPeersNotWhole,
    kRunLogNotWhole,
    kWavNotWhole,
    kCloseReturned,
    kMessageLogChanged,
};

TEST_P(CloseLeavingAThread, ExitsInBoundedTimeWithEveryFileWhole)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CloseLeftBehindCase c = GetParam();
    EXPECT_EXIT(
        {
            // What a close takes with nothing left running.
            WriteSettings(QStringLiteral("Closer"), false);
            std::chrono::steady_clock::duration idle;
            {
                auto form = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
                QCoreApplication::processEvents();
                const auto start = std::chrono::steady_clock::now();
                form->close();
                idle = std::chrono::steady_clock::now() - start;
            }
            InitUnit1Globals();
            FreeTransferLocks();
            g_AppClosing.store(0);
            QDir(QString::fromStdString(Path("Quilvane_Node_Logs"))).removeRecursively();

            // A chat log already on disk, and a peer to remember.
            const QByteArray oldLog = EncodeMessageLog({QStringLiteral("2026-01-01 00:00:00 [x]:\r\nolder\r\n")});
            WriteBytes("MessageLog.txt", oldLog);
            TForm1* form = TForm1::CreateMainWindow();
            QCoreApplication::processEvents();
            AddChatLine(QStringLiteral("2026-01-02 00:00:00 [y]:\r\nnewest\r\n"));
            {
                PeerEntry entry;
                entry.Uid = 4242.0;
                SetFieldText(entry.NickName, QStringLiteral("Remembered"));
                entry.Addr.Ip = htonl(0x7F000001);
                entry.Addr.Port = htons(57161);
                entry.Active = 1;
                CriticalSectionGuard guard(g_PeersLock);
                g_Peers[entry.Uid] = entry;
            }
            auto recorder = std::make_shared<FeedRecorder>();
            form->SetVoiceDevices(recorder, nullptr);
            QDir().mkpath(DownloadFolder());
            QString error;
            if (!form->StartVoiceRecording(error))
                std::_Exit(kWavNotWhole);
            constexpr std::size_t kRecorded = 3200;
            recorder->Feed(kRecorded);
            const QString wav = form->FVoiceFile;

            if (c.workerNeverEnds)
                platform::StartDetachedWorker([] {
                    for (;;)
                        std::this_thread::sleep_for(std::chrono::hours(1));
                });
            if (c.messageLogStalls)
                SetMessageLogSaveHookForTest([] {
                    for (;;)
                        std::this_thread::sleep_for(std::chrono::hours(1));
                });
            platform::SetNoHelperThreadsForTest(c.noHelperThreads);
            const std::string folder = FFolder;
            const auto start = std::chrono::steady_clock::now();
            platform::SetExitLeavingWorkersHookForTest([=](int) {
                const auto took = std::chrono::steady_clock::now() - start;
                if (took > idle + std::chrono::milliseconds(2000 + 750))
                    std::_Exit(kTooSlow);
                std::deque<QString> saved;
                QFile log(QString::fromStdString(folder) + QStringLiteral("MessageLog.txt"));
                if (!log.open(QIODevice::ReadOnly))
                    std::_Exit(kMessageLogNotWhole);
                const QByteArray logBytes = log.readAll();
                if (c.messageLogStalls) {
                    // Cut off before it wrote: the file is the one from before.
                    if (logBytes != oldLog)
                        std::_Exit(kMessageLogChanged);
                } else {
                    saved = ParseMessageLog(logBytes);
                    if (saved.size() != 2 || !saved.back().endsWith(QStringLiteral("newest\r\n")))
                        std::_Exit(kMessageLogNotWhole);
                }
                std::vector<KnownPeerRecord> peers;
                if (!LoadKnownPeers(peers) || peers.size() != 1 || peers[0].Uid != 4242.0)
                    std::_Exit(kKnownPeersNotWhole);
                const QDir logs(QString::fromStdString(folder) + QStringLiteral("Quilvane_Node_Logs"));
                bool runLogWhole = false;
                for (const QString& name : logs.entryList(QDir::Files)) {
                    QFile file(logs.filePath(name));
                    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                    if (bytes.contains("Form is closing, setting OwnerForm = NULL\r\nTerminating UDP thread.\r\n")
                        && bytes.endsWith("\r\n")
                        && (!c.messageLogStalls
                            || bytes.contains("Warning: MessageLog.txt was not saved within 2000 ms\r\n")))
                        runLogWhole = true;
                }
                if (!runLogWhole)
                    std::_Exit(kRunLogNotWhole);
                WavInfo info;
                if (InspectWavFile(wav.toStdString(), info) != WavCheck::Ok || info.DataBytes != kRecorded)
                    std::_Exit(kWavNotWhole);
                std::_Exit(kPassed);
            });
            form->close();
            std::_Exit(kCloseReturned); // a thread still runs: the close must not return
        },
        ::testing::ExitedWithCode(kPassed), "");
}

INSTANTIATE_TEST_SUITE_P(Table, CloseLeavingAThread,
                         ::testing::Values(CloseLeftBehindCase{"AWorkerThatNeverEnds", true, false, false},
                                           CloseLeftBehindCase{"AChatLogSaveThatNeverEnds", false, true, false},
                                           CloseLeftBehindCase{"NoHelperThreadForTheSaves", true, false, true}),
                         testsupport::RowName{});

// Runs save on a thread, held at its flush (a disk that stalls), and gives
// the name of the temporary file it made beside its file, relative to the
// node folder; the save then ends. Creating that name again afterwards leaves
// what a save cut off at that point leaves.
std::string NameOfACutSave(const std::string& nodeFolder, const std::string& subfolder, const std::function<void()>& save)
{
    const QDir dir(QString::fromStdString(nodeFolder + subfolder));
    const QStringList before = dir.entryList(QDir::Files | QDir::Hidden);
    testsupport::SaveFlushHold hold;
    std::thread saving(save);
    std::string made;
    if (hold.AwaitHeld())
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden))
            if (!before.contains(name))
                made = subfolder + name.toStdString();
    hold.Release();
    saving.join();
    return made;
}

// What a cut save left beside the node's files goes at the next start, each
// named in a status line; a person's copies of the node's files, of any name,
// links and what is not a regular file all stay.
TEST_F(MainWindow, NextStartRemovesOnlyTheTemporaryFilesOfCutSaves)
{
    QDir().mkpath(QString::fromStdString(Path("Quilvane_Node_Logs")));
    QDir().mkpath(QString::fromStdString(Path("downloads")));
    std::vector<std::string> cut = {
        NameOfACutSave(FFolder, "", [] { SaveMessageLog(); }),
        NameOfACutSave(FFolder, "", [] { SaveKnownPeerRecords({}); }),
        NameOfACutSave(FFolder, "", [] { SaveAppSettings(); }),
        NameOfACutSave(FFolder, "Quilvane_Node_Logs/", [] { SaveRunLog({QStringLiteral("MemoLog")}); }),
    };
    std::string received = platform::SaveTempPattern("ReceivedFiles.dat");
    received.replace(received.size() - 6, 6, "Q1w2E3");
    cut.push_back(received);
    for (const std::string& name : cut) {
        ASSERT_FALSE(name.empty());
        WriteBytes(name, QByteArray("part of a save"));
    }
    for (const char* name : {"MessageLog.txt", "KnownPeers.dat", "AppSettings.dat"})
        ASSERT_TRUE(QFile::remove(QString::fromStdString(Path(name))));

    const char* const kept[] = {
        "AppSettings.dat.backup",
        "MessageLog.txt.251217",
        "KnownPeers.dat.before",
        "SentFiles.dat.old001",
        "ReceivedFiles.dat.copy01",
        "MessageLog.txt.aB3xZ9",
        "KnownPeers.dat.000000",
        "SentFiles.dat.copy_aB3xZ9",
        ".MessageLog.txt.aB3xZ9",
        ".Notes.txt.qvn-save-aB3xZ9",
        ".MessageLog.txt.qvn-save-aB3xZ",
        "downloads/.MessageLog.txt.qvn-save-aB3xZ9",
        "Quilvane_Node_Logs/Quilvane_Node_Log_260102_030405.txt",
        "Quilvane_Node_Logs/Quilvane_Node_Log_260102_030405.txt.Ab12Cd",
    };
    for (const char* name : kept)
        WriteBytes(name, QByteArray("a person's copy"));
    // Links (also one that leads nowhere), a folder and a pipe with a save's
    // name are no save's leftovers.
    ASSERT_EQ(symlink(Path("MessageLog.txt.251217").c_str(), Path(".MessageLog.txt.qvn-save-link00").c_str()), 0);
    ASSERT_EQ(symlink(Path("nowhere").c_str(), Path(".SentFiles.dat.qvn-save-link01").c_str()), 0);
    QDir().mkpath(QString::fromStdString(Path(".KnownPeers.dat.qvn-save-folder")));
    ASSERT_EQ(mkfifo(Path(".ReceivedWhen.dat.qvn-save-pipe00").c_str(), 0600), 0);

    WriteSettings(QStringLiteral("Starter"), false);
    auto form = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
    const QStringList lines = MemoLines(*form);
    for (const std::string& name : cut) {
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(Path(name)))) << name;
        EXPECT_TRUE(lines.contains(QStringLiteral("Removed ") + QString::fromStdString(Path(name))
                                   + QStringLiteral(", left by a save that was cut off")))
            << name;
    }
    EXPECT_EQ(lines.filter(QStringLiteral("Removed ")).size(), qsizetype(cut.size()));
    for (const char* name : kept)
        EXPECT_EQ(ReadBytes(name), QByteArray("a person's copy")) << name;
    EXPECT_TRUE(QFileInfo(QString::fromStdString(Path(".MessageLog.txt.qvn-save-link00"))).isSymLink());
    EXPECT_TRUE(QFileInfo(QString::fromStdString(Path(".SentFiles.dat.qvn-save-link01"))).isSymLink());
    EXPECT_TRUE(QFileInfo(QString::fromStdString(Path(".KnownPeers.dat.qvn-save-folder"))).isDir());
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(Path(".ReceivedWhen.dat.qvn-save-pipe00"))));
    form->close();
    InitUnit1Globals();
}

// A person's chmod of the chat log and the peer list outlives the saves of
// a run and of its close.
TEST_F(MainWindow, SavesAndTheCloseKeepTheModesAPersonGave)
{
    WriteSettings(QStringLiteral("Keeper"), false);
    WriteBytes("MessageLog.txt", EncodeMessageLog({QStringLiteral("2026-01-01 00:00:00 [x]:\r\nolder\r\n")}));
    WriteBytes("KnownPeers.dat", QByteArray::fromStdString(EncodeKnownPeers({})));
    ASSERT_EQ(::chmod(Path("MessageLog.txt").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(Path("KnownPeers.dat").c_str(), 0640), 0);
    const mode_t umaskBefore = ::umask(002);
    auto form = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
    QCoreApplication::processEvents();
    AddChatLine(QStringLiteral("2026-01-02 00:00:00 [system]:\r\nsaved\r\n"));
    ASSERT_TRUE(SaveMessageLog());
    AddPeer(4242.0, QStringLiteral("Remembered"));
    SaveKnownPeersInBackground();
    ASSERT_TRUE(WaitForKnownPeersSaves(5000));
    struct stat st {};
    ASSERT_EQ(::stat(Path("MessageLog.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "after a save of the run";
    ASSERT_EQ(::stat(Path("KnownPeers.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "after a save of the run";

    form->close();
    ::umask(umaskBefore);
    ASSERT_EQ(::stat(Path("MessageLog.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "after the close";
    ASSERT_EQ(::stat(Path("KnownPeers.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "after the close";
    std::vector<KnownPeerRecord> peers;
    ASSERT_TRUE(LoadKnownPeers(peers));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(ParseMessageLog(ReadBytes("MessageLog.txt")).size(), 2u);
    InitUnit1Globals();
}

// KnownPeers.dat is saved off the window's thread: while its flush stalls,
// the window goes on handling events and timers. A peer seen meanwhile is in
// the file after the close, whose save goes behind the one that stalled.
TEST_F(MainWindow, AKnownPeersSaveWhoseFlushStallsLeavesTheWindowAnswering)
{
    WriteSettings(QStringLiteral("Keeper"), false);
    auto form = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
    QCoreApplication::processEvents();
    AddPeer(4242.0, QStringLiteral("First"));

    // Should the save hold the window, this releases it, and the test fails
    // instead of hanging.
    std::promise<void> answered;
    std::future<void> answeredSeen = answered.get_future();
    std::atomic<bool> releasedByWatchdog{false};
    testsupport::SaveFlushHold hold;
    std::thread watchdog([&] {
        if (answeredSeen.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            releasedByWatchdog = true;
            hold.Release();
        }
    });

    RequestSaveKnownPeers(form.get());
    bool timerFired = false;
    QTimer::singleShot(0, form.get(), [&] { timerFired = true; });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((platform::SavesWaitingAtFlush() == 0 || !timerFired) && std::chrono::steady_clock::now() < until
           && !releasedByWatchdog) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool heldWhileAnswering = platform::SavesWaitingAtFlush() == 1 && timerFired;
    answered.set_value();
    watchdog.join();
    ASSERT_FALSE(releasedByWatchdog) << "the window waited on the save's flush";
    ASSERT_TRUE(heldWhileAnswering);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(Path("KnownPeers.dat")))) << "not written before its flush";

    // Seen while the first save stalls; the close's save comes after it.
    AddPeer(4343.0, QStringLiteral("Second"));
    std::thread release([&hold] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        hold.Release();
    });
    form->close();
    release.join();
    EXPECT_TRUE(MemoLines(*form).filter(QStringLiteral("KnownPeers.dat was not saved")).isEmpty());
    std::vector<KnownPeerRecord> peers;
    ASSERT_TRUE(LoadKnownPeers(peers));
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].Uid, 4242.0);
    EXPECT_EQ(peers[1].Uid, 4343.0);
    EXPECT_EQ(FieldText(peers[1].NickName), QStringLiteral("Second"));
    InitUnit1Globals();
}

// Input that a person gives while the close waits for a sender reaches no
// widget during the close: the close's pump lets only non-input events
// through. The keys come from the X server (XTest through xdotool), the queued
// path that a real keyboard takes. Runs on Xvfb, inside
// DesktopOnX11.WindowTestsPassOnXvfb.
class MainWindowOnX11 : public MainWindow {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "runs on Xvfb, inside DesktopOnX11.WindowTestsPassOnXvfb";
        MainWindow::SetUp();
    }
    void TearDown() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            return;
        MainWindow::TearDown();
    }
    static bool PressKey(const char* key)
    {
        int rc = -1;
        testsupport::RunAndCapture({"xdotool", "key", key}, {}, &rc);
        return rc == 0;
    }
};

TEST_F(MainWindowOnX11, KeysPressedWhileTheCloseWaitsForASenderReachNoWidget)
{
    WriteSettings(QStringLiteral("Pump"), false);
    auto form = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    form->MemoInput->setFocus();
    form->MemoInput->setPlainText(QString());
    // The same keys before the close do arrive: the injection reaches this window.
    ASSERT_TRUE(PressKey("a"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->MemoInput->toPlainText() == QStringLiteral("a"); }, 5000))
        << form->MemoInput->toPlainText().toStdString();

    {
        CriticalSectionGuard guard(g_SendLock);
        g_RunningSenders = 1;
    }
    // Both run from the close's pump: the keys go in at once, the sender ends
    // 300 ms later, time enough for the X server's events to be read.
    bool injected = false;
    QString textWhenSenderEnded;
    QTimer::singleShot(0, [&] { injected = PressKey("b") && PressKey("Return"); });
    QTimer::singleShot(300, [&] {
        textWhenSenderEnded = form->MemoInput->toPlainText();
        CriticalSectionGuard guard(g_SendLock);
        g_RunningSenders = 0;
    });
    QElapsedTimer closing;
    closing.start();
    form->close();
    const qint64 closeMs = closing.elapsed();

    EXPECT_TRUE(injected);
    EXPECT_EQ(textWhenSenderEnded, QStringLiteral("a")) << "a key reached the chat input during the close";
    EXPECT_FALSE(MemoLines(*form).contains(QStringLiteral("Warning: 1 send(s) still active after 3s wait")))
        << "the pump ran on past the sender's end";
    EXPECT_LT(closeMs, 10000);
    ExpectFreedAfterClose(*form);
    // Nothing was sent from the chat input: the log holds no text of ours.
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('\n')).toStdString();
    QCoreApplication::processEvents();
    form.reset();
    InitUnit1Globals();
}

} // namespace
