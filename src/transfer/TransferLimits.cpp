/*
 * Implements the transfer's shared rules: pacing lookups, the pause after each chunk and after
 * each file, fitting file names into fixed UTF-8 fields, checking a picked file's size, the
 * volume-root and share-root path helpers, the open-files bound and creation of the download
 * folders. ApplySendSpeed copies one pacing row into the globals g_SendSpeed, g_ChunkDelayMs,
 * g_BurstChunks and g_BurstPauseMs. PacingAfterChunk takes the delay and burst values as arguments
 * rather than reading those globals. The remaining helpers are pure or act only on the file
 * system.
 */
#include "transfer/TransferLimits.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "platform/Folders.h"
#include "platform/NativePath.h"
#include "platform/RegularFile.h"
#include "platform/SystemInfo.h"
#include "transfer/IncomingTransfer.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {
// Row n-1 belongs to speed n. Speeds 1 and 2 use a chunk delay of 0 (a yield); speeds 3 to 5 use
// the kNoChunkDelay marker (no sleep). The buffer size and the post-file factor grow and shrink
// with the speed.
constexpr SendPacing kPacing[] = {
    {1, 0, 128, 5, 524288, 1.0},
    {2, 0, 192, 3, 524288, 0.75},
    {3, kNoChunkDelay, 192, 2, 524288, 0.5},
    {4, kNoChunkDelay, 256, 2, 786432, 0.25},
    {5, kNoChunkDelay, 512, 1, 1048576, 0.0},
};

// Sequence length a UTF-8 lead byte announces; 1 for anything else, so a
// stray continuation byte still moves the walk on.
int SequenceLength(std::uint8_t lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    // Continuation bytes (0x80–0xBF) and bytes 0xF8 and above count as one byte.
    return 1;
}

bool IsDriveOnly(const QString& text)
{
    // Only an ASCII letter followed by a colon, such as "C:", counts; "C:\" does not.
    if (text.size() != 2 || text.at(1) != QLatin1Char(':'))
        return false;
    const char16_t c = text.at(0).unicode();
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// Drive letters and share roots are completed with their backslash; they do
// not name anything on this system, so nothing is looked up for them.
bool CompleteWindowsRoot(QString& text)
{
    if (IsDriveOnly(text) || IsUncShareRoot(text)) {
        text += QLatin1Char('\\');
        return true;
    }
    return false;
}
} // namespace

QString MaxTransferFileSizeText() { return QStringLiteral("55 GB"); }

int ClampSendSpeed(int speed) { return std::clamp(speed, 1, 5); }

// Clamping keeps the index in 0..4, so speed 9 takes row 5 and speed 0 takes row 1.
SendPacing SendPacingFor(int speed) { return kPacing[ClampSendSpeed(speed) - 1]; }

void ApplySendSpeed(int speed)
{
    const SendPacing row = SendPacingFor(speed);
    // Each value is stored on its own, with no ordering between the four stores.
    g_SendSpeed.store(row.Speed, std::memory_order_relaxed);
    g_ChunkDelayMs.store(row.ChunkDelayMs, std::memory_order_relaxed);
    g_BurstChunks.store(row.BurstChunks, std::memory_order_relaxed);
    g_BurstPauseMs.store(row.BurstPauseMs, std::memory_order_relaxed);
}

// Matches the table's ReadBufferBytes for speeds 1..5. The speed is not clamped here, so every
// value other than 4 and 5 gets 512 KiB.
std::int32_t SendReadBufferBytes(int speed)
{
    if (speed == 5)
        return 1048576;
    if (speed == 4)
        return 786432;
    return 524288;
}

ChunkPause PacingAfterChunk(std::uint32_t k, std::int32_t chunkDelayMs, std::int32_t burstChunks,
                            std::int32_t burstPauseMs)
{
    // A delayMs of -1 means no sleep. A burst pause applies only when the number of chunks sent is
    // a multiple of burstChunks: with burstChunks 128, k 127 means 128 chunks sent, so
    // burstPauseMs follows.
    ChunkPause pause{-1, 0};
    if (chunkDelayMs != kNoChunkDelay)
        pause.delayMs = chunkDelayMs < 0 ? 0 : chunkDelayMs;
    // Chunks sent so far is k + 1 (the first chunk is number 0).
    if (burstChunks > 0 && (std::uint64_t(k) + 1) % std::uint64_t(burstChunks) == 0)
        pause.burstMs = burstPauseMs < 0 ? 0 : burstPauseMs;
    return pause;
}

int PostFilePauseMs(std::uint64_t fileSize, int speed)
{
    // Speeds above 4 never pause; speeds below 1 take row 1's factor.
    if (speed > 4)
        return 0;
    if (speed < 1)
        speed = 1;
    double base = 50.0;
    if (fileSize >= 1) {
        // For a 20 MiB file, trunc(200) + 50 gives 250 ms; at speed 4 (factor 0.25) the pause is
        // 62 ms. A file of about 195 MiB or more reaches the 2,000 ms cap, and an empty file keeps
        // the base of 50.
        base = std::trunc(static_cast<double>(fileSize) / 1048576.0 * 10.0) + 50.0;
        base = std::clamp(base, 50.0, 2000.0);
    }
    const int ms = static_cast<int>(std::trunc(SendPacingFor(speed).PostFilePauseFactor * base));
    return ms < 0 ? 0 : ms;
}

int FitFileNameUtf8(std::uint8_t* field, int capacity, const QString& name)
{
    // With no field or no capacity, nothing is written and the result is 0.
    if (!field || capacity <= 0)
        return 0;
    std::memset(field, 0, static_cast<std::size_t>(capacity));
    if (name.isEmpty())
        return 0;
    const QByteArray utf8 = name.toUtf8();
    const auto* u = reinterpret_cast<const std::uint8_t*>(utf8.constData());
    const int n = static_cast<int>(utf8.size());
    if (capacity < 2 || n == 0)
        return 0;
    // The limit is the number of name bytes allowed: 99 for a 100-byte field. It never exceeds
    // 255, so the result fits a length byte.
    const int limit = capacity > 256 ? 255 : capacity - 1;
    if (n <= limit) {
        std::memcpy(field, u, static_cast<std::size_t>(n));
        return n;
    }

    // Holds the byte offset at which each character starts, then n as the end. A truncated final
    // sequence is capped at n.
    std::vector<int> starts;
    for (int at = 0; at < n; at = std::min(n, at + SequenceLength(u[at])))
        starts.push_back(at);
    starts.push_back(n);

    int dot = -1;
    for (int i = n - 1; i >= 0; --i) {
        if (u[i] == '.') {
            dot = i;
            break;
        }
    }
    int written = -1;
    // The extension is kept only when the last dot is neither the first nor the last byte, the
    // extension (dot included) is shorter than the limit, and the dot starts a character.
    if (dot > 0 && dot < n - 1 && n - dot < limit) {
        const int ext = n - dot;
        const auto found = std::find(starts.begin(), starts.end(), dot);
        if (found != starts.end()) {
            const int j = static_cast<int>(found - starts.begin());
            int k = 0;
            // k is the last character start before the dot that leaves room for the extension.
            // Example: for a 120-byte ASCII name ending in ".txt" and a limit of 99, k is 95, so
            // 95 stem bytes plus ".txt" give 99.
            for (int i = 1; i <= j - 1; ++i) {
                if (starts[i] + ext <= limit)
                    k = i;
            }
            std::memcpy(field, u, static_cast<std::size_t>(starts[k]));
            std::memcpy(field + starts[k], u + dot, static_cast<std::size_t>(ext));
            written = starts[k] + ext;
        }
    }
    // Without a usable extension, the name is cut at the last character start within the limit.
    // When even the first character is longer than the limit, the cut falls at the limit itself.
    if (written < 0) {
        int i = 0;
        for (std::size_t at = 1; at < starts.size() && starts[at] <= limit; ++at)
            i = static_cast<int>(at);
        written = i > 0 ? starts[i] : limit;
        std::memcpy(field, u, static_cast<std::size_t>(written));
    }
    // written is at most capacity - 1, so the terminating zero stays inside the field.
    field[written] = 0;
    return written;
}

FileSizeCheck CheckFileSizeOf(const QString& path)
{
    if (path.isEmpty())
        return FileSizeCheck::NoPath;
    // Only a regular file can be sent; a FIFO is refused without waiting for a writer.
    std::uint64_t size = 0;
    if (!platform::RegularFileSize(platform::NativePath(path), size))
        return FileSizeCheck::CannotOpen;
    // A file of exactly the limit passes.
    return size > MaxTransferFileSize() ? FileSizeCheck::TooLarge : FileSizeCheck::Ok;
}

QString FileSizeCheckMessage(FileSizeCheck result)
{
    switch (result) {
    case FileSizeCheck::CannotOpen:
        return QStringLiteral("Cannot open file.");
    case FileSizeCheck::TooLarge:
        return QStringLiteral("File exceeds the ") + MaxTransferFileSizeText() + QStringLiteral(" limit") + QStringLiteral(".");
    case FileSizeCheck::Ok:
    case FileSizeCheck::NoPath:
        break;
    }
    return {};
}

QString VolumeRootOf(const QString& path)
{
    // Spaces and double quotes are stripped from both ends, so "\"C:\"" becomes "C:" and is
    // returned as "C:\".
    auto strip = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('"'); };
    qsizetype begin = 0, end = path.size();
    while (begin < end && strip(path.at(begin)))
        ++begin;
    while (end > begin && strip(path.at(end - 1)))
        --end;
    QString text = path.mid(begin, end - begin);
    if (CompleteWindowsRoot(text) || text.isEmpty())
        return text;
    const std::string mount = platform::MountPointOf(platform::NativePath(text));
    return mount.empty() ? text : QString::fromStdString(mount);
}

bool IsUncShareRoot(const QString& path)
{
    // "\\srv\share" qualifies; "\\srv\share\" and "\\srv\share\dir" do not. Five characters is the
    // shortest form that can qualify.
    if (path.size() <= 4 || path.at(0) != QLatin1Char('\\') || path.at(1) != QLatin1Char('\\'))
        return false;
    const qsizetype slash = path.indexOf(QLatin1Char('\\'), 2);
    if (slash < 0 || slash == path.size() - 1)
        return false;
    return path.indexOf(QLatin1Char('\\'), slash + 1) < 0;
}

std::size_t IncomingOpenFilesBound()
{
    const std::uint64_t soft = platform::DescriptorSoftLimit();
    // A soft limit of 1,024 gives (1,024 - 256) / 2 = 384. A soft limit of 256 or less gives 0,
    // which is raised to 16.
    const std::uint64_t room = soft > kReservedDescriptors ? (soft - kReservedDescriptors) / 2 : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 16, 1024));
}

void EnsureFilesFolder()
{
    const QString files = FilesFolderOf(SettingsDownloadFolder());
    if (!files.isEmpty() && !platform::DirectoryExists(platform::NativePath(files)))
        platform::ForceDirectories(platform::NativePath(files));
}

void EnsureVoiceFolder()
{
    EnsureFilesFolder();
    const QString files = FilesFolderOf(SettingsDownloadFolder());
    if (files.isEmpty())
        return;
    // "VOICE" is appended to the FILES path exactly as FilesFolderOf returns it.
    const std::string voice = platform::NativePath(files + QStringLiteral("VOICE"));
    if (!platform::DirectoryExists(voice))
        platform::ForceDirectories(voice);
}
