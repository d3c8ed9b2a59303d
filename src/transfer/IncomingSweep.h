#pragma once
// The receiver's periodic pass over the files being received: it finishes
// the complete ones and asks for the missing chunks of the others, or gives
// them up after a long silence. Receiver thread only.
#include "net/OutboundDatagrams.h"
#include "platform/FileIO.h"
#include "platform/UdpSocket.h"
#include "transfer/ReceivedChunkBitmap.h"
#include "transfer/TransferKey.h"
#include "transfer/WavesInFlight.h"

#include <QString>
#include <cstdint>
#include <vector>

class TUdpReceiverThread;
struct IncomingChunkState;

// The hand-over record of one complete file: filled under g_IncomingLock,
// finished after it is released.
struct CompletedTransfer {
    TransferKey Key;
    QString FileName;   // the bare name
    QString SenderNick; // may be empty
    double SenderUid = 0.0;
    std::int32_t TotalChunks = 0;
    std::uint64_t FileSize = 0;
    QString TargetPath;
    QString TempPath;
    ReceivedChunkBitmap ReceivedChunks; // swapped out of the entry, never copied
    double FileID = 0.0;
    bool Voice = false;
    // What the finishing needs beyond that: where the chunks came from, and
    // whether every index was really written into a file made in this run.
    std::uint32_t PeerIp = 0;
    double PeerUid = 0.0;
    bool TempFileCreated = false;
    std::uint32_t ChunksWritten = 0;
    bool DecryptFailed = false;
    // The descriptor the chunks were written through: the file is judged and
    // saved by it, never by its name looked up again.
    platform::FileDescriptor TempFile;
};

// What the sender's next file of a name replaces (SendersNames), forgotten
// as a restart forgets it.
void ForgetSendersNames();

// A complete file resets the chunk handler's files-grid throttle, since the
// sweep refreshes the grid itself.
void SweepIncomingTransfers(TUdpReceiverThread& receiver, IncomingChunkState& chunks);

// Timing of the re-request waves and the expiry, by the age of the last chunk.
constexpr std::uint32_t kNackQuietMs = 1200;
constexpr std::uint32_t kNackLastAgeMs = 59999;
constexpr std::uint32_t kIncomingExpiryMs = 60001;
constexpr std::size_t kNackWaveIndexes = 200;
// Beside the silence's waves, those of a sender that answers: see
// WavesInFlight.
// 700 + 200 per wave already sent, at most 5,000.
std::uint32_t NackIntervalMs(std::int32_t waves);

// One wave's list: the missing indexes in scan order from the cursor (0 when
// the cursor lies outside the file), wrapping once round the file (or
// visiting at most `visit` indexes), at most 200. nextCursor is the index
// after the last one visited.
std::vector<std::int32_t> CollectMissingChunks(const ReceivedChunkBitmap& received, std::int32_t totalChunks,
                                               std::int32_t cursor, std::int32_t& nextCursor,
                                               std::uint32_t visit = 0xFFFFFFFFu);

// Sends one R_FILE_REQUEST_BATCH to the transfer's sender at `to`: 0 sent
// (or queued whole), -1 nothing to send or no socket, -3 the send failed.
// The notice hears of a queued request that was given up.
int SendChunkRequestBatch(const platform::Ipv4Endpoint& to, double fileId, const std::int32_t* indexes, int count,
                          GiveUpNoticePtr notice = nullptr);

// What a receipt says and where it goes: the finished file's sender (its
// address and the read port of its UID's peer entry) and the name it sent.
struct FileReceipt {
    std::uint32_t PeerIp = 0;
    double PeerUid = 0.0;
    double SenderUid = 0.0;
    double FileID = 0.0;
    std::uint64_t FileSize = 0;
    std::int32_t TotalChunks = 0;
    QString FileName;
};
// Sends R_FILE_RECEIPT_ACK once, never waiting on the socket; a status line
// says when it could not go.
void SendFileReceipt(const FileReceipt& receipt);

// The id as the status lines show it: up to 15 significant digits.
QString TransferIdText(double id);
