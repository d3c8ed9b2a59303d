// What workers post to the main window stays bounded however fast they post,
// and a close request never waits behind it nor runs inside a nested loop.
#include "net/OwnTextIds.h"
#include "net/PeerNetTestSupport.h"
#include "net/SendSocket.h"
#include "net/TextMessages.h"
#include "platform/Signals.h"
#include "platform/Workers.h"
#include "support/NodeFiles.h"
#include "support/RowNames.h"
#include "ui/NodeApplication.h"
#include "ui/PeerViewFixture.h"
#include "ui/TRadioGroup.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTextDocument>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace {

using uitest::PeerViewFixture;

QStringList RunLogLines(const std::string& folder)
{
    QStringList lines;
    for (const std::string& line : testsupport::RunLogLines(folder))
        lines.append(QString::fromStdString(line));
    return lines;
}

// SIGTERM and SIGINT close the node as they do in the program.
void InstallNodeSignals()
{
    ASSERT_TRUE(platform::InstallTerminationHandler(RequestNodeClose));
}

// Ends a test's event loop that would otherwise never end.
class Watchdog {
public:
    explicit Watchdog(int ms)
    {
        FTimer.setSingleShot(true);
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            FFired = true;
            QCoreApplication::exit(1);
        });
        FTimer.start(ms);
    }
    bool Fired() const { return FFired; }

private:
    QTimer FTimer;
    bool FFired = false;
};

class WorkerPosts : public PeerViewFixture {
protected:
    void SetUp() override
    {
        PeerViewFixture::SetUp();
        QCoreApplication::processEvents(); // what the start-up posted
    }
};

TEST_F(WorkerPosts, ABurstOfRefreshesAndNotificationsQueuesOneOfEachKind)
{
    // A group text the window sent, whose copy comes back among the refreshes.
    constexpr std::uint16_t kSelfPort = 47163;
    peertest::LoopbackReceiver self(kSelfPort);
    ASSERT_TRUE(self.Ok());
    AddPeer(kOwnUid, QStringLiteral("stop!"), kSelfPort, 0, true);
    FForm->MemoInput->setPlainText(QStringLiteral("hello all"));
    FForm->BitBtnSendAllClick();
    const auto copy = self.Collect(1);
    ASSERT_EQ(copy.size(), 1u);
    ChatPartHeader header;
    ASSERT_TRUE(ParseChatPartHeader(copy[0].data(), copy[0].size(), header));
    ASSERT_TRUE(TakeOwnTextId(header.MessageId)); // as the receiver does before it posts
    constexpr int kBurst = 20000;
    std::thread worker([form = FForm.get()] {
        for (int i = 0; i < kBurst; ++i) {
            PostToWindow(form, WM_CHAT_REFRESH, i == kBurst / 3 ? 1 : 0);
            PostToWindow(form, WM_FILES_REFRESH, i == kBurst / 2 ? 1 : 0);
            PostToWindow(form, WM_PEERS_REFRESH);
            PostToWindow(form, WM_SAVE_PEERS);
            auto note = std::make_unique<NotificationRecord>();
            note->Text = QStringLiteral("note %1").arg(i);
            note->Badge = true;
            PostToWindow(form, WM_SHOW_NOTIFICATION, 0, std::move(note));
            PostTextToWindow(form, WM_GENERAL_PROGRESS, i % 100, QStringLiteral("file.bin %1%").arg(i % 100));
        }
    });
    worker.join();
    EXPECT_EQ(platform::QueuedCoalescedMessages(FForm.get()), 6);

    QCoreApplication::processEvents();
    EXPECT_EQ(platform::QueuedCoalescedMessages(FForm.get()), 0);
    EXPECT_TRUE(FForm->MemoInput->toPlainText().isEmpty()) << "the own text among the refreshes is not lost";
    EXPECT_TRUE(FForm->FileProgressTimer->isActive()) << "the finished file among the refreshes is not lost";
    EXPECT_EQ(FForm->Sounds, 1);
    EXPECT_EQ(FForm->BalloonTexts, QStringList{QStringLiteral("note %1").arg(kBurst - 1)});
    EXPECT_EQ(FForm->LabelGeneralFileProgress->text(), QStringLiteral("file.bin %1%").arg((kBurst - 1) % 100));

    // More within the pacing interval: no sound yet; the latest waits.
    for (int i = 0; i < 100; ++i) {
        auto note = std::make_unique<NotificationRecord>();
        note->Text = QStringLiteral("later %1").arg(i);
        PostToWindow(FForm.get(), WM_SHOW_NOTIFICATION, 0, std::move(note));
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(FForm->Sounds, 1);
    FClock.advance(NotificationPacer::kIntervalMs - 1);
    FForm->ShowHeldNotification();
    EXPECT_EQ(FForm->Sounds, 1);
    FClock.advance(1);
    FForm->ShowHeldNotification();
    EXPECT_EQ(FForm->Sounds, 2);
    EXPECT_EQ(FForm->BalloonTexts.back(), QStringLiteral("later 99"));
    FForm->ShowHeldNotification();
    EXPECT_EQ(FForm->Sounds, 2) << "a held notification shows once";
}

TEST_F(WorkerPosts, AFloodOfStatusLinesShowsItsBurstThenASummary)
{
    const int before = FForm->MemoLog->document()->blockCount();
    constexpr int kFlood = 100000;
    std::thread worker([] {
        for (int i = 0; i < kFlood; ++i)
            PostLogLine(QStringLiteral("Corrupt next chunk: bad ChunkLen=%1").arg(i));
    });
    worker.join();
    EXPECT_EQ(platform::QueuedCoalescedMessages(FForm.get()), 1);
    QCoreApplication::processEvents();
    QStringList lines = MemoLogLines();
    ASSERT_EQ(lines.size(), before + StatusLineThrottle::kBurst);
    EXPECT_EQ(lines.back(), QStringLiteral("Corrupt next chunk: bad ChunkLen=%1").arg(StatusLineThrottle::kBurst - 1));

    // The summary comes due a second after the first line it stands for.
    FClock.advance(StatusLineThrottle::kSummaryMs);
    RequestStatusFlush(FForm.get()); // what the window's flush timer does
    QCoreApplication::processEvents();
    lines = MemoLogLines();
    ASSERT_EQ(lines.size(), before + StatusLineThrottle::kBurst + 1);
    EXPECT_EQ(lines.back(), QStringLiteral("Corrupt next chunk: bad ChunkLen=%1 \u2026 and %2 more")
                                .arg(kFlood - 1)
                                .arg(kFlood - StatusLineThrottle::kBurst - 1));
}

TEST_F(WorkerPosts, MemoLogKeepsItsNewestLines)
{
    for (const char* kind : {"A line ", "B line ", "C line "}) {
        for (int i = 0; i < 1000; ++i)
            PostLogLine(QString::fromLatin1(kind) + QString::number(i));
        QCoreApplication::processEvents();
    }
    const QStringList lines = MemoLogLines();
    EXPECT_EQ(lines.size(), kMemoLogMaxLines);
    EXPECT_EQ(lines.back(), QStringLiteral("C line 999"));
    EXPECT_TRUE(lines.contains(QStringLiteral("B line 999")));
    EXPECT_FALSE(lines.contains(QStringLiteral("A line 999"))) << "the oldest lines go first";
}

TEST_F(WorkerPosts, SigtermDuringAFloodOfPostsClosesWithoutWaitingBehindThem)
{
    InstallNodeSignals();
    // Counts the messages handled after the signal went out: before the close
    // request was seen, and between it and the end of the loop.
    struct Counter : QObject {
        std::atomic<bool>* signalled = nullptr;
        TForm1* form = nullptr;
        int beforeRequest = 0;
        int afterRequest = 0;
        int total = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (!platform::WindowMessage::IsWindowMessage(event))
                return false;
            ++total;
            if (signalled->load() && !form->CloseRequested())
                ++beforeRequest;
            else if (form->CloseRequested() && !form->CloseDone())
                ++afterRequest;
            return false;
        }
    } counter;
    std::atomic<bool> signalled{false};
    counter.signalled = &signalled;
    counter.form = FForm.get();
    FForm->installEventFilter(&counter);

    std::atomic<bool> stop{false};
    std::thread flood([&, form = FForm.get()] {
        for (int i = 0; !stop.load(); ++i) {
            PostLogLine(QStringLiteral("Oversize datagram (2100 bytes) from 10.77.0.%1").arg(i % 250));
            PostToWindow(form, WM_CHAT_REFRESH, 0);
            PostToWindow(form, WM_FILES_REFRESH, 0);
            PostToWindow(form, WM_PEERS_REFRESH, 0);
            auto note = std::make_unique<NotificationRecord>();
            note->Text = QStringLiteral("note");
            PostToWindow(form, WM_SHOW_NOTIFICATION, 0, std::move(note));
        }
    });
    // The signal goes out once the window has handled a good part of the flood.
    QTimer sender;
    QObject::connect(&sender, &QTimer::timeout, [&] {
        if (counter.total < 50)
            return;
        sender.stop();
        // Counted from when the signal is raised, not from before this
        // thread got the processor to raise it.
        std::thread([&] {
            ::kill(::getpid(), SIGTERM);
            signalled.store(true);
        }).detach();
    });
    sender.start(5);
    Watchdog watchdog(30000);
    RunMainWindow(*FForm);
    stop.store(true);
    flood.join();

    EXPECT_FALSE(watchdog.Fired());
    EXPECT_TRUE(FForm->CloseDone());
    EXPECT_GE(counter.total, 50) << "the flood reached the window";
    // Five kinds are posted, each queued at most once: the request waits for
    // at most the round being handled and the next one.
    EXPECT_LE(counter.beforeRequest, 10);
    EXPECT_LE(counter.afterRequest, 10);
    const QStringList log = RunLogLines(FFolder);
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log.back(), QStringLiteral("Form is closing, setting OwnerForm = NULL"));
}

// A full start: receiver and discovery threads running, the sending socket open.
class NestedClose : public uitest::WindowFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        AppSettingsRecord settings = NodeSettings(QStringLiteral("nested"));
        settings.ReadPort = 57163;
        QDir().mkpath(DownloadFolder());
        WriteSettingsFile(settings);
    }
};

TEST_P(NestedClose, CloseInsideTheSettingsOkRunsAfterItAndRestartsNothing)
{
    InstallNodeSignals();
    const std::string where = GetParam();
    std::unique_ptr<TForm1> form(TForm1::CreateMainWindow());
    ASSERT_NE(form->ReceiverThread(), nullptr);
    ASSERT_NE(g_DiscoveryThread, nullptr);

    if (where == "ok-processEvents") {
        // The question is answered Yes, so an OK that went on would restart.
        SetConfirmHook([](const QString&) { return true; });
    }
    QTimer poll;
    QTimer::singleShot(0, form.get(), [&, f = form.get()] {
        if (where == "ok-processEvents") {
            // Delivered by the processEvents at the start of OK.
            QMetaObject::invokeMethod(qApp, [] { RequestNodeClose(); }, Qt::QueuedConnection);
        } else {
            // SIGTERM once the port-change question is on the screen.
            QObject::connect(&poll, &QTimer::timeout, [&poll] {
                if (qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    poll.stop();
                    ::kill(::getpid(), SIGTERM);
                }
            });
            poll.start(10);
        }
        f->RadioReadPort->SetItemIndex(0); // 57161: a port change
        f->BitBtnApplyClick();
    });
    Watchdog watchdog(30000);
    RunMainWindow(*form);

    EXPECT_FALSE(watchdog.Fired());
    EXPECT_TRUE(form->CloseDone());
    EXPECT_EQ(g_SendSocket.load(), -1);
    EXPECT_EQ(form->ReceiverThread(), nullptr);
    EXPECT_EQ(g_DiscoveryThread, nullptr);
    EXPECT_EQ(platform::LiveWorkers::Count(), 0);
    EXPECT_EQ(g_ReadPort.load(), 57163) << "the port change did not go through";
    const QStringList log = RunLogLines(FFolder);
    EXPECT_FALSE(log.contains(QStringLiteral("Receive port changed: restarting thread...")));
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log[log.size() - 2], QStringLiteral("Form is closing, setting OwnerForm = NULL"));
    EXPECT_EQ(log.back(), QStringLiteral("Terminating UDP thread."));
}

INSTANTIATE_TEST_SUITE_P(Where, NestedClose, ::testing::Values("ok-processEvents", "port-question"),
                         [](const auto& info) { return testsupport::GtestName(info.param); });

} // namespace
