/*
 * Records, sends and plays voice messages. One event filter routes mouse presses, moves and
 * releases on the two record buttons to the form's handlers: a press starts recording into a new
 * WAV file, and a release stops it and, when the cursor is still over the button, starts one
 * sender per target, either the peer shown in PanelPeer or every active peer. FRecording, shared
 * by both buttons, refuses a second press while a recording is held; FRecordCancel, FVoiceTarget,
 * FVoiceTargetUid and FVoiceFile carry the press's state to the release. SetVoiceDevices may
 * supply the recorder and player; otherwise system ones are made on first use.
 */
#include "net/NetGlobals.h"
#include "ui/TForm1.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/Identifiers.h"
#include "crypto/CryptoKeys.h"
#include "platform/Clock.h"
#include "transfer/FileSenderThread.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferLimits.h"
#include "ui/Dialogs.h"
#include "ui/NamedColours.h"
#include "ui/VoiceRecorder.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

namespace {

QString BareName(const QString& path) { return QFileInfo(path).fileName(); }

// Sealed only when Encrypt is set and a key is ready; with Encrypt set but no key, the message
// goes out plain.
int VoiceMode()
{
    return SettingsEncrypt() && crypto::IsCryptoKeyReady() ? transfer::kModeSealedVoice : transfer::kModePlainVoice;
}

// Only the ButtonText role changes; the rest of the button's palette is kept.
void SetButtonTextColour(QPushButton* button, const QColor& colour)
{
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, colour);
    button->setPalette(palette);
}

// Hold and release follow the raw mouse events on the buttons: the button
// keeps the mouse grabbed while held, so its release arrives wherever the
// cursor is, and leaving or re-entering the button changes nothing.
class RecordButtonFilter : public QObject {
public:
    explicit RecordButtonFilter(TForm1* form) : QObject(form), FForm(form) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick
            && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove)
            return false;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint global = mouse->globalPosition().toPoint();
        // A second press of a double click is a press like any other.
        const bool press = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick;
        if (watched == FForm->ButtonPeerRecordVoice) {
            if (press)
                FForm->ButtonPeerRecordVoiceMouseDown(mouse->button(), global);
            else if (type == QEvent::MouseButtonRelease)
                FForm->ButtonPeerRecordVoiceMouseUp(mouse->button(), global);
            else
                FForm->ButtonPeerRecordVoiceMouseMove(global);
        } else if (watched == FForm->ButtonGroupRecordVoice) {
            if (press)
                FForm->ButtonGroupRecordVoiceMouseDown(mouse->button(), global);
            else if (type == QEvent::MouseButtonRelease)
                FForm->ButtonGroupRecordVoiceMouseUp(mouse->button(), global);
        }
        return false; // the button still draws itself pressed and released
    }

private:
    TForm1* FForm;
};

} // namespace

void TForm1::ConnectVoiceHandlers()
{
    // One filter serves both buttons; it is parented to the form and lives as long as it. The
    // buttons must exist before this call.
    auto* filter = new RecordButtonFilter(this);
    ButtonPeerRecordVoice->installEventFilter(filter);
    ButtonGroupRecordVoice->installEventFilter(filter);
}

// To take effect, it must be called before the first recording or playback, which otherwise make
// system devices.
void TForm1::SetVoiceDevices(std::shared_ptr<VoiceRecorder> recorder, std::shared_ptr<VoicePlayer> player)
{
    FVoiceRecorder = std::move(recorder);
    FVoicePlayer = std::move(player);
}

QString TForm1::NewVoiceFileName()
{
    // Joins the folder directly to the name with no separator added.
    EnsureFilesFolder();
    const QString folder = FilesFolderOf(SettingsDownloadFolder());
    const platform::DateTime now = platform::LocalNow();
    // The name carries the local date and time as recYYYYMMDD_HH_MM_SS; for instance at 09:05:03
    // it ends in _09_05_03.
    const QString base = QString::asprintf("rec%04d%02d%02d_%02d_%02d_%02d", now.year, now.month, now.day, now.hour,
                                           now.minute, now.second);
    // A second recording within the same second must not overwrite the first.
    QString path = folder + base + QStringLiteral(".wav");
    // The first clash yields base_2.wav, the next base_3.wav, and so on until a free name is
    // found.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = folder + base + QStringLiteral("_%1.wav").arg(n);
    return path;
}

bool TForm1::StartVoiceRecording(QString& error)
{
    error.clear();
    // FVoiceFile is set before the recorder starts, so the release checks this path even when the
    // start failed.
    FVoiceFile = NewVoiceFileName();
    if (!FVoiceRecorder)
        FVoiceRecorder = MakeSystemVoiceRecorder();
    QString ignored;
    // Its error is ignored: the stop only has to close a recording that may still be open.
    FVoiceRecorder->Stop(ignored); // a recording left open
    if (!FVoiceRecorder->Start(FVoiceFile, error))
        return false;
    // Set only on success, so StopVoiceRecording stops only a recording that really started.
    FMciRecording = true;
    return true;
}

bool TForm1::StopVoiceRecording(QString& error)
{
    error.clear();
    // Nothing was started, so there is nothing to save: this counts as success.
    if (!FMciRecording)
        return true;
    // With no recorder, the stop also counts as saved.
    const bool saved = !FVoiceRecorder || FVoiceRecorder->Stop(error);
    // Cleared even on failure, so a second stop does nothing.
    FMciRecording = false;
    return saved;
}

void TForm1::StopVoicePlayback()
{
    if (FVoicePlayer)
        FVoicePlayer->Stop();
    FPlaying = false;
    FPlayingFile.clear();
}

bool TForm1::StartVoicePlayback(const QString& path, QString& error)
{
    error.clear();
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        error = QStringLiteral("File not found.");
        return false;
    }
    // Compared without regard to case, and decided before StopVoicePlayback clears FPlayingFile.
    const bool same = FPlaying && FPlayingFile.compare(path, Qt::CaseInsensitive) == 0;
    StopVoicePlayback();
    if (same)
        return true; // a second click on the playing file stops it
    if (!FVoicePlayer)
        FVoicePlayer = MakeSystemVoicePlayer();
    if (!FVoicePlayer->Play(path, error))
        return false;
    FPlaying = true;
    FPlayingFile = path;
    return true;
}

// Takes ownership of the payload and frees it before playing. It plays nothing when auto-play is
// off, DeepWork is on or the file is gone, and a failure is only logged, with no dialog.
void TForm1::HandleVoiceAutoPlay(std::unique_ptr<TextPayload> path)
{
    if (!path)
        return;
    const QString file = path->Text;
    path.reset();
    if (!SettingsAutoPlayVoice() || SettingsDeepWork() || !QFileInfo(file).isFile())
        return;
    QString error;
    if (!StartVoicePlayback(file, error))
        PostLogLine(QStringLiteral("VOICE auto-play failed: ") + error);
}

void TForm1::UpdateRecordButton()
{
    // Checked because the handlers may run before the button exists.
    if (!ButtonPeerRecordVoice)
        return;
    if (!FRecording) {
        ButtonPeerRecordVoice->setText(QStringLiteral("Record MSG"));
        // Idle: back to the application's ordinary text colour.
        SetButtonTextColour(ButtonPeerRecordVoice, QApplication::palette().color(QPalette::WindowText));
        return;
    }
    if (FRecordCancel) {
        ButtonPeerRecordVoice->setText(QStringLiteral("Release to Cancel"));
        SetButtonTextColour(ButtonPeerRecordVoice, kClRed);
    } else {
        ButtonPeerRecordVoice->setText(QStringLiteral("Release to Send"));
        SetButtonTextColour(ButtonPeerRecordVoice, kClGreen);
    }
    // The caption shows before recording starts; the release waits its turn
    // so that it cannot run in the middle of the press.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// The list is cleared first and filled while g_PeersLock is held; entries that are inactive or
// have an empty nickname are left out.
void TForm1::ListActivePeerNicknames(SendPeerList& list)
{
    list.clear();
    CriticalSectionGuard guard(g_PeersLock);
    // By entry, not by name: namesakes are two people, and each gets one copy.
    for (const auto& [uid, peer] : g_Peers) {
        const QString nick = FieldText(peer.NickName);
        if (peer.Active && !nick.isEmpty())
            list.append(SendPeer{uid, nick});
    }
}

bool TForm1::IsPeerNameActive(const SendPeer& peer)
{
    // Only valid UIDs are keys; a NaN would match any entry of an ordered map.
    if (!IsValidUid(peer.Uid))
        return false;
    CriticalSectionGuard guard(g_PeersLock);
    const auto found = g_Peers.find(peer.Uid);
    // Any nonzero Active counts as active.
    return found != g_Peers.end() && found->second.Active != 0;
}

bool TForm1::IsCursorOverControl(QWidget* control, const QPoint& globalPosition)
{
    // rect() starts at 0,0, so the global point is first mapped into the control's own
    // coordinates; a null control counts as not under the cursor.
    return control != nullptr && control->rect().contains(control->mapFromGlobal(globalPosition));
}

namespace {

// One sender of the recording to one peer; false when no thread could start.
bool StartVoiceSender(TForm1* form, const QString& file, const SendPeer& peer)
{
    return TFileSenderThread::Start(file, peer, form, WM_PEER_PROGRESS, peer.Nick, 0, false, VoiceMode());
}

} // namespace

void TForm1::ButtonPeerRecordVoiceMouseDown(Qt::MouseButton button, const QPoint& globalPosition)
{
    (void)globalPosition;
    // 1
    if (button != Qt::LeftButton || FRecording)
        return;
    // 2
    const QString nick = LabelPeerName->text();
    if (nick.isEmpty()) {
        ShowMessage(this, QStringLiteral("No peer selected."));
        return;
    }
    // 3
    FRecording = true;
    FRecordCancel = false;
    UpdateRecordButton();
    // The caption's processEvents may have let a close request in.
    if (!FRecording || Closing())
        return;
    // 4: the panel's entry, so that the release sends to the peer shown, not
    // to a namesake.
    FVoiceTarget = nick;
    // The UID is read from PanelPeer's Tag property and kept with the nickname until the release.
    FVoiceTargetUid = PanelPeer->property("Tag").toDouble();
    QString error;
    if (!StartVoiceRecording(error)) {
        PostLogLine(QStringLiteral("VOICE record start failed: ") + error);
        ShowMessage(this, QStringLiteral("Cannot start recording.\r\n") + error);
    }
}

void TForm1::ButtonPeerRecordVoiceMouseMove(const QPoint& globalPosition)
{
    if (!FRecording || FVoiceTarget.isEmpty())
        return;
    // Example: dragging off the button turns the caption red with Release to Cancel, and moving
    // back turns it green again; the caption is redrawn only when the state flips.
    const bool cancel = !IsCursorOverControl(ButtonPeerRecordVoice, globalPosition);
    if (cancel == FRecordCancel)
        return;
    FRecordCancel = cancel;
    UpdateRecordButton();
}

void TForm1::ButtonPeerRecordVoiceMouseUp(Qt::MouseButton button, const QPoint& globalPosition)
{
    // 1
    if (button != Qt::LeftButton || !FRecording)
        return;
    // Released away from the button: the recording is kept but not sent.
    const bool cancel = !IsCursorOverControl(ButtonPeerRecordVoice, globalPosition);
    // 2
    FRecording = false;
    FRecordCancel = false;
    UpdateRecordButton();
    // 3
    QString error;
    if (!StopVoiceRecording(error)) {
        PostLogLine(QStringLiteral("VOICE record stop failed: ") + error);
        ShowMessage(this, QStringLiteral("Cannot stop recording.\r\n") + error);
        // The target is cleared so that a later move or release finds no pending send.
        FVoiceTarget.clear();
        UpdateRecordButton();
        return;
    }
    if (cancel || Closing()) {
        if (cancel)
            PostLogLine(QStringLiteral("VOICE recording canceled."));
        FVoiceTarget.clear();
        return;
    }
    // 4
    const QString target = FVoiceTarget;
    // Taken from the press, so the release sends to the peer shown then, whatever the panel shows
    // now.
    const SendPeer peer{FVoiceTargetUid, target};
    if (!QFileInfo(FVoiceFile).isFile()) {
        ShowMessage(this, QStringLiteral("Voice file was not created."));
        return;
    }
    // 5, 6
    if (IsPeerNameActive(peer)) {
        if (StartVoiceSender(this, FVoiceFile, peer))
            PostLogLine(QStringLiteral("VOICE message queued: ") + BareName(FVoiceFile));
        else
            PostLogLine(QStringLiteral("VOICE not sent: the send could not start (") + target + QStringLiteral(")."));
    } else {
        PostLogLine(QStringLiteral("VOICE not sent: peer is not active now (") + target + QStringLiteral(")."));
        ShowMessage(this, QStringLiteral("Peer is not active now.\r\nVoice message was saved locally but not sent."));
    }
    // 7
    FVoiceTarget.clear();
}

void TForm1::ButtonGroupRecordVoiceMouseDown(Qt::MouseButton button, const QPoint& globalPosition)
{
    (void)globalPosition;
    // 1
    if (button != Qt::LeftButton || FRecording)
        return;
    // 2
    SendPeerList peers;
    // Checked before recording, so nobody records a group message with no one to receive it.
    ListActivePeerNicknames(peers);
    if (peers.isEmpty()) {
        ShowMessage(this, QStringLiteral("No active peers."));
        return;
    }
    // 3
    QString error;
    if (StartVoiceRecording(error)) {
        // Unlike the peer button, FRecording is set only once the recording has started, and the
        // caption is set directly, without a colour change.
        FRecording = true;
        FVoiceTarget.clear();
        ButtonGroupRecordVoice->setText(QStringLiteral("Release to Send"));
    } else {
        PostLogLine(QStringLiteral("VOICE record start failed: ") + error);
        ShowMessage(this, QStringLiteral("Cannot start recording.\r\n") + error);
    }
}

void TForm1::ButtonGroupRecordVoiceMouseUp(Qt::MouseButton button, const QPoint& globalPosition)
{
    // 1
    if (button != Qt::LeftButton || !FRecording)
        return;
    // 2
    const bool inside = IsCursorOverControl(ButtonGroupRecordVoice, globalPosition);
    // 3
    QString error;
    // A failed stop is reported but does not end the release; whether the file exists decides what
    // follows.
    if (!StopVoiceRecording(error)) {
        PostLogLine(QStringLiteral("VOICE record stop failed: ") + error);
        ShowMessage(this, QStringLiteral("Cannot stop recording.\r\n") + error);
    }
    // 4
    FRecording = false;
    FVoiceTarget.clear();
    ButtonGroupRecordVoice->setText(QStringLiteral("Record VOICE"));
    // 5
    if (!inside) {
        PostLogLine(QStringLiteral("VOICE group recording canceled."));
        return;
    }
    // 6
    if (!QFileInfo(FVoiceFile).isFile()) {
        ShowMessage(this, QStringLiteral("Voice file was not created."));
        return;
    }
    // 7
    SendPeerList peers;
    // Listed again at release, since peers may have come or gone during the recording.
    ListActivePeerNicknames(peers);
    if (peers.isEmpty()) {
        ShowMessage(this, QStringLiteral("No active peers now.\r\nVoice message was saved locally but not sent."));
        return;
    }
    int sent = 0;
    int skipped = 0;
    for (const SendPeer& peer : peers) {
        // Each entry is checked once more after the lock taken for the list was released.
        if (!IsPeerNameActive(peer)) {
            ++skipped;
            continue;
        }
        if (StartVoiceSender(this, FVoiceFile, peer))
            ++sent;
        else
            PostLogLine(QStringLiteral("VOICE not sent: the send could not start (") + peer.Nick + QStringLiteral(")."));
    }
    // Example: three peers listed, one gone inactive and one whose send did not start gives to 1
    // peer(s). Skipped offline: 1.
    const QString skippedText
        = skipped > 0 ? QStringLiteral(" Skipped offline: %1.").arg(skipped) : QString();
    PostLogLine(QStringLiteral("VOICE group message queued: ") + BareName(FVoiceFile) + QStringLiteral(" to %1 peer(s).").arg(sent)
                + skippedText);
}
