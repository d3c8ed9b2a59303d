#pragma once
// The receiving end of a file's chunks: the first chunk creates the
// transfer's record, every chunk is written into its temporary file at the
// chunk's offset. Receiver thread only.
#include "net/DatagramDispatch.h"
#include "platform/UdpSocket.h"

#include <cstdint>

class QObject;
class TUdpReceiverThread;

// A chunk that passed the dispatch's entry checks. ownerForm was read once
// for this datagram and may be null.
void HandleIncomingChunk(TUdpReceiverThread& thread, const FileChunkDatagram& chunk, QObject* ownerForm,
                         const platform::Ipv4Endpoint& source);

// What a first chunk must leave free, in whole MiB: memory for the received
// chunk map, and the file's size rounded up plus 100 on disk.
std::int64_t ChunkMapMemoryNeedMB(std::uint32_t totalChunks);
std::int64_t IncomingDiskNeedMB(std::uint64_t fileSize);

// Later chunks refresh the files grid at most this often.
constexpr std::uint32_t kFilesRefreshThrottleMs = 500;
