/*
 * Stores the settings record in a fixed 747-byte file of little-endian fields and loads it back,
 * with the pass phrase masked on disk. Load and save copy g_AppSettings under g_SettingsLock, work
 * on the copy outside the lock, and then call SetUpKeys. SetUpKeys brings the crypto key set in
 * line with the stored Encrypt flag and pass phrase. Files that end after the download folder
 * still load, with the four trailing one-byte options taking defaults. SetUpKeys and the savers
 * wipe their pass-phrase copies once used.
 */
#include "core/SettingsFile.h"

#include "core/Globals.h"
#include "core/LittleEndian.h"
#include "core/WorkerMessages.h"
#include "crypto/CryptoKeys.h"
#include "crypto/PassPhraseField.h"
#include "crypto/SecureMemory.h"
#include "platform/FileIO.h"
#include "platform/NativePath.h"

#include <cstring>

namespace {
// File offsets. Discovery sits behind the download folder in the file.
constexpr int kOffVersion = 0;
// Strings are fixed counts of UTF-16 units: the program name takes 64 (bytes 11..138), the
// nickname 31 (139..200) and the download folder 260 (223..742); the Uid double fills 3..10.
constexpr int kOffUid = 3;
constexpr int kOffProgramName = 11;
constexpr int kOffNickName = 139;
constexpr int kOffReadPort = 201;
constexpr int kOffWritePort = 203;
constexpr int kOffEncrypt = 205;
constexpr int kOffPassPhrase = 206;
constexpr int kOffDownloadFolder = 223;
// These four one-byte options follow the mandatory 743 bytes; DecodeAppSettings gives them
// defaults when the file ends before them.
constexpr int kOffDiscovery = 743;
constexpr int kOffSendSpeed = 744;
constexpr int kOffDeepWork = 745;
constexpr int kOffAutoPlayVoice = 746;
// Moving a field without updating kSettingsMandatorySize, kSettingsFileSize or the pass-phrase
// field size stops the build here.
static_assert(kOffDownloadFolder + 520 == kSettingsMandatorySize);
static_assert(kOffAutoPlayVoice + 1 == kSettingsFileSize);
static_assert(kOffPassPhrase + crypto::kPassPhraseFieldSize == kOffDownloadFolder);


// Stops at the first NUL or at 16, so a buffer with 16 non-zero bytes gives 16 without byte 16
// being read.
std::size_t PassPhraseLength(const char (&passPhrase)[17])
{
    std::size_t length = 0;
    while (length < 16 && passPhrase[length] != 0)
        ++length;
    return length;
}

// Chooses only what a failed derivation does: after a load it also switches Encrypt off in memory,
// after a save it only logs.
enum class KeySetUpAfter { Load, Save };

// Keys that already belong to the stored pass phrase are kept: deriving takes
// 200,000 rounds, and the key set itself answers whose keys it holds.
void SetUpKeys(KeySetUpAfter after)
{
    // The copy lets the slow derivation run without holding g_SettingsLock.
    AppSettingsRecord snapshot;
    {
        CriticalSectionGuard guard(g_SettingsLock);
        snapshot = g_AppSettings;
    }
    const std::size_t length = PassPhraseLength(snapshot.PassPhrase);
    // Encryption off, or on with an empty pass phrase, leaves no keys installed.
    if (snapshot.Encrypt == 0 || length == 0) {
        crypto::ClearCryptoKeys();
    } else if (crypto::CryptoKeysBelongTo(snapshot.PassPhrase, length)) {
        // kept
    } else if (!crypto::DeriveCryptoKeys(snapshot.PassPhrase, length)) {
        // The new keys replace the old ones in one step, so no sender ever
        // sees the set empty in between; a failure leaves none.
        crypto::ClearCryptoKeys();
        if (after == KeySetUpAfter::Load) {
            {
                CriticalSectionGuard guard(g_SettingsLock);
                // Only the in-memory setting changes; the file keeps Encrypt set until the next
                // save writes it.
                g_AppSettings.Encrypt = 0;
            }
            PostLogLine(QStringLiteral("Debug: LoadAppSettings - Crypto Init FAILED. Disabling Encryption."));
        } else {
            PostLogLine(QStringLiteral("Debug: SaveAppSettings - Crypto Init FAILED. Len=") + QString::number(length));
        }
    }
    crypto::SecureWipe(snapshot.PassPhrase, sizeof snapshot.PassPhrase);
}

bool WriteSettingsFile(const AppSettingsRecord& record)
{
    // The encoded bytes hold the masked pass phrase, so the buffer is wiped after the write
    // whether or not it succeeded.
    QByteArray bytes = EncodeAppSettings(record);
    // Owner-only: the pass phrase is only masked in the file, not protected.
    const bool saved = platform::AtomicReplaceFile(platform::NativePath(AppSettingsPath()),
                                                   std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                                   0600);
    crypto::SecureWipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    return saved;
}
} // namespace

bool IsAcceptablePassPhrase(const QString& passPhrase)
{
    // size() counts UTF-16 units; since only 0x20..0x7E pass below, each unit is one ASCII byte,
    // and 16 units fill the 16-byte field.
    if (passPhrase.size() > 16)
        return false;
    for (const QChar c : passPhrase)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    return true;
}

QString AppSettingsPath()
{
    return NodeFolder() + QStringLiteral("AppSettings.dat");
}

QByteArray EncodeAppSettings(const AppSettingsRecord& s)
{
    // Zero-filled first, so any byte the put calls leave alone is written as zero.
    QByteArray bytes(kSettingsFileSize, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
    p[kOffVersion] = s.VersionMajor;
    p[kOffVersion + 1] = s.VersionMinor;
    p[kOffVersion + 2] = s.VersionBuild;
    LittleEndian::putDouble(p + kOffUid, s.Uid);
    LittleEndian::putUtf16(p + kOffProgramName, s.ProgramName, 64);
    LittleEndian::putUtf16(p + kOffNickName, s.NickName, 31);
    LittleEndian::put16(p + kOffReadPort, s.ReadPort);
    LittleEndian::put16(p + kOffWritePort, s.WritePort);
    p[kOffEncrypt] = s.Encrypt;
    std::uint8_t field[crypto::kPassPhraseFieldSize] = {};
    // The pass phrase reaches the file image only in scrambled form, through this local field.
    crypto::ScramblePassPhrase(s.PassPhrase, field);
    std::memcpy(p + kOffPassPhrase, field, sizeof field);
    LittleEndian::putUtf16(p + kOffDownloadFolder, s.DownloadFolder, 260);
    p[kOffDiscovery] = s.Discovery;
    p[kOffSendSpeed] = s.SendSpeed;
    p[kOffDeepWork] = s.DeepWork;
    p[kOffAutoPlayVoice] = s.AutoPlayVoice;
    return bytes;
}

bool DecodeAppSettings(const QByteArray& bytes, AppSettingsRecord& s)
{
    const auto size = static_cast<std::size_t>(bytes.size());
    // Needs the 743 mandatory bytes, up to the end of the download folder; shorter input returns
    // false with s untouched.
    if (size < static_cast<std::size_t>(kSettingsMandatorySize))
        return false;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    s.VersionMajor = p[kOffVersion];
    s.VersionMinor = p[kOffVersion + 1];
    s.VersionBuild = p[kOffVersion + 2];
    s.Uid = LittleEndian::getDouble(p + kOffUid);
    LittleEndian::getUtf16(p + kOffProgramName, s.ProgramName, 64);
    LittleEndian::getUtf16(p + kOffNickName, s.NickName, 31);
    s.ReadPort = LittleEndian::get16(p + kOffReadPort);
    s.WritePort = LittleEndian::get16(p + kOffWritePort);
    s.Encrypt = p[kOffEncrypt];

    // Plain or scrambled, as IsPlainPassPhrase decides; byte 16 is forced to NUL so
    // PassPhraseLength and C-string use stop there.
    const std::uint8_t* field = p + kOffPassPhrase;
    std::memset(s.PassPhrase, 0, sizeof s.PassPhrase);
    if (crypto::IsPlainPassPhrase(field))
        std::memcpy(s.PassPhrase, field, 16); // an older version wrote it in the clear
    else
        crypto::UnscramblePassPhrase(field, s.PassPhrase);
    s.PassPhrase[16] = 0;

    LittleEndian::getUtf16(p + kOffDownloadFolder, s.DownloadFolder, 260);
    // Bytes past the end take defaults: Discovery 1, SendSpeed 3, DeepWork and AutoPlayVoice 0. A
    // stored speed outside 1..5, e.g. 0 or 9, also becomes 3.
    s.Discovery = size > static_cast<std::size_t>(kOffDiscovery) ? p[kOffDiscovery] : 1;
    const std::uint8_t speed = size > static_cast<std::size_t>(kOffSendSpeed) ? p[kOffSendSpeed] : 0;
    s.SendSpeed = speed >= 1 && speed <= 5 ? speed : 3;
    s.DeepWork = size > static_cast<std::size_t>(kOffDeepWork) ? p[kOffDeepWork] : 0;
    s.AutoPlayVoice = size > static_cast<std::size_t>(kOffAutoPlayVoice) ? p[kOffAutoPlayVoice] : 0;
    return true;
}

bool LoadAppSettings()
{
    std::string bytes;
    // Reads at most 747 bytes; anything beyond is ignored.
    if (!platform::ReadFileHead(platform::NativePath(AppSettingsPath()), bytes, kSettingsFileSize))
        return false;
    AppSettingsRecord loaded;
    {
        CriticalSectionGuard guard(g_SettingsLock);
        // Starting from the current record keeps any field outside the file layout at its
        // in-memory value.
        loaded = g_AppSettings;
    }
    if (!DecodeAppSettings(QByteArray::fromStdString(bytes), loaded))
        return false;
    {
        CriticalSectionGuard guard(g_SettingsLock);
        // Published whole under the lock before SetUpKeys takes its own snapshot.
        g_AppSettings = loaded;
    }
    SetUpKeys(KeySetUpAfter::Load);
    return true;
}

bool SaveAppSettings()
{
    AppSettingsRecord snapshot;
    {
        CriticalSectionGuard guard(g_SettingsLock);
        snapshot = g_AppSettings;
    }
    // SetUpKeys later takes a fresh snapshot of g_AppSettings rather than reusing this one.
    const bool saved = WriteSettingsFile(snapshot);
    crypto::SecureWipe(snapshot.PassPhrase, sizeof snapshot.PassPhrase);
    // A failed write leaves the keys as they were.
    if (!saved)
        return false;
    SetUpKeys(KeySetUpAfter::Save);
    return true;
}

bool CommitAppSettings(const AppSettingsRecord& record, const crypto::DerivedKeySet* keys)
{
    // File first: on failure, neither g_AppSettings nor the keys change.
    if (!WriteSettingsFile(record))
        return false;
    {
        CriticalSectionGuard guard(g_SettingsLock);
        g_AppSettings = record;
    }
    // Installing the ready set first lets SetUpKeys find that the keys belong to the pass phrase
    // and keep them instead of deriving again.
    if (keys != nullptr && keys->Ready())
        crypto::InstallKeySet(*keys);
    SetUpKeys(KeySetUpAfter::Save);
    return true;
}
