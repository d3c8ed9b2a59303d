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
    PanelSettings->setEnabled(false);
    BitBtnApply->setEnabled(false);
    BitBtnCancel->setEnabled(false);
    QCoreApplication::processEvents();

    // A close that came in meanwhile is under way: nothing is restarted.
    if (!FClosing) {
        ApplySettingsPanel();
        // The nickname is stored before any later check can stop OK.
        UpdateCaption();
    }

    PanelSettings->setEnabled(true);
    BitBtnApply->setEnabled(true);
    BitBtnCancel->setEnabled(true);
    QApplication::restoreOverrideCursor();
    QCoreApplication::processEvents();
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
    AppSettingsRecord pending;
    {
        CriticalSectionGuard guard(g_SettingsLock);
        pending = g_AppSettings;
    }
    struct WipePhrase {
        AppSettingsRecord& Record;
        ~WipePhrase() { crypto::SecureWipe(Record.PassPhrase, sizeof Record.PassPhrase); }
    } wipePending{pending};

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
    crypto::DerivedKeySet newKeys;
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
    bool restartAllowed = true;
    if (pending.ReadPort != oldReadPort || pending.WritePort != oldWritePort) {
        if (!AskYesNoWarning(this, QStringLiteral("Restart listener now? The current work will be interrupted! File "
                                           "transfers in progress may fail."))) {
            pending.ReadPort = static_cast<std::uint16_t>(oldReadPort);
            pending.WritePort = static_cast<std::uint16_t>(oldWritePort);
            restartAllowed = false;
        }
    }

    // 11, 12
    pending.SendSpeed = static_cast<std::uint8_t>(std::clamp(RadioSendSpeed->ItemIndex() + 1, 1, 5));
    pending.DeepWork = CheckDeepWork->isChecked() ? 1 : 0;
    pending.AutoPlayVoice = CheckAutoPlayVoice->isChecked() ? 1 : 0;

    // 13, 14: the new ports are put in force before anything is stored, so a
    // port that cannot be bound stops OK like any failed check: the node goes
    // back to the ports in force and stores nothing of this OK. What it
    // announces, listens on and stores therefore never part ways, and a
    // retried OK still sees the change.
    QStringList failures;
    const bool hadReceiver = FReceivers.Current() != nullptr || FReceivers.StartWaiting();
    bool writeMoved = false; // the sending socket left the old write port
    bool readMoved = false;  // the old receiver was stopped
    bool readWaits = false;  // ... and has not ended yet: the new one starts once it has
    if (restartAllowed && pending.WritePort != oldWritePort) {
        AddStatusLine(QStringLiteral("Send port changed: reinitializing socket..."));
        g_WritePort.store(pending.WritePort);
        writeMoved = true;
        if (!RebindSendSocket())
            failures.append(SendSocketFailureText(pending.WritePort));
    }
    if (failures.isEmpty() && restartAllowed && pending.ReadPort != oldReadPort) {
        AddStatusLine(QStringLiteral("Receive port changed: restarting thread..."));
        if (FReceivers.Current()) {
            AddStatusLine(QStringLiteral("Restarting UDP receiver thread..."));
            StopReceiver(true);
        }
        g_ReadPort.store(pending.ReadPort);
        readMoved = true;
        const bool repairedStart = !FWorkerThreadsStarted;
        if (repairedStart)
            StartUpGreeting();
        const ReceiverLifetime::Start started = StartReceiver();
        // While the old one still ends, whether the new port can be bound is
        // known only once it has; the window's timer says so then.
        readWaits = started == ReceiverLifetime::Start::Waiting;
        if (StartFailed(started))
            failures.append(ReceiverRestartFailureText(pending.ReadPort));
        else if (repairedStart && !readWaits)
            AddStatusLine(QStringLiteral("Receiver thread started"));
    }
    const auto backToOldPorts = [&] {
        if (writeMoved) {
            g_WritePort.store(oldWritePort);
            if (!RebindSendSocket())
                failures.append(SendSocketFailureText(oldWritePort));
        }
        if (readMoved) {
            g_ReadPort.store(oldReadPort);
            // A waiting start binds g_ReadPort when it is made: the old port.
            if (readWaits)
                return;
            if (FReceivers.Current())
                StopReceiver(false);
            // A node whose start-up skipped the receiver stays as it was.
            if (hadReceiver && StartFailed(StartReceiver()))
                failures.append(ReceiverRestartFailureText(oldReadPort));
        }
    };
    if (!failures.isEmpty()) {
        backToOldPorts();
        ShowMessage(this, failures.join(QLatin1Char('\n')));
        return false;
    }

    // Nothing above has touched g_AppSettings or the keys.
    if (!CommitAppSettings(pending, &newKeys)) {
        failures.append(QStringLiteral("Failed to save settings."));
        backToOldPorts();
        ShowMessage(this, failures.join(QLatin1Char('\n')));
        return false;
    }
    ApplySendSpeed(pending.SendSpeed);
    if (readWaits)
        AddStatusLine(QStringLiteral("The receiver on port ") + QString::number(oldReadPort)
                      + QStringLiteral(" has not ended yet: port ") + QString::number(pending.ReadPort)
                      + QStringLiteral(" takes effect as soon as it has."));

    // A socket or receiver that an earlier failure left down is tried again,
    // so that OK never reports a node that cannot send or hear as set up.
    if (g_SendSocket.load() == -1 && !EnsureSendSocket())
        failures.append(SendSocketFailureText(g_WritePort.load()));
    if (!readMoved && !FReceivers.StartWaiting()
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
    if (FReceiverStartTimer)
        FReceiverStartTimer->stop();
    return ended;
}

ReceiverLifetime::Start TForm1::StartReceiver()
{
    const ReceiverLifetime::Start result = FReceivers.StartReceiver(this);
    if (result == ReceiverLifetime::Start::Waiting && !FClosing) {
        if (!FReceiverStartTimer) {
            FReceiverStartTimer = new QTimer(this);
            FReceiverStartTimer->setInterval(kReceiverStartPollMs);
            connect(FReceiverStartTimer, &QTimer::timeout, this, &TForm1::ReceiverStartTimerTimer);
        }
        FReceiverStartTimer->start();
    }
    return result;
}

void TForm1::ReceiverStartTimerTimer()
{
    if (FClosing || !FReceivers.StartWaiting()) {
        FReceiverStartTimer->stop();
        return;
    }
    ReceiverLifetime::Start result;
    if (!FReceivers.Poll(result))
        return;
    FReceiverStartTimer->stop();
    if (result == ReceiverLifetime::Start::Listening)
        AddStatusLine(QStringLiteral("Receiver thread started"));
    else
        AddStatusLine(ReceiverRestartFailureText(g_ReadPort.load()));
}
