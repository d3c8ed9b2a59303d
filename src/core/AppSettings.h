#pragma once
// The node's one settings record. Written on the main thread only; workers
// copy single fields out under g_SettingsLock.
#include <QString>
#include <cstdint>

struct AppSettingsRecord {
    std::uint8_t VersionMajor = 0;
    std::uint8_t VersionMinor = 0;
    std::uint8_t VersionBuild = 0;
    double Uid = 0.0;
    char16_t ProgramName[64] = {};
    char16_t NickName[31] = {};
    std::uint16_t ReadPort = 0;
    std::uint16_t WritePort = 0;
    std::uint8_t Encrypt = 0;
    std::uint8_t Discovery = 0;
    char PassPhrase[17] = {};
    char16_t DownloadFolder[260] = {};
    std::uint8_t SendSpeed = 0;
    std::uint8_t DeepWork = 0;
    std::uint8_t AutoPlayVoice = 0;
};

// Text of a fixed UTF-16 field up to its first NUL (or its whole width).
template <std::size_t N>
QString FieldText(const char16_t (&field)[N])
{
    std::size_t length = 0;
    while (length < N && field[length] != 0)
        ++length;
    return QString(reinterpret_cast<const QChar*>(field), static_cast<qsizetype>(length));
}

// Copies at most N-1 units of text and zero-fills the rest, so the last unit is NUL.
template <std::size_t N>
void SetFieldText(char16_t (&field)[N], const QString& text)
{
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(text.size()), N - 1);
    for (std::size_t i = 0; i < N; ++i)
        field[i] = i < count ? static_cast<char16_t>(text.at(static_cast<qsizetype>(i)).unicode()) : u'\0';
}

// Fills the record with the built-in defaults.
void SetDefaultAppSettings(AppSettingsRecord& settings);

// Single-field copies for worker threads, each taken under g_SettingsLock.
double SettingsUid();
QString SettingsNickName();
QString SettingsProgramName();
QString SettingsDownloadFolder();
bool SettingsEncrypt();
int SettingsSendSpeed();
bool SettingsDeepWork();
bool SettingsAutoPlayVoice();
