/*
 * Fills the settings record with built-in defaults and gives worker threads one-field copies of
 * it. Each getter passes a small lambda to CopyOut, which runs it on g_AppSettings under
 * g_SettingsLock and returns the result by value, so text fields become QString copies before the
 * lock is released.
 */
#include "core/AppSettings.h"

#include "core/Globals.h"
#include "platform/Folders.h"

void SetDefaultAppSettings(AppSettingsRecord& settings)
{
    // Assigning a value-initialised record first zeroes every field not set below, so NickName and
    // PassPhrase come out empty and any earlier contents are gone.
    settings = AppSettingsRecord{};
    settings.VersionMajor = 1;
    settings.VersionMinor = 1;
    settings.VersionBuild = 12;
    settings.Uid = 0.0;
    SetFieldText(settings.ProgramName, QStringLiteral("Quilvane Node"));
    settings.ReadPort = 57161;
    settings.WritePort = 57297;
    settings.Encrypt = 0;
    settings.Discovery = 1;
    SetFieldText(settings.DownloadFolder, QString::fromStdString(platform::DefaultDownloadFolder()));
    settings.SendSpeed = 3;
    settings.DeepWork = 0;
    settings.AutoPlayVoice = 0;
}

namespace {
// The lambda's result is returned by value while the guard is still alive, so nothing that refers
// into g_AppSettings leaves the lock.
template <typename F>
auto CopyOut(F&& field)
{
    CriticalSectionGuard guard(g_SettingsLock);
    return field(g_AppSettings);
}
} // namespace

double SettingsUid() { return CopyOut([](const AppSettingsRecord& s) { return s.Uid; }); }
QString SettingsNickName() { return CopyOut([](const AppSettingsRecord& s) { return FieldText(s.NickName); }); }
QString SettingsProgramName() { return CopyOut([](const AppSettingsRecord& s) { return FieldText(s.ProgramName); }); }
QString SettingsDownloadFolder() { return CopyOut([](const AppSettingsRecord& s) { return FieldText(s.DownloadFolder); }); }
bool SettingsEncrypt() { return CopyOut([](const AppSettingsRecord& s) { return s.Encrypt != 0; }); }
int SettingsSendSpeed() { return CopyOut([](const AppSettingsRecord& s) { return int(s.SendSpeed); }); }
bool SettingsDeepWork() { return CopyOut([](const AppSettingsRecord& s) { return s.DeepWork != 0; }); }
bool SettingsAutoPlayVoice() { return CopyOut([](const AppSettingsRecord& s) { return s.AutoPlayVoice != 0; }); }
