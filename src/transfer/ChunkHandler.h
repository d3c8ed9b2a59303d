#pragma once
// The receiving end of a file's chunks: the first chunk creates the
// transfer's record, every chunk is written into its temporary file at the
// chunk's offset. Receiver thread only.
#include "platform/UdpSocket.h"
#include "transfer/Admission.h"
#include "transfer/ReportedFileIds.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferLimits.h"

#include <QString>
#include <cstddef>
#include <cstdint>

class QObject;
class TUdpReceiverThread;

// What the chunk handler keeps from datagram to datagram on one receiver:
// the throttle of its files-grid refreshes (the incoming sweep resets it),
// the transfers it posted lines about, and the admission, which holds every
// bound of the receiving side.
struct IncomingChunkState {
    std::uint32_t LastFilesPost = 0;
    bool FilesPostHeldBack = false; // a refresh fell in the throttle
    ReportedFileIds WarnedFileIds{kWarnedFileIdsKept, kReportWindowMs, kReportLinesPerWindow};
    Admission Admit;
};

// A chunk that passed the entry checks (ParseFileChunk); datagram and length
// are the bytes it was parsed from. ownerForm was read once for this
// datagram and may be null.
void HandleIncomingChunk(TUdpReceiverThread& thread, IncomingChunkState& state,
                         const transfer::FileChunkDatagram& chunk, const std::uint8_t* datagram, std::size_t length,
                         QObject* ownerForm, const platform::Ipv4Endpoint& source);

// After the sweep: the admission counts what is held anew, and the waiting
// first chunks that have room now are asked for again (a batch request for
// chunk 0, queued, never waited for); their answers start them.
void AdmitWaitingFirstChunks(TUdpReceiverThread& thread, IncomingChunkState& state);

// The free-space and free-memory queries of the room checks; tests put
// their own in (null puts the system's back).
void SetIncomingRoomQueries(std::int64_t (*freeDiskMB)(const QString&), std::int64_t (*availableMemoryMB)());

// What a first chunk must leave free, in whole MiB: memory for the received
// chunk map, and the file's size rounded up plus 100 on disk.
std::int64_t ChunkMapMemoryNeedMB(std::uint32_t totalChunks);
std::int64_t IncomingDiskNeedMB(std::uint64_t fileSize);

// Chunks refresh the files grid at most this often.
constexpr std::uint32_t kFilesRefreshThrottleMs = 500;
