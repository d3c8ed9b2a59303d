#include "transfer/Admission.h"

#include "core/Globals.h"
#include "core/SystemQueries.h"
#include "net/PeerTable.h"
#include "platform/NativePath.h"
#include "platform/UdpSocket.h"
#include "transfer/IncomingSweep.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/ReceivedChunkBitmap.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"

#include <algorithm>
#include <arpa/inet.h>

namespace {

QString AddressText(std::uint32_t address) { return QString::fromStdString(platform::Ipv4ToString(address)); }

// What a transfer of this many chunks may come to hold for its map.
std::size_t ReserveFor(std::uint32_t totalChunks) { return ReceivedChunkBitmap::WorstCaseBytes(totalChunks); }

std::size_t Less(std::size_t value, std::size_t by) { return value > by ? value - by : 0; }

} // namespace

bool StartBucket::Ready(std::uint32_t now, std::uint32_t rate)
{
    Tokens = std::min(double(rate), Tokens + double(TickSpan(now, Tick)) * double(rate) / 1000.0);
    Tick = now;
    return Tokens >= 1.0;
}

bool AddressStartBuckets::Ready(std::uint32_t address, std::uint32_t now)
{
    const auto found = FBuckets.find(address);
    return found == FBuckets.end() || found->second.Ready(now, FRate);
}

void AddressStartBuckets::Take(std::uint32_t address, std::uint32_t now)
{
    StartBucket& bucket = FBuckets.try_emplace(address, StartBucket{double(FRate), now}).first->second;
    bucket.Ready(now, FRate);
    bucket.Tokens -= 1.0;
}

void AddressStartBuckets::ForgetFull(std::uint32_t now)
{
    // A full bucket is as good as none.
    for (auto it = FBuckets.begin(); it != FBuckets.end();) {
        it->second.Ready(now, FRate);
        if (it->second.Tokens >= double(FRate))
            it = FBuckets.erase(it);
        else
            ++it;
    }
}

QString RefusalText(const StartRefusal& r)
{
    using Kind = StartRefusal::Kind;
    switch (r.What) {
    case Kind::AllBusy:
        return QString::number(r.Count) + QStringLiteral(" transfers in progress (at most ") + QString::number(r.Bound)
               + QStringLiteral(")");
    case Kind::AddressBusy:
        return QString::number(r.Count) + QStringLiteral(" transfers in progress from ") + AddressText(r.Address)
               + QStringLiteral(" (at most ") + QString::number(r.Bound) + QStringLiteral(")");
    case Kind::AddressShare:
        return QString::number(r.Count) + QStringLiteral(" transfers in progress from ") + AddressText(r.Address)
               + QStringLiteral(", its share while other peers wait");
    case Kind::AddressRate:
        return QStringLiteral("transfers from ") + AddressText(r.Address) + QStringLiteral(" start faster than ")
               + QString::number(kStartsPerSecondPerAddress) + QStringLiteral(" per second");
    case Kind::AllRate:
        return QStringLiteral("transfers start faster than ") + QString::number(kStartsPerSecond)
               + QStringLiteral(" per second");
    case Kind::UnknownRate:
        return QStringLiteral("transfers from ") + AddressText(r.Address)
               + QStringLiteral(" of a sender that is not in the peer list start faster than ")
               + QString::number(kStartsPerSecondUnknownAddress) + QStringLiteral(" per second");
    case Kind::Maps:
        return QStringLiteral("the chunk maps of the transfers in progress would pass ")
               + QString::number(r.Bound >> 20) + QStringLiteral(" MB");
    case Kind::AddressMaps:
        return QStringLiteral("the chunk maps of the transfers from ") + AddressText(r.Address)
               + QStringLiteral(" would pass ") + QString::number(r.Bound >> 20) + QStringLiteral(" MB");
    case Kind::None:
        break;
    }
    return QString();
}

const AddressDemand* Admission::DemandOf(std::uint32_t address) const
{
    const auto found = FDemand.find(address);
    return found != FDemand.end() ? &found->second : nullptr;
}

AddressDemand& Admission::DemandAt(std::uint32_t address) { return FDemand[address]; }

void Admission::TakeOver()
{
    if (FTakenOver || g_IncomingLock == nullptr)
        return;
    FTakenOver = true;
    CriticalSectionGuard guard(g_IncomingLock);
    for (const auto& [key, transfer] : g_IncomingTransfers)
        Hold(key.Address, transfer.TotalChunks);
}

// Adds to (or takes from) an address's transfers and waiting first chunks,
// keeping the count of addresses with demand; entries exist only for
// addresses that hold something.
void Admission::Change(std::uint32_t address, int transfers, int waiting)
{
    AddressDemand& demand = DemandAt(address);
    const bool before = demand.Transfers > 0 || demand.Waiting > 0;
    demand.Transfers = std::size_t(std::max<std::int64_t>(0, std::int64_t(demand.Transfers) + transfers));
    demand.Waiting = std::size_t(std::max<std::int64_t>(0, std::int64_t(demand.Waiting) + waiting));
    const bool after = demand.Transfers > 0 || demand.Waiting > 0;
    if (before != after)
        FAddressesWithDemand += after ? 1 : std::size_t(-1);
    if (!after && demand.ReservedBytes == 0 && demand.Fetching == 0)
        FDemand.erase(address);
}

// A transfer record of the address, with its worst-case map.
void Admission::Hold(std::uint32_t address, std::int32_t totalChunks)
{
    Change(address, 1, 0);
    const std::size_t reserve = totalChunks > 0 ? ReserveFor(std::uint32_t(totalChunks)) : 0;
    DemandAt(address).ReservedBytes += reserve;
    FReserved += reserve;
}

void Admission::Free(std::uint32_t address, std::int32_t totalChunks)
{
    const std::size_t reserve = totalChunks > 0 ? ReserveFor(std::uint32_t(totalChunks)) : 0;
    AddressDemand& demand = DemandAt(address);
    demand.ReservedBytes = Less(demand.ReservedBytes, reserve);
    FReserved = Less(FReserved, reserve);
    Change(address, -1, 0);
}

void Admission::Erase(Record at)
{
    Free(at->first.Address, at->second.TotalChunks);
    g_IncomingTransfers.erase(at);
}

void Admission::Ended(const TransferKey& key)
{
    const auto found = g_IncomingTransfers.find(key);
    if (found != g_IncomingTransfers.end())
        Erase(found);
}

// A fetch's place and reservation go back (its answer came, or it never will).
void Admission::StopFetching(std::uint32_t address, WaitingFirstChunk& waiting)
{
    waiting.Fetching = false;
    AddressDemand& demand = DemandAt(address);
    const std::size_t reserve = ReserveFor(waiting.TotalChunks);
    demand.Fetching = Less(demand.Fetching, 1);
    demand.ReservedBytes = Less(demand.ReservedBytes, reserve);
    FFetching = Less(FFetching, 1);
    FReserved = Less(FReserved, reserve);
}

// Whether a peer entry has this address; the table's addresses are read
// again when an address is not among them and the last read is old enough.
bool Admission::IsKnownAddress(std::uint32_t address)
{
    const std::uint32_t now = platform::TickCount();
    if (FKnownAddresses.count(address) != 0)
        return true;
    if (FKnownAddressesRead && TickSpan(now, FKnownAddressesTick) < kKnownAddressesRefreshMs)
        return false;
    FKnownAddresses.clear();
    {
        CriticalSectionGuard guard(g_PeersLock);
        for (const auto& [uid, peer] : g_Peers)
            FKnownAddresses.insert(EndpointOf(peer.Addr).address);
    }
    FKnownAddressesTick = now;
    FKnownAddressesRead = true;
    return FKnownAddresses.count(address) != 0;
}

// A sender whose transfers get waves and a receipt: its UID has a peer
// entry, and its address is one that an entry has.
bool Admission::IsKnownSender(std::uint32_t address, double senderUid)
{
    if (senderUid <= 0.0 || !IsKnownAddress(address))
        return false;
    CriticalSectionGuard guard(g_PeersLock);
    return g_Peers.count(senderUid) != 0;
}

std::size_t Admission::Share() const { return TransferBound / std::max<std::size_t>(1, FAddressesWithDemand); }

bool Admission::MayStart(const TransferKey& key, double senderUid, std::uint32_t totalChunks, StartRefusal& refusal)
{
    using Kind = StartRefusal::Kind;
    const std::uint32_t address = key.Address;
    // A first chunk that answers a fetch comes into the place its fetch holds.
    const auto waiting = FWaiting.find(key);
    const bool fetched = waiting != FWaiting.end() && waiting->second.Fetching;
    const std::size_t own = fetched ? 1 : 0;
    const std::size_t ownReserve = fetched ? ReserveFor(waiting->second.TotalChunks) : 0;
    static const AddressDemand kNone;
    const AddressDemand* found = DemandOf(address);
    const AddressDemand& mine = found != nullptr ? *found : kNone;
    const std::size_t bound = TransferBound;
    const std::size_t inProgress = Less(g_IncomingTransfers.size() + FFetching, own);
    const std::size_t mineHeld = Less(mine.Transfers + mine.Fetching, own);
    const std::size_t othersWaiting = FWaiting.size() - mine.Waiting;
    const std::size_t addresses = FAddressesWithDemand + (mine.Transfers > 0 || mine.Waiting > 0 ? 0 : 1);
    const std::size_t share = bound / addresses;
    const std::size_t perAddress = std::max<std::size_t>(1, bound / 2);
    const std::size_t reserve = ReserveFor(totalChunks);
    const std::uint32_t now = platform::TickCount();
    if (inProgress >= bound)
        refusal = {Kind::AllBusy, inProgress, bound, address};
    else if (mineHeld >= perAddress)
        refusal = {Kind::AddressBusy, mineHeld, perAddress, address};
    else if (othersWaiting > 0 && mineHeld >= share)
        refusal = {Kind::AddressShare, mineHeld, share, address};
    else if (!fetched && !FAddressStarts.Ready(address, now))
        refusal = {Kind::AddressRate, 0, 0, address};
    else if (!fetched && !FStarts.Ready(now, kStartsPerSecond))
        refusal = {Kind::AllRate, 0, 0, address};
    else if (!fetched && !FUnknownAddressStarts.Ready(address, now) && !IsKnownSender(address, senderUid))
        refusal = {Kind::UnknownRate, 0, 0, address};
    else if (Less(FReserved, ownReserve) + reserve > MapBudget)
        refusal = {Kind::Maps, 0, MapBudget, address};
    else if (Less(mine.ReservedBytes, ownReserve) + reserve > MapBudget / 2)
        refusal = {Kind::AddressMaps, 0, MapBudget / 2, address};
    else
        return true;
    return false;
}

Admission::Record Admission::Start(const TransferKey& key, IncomingTransfer&& record)
{
    const double senderUid = record.PeerUid;
    const std::int32_t totalChunks = record.TotalChunks;
    const auto [at, inserted] = g_IncomingTransfers.emplace(key, std::move(record));
    if (!inserted)
        return at;
    bool fetched = false;
    const auto waiting = FWaiting.find(key);
    if (waiting != FWaiting.end()) {
        fetched = waiting->second.Fetching;
        Forget(waiting);
    }
    FWaitingLines.erase(key);
    Hold(key.Address, totalChunks);
    if (fetched)
        return at; // its fetch took the tokens
    const std::uint32_t now = platform::TickCount();
    FAddressStarts.Take(key.Address, now);
    FStarts.Ready(now, kStartsPerSecond);
    FStarts.Tokens -= 1.0;
    if (!IsKnownSender(key.Address, senderUid))
        FUnknownAddressStarts.Take(key.Address, now);
    return at;
}

void Admission::Forget(std::map<TransferKey, WaitingFirstChunk>::iterator at)
{
    const std::uint32_t address = at->first.Address;
    if (at->second.Fetching)
        StopFetching(address, at->second);
    if (at->second.Stray) {
        AddressDemand& demand = DemandAt(address);
        demand.Stray = Less(demand.Stray, 1);
    }
    FWaitOrder.erase(at->second.Order);
    FWaiting.erase(at);
    Change(address, 0, -1);
}

void Admission::Drop(std::map<TransferKey, WaitingFirstChunk>::iterator at, const QString& why)
{
    const TransferKey key = at->first;
    FWaitingLines.erase(key);
    Forget(at);
    PostReportedLine(FDroppedLines, key, [&] {
        return QStringLiteral("File ID=") + TransferIdText(key.FileID) + QStringLiteral(" from ")
               + AddressText(key.Address) + QStringLiteral(" dropped: ") + why;
    });
}

Admission::Kept Admission::Wait(const TransferKey& key, double senderUid, std::uint32_t totalChunks)
{
    const std::uint32_t now = platform::TickCount();
    const auto found = FWaiting.find(key);
    if (found != FWaiting.end()) {
        // A copy, or the answer to a fetch that still finds no room.
        found->second.HeardTick = now;
        found->second.HeardSinceFetch = true;
        Credit(key.Address);
        if (senderUid > 0.0)
            found->second.SenderUid = senderUid;
        // A lost first chunk that came after all: it waits as any other.
        if (totalChunks > 0 && found->second.Stray) {
            found->second.Stray = false;
            AddressDemand& demand = DemandAt(key.Address);
            demand.Stray = Less(demand.Stray, 1);
        }
        // A lost first chunk's size comes with its first chunk; a fetch keeps
        // the reservation it was counted with.
        if (totalChunks > 0 && !found->second.Fetching)
            found->second.TotalChunks = totalChunks;
        return Kept::Merged;
    }
    const AddressDemand* mine = DemandOf(key.Address);
    const std::size_t mineWaiting = mine != nullptr ? mine->Waiting : 0;
    if (mineWaiting >= WaitingPerAddressBound)
        return Kept::Full;
    if (FWaiting.size() >= WaitingBound) {
        // A full list makes room by dropping the newest entry of the address
        // that holds the most, never one of an address holding fewer. The
        // search visits every address; under a flood from many it runs at
        // most every 100 ms, and what finds the list full meanwhile is not kept.
        if (FLastHogSearch != 0 && TickSpan(now, FLastHogSearch) < 100)
            return Kept::Full;
        FLastHogSearch = now;
        std::uint32_t hog = 0;
        std::size_t most = 0;
        for (const auto& [ip, demand] : FDemand)
            if (demand.Waiting > most) {
                most = demand.Waiting;
                hog = ip;
            }
        if (mineWaiting + 1 >= most)
            return Kept::Full;
        FLastHogSearch = 0;
        for (auto it = FWaitOrder.rbegin(); it != FWaitOrder.rend(); ++it)
            if ((*it)->first.Address == hog) {
                Drop(FWaiting.find((*it)->first), QStringLiteral("the list of first chunks waiting for room is full."));
                break;
            }
    }
    WaitingFirstChunk waiting;
    waiting.SenderUid = senderUid;
    waiting.TotalChunks = totalChunks;
    waiting.SinceTick = now;
    waiting.HeardTick = now;
    waiting.HeardSinceFetch = true;
    const auto slot = FWaiting.emplace(key, waiting).first;
    slot->second.Order = FWaitOrder.insert(FWaitOrder.end(), &*slot);
    Change(key.Address, 0, 1);
    Credit(key.Address);
    return Kept::New;
}

void Admission::Heard(const TransferKey& key)
{
    const auto found = FWaiting.find(key);
    if (found == FWaiting.end())
        return;
    found->second.HeardTick = platform::TickCount();
    found->second.HeardSinceFetch = true;
    Credit(key.Address);
}

void Admission::Credit(std::uint32_t address)
{
    std::uint32_t& credit = FFetchCredit[address];
    credit = std::min(credit + 1, kFetchCreditMax);
}

bool Admission::SpendCredit(std::uint32_t address)
{
    const auto found = FFetchCredit.find(address);
    if (found == FFetchCredit.end() || found->second == 0)
        return false;
    --found->second;
    return true;
}

void Admission::WaitForLostFirstChunk(const TransferKey& key, double senderUid)
{
    if (FRefusedKeys.count(key) != 0 || !IsKnownSender(key.Address, senderUid))
        return;
    // No more than one honest sender can have lost, however many ids a
    // flood under this address (its own, or one it forged) makes up.
    const AddressDemand* demand = DemandOf(key.Address);
    if (demand != nullptr && demand->Stray >= kMaxStrayFirstChunksPerAddress)
        return;
    const std::uint32_t now = platform::TickCount();
    if (!FStrayStarts.Ready(key.Address, now) || Wait(key, senderUid, 0) != Kept::New)
        return;
    FStrayStarts.Take(key.Address, now);
    FWaiting.at(key).Stray = true;
    ++DemandAt(key.Address).Stray;
}

void Admission::Refused(const TransferKey& key)
{
    const auto found = FWaiting.find(key);
    if (found != FWaiting.end())
        Forget(found);
    FWaitingLines.erase(key);
    FRefusedKeys.insert(key);
}

void Admission::MakeRoomForOpenFile()
{
    // The close notes what the file is, so that its reopen finds the very same file.
    while (!FOpenFiles.empty() && FOpenFiles.size() >= OpenFilesBound) {
        const TransferKey oldest = FOpenFiles.front();
        const auto record = g_IncomingTransfers.find(oldest);
        if (record != g_IncomingTransfers.end())
            CloseTransferTempFile(record->second);
        FOpenFileAt.erase(oldest);
        FOpenFiles.pop_front();
    }
}

void Admission::Written(const TransferKey& key)
{
    const auto found = FOpenFileAt.find(key);
    if (found != FOpenFileAt.end())
        FOpenFiles.splice(FOpenFiles.end(), FOpenFiles, found->second);
    else
        FOpenFileAt.emplace(key, FOpenFiles.insert(FOpenFiles.end(), key));
}

Admission::Record Admission::Moved(Record from, const TransferKey& to)
{
    const TransferKey was = from->first;
    auto node = g_IncomingTransfers.extract(from);
    node.key() = to;
    const std::int32_t totalChunks = node.mapped().TotalChunks;
    const auto placed = g_IncomingTransfers.insert(std::move(node));
    // What still comes from where the sender was (chunks on their way) is
    // not a lost first chunk to fetch there.
    FRefusedKeys.insert(was);
    if (!placed.inserted) {
        Free(was.Address, totalChunks); // the key's own record stays
        return placed.position;
    }
    const auto open = FOpenFileAt.find(was);
    if (open != FOpenFileAt.end()) {
        const auto place = open->second;
        *place = to;
        FOpenFileAt.erase(open);
        FOpenFileAt.emplace(to, place);
    }
    if (was.Address != to.Address) {
        Free(was.Address, totalChunks);
        Hold(to.Address, totalChunks);
    }
    return placed.position;
}

// Under g_IncomingLock: rate buckets that are full again, and the open
// files whose transfers ended or were closed.
void Admission::ForgetIdle(std::uint32_t now)
{
    FAddressStarts.ForgetFull(now);
    FUnknownAddressStarts.ForgetFull(now);
    FStrayStarts.ForgetFull(now);
    for (auto it = FOpenFiles.begin(); it != FOpenFiles.end();) {
        const TransferKey key = *it;
        const auto record = g_IncomingTransfers.find(key);
        if (record == g_IncomingTransfers.end() || record->second.TempFile < 0) {
            FOpenFileAt.erase(key);
            it = FOpenFiles.erase(it);
        } else {
            ++it;
        }
    }
}

// Under g_IncomingLock. First chunks of other addresses that waited
// kGiveWayAfterMs for room that others hold (the oldest 256 of them in a
// sweep, among the oldest 4,096 looked at): an address over its share (of
// the transfers, or of the map budget, among the addresses with demand)
// gives up its transfers, stalest first, while it stays over its share and
// no more than those waiting need. What an address gives up waits again.
void Admission::GiveWay(std::uint32_t now)
{
    // Only room that others hold is given up: while the table has places
    // and the budget a map of the largest file, nothing waits for it.
    if (g_IncomingTransfers.size() + FFetching < TransferBound
        && FReserved + ReserveFor(transfer::TotalChunksFor(MaxTransferFileSize(), true)) <= MapBudget)
        return;
    // Oldest first, and only those that wait for room others hold (not for
    // their own address's bounds or rates); the scan is bounded.
    std::map<std::uint32_t, std::size_t> agedByAddress;
    std::size_t aged = 0;
    std::size_t looked = 0;
    for (const WaitingSlot* slot : FWaitOrder) {
        const TransferKey& key = slot->first;
        const WaitingFirstChunk& waiting = slot->second;
        if (TickSpan(now, waiting.SinceTick) < kGiveWayAfterMs)
            break;
        if (aged >= kGiveWayPerSweep || ++looked > kGiveWayLooksPerSweep)
            break;
        StartRefusal refusal;
        if (waiting.Fetching || MayStart(key, waiting.SenderUid, waiting.TotalChunks, refusal) || !refusal.ForRoom())
            continue;
        ++agedByAddress[key.Address];
        ++aged;
    }
    if (aged == 0)
        return;
    const std::size_t addresses = std::max<std::size_t>(1, FAddressesWithDemand);
    const std::size_t share = TransferBound / addresses;
    const std::size_t mapShare = MapBudget / addresses;
    std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, TransferKey>>> stale;
    for (const auto& [key, transfer] : g_IncomingTransfers) {
        const AddressDemand& demand = FDemand[key.Address];
        if (demand.Transfers <= share && demand.ReservedBytes <= mapShare)
            continue;
        if (aged - (agedByAddress.count(key.Address) ? agedByAddress[key.Address] : 0) == 0)
            continue; // only its own first chunks wait
        stale[key.Address].emplace_back(TickSpan(now, transfer.LastNewChunkTick), key);
    }
    std::size_t given = 0;
    for (auto& [address, keys] : stale) {
        std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [idle, key] : keys) {
            const AddressDemand* demand = DemandOf(address);
            if (given >= aged || demand == nullptr || (demand->Transfers <= share && demand->ReservedBytes <= mapShare))
                break;
            // Only what can wait again gives way: a transfer that the waiting
            // list has no place for keeps going (no other's place is taken for it).
            if (FWaiting.size() >= WaitingBound || demand->Waiting >= WaitingPerAddressBound)
                break;
            const auto record = g_IncomingTransfers.find(key);
            IncomingTransfer& transfer = record->second;
            CloseTransferTempFile(transfer);
            if (TempPathIsTransfersFile(transfer))
                platform::RemoveName(platform::NativePath(transfer.TempPath));
            const double senderUid = transfer.PeerUid;
            const std::uint32_t totalChunks = transfer.TotalChunks > 0 ? std::uint32_t(transfer.TotalChunks) : 0;
            Erase(record);
            g_DecryptFailedIds.erase(key);
            // Not lost: it waits like any first chunk without room, and is
            // asked for again (from its start) once its address is within
            // its share.
            const bool waits = Wait(key, senderUid, totalChunks) == Kept::New;
            ++given;
            PostReportedLine(FGiveWayLines, key, [which = key, idleMs = idle, waits] {
                return QStringLiteral("Incomplete file (ID=") + TransferIdText(which.FileID) + QStringLiteral(") from ")
                       + AddressText(which.Address) + QStringLiteral(" gives way (nothing new for ")
                       + QString::number(idleMs / 1000)
                       + QStringLiteral(" s): its sender holds more than its share while other peers wait; ")
                       + (waits ? QStringLiteral("it waits for room again.")
                                : QStringLiteral("the list of first chunks waiting for room is full, so it is dropped."));
            });
        }
    }
}

// Under g_IncomingLock: the waiting first chunks to ask for now. Each
// address's oldest go first, the address with the fewest transfers before
// the others, as long as the admission would take them; each fetch holds
// its place (and its map reservation) until its answer comes or 2 s pass.
// A first chunk whose sender would drop it soon is asked for as well, even
// without room: the request keeps the sender's record of the file, and its
// answer waits again.
std::vector<FirstChunkFetch> Admission::PickFetches(std::uint32_t now)
{
    std::vector<FirstChunkFetch> fetches;
    if (FWaiting.empty())
        return fetches;
    const std::size_t held = g_IncomingTransfers.size() + FFetching;
    std::size_t room = TransferBound > held ? TransferBound - held : 0;
    // Only a first chunk whose sender has a peer entry can be asked for: at
    // the address it came from, at the read port of the entry of its UID.
    std::map<std::uint32_t, std::list<FirstChunkFetch>> candidates;
    {
        CriticalSectionGuard guard(g_PeersLock);
        for (WaitingSlot* slot : FWaitOrder) {
            const TransferKey& key = slot->first;
            WaitingFirstChunk& waiting = slot->second;
            if (waiting.Fetching || waiting.SenderUid <= 0.0 || (waiting.Stray && !waiting.HeardSinceFetch))
                continue;
            // Asked again every 2 s until its answer (or a chunk of it) comes.
            const bool paced = waiting.FetchTick == 0 || TickSpan(now, waiting.FetchTick) >= kFetchAnswerMs;
            const bool keepAlive = !waiting.Stray && paced && TickSpan(now, waiting.HeardTick) >= kWaitingRefreshMs;
            auto& list = candidates[key.Address];
            if (!keepAlive && (!paced || list.size() >= room))
                continue;
            const auto peer = g_Peers.find(waiting.SenderUid);
            if (peer == g_Peers.end())
                continue;
            const FirstChunkFetch fetch{key, ntohs(peer->second.Addr.Port)};
            if (keepAlive) {
                if (!SpendCredit(key.Address))
                    continue;
                waiting.FetchTick = now;
                waiting.HeardSinceFetch = false;
                fetches.push_back(fetch);
            } else {
                list.push_back(fetch);
            }
        }
    }
    for (auto it = candidates.begin(); it != candidates.end();)
        it = it->second.empty() ? candidates.erase(it) : std::next(it);
    while (room > 0 && !candidates.empty()) {
        // The address with the fewest transfers and fetches goes next.
        auto pick = candidates.end();
        std::size_t fewest = 0;
        for (auto it = candidates.begin(); it != candidates.end(); ++it) {
            const AddressDemand* demand = DemandOf(it->first);
            const std::size_t count = demand != nullptr ? demand->Transfers + demand->Fetching : 0;
            if (pick == candidates.end() || count < fewest) {
                pick = it;
                fewest = count;
            }
        }
        const FirstChunkFetch fetch = pick->second.front();
        pick->second.pop_front();
        WaitingFirstChunk& waiting = FWaiting.at(fetch.Key);
        StartRefusal refusal;
        if (!MayStart(fetch.Key, waiting.SenderUid, waiting.TotalChunks, refusal)) {
            if (refusal.What == StartRefusal::Kind::AllBusy || refusal.What == StartRefusal::Kind::AllRate
                || refusal.What == StartRefusal::Kind::Maps)
                break;
            candidates.erase(pick); // its address may take none now
            continue;
        }
        if (!SpendCredit(fetch.Key.Address)) {
            candidates.erase(pick); // it has sent nothing to pay for more
            continue;
        }
        if (pick->second.empty())
            candidates.erase(pick);
        waiting.Fetching = true;
        waiting.FetchTick = now;
        waiting.HeardSinceFetch = false;
        AddressDemand& demand = DemandAt(fetch.Key.Address);
        ++demand.Fetching;
        ++FFetching;
        const std::size_t reserve = ReserveFor(waiting.TotalChunks);
        demand.ReservedBytes += reserve;
        FReserved += reserve;
        // The start is counted now; its answer comes in without the rates.
        FAddressStarts.Take(fetch.Key.Address, now);
        FStarts.Ready(now, kStartsPerSecond);
        FStarts.Tokens -= 1.0;
        if (!IsKnownSender(fetch.Key.Address, waiting.SenderUid))
            FUnknownAddressStarts.Take(fetch.Key.Address, now);
        fetches.push_back(fetch);
        --room;
    }
    return fetches;
}

std::vector<FirstChunkFetch> Admission::Sweep()
{
    const std::uint32_t now = platform::TickCount();
    CriticalSectionGuard guard(g_IncomingLock);
    const bool changed = g_IncomingTransfers.size() != FPassTransfers || FWaiting.size() != FPassWaiting;
    if (FPassed && !changed && TickSpan(now, FPassTick) < kAdmissionPassMs)
        return {};
    std::vector<FirstChunkFetch> fetches = Pass(now);
    FPassed = true;
    FPassTick = now;
    FPassTransfers = g_IncomingTransfers.size();
    FPassWaiting = FWaiting.size();
    return fetches;
}

// Under g_IncomingLock.
std::vector<FirstChunkFetch> Admission::Pass(std::uint32_t now)
{
    for (auto& [key, waiting] : FWaiting)
        if (waiting.Fetching && TickSpan(now, waiting.FetchTick) >= kFetchAnswerMs)
            StopFetching(key.Address, waiting); // no answer: its place goes back
    ForgetIdle(now);
    for (auto it = FWaiting.begin(); it != FWaiting.end();) {
        const auto next = std::next(it);
        const WaitingFirstChunk& waiting = it->second;
        // The sender's record of the file is gone by now.
        if (!waiting.Fetching && TickSpan(now, waiting.HeardTick) >= kWaitingKeptMs)
            Drop(it, QStringLiteral("its sender no longer offers it."));
        // A lost first chunk asked for without an answer, and no chunk of it
        // since: nobody is sending it (the chunk line said so already).
        else if (waiting.Stray && !waiting.Fetching && waiting.FetchTick != 0 && !waiting.HeardSinceFetch)
            Forget(it);
        it = next;
    }
    for (auto it = FFetchCredit.begin(); it != FFetchCredit.end();) {
        const AddressDemand* demand = DemandOf(it->first);
        it = demand == nullptr || demand->Waiting == 0 ? FFetchCredit.erase(it) : std::next(it);
    }
    GiveWay(now);
    return PickFetches(now);
}

void Admission::Fetched(const FirstChunkFetch& fetch, bool sent)
{
    if (sent)
        return;
    CriticalSectionGuard guard(g_IncomingLock);
    const auto found = FWaiting.find(fetch.Key);
    if (found == FWaiting.end() || (!found->second.Fetching && found->second.FetchTick == 0))
        return;
    // Nothing went: what paid for it is kept.
    Credit(fetch.Key.Address);
    found->second.HeardSinceFetch = true;
    if (found->second.Fetching)
        StopFetching(fetch.Key.Address, found->second);
}
