#pragma once
// One file to one peer, on a worker that frees itself when done.
#include "net/PeerEntry.h"
#include "transfer/SendContext.h"
#include "transfer/TransferDatagrams.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class QObject;
namespace crypto {
struct SealContext;
}

// A file opened for sending: an owned descriptor, positioned reads only.
class SendFile {
public:
    SendFile() = default;
    ~SendFile();
    SendFile(const SendFile&) = delete;
    SendFile& operator=(const SendFile&) = delete;

    // Opens a regular file for reading; false for anything else.
    bool Open(const QString& path);
    bool IsOpen() const { return FFd >= 0; }
    // The size in bytes, -1 when it cannot be known.
    std::int64_t Size() const;
    // Reads exactly length bytes at offset; false on a failed or short read.
    bool ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t length) const;
    // Reads up to capacity bytes at offset, fewer only at the end of the file;
    // the count, or -1 on a failed read.
    std::int64_t ReadUpTo(std::uint64_t offset, std::uint8_t* out, std::size_t capacity) const;
    void Close();

private:
    int FFd = -1;
};

// Sequential chunk reads through one block read ahead, so that a file of
// small chunks costs one system call per block, not per chunk. The block
// holds at most the file: hundreds of small files sent at once must not
// each hold a block of the largest size.
class SendFileReader {
public:
    SendFileReader(const SendFile& file, std::size_t blockBytes, std::uint64_t fileSize);
    bool ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t length);
    // The same bytes where the block holds them, valid until the next read;
    // null on a failed or short read.
    const std::uint8_t* View(std::uint64_t offset, std::size_t length);
    // The bytes the reader holds for its block.
    std::size_t BlockBytes() const { return FCapacity; }

private:
    const SendFile& FFile;
    std::size_t FCapacity;
    std::unique_ptr<std::uint8_t[]> FBuffer;
    std::uint64_t FBufferOffset = 0;
    std::size_t FBufferUsed = 0;
};

// Senders that run at once, each on a thread of its own with its file open:
// thousands of files picked together would otherwise ask for as many threads
// and descriptors. A small file takes a sender some 115 ms, most of it the
// first chunk's spacing (threads that sleep), so 256 at once could start
// some 2,200 files a second; the receiver's window (below) keeps them to
// what the receiver takes. They hold few of the descriptors a process has.
// The others wait in the order they were started, holding nothing but their
// texts (some 200 bytes each), and a thread that finishes a send takes the
// next; at most 100,000 wait.
constexpr std::size_t kMaxRunningSenders = 256;
constexpr std::size_t kMaxWaitingSenders = 100000;

class TFileSenderThread {
public:
    // Starts a sender, or has it wait for its turn; the caller keeps no
    // reference. False when it can neither run nor wait (no thread could be
    // made and none runs, or the waiting senders are at their bound): the
    // done message is then posted at once, so a batch is not left waiting.
    static bool Start(const QString& path, const SendPeer& peerKey, QObject* ownerForm, int progressMsg,
                      const QString& displayName, int doneMsg, bool pauseAfterFile, int modeOverride);

    TFileSenderThread(const QString& path, const SendPeer& peerKey, QObject* ownerForm, int progressMsg,
                      const QString& displayName, int doneMsg, bool pauseAfterFile, int modeOverride);
    TFileSenderThread(const TFileSenderThread&) = delete;
    TFileSenderThread& operator=(const TFileSenderThread&) = delete;

    // The whole send, on the calling thread.
    void Execute();
    // A waiting sender the close let go: nothing was recorded or sent.
    void Drop();
    void PostSenderStatus();

private:
    // The owner while the main window exists; posts are skipped otherwise.
    QObject* Owner() const;
    void PostProgress(int percent, const QString& name);
    void PostDone();
    // Ends a failed send: status line, SenderFinished when started, done message.
    void Fail(const QString& text, bool started);

    QString FFilePath;
    QString FStatus;
    SendPeer FPeerKey;
    QObject* FOwnerForm;
    bool FPauseAfterFile;
    std::int32_t FModeOverride;
    int FProgressMsg;
    QString FDisplayName;
    int FDoneMsg;
};

// Senders running and waiting for their turn now (for tests).
struct SenderTurns {
    std::size_t Running = 0;
    std::size_t Waiting = 0;
};
SenderTurns CurrentSenderTurns();

// The pair that counts running senders and resend runs in g_RunningSenders.
void SenderStarted();
void SenderFinished();

// Files in flight to one receiver: a first chunk sent, no receipt yet. A
// receiver that confirms what it takes clocks its senders: a new file to it
// waits while its window's files are in flight, for as long as receipts keep
// coming, so that several nodes sending to one at once offer it what it can
// take rather than overflow its socket. A receiver that confirms nothing for
// kSendWindowQuietMs (one that refuses, receipts lost) holds nothing back.
// The window starts at 192, what a receiver takes in a fifth of a second,
// whose datagrams fit its socket buffer for three senders at once. A receipt
// within 100 ms of the file's last chunk widens it by a quarter file, up to
// 512; one later than 150 ms (it waited in a queue at the receiver, or on
// the link, or the receiver confirms at a slow pace) narrows it by a quarter
// back towards 192, and a request for chunks of a file in flight (a loss, or
// a first chunk that waited for room) by a quarter down to 64, either at most
// every 250 ms: one sender gets what the receiver takes, several share it.
constexpr std::size_t kSendWindowFiles = 192;
constexpr std::size_t kSendWindowLeastFiles = 64;
constexpr std::size_t kSendWindowMostFiles = 512;
constexpr double kSendWindowGrowthPerReceipt = 0.25;
constexpr double kSendWindowNarrowing = 0.75;
constexpr std::uint32_t kSendWindowNarrowEveryMs = 250;
constexpr std::uint32_t kSendWindowPromptReceiptMs = 100;
constexpr std::uint32_t kSendWindowLateReceiptMs = 150;
constexpr std::uint32_t kSendWindowQuietMs = 3000;

// Takes a place in the window of the receiver at this address and read
// port, waiting while it is full (above); the close ends the wait.
void TakeSendWindowPlace(const PeerAddress& peer);
// Gives a place back: at a receipt (progress), receiptDelayMs after the
// file's last chunk (or resent chunk) went, or for a send that ended without
// one.
void ReleaseSendWindowPlace(const PeerAddress& peer, bool progress, std::uint32_t receiptDelayMs = 0);
// A send's place, given back once (its context no longer holds one).
void GiveBackSendWindowPlace(double fileId);
// The receiver asked again for chunks of a file in flight to it.
void NarrowSendWindow(const PeerAddress& peer);
// The window of a receiver now (0 while nothing is in flight to it).
std::size_t SendWindowFiles(const PeerAddress& peer);
// For tests: the files in flight to a receiver; every window emptied, and
// this many files each (0: kSendWindowFiles).
std::size_t SendWindowInFlight(const PeerAddress& peer);
void ResetSendWindowsForTest(std::size_t files = 0);

// The g_Peers entry of the picked peer's UID, active or not; its nickname
// plays no part, so a namesake never receives what was picked for another.
bool ResolveSendPeer(const SendPeer& peer, double& uid, PeerAddress& address);

// What every chunk datagram of one transfer carries besides its bytes.
struct ChunkHeader {
    double FileID = 0.0;
    double SenderUid = 0.0;
    // Chunk 0 only.
    QString FileName;
    std::uint64_t FileSize = 0;
    std::uint32_t TotalChunks = 0;
    std::uint8_t Mode = 0;
};
// The 1,201-byte datagram of chunk `index` carrying `length` file bytes, sealed
// with the chunk index as sequence number when seal is given. False when
// sealing failed or the bytes do not fit.
// asLaterChunk sends chunk 0 in the later chunks' layout too.
bool BuildChunkDatagram(const ChunkHeader& head, std::uint32_t index, const std::uint8_t* bytes, std::uint32_t length,
                        const crypto::SealContext* seal, std::uint8_t (&out)[transfer::kChunkDatagramSize],
                        bool asLaterChunk = false);

// The bare file name: the part behind the last '/'.
QString SendFileNameOf(const QString& path);

// The percent a sender reports after later chunk k of total.
inline std::uint32_t SendPercentAfterChunk(std::uint32_t k, std::uint32_t total)
{
    return total == 0 ? 100u : static_cast<std::uint32_t>((std::uint64_t(k) + 1) * 100u / total);
}
