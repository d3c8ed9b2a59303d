#include "ui/TForm1.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/KnownPeers.h"
#include "core/MessageLogFile.h"
#include "core/NickNames.h"
#include "core/RunLog.h"
#include "core/ShownText.h"
#include "core/SettingsFile.h"
#include "core/SystemQueries.h"
#include "net/DiscoveryThread.h"
#include "net/PeerTable.h"
#include "net/SendSocket.h"
#include "net/UdpReceiverThread.h"
#include "transfer/TransferLimits.h"
#include "transfer/TransferGlobals.h"
#include "transfer/NodeThreads.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "platform/NativePath.h"
#include "platform/SystemInfo.h"
#include "transfer/TransferRecords.h"
#include "ui/CutSaves.h"
#include "ui/Dialogs.h"
#include "ui/SettingsPanel.h"
#include "ui/TRadioGroup.h"
#include "ui/WelcomeForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTextEdit>
#include <QThread>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {
std::int32_t RunningSenders()
{
    CriticalSectionGuard guard(g_SendLock);
    return g_RunningSenders;
}

void SetupGrid(QTableWidget* grid, const QStringList& headers, const QList<int>& widths, int dataRows)
{
    grid->setColumnCount(static_cast<int>(headers.size()));
    grid->setHorizontalHeaderLabels(headers);
    for (int i = 0; i < widths.size(); ++i)
        grid->setColumnWidth(i, widths[i]);
    // The fixed row is the header; one empty data row stands for the second row.
    grid->setRowCount(dataRows);
    grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    grid->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}
} // namespace

TForm1::TForm1(QWidget* owner) : TForm1Form(owner)
{
    // The application object stores the main window before its creation code runs.
    Form1.store(this, std::memory_order_release);
    // Lines kept before this window existed belong to no run of it.
    (void)TakeUnshownKeptLines();
    KeepRunLogHead();
}

TForm1::~TForm1()
{
    if (FCloseStage != CloseStage::Destroyed)
        FormDestroy();
    QObject* expected = this;
    Form1.compare_exchange_strong(expected, nullptr);
}

TForm1* TForm1::CreateMainWindow()
{
    auto* form = new TForm1();
    form->FormCreate();
    // Lines that workers posted during the start still belong to it.
    QMetaObject::invokeMethod(form, [form] { form->EndRunLogHead(); }, Qt::QueuedConnection);
    return form;
}

bool TForm1::HasWindowHandle() const
{
    return FCloseStage != CloseStage::Destroyed;
}

void TForm1::AddStatusLine(const QString& line)
{
    MemoLog->appendPlainText(line);
}

void TForm1::Wait(std::uint32_t ms)
{
    platform::SleepMs(ms);
}

void TForm1::FormCreate()
{
    // 1: the window is open until its close is asked for (FCloseStage).
    FMciRecording = false;
    FPlaying = false;
    FRecording = false;
    FRecordCancel = false;
    FPlayingFile.clear();
    FVoiceTarget.clear();
    FVoiceMode = 0;

    const platform::DataFolderChoice& folder = platform::DataFolder();
    AddStatusLine(folder.besideExecutable
                      ? QStringLiteral("Data folder: ") + QString::fromStdString(folder.folder)
                      : QStringLiteral("Data folder: ") + QString::fromStdString(folder.folder)
                            + QStringLiteral(" (the program's own folder cannot be written)"));
    // Before any of the node's files is read or saved: what a save cut off
    // by the last run's end left beside them goes, each named.
    for (const QString& removed : RemoveCutSaves())
        AddStatusLine(QStringLiteral("Removed ") + removed + QStringLiteral(", left by a save that was cut off"));

    // 2
    MemoInput->clear();
    MemoInput->appendPlainText(QStringLiteral("TYPE YOUR MESSAGE TO ALL HERE:"));
    MemoPeerInput->clear();
    MemoPeerInput->appendPlainText(QStringLiteral("TYPE YOUR MESSAGE TO peer HERE:"));

    // 3
    Memo3->clear();
    Memo3->setAcceptRichText(true);
    Memo3->setLineWrapMode(QTextEdit::NoWrap);
    Memo3->setReadOnly(true);
    Memo3->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo3->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont chatFont(QStringLiteral("DejaVu Sans Mono"), 9);
    Memo3->setFont(chatFont);
    Memo3->setCurrentFont(chatFont);

    // 4
    OpenDialog1->SetMultiSelect(true);
    CreateTransferLocks();

    // 5
    FDiscoveryDots = 0;
    LabelDiscoveryStatus->setEnabled(true);
    LabelDiscoveryStatus->setText(QStringLiteral("Searching for peers..."));
    {
        QFont font = LabelDiscoveryStatus->font();
        font.setItalic(true);
        LabelDiscoveryStatus->setFont(font);
        QPalette palette = LabelDiscoveryStatus->palette();
        palette.setColor(QPalette::WindowText, QColor(255, 140, 0));
        LabelDiscoveryStatus->setPalette(palette);
    }

    // 6
    SetupGrid(StringGridFiles,
              {QString(), QStringLiteral("Date/Time"), QStringLiteral("Peer"), QStringLiteral("File Name"),
               QStringLiteral("Progress"), QStringLiteral("%"), QStringLiteral("Status"), QStringLiteral("Open"),
               QStringLiteral("Open Folder")},
              {26, 150, 130, 260, 130, 60, 100, 90, 150}, 1);

    // 7
    CreateSentFilesLock();
    {
        std::vector<SentFileEntry> loaded;
        if (LoadSentFiles(loaded)) {
            CriticalSectionGuard guard(g_SentFilesLock);
            g_SentFiles = std::move(loaded);
        }
    }

    // 8
    Panel1->setEnabled(true);
    Panel1->setVisible(true);

    // 9
    SetupGrid(PeerGrid,
              {QStringLiteral("Peer UID"), QStringLiteral("Peer NicName"), QStringLiteral("Peer IP:Port"),
               QStringLiteral("Active")},
              {110, 170, 170, 70}, 1);

    // 10, 11: the label below keeps its own font, so no style element overrides it.
    DropClientStyle();

    // 12
    PanelPeer->hide();
    LabelPeerStatus->setParent(PanelPeer);
    {
        QFont font = LabelPeerStatus->font();
        font.setBold(true);
        LabelPeerStatus->setFont(font);
        QPalette palette = LabelPeerStatus->palette();
        palette.setColor(QPalette::WindowText, QColor(255, 0, 0));
        LabelPeerStatus->setPalette(palette);
        LabelPeerStatus->setText(QStringLiteral("INACTIVE"));
    }
    ConnectViewHandlers();
    ConnectSettingsHandlers();
    ConnectVoiceHandlers();
    ConnectFilesGridHandlers();

    // 13
    if (!LoadAppSettings()) {
        {
            CriticalSectionGuard guard(g_SettingsLock);
            SetDefaultAppSettings(g_AppSettings);
            if (UidNeedsReplacing(g_AppSettings.Uid))
                g_AppSettings.Uid = MakeUid();
        }
        SaveAppSettings();
        LabelUID->setText(QStringLiteral("ID: ") + UidTextPadded(g_AppSettings.Uid));
        QString downloads;
        {
            CriticalSectionGuard guard(g_SettingsLock);
            SetFieldText(g_AppSettings.ProgramName, QStringLiteral("Quilvane Node"));
        }
        const std::string appData = platform::AppDataFolder();
        downloads = QString::fromStdString(appData) + QStringLiteral("/QuilvaneNode");
        if (appData.empty() || !platform::ForceDirectories(platform::NativePath(downloads))
            || !IsFolderWritable(downloads))
            downloads = NodeFolder() + QStringLiteral("FILES");
        platform::ForceDirectories(platform::NativePath(downloads + QStringLiteral("/FILES")));
        {
            CriticalSectionGuard guard(g_SettingsLock);
            SetFieldText(g_AppSettings.DownloadFolder, downloads);
        }
        SaveAppSettings();
    } else if (!IsValidUid(g_AppSettings.Uid)) {
        // A UID read from the file must be valid, or the node would announce
        // an identity that no peer accepts.
        {
            CriticalSectionGuard guard(g_SettingsLock);
            g_AppSettings.Uid = MakeUid();
        }
        SaveAppSettings();
        AddStatusLine(QStringLiteral("The stored UID was not valid; a new UID was made: ") + UidText(g_AppSettings.Uid));
    }

    // 14
    ApplySendSpeed(g_AppSettings.SendSpeed);
    RadioSendSpeed->SetItemIndex(static_cast<int>(g_AppSettings.SendSpeed) - 1);
    CheckDeepWork->setChecked(g_AppSettings.DeepWork == 1);
    CheckAutoPlayVoice->setChecked(g_AppSettings.AutoPlayVoice == 1);
    CheckDeepWork->setEnabled(true);
    CheckDeepWork->setToolTip(QString());

    // 15
    InitTrayIcon();

    // 16: Linux has no taskbar overlay; the null-interface path stays.
    FTaskbarList = nullptr;

    // 17
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    setFixedSize(size());
    UpdateCaption();

    // 18
    g_ReadPort.store(g_AppSettings.ReadPort);
    g_WritePort.store(g_AppSettings.WritePort);

    // 19, 20: POSIX sockets need no start-up.
    AddStatusLine(QStringLiteral("WSAStartup OK"));

    // 21
    QString chatLogProblem;
    LoadMessageLog(&chatLogProblem);
    if (!chatLogProblem.isEmpty())
        AddStatusLine(chatLogProblem);
    PostToWindow(this, WM_CHAT_REFRESH, 0);

    // 22
    EnsureSendSocket();

    // 23
    LabelVersion->setText(QStringLiteral("Version: ") + QString::number(g_AppSettings.VersionMajor) + QLatin1Char('.')
                          + QString::number(g_AppSettings.VersionMinor) + QLatin1Char('.')
                          + QString::number(g_AppSettings.VersionBuild));
    LabelUID->setText(QStringLiteral("UID: ") + UidText(g_AppSettings.Uid));
    LabelProgramName->setText(QStringLiteral("Program: Quilvane Node"));
    EditDownloadFolder->setText(FieldText(g_AppSettings.DownloadFolder));
    EditPassPhrase->setText(QString::fromLatin1(g_AppSettings.PassPhrase, static_cast<qsizetype>(qstrnlen(g_AppSettings.PassPhrase, 16))));
    EditPassPhrase->setEnabled(g_AppSettings.Encrypt == 1);
    RadioReadPort->SetItemIndex(static_cast<int>(g_AppSettings.ReadPort) - 57161);
    RadioWritePort->SetItemIndex(static_cast<int>(g_AppSettings.WritePort) - 57297);
    CheckEncrypt->setChecked(g_AppSettings.Encrypt == 1);
    CheckEnableDiscovery->setChecked(g_AppSettings.Discovery == 1);

    // 24
    if (FieldText(g_AppSettings.NickName).isEmpty()) {
        if (!ShowWelcomeForm(this)) {
            FTerminateRequested = true;
            QCoreApplication::exit(0);
            return;
        }
        // The welcome window stored the nickname that the caption of step 17
        // could not show yet.
        UpdateCaption();
    }

    // 25
    EditNicName->setText(FieldText(g_AppSettings.NickName));
    if (!HasOnlyNickNameChars(EditNicName->text())) {
        ShowMessage(this, NickNameCharacterText());
        return;
    }

    StartUpTail();
}

void TForm1::StartUpTail()
{
    StartUpWorkerThreads();
    StartUpFilesAndDrops();
}

void TForm1::StartUpWorkerThreads()
{
    if (FWorkerThreadsStarted)
        return;
    FWorkerThreadsStarted = true;
    StartUpGreeting();

    // 27. Each incoming transfer and each sender holds a descriptor: the soft
    // limit goes up as far as the node needs, no further (programs it starts
    // get the limit it had). The settings panel's OK may already have started
    // a receiver.
    platform::RaiseDescriptorSoftLimit();
    // Before the receiver makes temporary files of its own.
    for (const QString& path : RemoveCutShortTempFiles(FilesFolderOf(SettingsDownloadFolder())))
        AddStatusLine(QStringLiteral("Removed the temporary file of a transfer cut short: ") + ShownText(path));
    if (FReceivers.Current() == nullptr && !FReceivers.StillEnding()) {
        StartReceiver();
        AddStatusLine(QStringLiteral("Receiver thread started"));
    }

    // 28
    if (g_AppSettings.Discovery == 1 && g_DiscoveryThread == nullptr) {
        g_DiscoveryThread = MakeNodeDiscovery().release();
        g_DiscoveryThread->Start();
    }
}

void TForm1::StartUpGreeting()
{
    if (FGreetingDone)
        return;
    FGreetingDone = true;
    // 26
    AddStatusLine(QStringLiteral("Welcome, ") + FieldText(g_AppSettings.NickName));
    AddStatusLine(QStringLiteral("Using ports: Read=") + QString::number(g_ReadPort.load()) + QStringLiteral(", Send=")
                  + QString::number(g_WritePort.load()));
}

void TForm1::StartUpFilesAndDrops()
{
    if (FFilesAndDropsReady)
        return;
    FFilesAndDropsReady = true;
    // 29
    RestoreReceivedFiles();
    RestoreReceivedWhen();
    UpdateFilesGrid();

    // 30 to 35: dropped files, the hover timer, the hint and the hook.
    setAcceptDrops(true);
    FDropPollTimer = new QTimer(this);
    FDropPollTimer->setInterval(40);
    connect(FDropPollTimer, &QTimer::timeout, this, &TForm1::DropPollTimerTimer);
    FDropPollTimer->start();
    FDropHint = new QLabel(this, Qt::ToolTip | Qt::FramelessWindowHint);
    FDropHint->setTextFormat(Qt::PlainText);
    FDropHint->setStyleSheet(QStringLiteral("QLabel { background: #ffffe1; color: black; padding: 2px; }"));
    FDropHint->hide();
    FDropHintText.clear();
    FDropHintPos = QPoint(0, 0);
    FHoverPeerRow = -1;
    FHoverCursorSet = false;
    FSavedPanelPeerColor = PanelPeer->palette().color(QPalette::Window);
    FSavedPanelPeerTextColor = PanelPeer->palette().color(QPalette::WindowText);
    FSavedMemoInputColor = MemoInput->palette().color(QPalette::Base);
    FSavedMemoInputTextColor = MemoInput->palette().color(QPalette::Text);
    FSavedFileAllFontStyle = BitBtnFileAll->font();
    PanelPeer->setAutoFillBackground(true);
    qApp->installEventFilter(this);
    FAppMessageHookInstalled = true;
}

void TForm1::UpdateCaption()
{
    QString nick;
    double uid = 0;
    {
        CriticalSectionGuard guard(g_SettingsLock);
        nick = FieldText(g_AppSettings.NickName);
        uid = g_AppSettings.Uid;
    }
    setWindowTitle(QStringLiteral("Quilvane Node: ") + UidWholeText(uid) + QStringLiteral(" : ") + nick);
}

bool TForm1::PeerPanelOpen() const
{
    return PanelPeer && !PanelPeer->isHidden();
}

void TForm1::FormShow()
{
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // The work area's own left edge is not added, as on the system this came from.
    move((area.width() - width()) / 2, area.top());
}

void TForm1::FormResize()
{
    if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized))
        return;
    FormShow();
}

void TForm1::showEvent(QShowEvent* event)
{
    TForm1Form::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TForm1::resizeEvent(QResizeEvent* event)
{
    TForm1Form::resizeEvent(event);
    if (isVisible())
        FormResize();
}

void TForm1::FormCloseQuery(bool& canClose)
{
    (void)canClose;
    // 1: from here the closing guards apply.
    if (FCloseStage == CloseStage::Open)
        FCloseStage = CloseStage::Requested;
    StopNotifications();
    PeerUpdateTimer->stop();
}

namespace {
// Ends every modal window that is open, innermost first. Closing rejects a
// dialog; one that refuses (a box without an escape button) is hidden, which
// ends its loop as well.
void CloseModalWindows()
{
    for (int i = 0; i < 32; ++i) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        modal->close();
        if (QApplication::activeModalWidget() == modal)
            modal->hide();
        if (QApplication::activeModalWidget() == modal)
            return;
    }
}
} // namespace

void TForm1::RequestClose()
{
    close();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // The close runs once; a request while it runs, or after it, is ignored,
    // except that it ends a modal window that opened during the close.
    if (FCloseStage >= CloseStage::Running) {
        event->ignore();
        if (FCloseStage == CloseStage::Running)
            CloseModalWindows();
        return;
    }
    if (FCloseStage == CloseStage::Open) {
        bool canClose = true;
        FormCloseQuery(canClose);
    }
    // Inside an event loop (the main one, a modal window's, or a handler's
    // processEvents) the handler below us still runs when we return: the
    // shutdown waits until every loop has unwound, so that no handler goes on
    // with a closed node. Ending the loops also makes every modal window that
    // opens from now on return at once.
    if (QThread::currentThread()->loopLevel() > 0) {
        event->ignore();
        CloseModalWindows();
        QCoreApplication::exit(0);
        return;
    }
    FCloseStage = CloseStage::Running;
    FormClose();
    event->accept();
}

namespace {
// How long the close waits for each kind of thread once told to stop; each
// ends within tens of milliseconds unless a handler or a disk holds it.
constexpr std::uint32_t kDiscoveryStopLimitMs = 1000;
constexpr std::uint32_t kWorkersStopLimitMs = 2000;
// Each save of the close has its own limit, all running at once: a disk that
// holds one holds up neither the other saves nor the close beyond it. An
// honest save of the largest chat log (about 37 MiB) takes well under this.
constexpr std::uint32_t kCloseSaveLimitMs = 2000;
} // namespace

void TForm1::FormClose()
{
    // 1, 2. Texts still in the send queue may go out until this.
    const auto sendQueueDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendQueueDrainMs);
    g_AppClosing.store(1);
    ReportQueueAtClose();
    StopNotifications();
    PeerUpdateTimer->stop();
    FileProgressTimer->stop();
    TimerDiscoveryAnim->stop();
    if (FPortChangeTimer)
        FPortChangeTimer->stop();

    // 3 to 7
    if (FAppMessageHookInstalled) {
        qApp->removeEventFilter(this);
        FAppMessageHookInstalled = false;
    }
    setAcceptDrops(false);
    if (FDropPollTimer) {
        FDropPollTimer->stop();
        delete FDropPollTimer;
        FDropPollTimer = nullptr;
    }
    HideDropHint();
    delete FDropHint;
    FDropHint = nullptr;
    // Whatever way the close ends, a recording in progress is a whole file.
    FinishVoiceRecordingAtClose();

    // 8, 9
    AddStatusLine(QStringLiteral("Form is closing, setting OwnerForm = NULL"));
    Wait(100);

    // 10: the only place where the close lets messages through, under the closing guards.
    if (g_SendLock) {
        const std::uint32_t start = platform::TickCount();
        for (;;) {
            const std::int32_t running = RunningSenders();
            if (running <= 0)
                break;
            if (TickSpan(platform::TickCount(), start) > 2999) {
                AddStatusLine(QStringLiteral("Warning: ") + QString::number(running)
                              + QStringLiteral(" send(s) still active after 3s wait"));
                break;
            }
            Wait(50);
            // No user input: a dialog opened from here would hold the close.
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        }
    }

    // 11, 12
    StopNetworkThreads(true);

    // 13
    if (g_SendLock) {
        const std::uint32_t start = platform::TickCount();
        for (;;) {
            const std::int32_t running = RunningSenders();
            if (running <= 0 || TickSpan(platform::TickCount(), start) > 2999)
                break;
            Wait(50);
        }
    }

    // Texts still in the send queue have had the close so far to go out, and
    // get what is left of their time; those that could not go are named.
    QString unsent;
    FSendQueueLeft = !DrainSendQueueForClose(sendQueueDeadline, unsent);
    // A text given up before this (its time ran out, an error) whose line the
    // closing guards dropped, or that never reached the window, is named too.
    for (const QString& line : TakeUnshownKeptLines())
        AddStatusLine(line);
    if (!unsent.isEmpty())
        AddStatusLine(unsent);

    // 17 comes first: sender and resend threads end by themselves once they
    // see g_AppClosing, and none may still write a chat line or send after
    // the logs are saved and the socket is closed.
    if (!platform::LiveWorkers::WaitForZero(kWorkersStopLimitMs))
        AddStatusLine(QStringLiteral("Warning: ") + QString::number(platform::LiveWorkers::Count())
                      + QStringLiteral(" worker thread(s) still running; closing without them"));

    // 14, 15, 16
    SaveStoresAtClose();
    CloseSendSocket();
    Wait(1000);

    // 18 to 20: what no thread uses any more.
    FreeWhatNoThreadUses();

    // 21, within its own limit as well.
    {
        const QStringList lines = RunLogLines();
        platform::LimitedJob runLog([lines] { SaveRunLog(lines); });
        runLog.WaitFor(kCloseSaveLimitMs);
    }

    // 22, 23
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
    FBadgeIcon = QIcon();
    FPlainIcon = QIcon();
    FCloseStage = CloseStage::Closed;
    LeaveIfThreadsStillRun();
    // Everything has ended by now, also what still ran when the locks were
    // to be freed above.
    FreeWhatNoThreadUses();
}

void TForm1::FinishVoiceRecordingAtClose()
{
    // Finished, not sent: the file stays in FILES as a recording let go
    // outside its button does.
    if (!FMciRecording)
        return;
    QString ignored;
    StopVoiceRecording(ignored);
    FRecording = false;
    FVoiceTarget.clear();
}

void TForm1::StopNetworkThreads(bool withPauses)
{
    // 11: also a receiver that a port change left ending gets the limit.
    if (FReceivers.Current() || FReceivers.AnyRunning()) {
        if (withPauses)
            AddStatusLine(QStringLiteral("Terminating UDP thread."));
        StopReceiver(withPauses);
    }
    // 12. A thread that does not end in time is left running (and the
    // process ends without freeing what it uses, below).
    if (g_DiscoveryThread) {
        g_DiscoveryThread->Terminate();
        if (withPauses)
            Wait(100);
        StopDiscoveryThread();
    }
}

bool TForm1::ThreadsStillRun()
{
    // Every receiver, discovery, sender, resend and save helper counts in
    // LiveWorkers until its body returns.
    return platform::LiveWorkers::Count() > 0 || FSendQueueLeft;
}

void TForm1::SaveStoresAtClose()
{
    // Both at once, each on a helper of its own (inline when none can be
    // made). A save cut off at its limit leaves at most its temporary file,
    // which the next start removes. The known peers go behind a save the
    // window started that still goes, so the table written last is this one.
    const auto start = std::chrono::steady_clock::now();
    platform::LimitedJob messageLog([] { SaveMessageLog(); });
    SaveKnownPeersInBackground();
    const bool messageLogSaved = messageLog.WaitFor(kCloseSaveLimitMs);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const bool knownPeersSaved = WaitForKnownPeersSaves(
        static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t(kCloseSaveLimitMs) - spent.count())));
    if (!messageLogSaved)
        AddStatusLine(QStringLiteral("Warning: MessageLog.txt was not saved within ") + QString::number(kCloseSaveLimitMs)
                      + QStringLiteral(" ms"));
    if (!knownPeersSaved)
        AddStatusLine(QStringLiteral("Warning: KnownPeers.dat was not saved within ") + QString::number(kCloseSaveLimitMs)
                      + QStringLiteral(" ms"));
}

void TForm1::FreeWhatNoThreadUses()
{
    // A thread left running may still take these; the process then ends
    // without freeing them.
    if (ThreadsStillRun())
        return;
    FreeTransferLocks();
    FreeMessageLogLock();
}

void TForm1::LeaveIfThreadsStillRun()
{
    if (ThreadsStillRun())
        platform::ExitLeavingWorkers(0);
}

void TForm1::StopDiscoveryThread()
{
    if (!g_DiscoveryThread)
        return;
    g_DiscoveryThread->Terminate();
    if (g_DiscoveryThread->WaitFor(kDiscoveryStopLimitMs))
        delete g_DiscoveryThread;
    // else it is left running; it still counts in LiveWorkers until it ends.
    g_DiscoveryThread = nullptr;
}

void TForm1::FormDestroy()
{
    if (FCloseStage == CloseStage::Destroyed)
        return;
    const bool closed = FCloseStage == CloseStage::Closed;
    FCloseStage = CloseStage::Destroyed;
    StopVoicePlayback();
    FBadgeIcon = QIcon();
    FPlainIcon = QIcon();
    // A window that never closed (start-up ended it) still must not leave
    // workers behind, nor wait for them longer than the close does.
    if (!closed) {
        g_AppClosing.store(1);
        FinishVoiceRecordingAtClose();
        StopNetworkThreads(false);
        platform::LiveWorkers::WaitForZero(kWorkersStopLimitMs);
        LeaveIfThreadsStillRun();
    }
}

bool TForm1::event(QEvent* event)
{
    if (platform::WindowMessage::IsWindowMessage(event)) {
        auto& message = *static_cast<platform::WindowMessage*>(event);
        ClaimWorkerMessage(message);
        Dispatch(message);
        return true;
    }
    if (event->type() == QEvent::WindowActivate)
        SetTrayBadge(false);
    return TForm1Form::event(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ApplicationActivate && watched == qApp)
        SetTrayBadge(false);
    // The application's message hook sees every event of every object first.
    if (FAppMessageHookInstalled && AppMessageHook(watched, event))
        return true;
    return TForm1Form::eventFilter(watched, event);
}

void TForm1::SaveKnownPeersSoon()
{
    // At most one save a second: each rewrites the whole file. The saves go
    // off this thread: an fsync on a slow mount never holds the window.
    constexpr std::uint32_t kMinSaveIntervalMs = 1000;
    if (FSavePeersTimer && FSavePeersTimer->isActive())
        return;
    const std::uint32_t since = TickSpan(platform::TickCount(), FLastPeersSaveTick);
    if (!FPeersSavedOnce || since >= kMinSaveIntervalMs) {
        SaveKnownPeersInBackground();
        FLastPeersSaveTick = platform::TickCount();
        FPeersSavedOnce = true;
        return;
    }
    if (!FSavePeersTimer) {
        FSavePeersTimer = new QTimer(this);
        FSavePeersTimer->setSingleShot(true);
        connect(FSavePeersTimer, &QTimer::timeout, this, [this] {
            if (Closing())
                return;
            SaveKnownPeersInBackground();
            FLastPeersSaveTick = platform::TickCount();
        });
    }
    FSavePeersTimer->start(static_cast<int>(kMinSaveIntervalMs - since));
}

void TForm1::Dispatch(platform::WindowMessage& message)
{
    const bool open = !Closing() && HasWindowHandle();
    const auto wParam = message.wParam();
    auto takeText = [&message]() {
        std::unique_ptr<platform::MessagePayload> payload = message.takePayload();
        if (auto* text = dynamic_cast<TextPayload*>(payload.get())) {
            payload.release();
            return std::unique_ptr<TextPayload>(text);
        }
        return std::unique_ptr<TextPayload>();
    };

    switch (message.message()) {
    case WM_CHAT_REFRESH:
        if (wParam == 1)
            OwnGroupTextsBack();
        UpdateChatViews();
        break;
    case WM_PEER_PROGRESS:
        HandlePeerProgress(static_cast<int>(wParam), takeText());
        break;
    case WM_GENERAL_PROGRESS:
        HandleGeneralProgress(static_cast<int>(wParam), takeText());
        break;
    case WM_SEND_NEXT:
        if (open)
            SendNextQueued();
        break;
    case WM_SEND_BUTTONS:
        if (open) {
            ButtonPeerSendFile->setEnabled(wParam != 0);
            BitBtnFileAll->setEnabled(wParam != 0);
        }
        break;
    case WM_LOG_LINE: {
        const std::unique_ptr<platform::MessagePayload> payload = message.takePayload();
        if (const auto* lines = dynamic_cast<const StatusLinesPayload*>(payload.get())) {
            if (open)
                for (const QString& line : lines->Lines) {
                    MemoLog->appendPlainText(line);
                    NoteShownLogLine(line);
                }
            // Summaries still held come due later; a timer asks for them.
            if (lines->NextFlushMs >= 0 && !Closing()) {
                if (!FStatusFlushTimer) {
                    FStatusFlushTimer = new QTimer(this);
                    FStatusFlushTimer->setSingleShot(true);
                    connect(FStatusFlushTimer, &QTimer::timeout, this, [this] { RequestStatusFlush(this); });
                }
                if (!FStatusFlushTimer->isActive())
                    FStatusFlushTimer->start(lines->NextFlushMs);
            }
        } else if (const auto* text = dynamic_cast<const TextPayload*>(payload.get())) {
            if (open) {
                MemoLog->appendPlainText(text->Text);
                NoteShownLogLine(text->Text);
            }
        }
        break;
    }
    case WM_FILES_REFRESH:
        HandleFilesRefresh(static_cast<int>(wParam));
        break;
    case WM_PEERS_REFRESH:
        if (open) {
            UpdatePeerGrid();
            UpdatePeerStatusLabel();
        }
        break;
    case WM_SAVE_PEERS:
        TakeSaveKnownPeersRequest();
        if (open)
            SaveKnownPeersSoon();
        break;
    case WM_SHOW_NOTIFICATION: {
        std::unique_ptr<platform::MessagePayload> payload = message.takePayload();
        std::unique_ptr<NotificationRecord> record;
        if (auto* r = dynamic_cast<NotificationRecord*>(payload.get())) {
            payload.release();
            record.reset(r);
        }
        HandleNotification(std::move(record));
        break;
    }
    case WM_VOICE_AUTOPLAY:
        HandleVoiceAutoPlay(takeText());
        break;
    default:
        break; // unknown messages are dropped; the event frees what they carry
    }
}
