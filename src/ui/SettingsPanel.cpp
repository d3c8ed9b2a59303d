#include "ui/SettingsPanel.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/NickNames.h"
#include "core/SettingsFile.h"
#include "core/SystemQueries.h"
#include "crypto/CryptoKeys.h"
#include "crypto/SecureMemory.h"
#include "net/SendSocket.h"
#include "net/TextMessages.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"
#include "transfer/TransferLimits.h"
#include "transfer/NodeThreads.h"
#include "ui/Dialogs.h"
#include "ui/TForm1.h"
#include "ui/TRadioGroup.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <functional>
#include <cstring>
#include <system_error>

namespace {

constexpr int kFirstReadPort = 57161;
constexpr int kFirstWritePort = 57297;
constexpr int kPassPhraseLength = 16;
constexpr int kDownloadFolderMaxLength = 259;
// How often the window looks whether a receiver that did not end in time
// has ended, so that the waiting start can bind.
constexpr int kReceiverStartPollMs = 50;

FolderPickerHook& PickerHook()
{
    static FolderPickerHook hook;
    return hook;
}

// At least one upper-case letter, one lower-case letter, and one digit or other
// byte among the first 16 bytes.
bool HasPassPhraseMix(const QByteArray& phrase)
{
    bool upper = false;
    bool lower = false;
    bool digitOrOther = false;
    for (int i = 0; i < kPassPhraseLength; ++i) {
        const char b = phrase.at(i);
        if (b >= 'A' && b <= 'Z')
            upper = true;
        else if (b >= 'a' && b <= 'z')
            lower = true;
        else
            digitOrOther = true;
    }
    return upper && lower && digitOrOther;
}

QString SendSocketFailureText(int port)
{
    return QStringLiteral("Failed to open the send socket on port ") + QString::number(port) + QStringLiteral(".");
}

bool StartFailed(ReceiverLifetime::Start started)
{
    return started == ReceiverLifetime::Start::BindFailed || started == ReceiverLifetime::Start::NoThread;
}

QString ReceiverRestartFailureText(int port)
{
    return QStringLiteral("Failed to restart the receiver on port ") + QString::number(port) + QStringLiteral(".");
}

} // namespace

QString PickFolder(QWidget* parent, const QString& caption, const QString& start)
{
    if (PickerHook())
        return PickerHook()(caption, start);
    return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
}

void SetFolderPickerHook(FolderPickerHook hook)
{
    PickerHook() = std::move(hook);
}

void TForm1::ConnectSettingsHandlers()
{
    connect(BitBtnSettings, &QPushButton::clicked, this, &TForm1::BitBtnSettingsClick);
    connect(CheckEncrypt, &QCheckBox::clicked, this, &TForm1::CheckEncryptClick);
    connect(BitBtnChangeDownloadFolder, &QPushButton::clicked, this, &TForm1::BitBtnChangeDownloadFolderClick);
    connect(BitBtnApply, &QPushButton::clicked, this, &TForm1::BitBtnApplyClick);
    connect(BitBtnCancel, &QPushButton::clicked, this, &TForm1::BitBtnCancelClick);
    connect(BitBtnHelp, &QPushButton::clicked, this, &TForm1::BitBtnHelpClick);
}

void TForm1::BitBtnSettingsClick()
{
    // isHidden, not isVisible: the answer must not depend on the window being shown.
    PanelSettings->setVisible(PanelSettings->isHidden());
    Panel1->setVisible(Panel1->isHidden());
}

void TForm1::CheckEncryptClick()
{
    EditPassPhrase->setEnabled(CheckEncrypt->isChecked());
}

void TForm1::BitBtnChangeDownloadFolderClick()
{
    const QString picked
        = PickFolder(this, QStringLiteral("Select Default Download Folder"), EditDownloadFolder->text());
    if (picked.isEmpty())
        return;
    if (IsFolderWritable(picked))
        EditDownloadFolder->setText(picked);
    else
        ShowMessage(this, QStringLiteral("Folder is not writable. Please choose another one."));
}

void TForm1::BitBtnCancelClick()
{
    CheckEnableDiscovery->setChecked(g_AppSettings.Discovery == 1);
    RadioSendSpeed->SetItemIndex(static_cast<int>(g_AppSettings.SendSpeed) - 1);
    CheckDeepWork->setChecked(g_AppSettings.DeepWork == 1);
    PanelSettings->hide();
    Panel1->show();
}

void TForm1::BitBtnApplyClick()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    SetSettingsPanelBusy(true);
    QCoreApplication::processEvents();

    // A close that came in meanwhile is under way: nothing is restarted.
    if (!Closing() && !PortChangeWaits()) {
        ApplySettingsPanel();
        // The nickname is stored before any later check can stop OK.
        UpdateCaption();
    }

    // A port change that waits for the old receiver keeps the buttons off
    // until it has committed or rolled back; the window stays free meanwhile.
    if (!PortChangeWaits())
        SetSettingsPanelBusy(false);
    QApplication::restoreOverrideCursor();
    QCoreApplication::processEvents();
}

void TForm1::SetSettingsPanelBusy(bool busy)
{
    PanelSettings->setEnabled(!busy);
    BitBtnApply->setEnabled(!busy);
    BitBtnCancel->setEnabled(!busy);
}

bool TForm1::ApplySettingsPanel()
{
    // 2: the ports in force, which a failed OK leaves in force.
    const int oldReadPort = g_ReadPort.load();
    const int oldWritePort = g_WritePort.load();

    // 3, 4
    const QString nick = TrimBlanks(EditNicName->text());
    switch (CheckNickName(nick)) {
    case NickNameCheck::TooShort:
        ShowMessage(this, NickNameTooShortText());
        return false;
    case NickNameCheck::RefusedCharacter:
        ShowMessage(this, NickNameCharacterText());
        return false;
    case NickNameCheck::Accepted:
        break;
    }

    // 5: the nickname is stored on its own; an unsaved one is not announced.
    decltype(AppSettingsRecord::NickName) oldNickName;
    {
        CriticalSectionGuard guard(g_SettingsLock);
        std::memcpy(oldNickName, g_AppSettings.NickName, sizeof oldNickName);
        SetFieldText(g_AppSettings.NickName, nick.left(kNickNameMaxLength));
    }
    if (!SaveAppSettings()) {
        {
            CriticalSectionGuard guard(g_SettingsLock);
            std::memcpy(g_AppSettings.NickName, oldNickName, sizeof oldNickName);
        }
        ShowMessage(this, QStringLiteral("Failed to save nickname."));
        return false;
    }

    // Everything else is checked into a copy, which is saved and put in force
    // whole only when every check passed: what the node announces, listens
    // on and stores never part ways, and a retried OK still sees its change.
    auto change = std::make_unique<SettingsPortChange>();
    change->OldReadPort = oldReadPort;
    change->OldWritePort = oldWritePort;
    AppSettingsRecord& pending = change->Pending;
    {
        CriticalSectionGuard guard(g_SettingsLock);
        pending = g_AppSettings;
    }

    // 6: with no item chosen (a stored port outside the offered ones) the port stays.
    if (RadioReadPort->ItemIndex() >= 0)
        pending.ReadPort = static_cast<std::uint16_t>(kFirstReadPort + RadioReadPort->ItemIndex());
    if (RadioWritePort->ItemIndex() >= 0)
        pending.WritePort = static_cast<std::uint16_t>(kFirstWritePort + RadioWritePort->ItemIndex());

    // 7, 8
    const QString folder = TrimBlanks(EditDownloadFolder->text());
    if (!IsFolderWritable(folder)) {
        ShowMessage(this, QStringLiteral("Cannot save settings: selected folder is not writable."));
        return false;
    }
    SetFieldText(pending.DownloadFolder, folder.left(kDownloadFolderMaxLength));
    pending.Discovery = CheckEnableDiscovery->isChecked() ? 1 : 0;

    // 9: a new pass phrase is derived here, once; the save installs the set.
    crypto::DerivedKeySet& newKeys = change->Keys;
    if (CheckEncrypt->isChecked()) {
        const QString phrase = TrimBlanks(EditPassPhrase->text());
        // One byte per character, as the 8-bit conversion gives (a character
        // it cannot hold becomes one byte too).
        QByteArray bytes = phrase.toLatin1();
        struct WipeBytes {
            QByteArray& Bytes;
            ~WipeBytes() { crypto::SecureWipe(Bytes.data(), static_cast<std::size_t>(Bytes.size())); }
        } wipeBytes{bytes};
        if (bytes.size() < kPassPhraseLength) {
            ShowMessage(this, QStringLiteral("Passphrase must be 16+ latin characters."));
            return false;
        }
        if (!HasPassPhraseMix(bytes)) {
            ShowMessage(this, QStringLiteral("Passphrase is too weak. Use a mix of upper, lower, digits, and symbols."));
            return false;
        }
        // Only printable ASCII round-trips through the stored field; what lies
        // beyond the 16th character is dropped anyway. Checked after the
        // length and the mix, so that it refuses only what they accept.
        if (!IsAcceptablePassPhrase(phrase.left(kPassPhraseLength))) {
            ShowMessage(this, QStringLiteral("Passphrase may only use printable ASCII characters (space to '~')."));
            return false;
        }
        std::memset(pending.PassPhrase, 0, sizeof pending.PassPhrase);
        std::memcpy(pending.PassPhrase, bytes.constData(), kPassPhraseLength);
        if (!crypto::CryptoKeysBelongTo(pending.PassPhrase, kPassPhraseLength)
            && !crypto::DeriveKeySet(pending.PassPhrase, kPassPhraseLength, newKeys)) {
            ShowMessage(this, QStringLiteral("Failed to initialize encryption keys for this passphrase."));
            return false;
        }
        pending.Encrypt = 1;
    } else {
        // The save clears the keys with the pass phrase.
        pending.Encrypt = 0;
        std::memset(pending.PassPhrase, 0, sizeof pending.PassPhrase);
    }

    // 10
    if (pending.ReadPort != oldReadPort || pending.WritePort != oldWritePort) {
        if (!AskYesNoWarning(this, QStringLiteral("Restart listener now? The current work will be interrupted! File "
                                           "transfers in progress may fail."))) {
            pending.ReadPort = static_cast<std::uint16_t>(oldReadPort);
            pending.WritePort = static_cast<std::uint16_t>(oldWritePort);
            change->RestartAllowed = false;
        }
    }

    // 11, 12
    pending.SendSpeed = static_cast<std::uint8_t>(std::clamp(RadioSendSpeed->ItemIndex() + 1, 1, 5));
    pending.DeepWork = CheckDeepWork->isChecked() ? 1 : 0;
    pending.AutoPlayVoice = CheckAutoPlayVoice->isChecked() ? 1 : 0;

    // 13, 14: the new ports are put in force before anything is stored, so a
    // port that cannot be bound, at once or once the old receiver has ended,
    // stops OK like any failed check: the node goes back to the ports in
    // force and stores nothing of this OK. What it announces, listens on and
    // stores therefore never part ways, and a retried OK still sees the change.
    change->HadReceiver = FReceivers.Current() != nullptr;
    FPortChange = std::move(change);
    return GoOnWithPortChange();
}

bool TForm1::GoOnWithPortChange()
{
    using Step = SettingsPortChange::Step;
    SettingsPortChange& change = *FPortChange;
    QStringList failures;
    while (failures.isEmpty() && change.At != Step::Done) {
        switch (change.At) {
        case Step::MoveWritePort:
            change.At = Step::StopReceiver;
            if (change.WritePortChanges()) {
                AddStatusLine(QStringLiteral("Send port changed: reinitializing socket..."));
                g_WritePort.store(change.Pending.WritePort);
                if (!RebindSendSocket())
                    failures.append(SendSocketFailureText(change.Pending.WritePort));
            }
            break;
        case Step::StopReceiver:
            change.At = Step::WaitForReceiver;
            if (change.ReadPortChanges()) {
                AddStatusLine(QStringLiteral("Receive port changed: restarting thread..."));
                if (FReceivers.Current()) {
                    AddStatusLine(QStringLiteral("Restarting UDP receiver thread..."));
                    StopReceiver(true);
                }
            }
            break;
        case Step::WaitForReceiver:
            // Whether the new port can be bound is known only once the old
            // receiver has ended; until then nothing of this OK is stored.
            if (change.ReadPortChanges() && FReceivers.StillEnding()) {
                if (!change.Waited) {
                    change.Waited = true;
                    AddStatusLine(QStringLiteral("The receiver on port ") + QString::number(change.OldReadPort)
                                  + QStringLiteral(" has not ended yet: port ") + QString::number(change.Pending.ReadPort)
                                  + QStringLiteral(" takes effect as soon as it has."));
                }
                if (!FPortChangeTimer) {
                    FPortChangeTimer = new QTimer(this);
                    FPortChangeTimer->setInterval(kReceiverStartPollMs);
                    connect(FPortChangeTimer, &QTimer::timeout, this, &TForm1::PortChangeTimerTimer);
                }
                FPortChangeTimer->start();
                return false;
            }
            change.At = Step::BindReadPort;
            break;
        case Step::BindReadPort:
            change.At = Step::Commit;
            if (change.ReadPortChanges()) {
                g_ReadPort.store(change.Pending.ReadPort);
                const bool repairedStart = !FWorkerThreadsStarted;
                if (repairedStart)
                    StartUpGreeting();
                if (StartFailed(StartReceiver()))
                    failures.append(ReceiverRestartFailureText(change.Pending.ReadPort));
                else if (repairedStart || change.Waited)
                    AddStatusLine(QStringLiteral("Receiver thread started"));
            }
            break;
        case Step::Commit:
            // Nothing above has touched g_AppSettings or the keys.
            if (!CommitAppSettings(change.Pending, &change.Keys)) {
                failures.append(QStringLiteral("Failed to save settings."));
                break;
            }
            ApplySendSpeed(change.Pending.SendSpeed);
            change.At = Step::Done;
            break;
        case Step::Done:
            break;
        }
    }
    if (!failures.isEmpty())
        RollBackPortChange(change, failures);
    const bool readPortMoved = change.ReadPortChanges();
    FPortChange.reset();
    if (!failures.isEmpty()) {
        ShowMessage(this, failures.join(QLatin1Char('\n')));
        return false;
    }
    return FinishAppliedSettings(readPortMoved);
}

void TForm1::RollBackPortChange(SettingsPortChange& change, QStringList& failures)
{
    using Step = SettingsPortChange::Step;
    if (change.WritePortChanges() && change.Begun(Step::MoveWritePort)) {
        g_WritePort.store(change.OldWritePort);
        if (!RebindSendSocket())
            failures.append(SendSocketFailureText(change.OldWritePort));
    }
    if (change.ReadPortChanges() && change.Begun(Step::StopReceiver)) {
        // The old receiver has ended by now (a bind is tried only then): the
        // one that could not bind goes, and the old port is listened on again.
        g_ReadPort.store(change.OldReadPort);
        if (FReceivers.Current())
            StopReceiver(false);
        // A node whose start-up skipped the receiver stays as it was.
        if (change.HadReceiver && StartFailed(StartReceiver()))
            failures.append(ReceiverRestartFailureText(change.OldReadPort));
    }
}

bool TForm1::FinishAppliedSettings(bool readPortMoved)
{
    QStringList failures;
    // A socket or receiver that an earlier failure left down is tried again,
    // so that OK never reports a node that cannot send or hear as set up.
    if (g_SendSocket.load() == -1 && !EnsureSendSocket())
        failures.append(SendSocketFailureText(g_WritePort.load()));
    if (!readPortMoved && !FReceivers.StillEnding()
        && (FReceivers.Current() == nullptr || FReceivers.Current()->Finished())) {
        // Start-up stopped before its threads (a bad stored nickname, now
        // corrected), or an earlier restart could not bind.
        // A start that stopped before its threads logs its lines in start-up order.
        if (!FWorkerThreadsStarted)
            StartUpGreeting();
        const ReceiverLifetime::Start started = StartReceiver();
        if (StartFailed(started))
            failures.append(QStringLiteral("Failed to start the receiver on port ") + QString::number(g_ReadPort.load())
                            + QStringLiteral("."));
        else if (started == ReceiverLifetime::Start::Listening)
            AddStatusLine(QStringLiteral("Receiver thread started"));
    }
    // A start that stopped at the nickname check finishes now, with the
    // receiver started above: the same steps as start-up.
    if (!StartUpTailDone() && failures.isEmpty())
        StartUpTail();
    if (!failures.isEmpty()) {
        ShowMessage(this, failures.join(QLatin1Char('\n')));
        return false;
    }

    // 15
    PanelSettings->hide();
    Panel1->show();
    AddStatusLine(QStringLiteral("Settings applied."));
    return true;
}

bool TForm1::StopReceiver(bool withPauses)
{
    bool ended = false;
    try {
        ended = FReceivers.Stop(ReceiverLifetime::kStopLimitMs,
                                withPauses ? std::function<void(std::uint32_t)>([](std::uint32_t ms) { Wait(ms); })
                                           : std::function<void(std::uint32_t)>());
    } catch (const std::system_error& error) {
        AddStatusLine(QStringLiteral("Exception in WaitFor: ") + QString::fromLocal8Bit(error.what()));
        return false;
    }
    if (!ended)
        AddStatusLine(QStringLiteral("Exception in WaitFor: the thread did not end within ")
                      + QString::number(ReceiverLifetime::kStopLimitMs) + QStringLiteral(" ms"));
    return ended;
}

ReceiverLifetime::Start TForm1::StartReceiver()
{
    return FReceivers.StartReceiver(this);
}

void TForm1::PortChangeTimerTimer()
{
    if (Closing() || !PortChangeWaits()) {
        // A close drops the change: nothing of it is stored.
        FPortChangeTimer->stop();
        return;
    }
    if (FReceivers.StillEnding())
        return;
    FPortChangeTimer->stop();
    GoOnWithPortChange();
    SetSettingsPanelBusy(false);
}
