#pragma once
// The receiving end of a file's chunks: the first chunk creates the
// transfer's record, every chunk is written into its temporary file at the
// chunk's offset. Receiver thread only.
#include "platform/UdpSocket.h"
#include "transfer/ReportedFileIds.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferLimits.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <vector>

class QObject;
class TUdpReceiverThread;

// A first chunk that found no room, kept as it came (at most 1,201 bytes)
// until room frees.
struct WaitingFirstChunk {
    platform::Ipv4Endpoint Source;
    double SenderUid = 0.0; // as its first chunk says
    std::uint32_t SinceTick = 0;
    std::vector<std::uint8_t> Datagram;
    std::list<double>::iterator Order;
};

// What the admission counts for one source address.
struct AddressDemand {
    std::size_t Transfers = 0; // in progress
    std::size_t MapBytes = 0;  // held by their chunk maps
    std::size_t Waiting = 0;   // first chunks waiting
};

// Starts allowed at a rate: a full bucket of `rate` tokens, refilled at `rate`
// per second.
struct StartBucket {
    double Tokens = 0.0;
    std::uint32_t Tick = 0;
    // Refills to now; false when no whole token is there.
    bool Ready(std::uint32_t now, std::uint32_t rate);
};

// A start bucket for each address at one rate. An address without one has a
// full bucket, and full ones are forgotten at each sweep, so only addresses
// that started transfers in the last second are held.
class AddressStartBuckets {
public:
    explicit AddressStartBuckets(std::uint32_t rate) : FRate(rate) {}
    // Whether the address has a whole token now.
    bool Ready(std::uint32_t address, std::uint32_t now);
    void Take(std::uint32_t address, std::uint32_t now);
    void ForgetFull(std::uint32_t now);

private:
    std::uint32_t FRate;
    std::map<std::uint32_t, StartBucket> FBuckets;
};

// What the chunk handler keeps from datagram to datagram on one receiver:
// the throttle of its files-grid refreshes (the incoming sweep resets it),
// the FileIDs it posted lines about, the first chunks waiting for room, the
// demand of each address and the temporary files it holds open.
struct IncomingChunkState {
    std::uint32_t LastFilesPost = 0;
    bool FilesPostHeldBack = false; // a refresh fell in the throttle
    ReportedFileIds WarnedFileIds{kWarnedFileIdsKept, kReportWindowMs, kReportLinesPerWindow};
    ReportedFileIds WaitingFileIds{kWaitingFileIdsKept, kReportWindowMs, kReportLinesPerWindow};
    ReportedFileIds DroppedFileIds{kWaitingFileIdsKept, kReportWindowMs, kReportLinesPerWindow};
    // By FileID, one entry each; WaitOrder holds their FileIDs oldest first.
    std::map<double, WaitingFirstChunk> Waiting;
    std::list<double> WaitOrder;
    // Counted anew at every sweep, kept up to date by the handler between.
    std::map<std::uint32_t, AddressDemand> Demand;
    std::size_t AddressesWithDemand = 0; // with transfers or waiting first chunks
    // When the full waiting list last looked for the address holding most.
    std::uint32_t LastHogSearch = 0;
    // Starts by address and in all.
    AddressStartBuckets AddressStarts{kStartsPerSecondPerAddress};
    StartBucket Starts{double(kStartsPerSecond), 0};
    // Starts of senders no peer entry has, and the addresses of the peer
    // table as last read (at most one per entry, so at most 4,096).
    AddressStartBuckets UnknownAddressStarts{kStartsPerSecondUnknownAddress};
    std::set<std::uint32_t> KnownAddresses;
    std::uint32_t KnownAddressesTick = 0;
    bool KnownAddressesRead = false;
    // FileIDs of the transfers whose temporary file is open, least recently
    // written first.
    std::list<double> OpenFiles;
    std::map<double, std::list<double>::iterator> OpenFileAt;
    std::size_t TransferBound = kMaxTransfersInProgress;
    std::size_t OpenFilesBound = IncomingOpenFilesBound();
};

// A chunk that passed the entry checks (ParseFileChunk); datagram and length
// are the bytes it was parsed from. ownerForm was read once for this
// datagram and may be null.
void HandleIncomingChunk(TUdpReceiverThread& thread, IncomingChunkState& state,
                         const transfer::FileChunkDatagram& chunk, const std::uint8_t* datagram, std::size_t length,
                         QObject* ownerForm, const platform::Ipv4Endpoint& source);

// After the sweep: counts the demand anew, drops first chunks that waited
// too long and admits the waiting ones that have room now, fewest transfers
// of an address first.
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
