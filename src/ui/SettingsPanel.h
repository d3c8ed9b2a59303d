#pragma once
// The folder picker seam of the settings panel, and its OK's port change.
#include "core/AppSettings.h"
#include "crypto/CryptoKeys.h"
#include "crypto/SecureMemory.h"

#include <QString>
#include <functional>

class QWidget;

// The system's folder picker; an empty result means nothing was picked.
QString PickFolder(QWidget* parent, const QString& caption, const QString& start);
// Answers for the picker while set (tests); an empty function restores it.
using FolderPickerHook = std::function<QString(const QString& caption, const QString& start)>;
void SetFolderPickerHook(FolderPickerHook hook);

// The settings OK's port change, step after step: move the write port, stop
// the receiver, wait for it to end, bind the new read port, then commit the
// panel's settings; a failed step rolls back to the ports in force and
// stores nothing. A receiver that has not ended within its limit leaves the
// change waiting at WaitForReceiver; the window takes it on once it has.
struct SettingsPortChange {
    enum class Step { MoveWritePort, StopReceiver, WaitForReceiver, BindReadPort, Commit, Done };

    SettingsPortChange() = default;
    ~SettingsPortChange() { crypto::SecureWipe(Pending.PassPhrase, sizeof Pending.PassPhrase); }
    SettingsPortChange(const SettingsPortChange&) = delete;
    SettingsPortChange& operator=(const SettingsPortChange&) = delete;

    bool WritePortChanges() const { return RestartAllowed && Pending.WritePort != OldWritePort; }
    bool ReadPortChanges() const { return RestartAllowed && Pending.ReadPort != OldReadPort; }
    // Each step is marked done as it begins, so a roll-back undoes every
    // step that was begun, also one that failed half-way.
    bool Begun(Step step) const { return At > step; }

    AppSettingsRecord Pending;   // what OK stores at Commit, and only then
    crypto::DerivedKeySet Keys;  // Pending's new pass phrase derived once, if any
    int OldReadPort = 0;         // the ports in force when OK was pressed
    int OldWritePort = 0;
    bool RestartAllowed = true;  // the person said Yes, or no port changed
    bool HadReceiver = false;    // a start that skipped the receiver gets none back
    bool Waited = false;         // the old receiver did not end within its limit
    Step At = Step::MoveWritePort;
};
