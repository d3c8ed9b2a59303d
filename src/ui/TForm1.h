#pragma once
// The main window: its life cycle (creation, close, destruction) and its
// message table. The controls come from the form description.
#include "core/WorkerMessages.h"
#include "transfer/NodeThreads.h"
#include "transfer/SendQueue.h"
#include "ui/NotificationsDisplay.h"
#include "ui/PendingGroupTexts.h"
#include "ui/TForm1Form.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPoint>
#include <QStringList>
#include <memory>

class QLabel;
class QTimer;
class TUdpReceiverThread;
struct SettingsPortChange;

class TForm1 : public TForm1Form {
    Q_OBJECT
public:
    explicit TForm1(QWidget* owner = nullptr);
    ~TForm1() override;

    // Builds the window and runs its creation handler, as the application
    // object does for the main window.
    static TForm1* CreateMainWindow();

    void FormCreate();
    // Start-up steps 26 to 35, for start-up and for the settings panel's OK
    // after a start that stopped at the nickname check: the worker threads
    // (26 to 28), then the received files, drops, hover hint and hook (29 to
    // 35). Each part runs once; later calls do nothing.
    void StartUpTail();
    void StartUpWorkerThreads();
    // Step 26's status lines, once: before the first receiver of a start.
    void StartUpGreeting();
    void StartUpFilesAndDrops();
    bool StartUpTailDone() const { return FWorkerThreadsStarted && FFilesAndDropsReady; }
    // The caption of start-up step 17, from the stored UID and nickname.
    void UpdateCaption();
    // The peer panel is open in Panel1 (its own visibility), also while the
    // settings panel hides Panel1.
    bool PeerPanelOpen() const;
    void FormShow();
    void FormResize();
    void FormCloseQuery(bool& canClose);
    void FormClose();
    void FormDestroy();

    // The message table.
    void Dispatch(platform::WindowMessage& message);

    // Every close request (the window's close button, SIGTERM/SIGINT, the
    // test driver): inside an event loop it closes the modal windows, ends
    // every running loop and leaves the close to RunMainWindow, which runs it
    // once no loop is left; with no loop running it closes at once.
    void RequestClose();
    bool CloseRequested() const { return FCloseStage >= CloseStage::Requested; }
    bool CloseDone() const { return FCloseStage >= CloseStage::Closed; }
    // What the run log holds: "MemoLog" and the start-up lines, whatever the
    // memo's cap dropped since, then the memo's lines after them.
    QStringList RunLogLines() const;

    // Start-up asked the application to end (the welcome window was not confirmed).
    bool TerminateRequested() const { return FTerminateRequested; }
    // The close has been asked for (every stage from Requested on): the
    // window's closing guards apply.
    bool Closing() const { return FCloseStage >= CloseStage::Requested; }
    // Tests: the closing guards on or off without running the close.
    void MarkCloseRequestedForTest(bool requested)
    {
        if (FCloseStage <= CloseStage::Requested)
            FCloseStage = requested ? CloseStage::Requested : CloseStage::Open;
    }
    TUdpReceiverThread* ReceiverThread() const { return FReceivers.Current(); }
    // The one receiver lifetime: start-up, the settings panel and the close.
    ReceiverLifetime& Receivers() { return FReceivers; }

    // Views and handlers, each in the file of its own view.
    void UpdateChatViews();
    // Rebuilds the peer panel's view for the peer with that UID.
    void UpdatePeerHistory(double uid);
    void HandlePeerProgress(int percent, std::unique_ptr<TextPayload> text);
    void HandleGeneralProgress(int percent, std::unique_ptr<TextPayload> text);
    void SendNextQueued();
    void HandleFilesRefresh(int fileFinished);
    void UpdateFilesGrid();
    // Files grid
    void FileProgressTimerTimer();
    void ConnectFilesGridHandlers();
    // Row 0 is the header; the data rows follow it.
    void StringGridFilesDrawCell(class QPainter* painter, const QRect& rect, int column, int row, bool selected);
    void StringGridFilesMouseDown(const QPoint& position);
    // Hands a file or folder to the desktop's own handler; tests override it.
    virtual void OpenWithDesktop(const class QUrl& url);
    // What the grid shows, row by row; made by the first refresh.
    std::shared_ptr<struct FilesGridState> FFilesGridState;
    void UpdatePeerGrid();
    void UpdatePeerStatusLabel();
    void HandleNotification(std::unique_ptr<NotificationRecord> record);
    // Shows the notification that waited for the pacing interval, if any.
    void ShowHeldNotification();
    // The close: a held sound and balloon are dropped, and none comes after.
    void StopNotifications();
    std::unique_ptr<NotificationRecord> FHeldNotification;
    void HandleVoiceAutoPlay(std::unique_ptr<TextPayload> path);
    void StopVoicePlayback();
    // Voice messages
    void ConnectVoiceHandlers();
    // Tests hand in their own devices; otherwise the system's are made on first use.
    void SetVoiceDevices(std::shared_ptr<class VoiceRecorder> recorder, std::shared_ptr<class VoicePlayer> player);
    QString NewVoiceFileName();
    bool StartVoiceRecording(QString& error);
    bool StopVoiceRecording(QString& error);
    bool StartVoicePlayback(const QString& path, QString& error);
    void UpdateRecordButton();
    // Every active entry with a nickname, in UID order; namesakes each once.
    void ListActivePeerNicknames(SendPeerList& list);
    // The peer's own entry is in the table and active.
    bool IsPeerNameActive(const SendPeer& peer);
    bool IsCursorOverControl(QWidget* control, const QPoint& globalPosition);
    // Raw press, move and release on the record buttons, positions on the screen.
    void ButtonPeerRecordVoiceMouseDown(Qt::MouseButton button, const QPoint& globalPosition);
    void ButtonPeerRecordVoiceMouseMove(const QPoint& globalPosition);
    void ButtonPeerRecordVoiceMouseUp(Qt::MouseButton button, const QPoint& globalPosition);
    void ButtonGroupRecordVoiceMouseDown(Qt::MouseButton button, const QPoint& globalPosition);
    void ButtonGroupRecordVoiceMouseUp(Qt::MouseButton button, const QPoint& globalPosition);
    std::shared_ptr<class VoiceRecorder> FVoiceRecorder;
    std::shared_ptr<class VoicePlayer> FVoicePlayer;
    void SetTrayBadge(bool on);
    void InitTrayIcon();
    void DropClientStyle();
    void HideDropHint();
    void DropPollTimerTimer();
    // The application's message hook: true when it handled the event.
    bool AppMessageHook(QObject* watched, QEvent* event);
    // Drop targets
    // The dropped URLs, handled after the drop event has returned (the drag
    // source is not kept waiting behind a message box); clientPoint is in the
    // window's coordinates.
    void HandleDropFiles(const QList<class QUrl>& urls, const QPoint& clientPoint);
    bool ResolveDropPeers(QWidget* target, const QPoint& clientPoint, bool& toAll, SendPeerList& peers);
    void UpdateDropHint(const QPoint& screenPoint);
    void ShowDropHint(const QPoint& screenPoint, const QString& text);
    void ResetDropHighlight();
    // Hands the accepted files to the send queue; tests override it.
    virtual void SendDroppedFiles(const QStringList& files, const SendPeerList& peers, bool toAll);
    // A file drag over any widget of this window; true when it was taken.
    bool HandleFileDrag(QWidget* receiver, QEvent* event);
    // A file drag is over the window: the hint shows as with the left button down.
    bool FFileDragActive = false;
    // Peer grid and panel, notifications, commands
    void ConnectViewHandlers();
    void PeerUpdateTimerTimer();
    void PeerGridDrawCell(class QPainter* painter, const QRect& rect, int column, int row);
    void PeerGridMouseDown(const QPoint& position);
    void TimerDiscoveryAnimTimer();
    void BitBtn1Click();
    void Button1Click();
    void CleanPeerListButtonClick();
    void FormActivate();
    void TrayIcon1Click();
    void TrayIcon1BalloonClick();
    void ShowTrayBalloon(const QString& title, const QString& text);
    static QIcon MakeBadgeIcon(const QIcon& icon, const QColor& colour);
    void ButtonSendClick();
    void BitBtnSendAllClick();
    void ButtonPeerSendClick();
    // True when the key was an Enter that the memo must not see.
    bool MemoInputKeyPress(class QKeyEvent* key);
    bool MemoPeerInputKeyPress(class QKeyEvent* key);
    void BitBtnFileAllClick();
    void ButtonPeerSendFileClick();
    // The own copy of a group text came back (WM_CHAT_REFRESH with 1).
    void OwnGroupTextsBack();
    // "Send Msg to ALL" is off while the input holds a text on its way.
    void UpdateSendAllButton();
    void PendingTextsTimerTimer();
    // Group texts sent whose own copy is not back: the input empties only
    // while it still holds the text that came back, and a text on its way
    // is not sent again.
    PendingGroupTexts FPendingGroupTexts;
    QTimer* FPendingTextsTimer = nullptr;
    // The notification's sound and balloon; tests override them.
    virtual void PlayNotificationSound();
    virtual void ShowBalloonMessage(const QString& title, const QString& text);
    // How the desktop shows the balloon's text; tests override it.
    virtual BalloonTextKind BalloonKind() const;
    NotificationsDisplay* FNotificationsDisplay = nullptr;
    // What the last grid rebuild drew (DrawnPeerActivity, PeerGridStampTick,
    // PeerGridDrawnOnce); made by the first refresh.
    std::shared_ptr<struct PeerGridState> FPeerGridState;
    // Settings panel and help
    void ConnectSettingsHandlers();
    void BitBtnSettingsClick();
    void CheckEncryptClick();
    void BitBtnChangeDownloadFolderClick();
    void BitBtnApplyClick();
    void BitBtnCancelClick();
    // Steps of OK between the disabled buttons; true when the settings were
    // applied (false also while its port change waits for the old receiver).
    bool ApplySettingsPanel();
    // OK's port change waits for the old receiver to end; the panel's
    // buttons stay off until it has committed or rolled back.
    bool PortChangeWaits() const { return FPortChange != nullptr; }
    // Stops the receiver within its limit, with the pauses of the close and
    // of a port change when asked; false (and a status line) when it has not
    // ended, and is then left to end by itself.
    bool StopReceiver(bool withPauses);
    // The receiver as start-up makes it, on g_ReadPort; nothing while a
    // stopped one still ends (Waiting).
    ReceiverLifetime::Start StartReceiver();
    // Stops the discovery thread, or leaves it running after its limit.
    void StopDiscoveryThread();
    void BitBtnHelpClick();
    void ShowHelpDialog();
    // Send queue
    void StartSendingFiles(const QStringList& files, const SendPeerList& peers, bool toAll);
    void SendFileToAllActive(const QString& path);
    void ButtonSendFileClick();
    // Files or targets of the queue still wait their turn.
    bool QueueHoldsFiles();
    // The status line for queued files that found no active peer.
    void ReportNotSent(const QStringList& skipped);
    // Empties the queue as the close begins, naming in the run log what waited.
    void ReportQueueAtClose();

    // Form state.
    int FHoverPeerRow = -1;
    bool FHoverCursorSet = false;
    QColor FSavedPanelPeerColor;
    QColor FSavedMemoInputColor;
    // The text colours that go with the saved backgrounds: the highlight
    // changes both, so that text stays readable on the tooltip colour.
    QColor FSavedPanelPeerTextColor;
    QColor FSavedMemoInputTextColor;
    QFont FSavedFileAllFontStyle;
    bool FAppMessageHookInstalled = false;
    QTimer* FDropPollTimer = nullptr;
    QLabel* FDropHint = nullptr;
    QString FDropHintText;
    QPoint FDropHintPos;
    QueuedFileList FQueueFiles;
    SendPeerList FQueuePeers;
    SendPeerList FQueueTargets;
    bool FQueueToAll = false;
    QString FQueueFile;
    // A queued sender is out: picks made meanwhile wait behind it.
    bool FQueueRunning = false;
    bool FMciRecording = false;
    bool FRecording = false;
    bool FRecordCancel = false;
    bool FPlaying = false;
    QString FLastVoiceFile;
    QString FVoiceFile;
    QString FVoiceTarget;
    // The entry FVoiceTarget names: the panel's peer when the press began.
    double FVoiceTargetUid = 0.0;
    QString FPlayingFile;
    int FVoiceMode = 0;
    int FDiscoveryDots = 0;
    QIcon FPlainIcon;
    QIcon FBadgeIcon;
    bool FBadgeOn = false;
    // No taskbar overlay exists on Linux; the null interface is kept.
    void* FTaskbarList = nullptr;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void AddStatusLine(const QString& line);
    bool HasWindowHandle() const;
    // Waits on the main thread without handling messages.
    static void Wait(std::uint32_t ms);

    void ShowNotificationNow(const NotificationRecord& record);
    void ArmNotificationTimer(std::uint32_t waitMs);
    void DropHeldNotification();
    NotificationPacer FNotificationPacer;
    QTimer* FNotificationTimer = nullptr;
    bool FNotificationsStopped = false;
    // Asks for status-line summaries that are held until they come due.
    QTimer* FStatusFlushTimer = nullptr;

    bool FTerminateRequested = false;
    // Where the window is in its close: each stage follows the one before;
    // a window that start-up ended goes from Open to Destroyed.
    enum class CloseStage { Open, Requested, Running, Closed, Destroyed };
    CloseStage FCloseStage = CloseStage::Open;
    bool FWorkerThreadsStarted = false;
    bool FGreetingDone = false;
    bool FFilesAndDropsReady = false;

    // The close sequence, shared by the close and by a destruction without
    // it. What still runs is asked, never remembered: a thread that ended
    // since it was left running no longer counts.
    void FinishVoiceRecordingAtClose();
    void StopNetworkThreads(bool withPauses);
    bool ThreadsStillRun();
    void SaveStoresAtClose();
    void FreeWhatNoThreadUses();
    // The one way out of a close that has to leave a thread behind.
    void LeaveIfThreadsStillRun();
    // The send queue's thread did not end within its limit at the close.
    bool FSendQueueLeft = false;

    ReceiverLifetime FReceivers;
    // The settings OK's port change (SettingsPanel.h): takes it on from its
    // step; true once it committed, false when it rolled back or waits.
    bool GoOnWithPortChange();
    void RollBackPortChange(SettingsPortChange& change, QStringList& failures);
    // After a commit: what an earlier failure left down, the rest of a start
    // that stopped at the nickname check, then step 15.
    bool FinishAppliedSettings(bool readPortMoved);
    void SetSettingsPanelBusy(bool busy);
    void PortChangeTimerTimer();
    std::unique_ptr<SettingsPortChange> FPortChange;
    // Looks whether the receiver a waiting port change stopped has ended.
    QTimer* FPortChangeTimer = nullptr;
    // Saves of KnownPeers.dat asked for by WM_SAVE_PEERS, at most one a second.
    void SaveKnownPeersSoon();
    QTimer* FSavePeersTimer = nullptr;
    std::uint32_t FLastPeersSaveTick = 0;
    bool FPeersSavedOnce = false;
    // The run log's head, kept apart from the memo's cap: the memo's first
    // blocks until the start completes (at most kRunLogHeadLines).
    void KeepRunLogHead();
    void TakeRunLogHead();
    void EndRunLogHead();
    QStringList FRunLogHead;
    int FRunLogHeadBlocks = 0;
    QMetaObject::Connection FRunLogHeadWatch;
};
