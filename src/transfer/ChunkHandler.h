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
#include <optional>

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
    // The record trims and the chat log's save after files finished: each
    // is a file written whole and synced, which holds this thread up while
    // datagrams queue, so they run at most once a second; one held back runs
    // at a later sweep or when the receiver ends.
    bool RecordSavePending = false;
    bool RecordsSaved = false;
    std::uint32_t LastRecordSave = 0;
    // An answered wave's follower waits for its quiet to end at this tick;
    // the receiver sweeps then rather than at the once-a-second pass.
    std::optional<std::uint32_t> WaveDueTick;
};

constexpr std::uint32_t kRecordSaveIntervalMs = 1000;

// The held-back trims and chat-log save, if one is pending and due (or
// `now` regardless of the interval).
void SaveFinishedRecords(IncomingChunkState& state, std::uint32_t tick, bool now);

// A chunk that passed the entry checks (ParseFileChunk); it lives only as
// long as the call (nothing of the datagram is kept). ownerForm was read
// once for this datagram and may be null.
void HandleIncomingChunk(TUdpReceiverThread& thread, IncomingChunkState& state,
                         const transfer::FileChunkDatagram& chunk, QObject* ownerForm,
                         const platform::Ipv4Endpoint& source);

// After the sweep: the waiting first chunks that have room now are asked
// for again (a batch request for chunk 0, queued, never waited for); their
// answers start them.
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
