#pragma once
// Small shared rules of the file transfer: the size limit, the send pacing,
// the pause after a file, file names in 100-byte UTF-8 fields and the path
// helpers of the free-space queries.
#include <QString>

#include <cstdint>

// 55 x 2^30 bytes: a file of exactly this size is sent and accepted.
constexpr std::uint64_t MaxTransferFileSize() { return 59055800320ull; }
QString MaxTransferFileSizeText(); // "55 GB"

// One row of the pacing table.
struct SendPacing {
    std::int32_t Speed;            // 1..5
    std::int32_t ChunkDelayMs;     // kNoChunkDelay: no sleep; 0: a yield
    std::int32_t BurstChunks;      // pause every this many chunks
    std::int32_t BurstPauseMs;
    std::int32_t ReadBufferBytes;  // buffer of the sender's file stream
    double PostFilePauseFactor;
};
// The value of g_ChunkDelayMs that means no sleep at all (a marker, not 10 ms).
constexpr std::int32_t kNoChunkDelay = 10;

int ClampSendSpeed(int speed);
// The row of a speed, clamped to 1..5.
SendPacing SendPacingFor(int speed);
// Sets g_SendSpeed, g_ChunkDelayMs, g_BurstChunks and g_BurstPauseMs from the
// row of the clamped speed. Main thread.
void ApplySendSpeed(int speed);
// Read buffer of the sender's file stream for the current g_SendSpeed.
std::int32_t SendReadBufferBytes(int speed);

// What a sender sleeps after later chunk number k (k >= 1): delayMs < 0 means
// no sleep, then burstMs (0 means a yield). Pure, from the values read anew
// for the chunk; a burst count of 0 or less never pauses.
struct ChunkPause {
    std::int32_t delayMs;
    std::int32_t burstMs;
};
ChunkPause PacingAfterChunk(std::uint32_t k, std::int32_t chunkDelayMs, std::int32_t burstChunks,
                            std::int32_t burstPauseMs);

// Pause after a file of a multi-file batch: 10 ms per MiB from 50 to 2,000 ms,
// scaled by the speed's factor; 0 at speed 5.
int PostFilePauseMs(std::uint64_t fileSize, int speed);

// Writes the name as UTF-8 into field (zeroed first, capacity bytes), cut at a
// character boundary and keeping the extension where it can, leaving room for
// a terminating zero; returns the bytes written.
int FitFileNameUtf8(std::uint8_t* field, int capacity, const QString& name);

// The pure part of the check of a file the user picked; the UI shows the
// message of a refusal.
enum class FileSizeCheck {
    Ok,
    NoPath,     // no message
    CannotOpen, // "Cannot open file."
    TooLarge,   // "File exceeds the 55 GB limit."
};
FileSizeCheck CheckFileSizeOf(const QString& path);
// The message box text of a refusal; empty for Ok and NoPath.
QString FileSizeCheckMessage(FileSizeCheck result);

// The mount point that holds the path (quotes and spaces around it removed);
// the cleaned path when the system does not know it.
QString VolumeRootOf(const QString& path);
// \\server\share exactly (no trailing backslash, no deeper folder).
bool IsUncShareRoot(const QString& path);
