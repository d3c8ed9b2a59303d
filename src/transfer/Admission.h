#pragma once
// The admission of incoming transfers: which first chunk may start a
// transfer now, which waits (kept compactly) and when it is fetched again,
// what the transfers of one address may hold, and the temporary files kept
// open. Every bound of the receiving side is held here; the chunk handler
// only asks. Receiver thread only; the calls that say so run under
// g_IncomingLock.
#include "core/WorkerMessages.h"
#include "platform/Clock.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/ReportedFileIds.h"
#include "transfer/TransferKey.h"
#include "transfer/TransferLimits.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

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

// A first chunk that found no room: what it takes to fetch it again (a batch
// request for chunk 0 to its sender), not the datagram: 40 bytes, and the
// key and nodes of its two containers.
struct WaitingFirstChunk {
    double SenderUid = 0.0;          // as its first chunk says
    std::uint32_t TotalChunks = 0;   // as announced: its map reservation; 0 unknown yet
    std::uint32_t SinceTick = 0;     // first seen
    std::uint32_t HeardTick = 0;     // a chunk of it last seen: its sender still sends
    std::uint32_t FetchTick = 0;     // its chunk 0 last asked for; 0 never
    bool Fetching = false;           // asked for, the answer holds a place
    // Kept for a later chunk, its first chunk lost: fetched only once for
    // each of its chunks heard (Heard says one came since the last fetch).
    bool Stray = false;
    bool HeardSinceFetch = false;
    std::list<std::pair<const TransferKey, WaitingFirstChunk>*>::iterator Order;
};
// An entry of the waiting list; the order list points at them (a map's
// entries stay where they are), so walking it in order looks nothing up.
using WaitingSlot = std::pair<const TransferKey, WaitingFirstChunk>;

// What the admission counts for one source address.
struct AddressDemand {
    std::size_t Transfers = 0;     // in progress
    std::size_t Fetching = 0;      // waiting first chunks asked for again
    std::size_t ReservedBytes = 0; // chunk-map reservations of both
    std::size_t Waiting = 0;       // first chunks waiting
    std::size_t Stray = 0;         // of them, kept for a later chunk (their first chunk lost)
};

// Why a new transfer may not start now; its text is made only for a line
// that is posted, since a flood of first chunks meets these refusals.
struct StartRefusal {
    enum class Kind { None, AllBusy, AddressBusy, AddressShare, AddressRate, AllRate, UnknownRate, Maps, AddressMaps };
    Kind What = Kind::None;
    std::size_t Count = 0;
    std::size_t Bound = 0;
    std::uint32_t Address = 0;
    // Room held by others: what giving way or a finished file frees.
    bool ForRoom() const { return What == Kind::AllBusy || What == Kind::Maps; }
};
QString RefusalText(const StartRefusal& refusal);

// A request for a waiting first chunk, sent by the caller once the lock is
// released: to the sender's address, at the read port of its peer entry.
struct FirstChunkFetch {
    TransferKey Key;
    std::uint16_t Port = 0;
};

// Every record of g_IncomingTransfers and every waiting first chunk comes
// and goes through here, so what each address holds is counted as it
// changes and never counted again from the tables.
class Admission {
public:
    using Record = std::map<TransferKey, IncomingTransfer>::iterator;

    // On the receiver thread, before its first datagram or sweep (once):
    // the records a receiver that ended left in g_IncomingTransfers (their
    // files go on) are taken into the counts.
    void TakeOver();
    // Under g_IncomingLock: may a transfer of this key, sender and chunk
    // count start now? When not, `refusal` says why.
    bool MayStart(const TransferKey& key, double senderUid, std::uint32_t totalChunks, StartRefusal& refusal);
    // Under g_IncomingLock: the record goes into g_IncomingTransfers, the
    // start is counted, its worst-case chunk map reserved, and a waiting
    // entry of the key forgotten.
    Record Start(const TransferKey& key, IncomingTransfer&& record);
    // Under g_IncomingLock: the record of a transfer that ended (saved, or
    // given up) leaves g_IncomingTransfers, and what it held is freed.
    void Ended(const TransferKey& key);

    enum class Kept { New, Merged, Full };
    // A first chunk that may not start: kept, merged into the entry of its
    // key, or refused for a full list.
    Kept Wait(const TransferKey& key, double senderUid, std::uint32_t totalChunks);
    bool IsWaiting(const TransferKey& key) const { return FWaiting.count(key) != 0; }
    // A later chunk of a waiting key: its sender still sends it.
    void Heard(const TransferKey& key);
    // A later chunk of a key that nothing holds, from a sender with a peer
    // entry: every copy of its first chunk was lost (a full socket), so it
    // waits to be fetched like one that found no room, its size unknown
    // until the answer. Only as many as one sender can have in flight to us
    // are kept per address, started at a rate; not kept when its first chunk
    // was refused for good, or the list is full.
    void WaitForLostFirstChunk(const TransferKey& key, double senderUid);
    // The file was refused for good (a first chunk that fails its checks or
    // does not open, no memory or disk for it): a waiting entry of the key is
    // forgotten, and its later chunks do not fetch it again while it is among
    // the newest kWaitingFileIdsKept keys refused.
    void Refused(const TransferKey& key);
    const std::map<TransferKey, WaitingFirstChunk>& Waiting() const { return FWaiting; }
    // The lines about waiting first chunks (once per key, within a budget).
    ReportedFileIds& WaitingLines() { return FWaitingLines; }

    // Under g_IncomingLock, before a temporary file is opened: closes the
    // least recently written ones until one more may be open.
    void MakeRoomForOpenFile();
    // The transfer's file was written (it is open now).
    void Written(const TransferKey& key);
    // Under g_IncomingLock: a transfer is known by another key now (its
    // sender moved); its record and what it holds move with it.
    Record Moved(Record from, const TransferKey& to);

    // After the incoming sweep, with the lock not held: drops waiting first
    // chunks whose sender stopped offering them, has addresses over their
    // share give way to the waiting ones, and
    // returns the first chunks to ask for again (room, or keeping their
    // sender's transfer alive). Lines are posted here. A sweep soon after
    // the last pass, with the tables as it left them, does nothing.
    std::vector<FirstChunkFetch> Sweep();
    // The fetch went out (or not): one that did not is tried again later.
    void Fetched(const FirstChunkFetch& fetch, bool sent);

    // Reserved chunk-map bytes of all transfers and fetches.
    std::size_t ReservedBytes() const { return FReserved; }
    const AddressDemand* DemandOf(std::uint32_t address) const;
    // The addresses holding transfers or waiting first chunks: the shares
    // are taken over them.
    std::size_t AddressesWithDemand() const { return FAddressesWithDemand; }

    // Bounds a test may narrow.
    std::size_t TransferBound = kMaxTransfersInProgress;
    std::size_t OpenFilesBound = IncomingOpenFilesBound();
    std::size_t WaitingBound = kMaxWaitingFirstChunks;
    std::size_t WaitingPerAddressBound = kMaxWaitingFirstChunksPerAddress;
    std::size_t MapBudget = kChunkMapBudgetBytes;

private:
    AddressDemand& DemandAt(std::uint32_t address);
    void Change(std::uint32_t address, int transfers, int waiting);
    void Hold(std::uint32_t address, std::int32_t totalChunks);
    void Free(std::uint32_t address, std::int32_t totalChunks);
    void Erase(Record at);
    void StopFetching(std::uint32_t address, WaitingFirstChunk& waiting);
    void Forget(std::map<TransferKey, WaitingFirstChunk>::iterator at);
    void Drop(std::map<TransferKey, WaitingFirstChunk>::iterator at, const QString& why);
    bool IsKnownAddress(std::uint32_t address);
    bool IsKnownSender(std::uint32_t address, double senderUid);
    std::size_t Share() const;
    void ForgetIdle(std::uint32_t now);
    void GiveWay(std::uint32_t now);
    void Credit(std::uint32_t address);
    bool SpendCredit(std::uint32_t address);
    std::vector<FirstChunkFetch> PickFetches(std::uint32_t now);
    std::vector<FirstChunkFetch> Pass(std::uint32_t now);

    std::map<TransferKey, WaitingFirstChunk> FWaiting;
    std::list<WaitingSlot*> FWaitOrder; // oldest first
    std::map<std::uint32_t, AddressDemand> FDemand;
    std::size_t FAddressesWithDemand = 0;
    std::size_t FFetching = 0;
    std::size_t FReserved = 0;
    std::uint32_t FLastHogSearch = 0;
    bool FTakenOver = false;
    // The last pass: when, and the sizes of the tables it left.
    bool FPassed = false;
    std::uint32_t FPassTick = 0;
    std::size_t FPassTransfers = 0;
    std::size_t FPassWaiting = 0;
    AddressStartBuckets FAddressStarts{kStartsPerSecondPerAddress};
    StartBucket FStarts{double(kStartsPerSecond), 0};
    AddressStartBuckets FUnknownAddressStarts{kStartsPerSecondUnknownAddress};
    AddressStartBuckets FStrayStarts{kStrayFirstChunksPerSecondPerAddress};
    // Chunk-0 requests an address has paid for: one for each datagram of a
    // waiting key it sent (each at least 32 bytes, a request 16), at most
    // kFetchCreditMax; held for addresses with waiting first chunks only.
    std::map<std::uint32_t, std::uint32_t> FFetchCredit;
    std::set<std::uint32_t> FKnownAddresses;
    std::uint32_t FKnownAddressesTick = 0;
    bool FKnownAddressesRead = false;
    std::list<TransferKey> FOpenFiles; // least recently written first
    std::map<TransferKey, std::list<TransferKey>::iterator> FOpenFileAt;
    ReportedFileIds FWaitingLines{kWaitingFileIdsKept, kReportWindowMs, kReportLinesPerWindow};
    ReportedFileIds FDroppedLines{kWaitingFileIdsKept, kReportWindowMs, kReportLinesPerWindow};
    ReportedFileIds FGiveWayLines{kMaxTransfersInProgress, kReportWindowMs, kReportLinesPerWindow};
    // The newest keys refused for good; no line is posted from it.
    ReportedFileIds FRefusedKeys{kWaitingFileIdsKept, kReportWindowMs, kReportLinesPerWindow};
};

// Posts the line of a new key within its kind's budget; makeLine runs only
// for a line that is posted.
template <typename MakeLine>
void PostReportedLine(ReportedFileIds& ids, const TransferKey& key, MakeLine makeLine)
{
    if (!ids.insert(key))
        return;
    std::uint32_t heldBack = 0;
    if (!ids.MayReport(platform::TickCount(), heldBack))
        return;
    PostLogLine(makeLine());
    if (heldBack > 0)
        PostLogLine(QStringLiteral("(") + QString::number(heldBack) + QStringLiteral(" similar lines not shown)"));
}

inline void PostReportedText(ReportedFileIds& ids, const TransferKey& key, const QString& line)
{
    PostReportedLine(ids, key, [&line] { return line; });
}
