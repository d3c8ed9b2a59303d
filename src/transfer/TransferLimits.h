#pragma once
// Small shared rules of the file transfer: the size limit, the send pacing,
// the pause after a file, file names in 100-byte UTF-8 fields, the path
// helpers of the free-space queries and the folders received files go to.
#include <QString>

#include <cstddef>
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

// The check of a file a person picked to send: Ok for a regular file within
// the limit; a FIFO, a device or a folder cannot be opened as a file to send,
// and nothing blocks. The UI shows the message of a refusal.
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

// The download folder's FILES folder, created with every missing parent when
// no folder of that name exists: a download folder that does not exist yet
// must not make every recording fail. A failure is not reported; what is then
// written into the folder fails and says so.
void EnsureFilesFolder();
// The FILES folder as above, then FILES/VOICE inside it. Called by the
// incoming sweep before it saves a voice message.
void EnsureVoiceFolder();

// Bounds of the receiving side. A peer decides what its first chunks
// announce, so every incoming transfer is admitted against these before
// anything sized by its announcement is allocated.
// Transfers in progress at once: a sender sends its files one after another
// and a person starts a few by hand, so 8 from one address is more than an
// honest node uses; 32 overall serves four such peers at once. Each holds one
// descriptor and one temporary file, for up to 60 s after its last chunk.
constexpr std::size_t kMaxIncomingTransfers = 32;
constexpr std::size_t kMaxIncomingTransfersPerPeer = 8;
// The received-chunk maps of every transfer in progress together: 32 MiB
// holds five files at the 55 GB limit (about 6 MiB each) or any number of
// files below 5 GB that the transfer caps allow.
constexpr std::size_t kChunkMapBudgetBytes = std::size_t(32) << 20;
// Descriptors kept for everything but temporary files (sockets, the logs,
// the record files, senders' open files, the window system).
constexpr std::uint64_t kReservedDescriptors = 256;
// Transfers admitted at once under the descriptor soft limit in force: the
// cap above, fewer when the limit leaves less than that beyond the reserve
// (at least 4).
std::size_t IncomingTransferCap();
// Names tried for one temporary file before giving up: a taken name (one
// left by an earlier run, or anything planted there) moves to the next.
constexpr int kTempNameTries = 64;
// FileIDs remembered for their status lines: the later chunks of unknown
// transfers (1,024), first chunks that did not open (256) and first chunks
// refused for the caps (256); the oldest are forgotten first. Lines about new
// ids: at most 5 of each kind per 10 s, the rest counted in the next one.
constexpr std::size_t kWarnedFileIdsKept = 1024;
constexpr std::size_t kDecryptFailedIdsKept = 256;
constexpr std::size_t kRefusedFileIdsKept = 256;
constexpr std::uint32_t kReportWindowMs = 10000;
constexpr std::uint32_t kReportLinesPerWindow = 5;
