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
// announce, so nothing sized by an announcement is allocated: a transfer
// holds memory for what has arrived. "Send File to Peer" starts one sender
// per picked file, all at once, so one peer may start hundreds of transfers
// together, and a class may send to one node from dozens of peers.
// Transfers in progress at once, from the records' memory: a record with its
// map entry, names and first page takes about 2 KiB, so 4,096 hold about
// 8 MiB. A first chunk that finds no room waits (kept, below) and is taken
// when room frees.
constexpr std::size_t kMaxTransfersInProgress = 4096;
// No one address holds more than half of them, so a peer that keeps its
// transfers alive never shuts the others out; while first chunks of other
// addresses wait, an address at or over its fair share (the bound divided
// by the addresses with transfers or waiting first chunks) takes no new one.
constexpr std::size_t kMaxTransfersPerAddress = kMaxTransfersInProgress / 2;
// Transfers started per second: each start costs a new file on disk and the
// room queries (about 0.5 ms on a busy disk), all on the receiver thread, so
// a burst of 1,536 and then 1,536 per second from one address, 3,072 and
// 3,072 per second from all together, keep that thread free for everything
// else (hellos among it). A sender of ours starts at most some 1,100 a
// second and is clocked by its receipts; what comes faster waits and is
// taken as the rate allows.
constexpr std::uint32_t kStartsPerSecondPerAddress = 1536;
constexpr std::uint32_t kStartsPerSecond = 3072;
// A sender that no peer entry has (its address or its UID; a host that never
// said hello) starts at most this many a second from one address: its
// transfers get no waves and no receipt, and a flood of first chunks from it
// must not take the receiver thread. A peer's first chunks that come before
// its hello wait and are taken then.
constexpr std::uint32_t kStartsPerSecondUnknownAddress = 32;
// The addresses of the peer table are looked at again at most this often.
constexpr std::uint32_t kKnownAddressesRefreshMs = 100;
// The received-chunk maps of every transfer in progress together: each
// transfer reserves at its start the most its map can hold (its pages' bits
// and directory: about 6.5 MB for a file at the 55 GB limit, 40 bytes for
// one of 20 KB), so an admitted transfer is never refused a page. 64 MiB
// hold ten files at the limit at once, 32 MiB (half) of them one address's:
// five; what finds no room waits (below).
constexpr std::size_t kChunkMapBudgetBytes = std::size_t(64) << 20;
// First chunks that found no room, kept compactly (address, FileID, sender
// UID, chunk count and three ticks: 40 bytes, some 120 with the key and the
// nodes of the table and its order) until room frees: 32,768 of them, about
// 4 MiB, at most 8,192 from one address; one per key, copies merged. A full
// list drops the newest entry of the address that holds the most.
constexpr std::size_t kMaxWaitingFirstChunks = 32768;
constexpr std::size_t kMaxWaitingFirstChunksPerAddress = 8192;
// A waiting first chunk is kept as long as its sender keeps the file's send
// record, which goes 300 s after the sender's last chunk or request for it:
// 300 s after the last chunk of it seen here. 60 s before that it is asked
// for again even without room (the request keeps the sender's record; every
// 2 s until its answer comes), so a sender that still offers the file never
// loses it.
constexpr std::uint32_t kWaitingKeptMs = 300000;
constexpr std::uint32_t kWaitingRefreshMs = 240000;
// A waiting first chunk asked for (a batch request for chunk 0) holds its
// place for 2 s; an answer that does not come in that time is asked again.
constexpr std::uint32_t kFetchAnswerMs = 2000;
// Later chunks of files whose every first-chunk copy was lost: one sender
// has at most 512 files in flight to us, so at most that many such files
// are kept per address, and at most 256 new ones a second. Each is asked
// for once per chunk of it that came since its last request, and is
// forgotten when that request finds no answer within kFetchAnswerMs.
constexpr std::size_t kMaxStrayFirstChunksPerAddress = 512;
constexpr std::uint32_t kStrayFirstChunksPerSecondPerAddress = 256;
// Chunk-0 requests to an address are paid for by its datagrams: one for each
// first or later chunk of a waiting file that it sent, so the requests never
// outnumber (nor, at 16 bytes against at least 32, outweigh) what it sent;
// an honest sender's answers and chunks keep its credit full.
constexpr std::uint32_t kFetchCreditMax = 8192;
// When first chunks of other addresses have waited 5 s for room, an address
// over its share (of the transfers, or of the map budget, among the
// addresses with demand) gives up its stalest transfers, as many as those
// waiting need, and they wait in turn: however often a sender feeds the
// transfers it holds, it cannot keep the others out, and nothing it gave
// up is lost while it still offers it.
constexpr std::uint32_t kGiveWayAfterMs = 5000;
// What one sweep does of that: the waiting first chunks it looks at, and the
// transfers it gives up at most (sweeps come every second and after bursts).
constexpr std::size_t kGiveWayLooksPerSweep = 4096;
constexpr std::size_t kGiveWayPerSweep = 256;
// The admission's pass walks the whole waiting list; sweeps come after every
// burst (up to 20 a second under steady traffic), so a pass runs when the
// tables changed since the last one and otherwise at most every 250 ms: a
// full list that nobody can take (a flood of first chunks) costs little.
constexpr std::uint32_t kAdmissionPassMs = 250;
// Descriptors kept for everything but temporary files (sockets, the logs,
// the record files, senders' open files, the window system).
constexpr std::uint64_t kReservedDescriptors = 256;
// Temporary files open at once: half of what the soft limit leaves beyond
// the reserve, 16 to 1,024. A transfer that needs its file when that many are
// open takes the descriptor of the one written least recently, which reopens
// its own file when its next chunk comes.
std::size_t IncomingOpenFilesBound();
// Names found taken on disk for one temporary file before giving up: a
// taken name (one left by an earlier run, or anything planted there) moves
// to the next; names other transfers use are skipped without counting.
constexpr int kTempNameTries = 64;
// Transfers (address and FileID) remembered for their status lines: the
// later chunks of unknown transfers (1,024), first chunks that did not open
// (256), first chunks that wait for room and those dropped after waiting (as
// many as may wait, some 3 MiB each), transfers given up for others (as many
// as may be in progress); the oldest are forgotten first. Lines about new
// ones: at most 5 of each kind per 10 s, the rest counted in the next one.
constexpr std::size_t kWarnedFileIdsKept = 1024;
constexpr std::size_t kDecryptFailedIdsKept = 256;
constexpr std::size_t kWaitingFileIdsKept = kMaxWaitingFirstChunks;
constexpr std::uint32_t kReportWindowMs = 10000;
constexpr std::uint32_t kReportLinesPerWindow = 5;
// A file saved whole whose sender offers it again (its receipt was lost)
// gets the receipt again, at most once per kReceiptRepeatMs: the first
// chunk's own copies come within a second of the receipt, offers 10 s apart.
constexpr std::uint32_t kReceiptRepeatMs = 5000;
