#pragma once
// The receiving end of a file's chunks: the first chunk creates the
// transfer's record, every chunk is written into its temporary file at the
// chunk's offset. Receiver thread only.
#include "platform/UdpSocket.h"
#include "transfer/ReportedFileIds.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferLimits.h"

#include <cstdint>

class QObject;
class TUdpReceiverThread;

// What the chunk handler keeps from datagram to datagram on one receiver:
// the throttle of its files-grid refreshes (the incoming sweep resets it),
// the FileIDs it warned about and those whose first chunk it refused for the
// transfer caps.
struct IncomingChunkState {
    std::uint32_t LastFilesPost = 0;
    ReportedFileIds WarnedFileIds{kWarnedFileIdsKept, kReportWindowMs, kReportLinesPerWindow};
    ReportedFileIds RefusedFileIds{kRefusedFileIdsKept, kReportWindowMs, kReportLinesPerWindow};
};

// A chunk that passed the entry checks (ParseFileChunk). ownerForm was read
// once for this datagram and may be null.
void HandleIncomingChunk(TUdpReceiverThread& thread, IncomingChunkState& state,
                         const transfer::FileChunkDatagram& chunk, QObject* ownerForm,
                         const platform::Ipv4Endpoint& source);

// What a first chunk must leave free, in whole MiB: memory for the received
// chunk map, and the file's size rounded up plus 100 on disk.
std::int64_t ChunkMapMemoryNeedMB(std::uint32_t totalChunks);
std::int64_t IncomingDiskNeedMB(std::uint64_t fileSize);

// Later chunks refresh the files grid at most this often.
constexpr std::uint32_t kFilesRefreshThrottleMs = 500;
