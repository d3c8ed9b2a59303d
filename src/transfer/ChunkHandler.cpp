#include "transfer/ChunkHandler.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/ShownText.h"
#include "core/SystemQueries.h"
#include "core/WorkerMessages.h"
#include "crypto/SealedFrame.h"
#include "net/PeerTable.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "platform/NativePath.h"
#include "transfer/IncomingRows.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferLimits.h"

#include <QObject>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

using transfer::FileChunkDatagram;

namespace {

using transfer::ChunkSpan;
using transfer::ChunkWireLength;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kMemoryMarginMB = 200;
constexpr std::int64_t kDiskMarginMB = 500;

const QString kWarning = QStringLiteral("\u26A0\uFE0F ");

// Set by tests while the receiver runs, so read as a whole.
std::atomic<std::int64_t (*)(const QString&)> s_FreeDiskMB{FreeDiskSpaceMB};
std::atomic<std::int64_t (*)()> s_AvailableMemoryMB{AvailableMemoryMB};

QString AddressText(std::uint32_t address) { return QString::fromStdString(platform::Ipv4ToString(address)); }

// The open temporary files, least recently written first: a transfer that
// needs its file when the bound is reached takes the oldest one's descriptor.
void ForgetOpenFile(IncomingChunkState& state, double id)
{
    const auto found = state.OpenFileAt.find(id);
    if (found == state.OpenFileAt.end())
        return;
    state.OpenFiles.erase(found->second);
    state.OpenFileAt.erase(found);
}

void TouchOpenFile(IncomingChunkState& state, double id)
{
    const auto found = state.OpenFileAt.find(id);
    if (found != state.OpenFileAt.end())
        state.OpenFiles.splice(state.OpenFiles.end(), state.OpenFiles, found->second);
    else
        state.OpenFileAt.emplace(id, state.OpenFiles.insert(state.OpenFiles.end(), id));
}

// Under g_IncomingLock: closes the least recently written files until one
// more may be opened. The close notes what the file is, so that its reopen
// finds the very same file.
void MakeRoomForOpenFile(IncomingChunkState& state)
{
    while (!state.OpenFiles.empty() && state.OpenFiles.size() >= state.OpenFilesBound) {
        const double oldest = state.OpenFiles.front();
        const auto record = g_IncomingTransfers.find(oldest);
        if (record != g_IncomingTransfers.end())
            CloseTransferTempFile(record->second);
        ForgetOpenFile(state, oldest);
    }
}

// Whether a chunk of this FileID may come from this source: the transfer
// belongs to the address of its first chunk and to the first nonzero UID.
bool IsFromTransferPeer(IncomingTransfer& transfer, const FileChunkDatagram& chunk,
                        const platform::Ipv4Endpoint& source)
{
    if (source.address != transfer.PeerIp)
        return false;
    if (chunk.SenderUid != 0.0) {
        if (transfer.PeerUid == 0.0)
            transfer.PeerUid = chunk.SenderUid;
        else if (transfer.PeerUid != chunk.SenderUid)
            return false;
    }
    return true;
}

// SenderNick and SenderUid from the peer table, when it knows the UID.
void RefreshSender(IncomingTransfer& transfer, double senderUid)
{
    CriticalSectionGuard guard(g_PeersLock);
    const auto peer = g_Peers.find(senderUid);
    if (peer != g_Peers.end()) {
        transfer.SenderNick = FieldText(peer->second.NickName);
        transfer.SenderUid = senderUid;
    }
}

// Under g_IncomingLock: creates the transfer's temporary file under the first
// name that no other transfer in the table uses and nothing on disk has (a
// file left by an earlier run, or anything planted there, a link included).
// Only ids that round to the same second print the same name, and the table
// is ordered by id, so only that neighbourhood is looked at; a sender makes
// up to 256 ids in one second, and each gets a name of its own.
bool CreateTempFile(IncomingTransfer& transfer, double key)
{
    const QString folder = FilesFolderOf(SettingsDownloadFolder());
    if (!folder.isEmpty())
        platform::ForceDirectories(platform::NativePath(folder));
    std::set<QString> used;
    for (auto it = g_IncomingTransfers.lower_bound(transfer.FileID - 1.0);
         it != g_IncomingTransfers.end() && it->first <= transfer.FileID + 1.0; ++it)
        if (it->first != key && !it->second.TempPath.isEmpty())
            used.insert(it->second.TempPath);
    int taken = 0;
    for (int suffix = 0; taken < kTempNameTries; ++suffix) {
        const QString candidate = TransferTempFile(folder, transfer.FileID, suffix);
        if (used.count(candidate) != 0)
            continue;
        transfer.TempPath = candidate;
        bool onDisk = false;
        if (CreateTransferTempFile(transfer, onDisk))
            return true;
        if (!onDisk)
            return false;
        ++taken;
    }
    return false;
}

// Lines about FileIDs that outside input picks: once per id, and within the
// budget of their kind.
// makeLine runs only for a line that is posted.
template <typename MakeLine>
void PostReportedLine(ReportedFileIds& ids, double id, MakeLine makeLine)
{
    if (!ids.insert(id))
        return;
    std::uint32_t heldBack = 0;
    if (!ids.MayReport(platform::TickCount(), heldBack))
        return;
    PostLogLine(makeLine());
    if (heldBack > 0)
        PostLogLine(QStringLiteral("(") + QString::number(heldBack) + QStringLiteral(" similar lines not shown)"));
}

void PostReported(ReportedFileIds& ids, double id, const QString& line)
{
    PostReportedLine(ids, id, [&line] { return line; });
}

enum class WriteOutcome { Written, Failed, NoTempFile, NoMapRoom };

// Under g_IncomingLock. The file descriptor is written directly with
// positioned writes, so there is no stream buffer to flush.
WriteOutcome WriteChunkData(IncomingChunkState& state, IncomingTransfer& transfer, std::uint32_t index,
                            const std::uint8_t* data, std::size_t length)
{
    // A page of bits beyond the budget: not taken now, asked for again.
    const std::size_t grow = transfer.ReceivedChunks.BytesToSet(index);
    AddressDemand& demand = state.Demand[transfer.PeerIp];
    if (grow > 0
        && (ReceivedChunkBitmap::HeldBytes() + grow > kChunkMapBudgetBytes
            || demand.MapBytes + grow > kChunkMapBudgetBytes / 2))
        return WriteOutcome::NoMapRoom;
    if (transfer.TempFile < 0) {
        MakeRoomForOpenFile(state);
        const bool open = transfer.TempFileCreated ? OpenTransferTempFile(transfer)
                                                   : CreateTempFile(transfer, transfer.FileID);
        if (!open) {
            PostLogLine(kWarning + QStringLiteral("Cannot create temp file: ") + transfer.TempPath);
            return WriteOutcome::NoTempFile;
        }
    }
    TouchOpenFile(state, transfer.FileID);
    if (!WriteTransferChunk(transfer.TempFile, ChunkSpan(index, transfer.Encrypted != 0), data, length)) {
        PostLogLine(kWarning + QStringLiteral("Write failed for chunk #") + QString::number(index)
                    + QStringLiteral(" in \"") + transfer.FileName + QStringLiteral("\""));
        return WriteOutcome::Failed;
    }
    const std::size_t before = transfer.ReceivedChunks.MemoryBytes();
    if (transfer.ReceivedChunks.Set(index))
        transfer.LastNewChunkTick = platform::TickCount();
    demand.MapBytes += transfer.ReceivedChunks.MemoryBytes() - before;
    ++transfer.ChunksWritten;
    return WriteOutcome::Written;
}

QString DecryptFailedLine(std::uint32_t index, const QString& name)
{
    return kWarning + QStringLiteral("[Decryption Failed] Chunk #") + QString::number(index) + QStringLiteral(" for \"")
           + name + QStringLiteral("\" - check passphrase");
}

void RestartIdleClock(IncomingTransfer& transfer, std::uint32_t index)
{
    transfer.LastChunkTick = platform::TickCount();
    transfer.NackSent = 0;
    transfer.LastNackTick = 0;
    transfer.NackCursor = std::int64_t(index) + 1 < transfer.TotalChunks ? std::int32_t(index + 1) : 0;
}

// The checks a first chunk must pass before it may create a record: a
// count that fits the size, the length chunk 0 must have, a usable name.
bool CheckNewFirstChunk(const FileChunkDatagram& chunk, const QString& name)
{
    const bool sealed = transfer::IsSealedMode(chunk.Mode);
    if (!transfer::IsChunkCountConsistent(chunk.FileSize, chunk.TotalChunks, sealed)) {
        PostLogLine(QStringLiteral("Corrupt first chunk: invalid TotalChunks=") + QString::number(chunk.TotalChunks)
                    + QStringLiteral(" (expected ")
                    + QString::number(transfer::ChunkCountFor(chunk.FileSize, sealed))
                    + QStringLiteral(" for ") + QString::number(chunk.FileSize) + QStringLiteral(" bytes)"));
        return false;
    }
    if (chunk.ChunkLen != ChunkWireLength(chunk.FileSize, 0, sealed)) {
        PostLogLine(QStringLiteral("Corrupt first chunk: invalid ChunkLen=") + QString::number(chunk.ChunkLen));
        return false;
    }
    if (!IsSafeReceivedName(BareFileName(name))) {
        PostLogLine(kWarning + QStringLiteral("Incoming file rejected: invalid file name \"") + ShownText(name)
                    + QStringLiteral("\""));
        return false;
    }
    return true;
}

// Memory and disk space for a new record; false (with the refusal posted)
// when either is short.
bool HasRoomFor(const IncomingTransfer& transfer)
{
    const QString download = SettingsDownloadFolder();
    QString folder = download;
    if (!folder.isEmpty() && !folder.endsWith(u'/'))
        folder += u'/';
    if (!folder.isEmpty())
        platform::ForceDirectories(platform::NativePath(folder));
    const QString root = VolumeRootOf(folder);
    const std::int64_t free = s_FreeDiskMB.load()(root);
    const std::int64_t available = s_AvailableMemoryMB.load()();
    const std::int64_t memoryNeed = ChunkMapMemoryNeedMB(static_cast<std::uint32_t>(transfer.TotalChunks));
    const std::int64_t diskNeed = IncomingDiskNeedMB(transfer.FileSize);
    const QString quoted = QStringLiteral("File '") + transfer.FileName + QStringLiteral("'");
    PostLogLine(quoted + QStringLiteral(" free RAM (") + QString::number(available) + QStringLiteral("MB), needs ")
                + QString::number(memoryNeed) + QStringLiteral("MB. Reception ..."));
    PostLogLine(quoted + QStringLiteral(" free disk space (") + QString::number(free) + QStringLiteral("MB), needs ")
                + QString::number(diskNeed) + QStringLiteral("MB (+100). Reception ..."));
    FreeDiskSpaceMBReported(root);
    if (available < memoryNeed + kMemoryMarginMB) {
        PostLogLine(quoted + QStringLiteral(" rejected: Insufficient RAM\r\n") + QStringLiteral("Available: ")
                    + QString::number(available) + QStringLiteral(" MB\r\n") + QStringLiteral("Required: ")
                    + QString::number(memoryNeed) + QStringLiteral(" MB (+200 MB margin)\r\n")
                    + QStringLiteral("Tip: Close other applications to free memory."));
        return false;
    }
    if (free < diskNeed + kDiskMarginMB) {
        PostLogLine(quoted + QStringLiteral(" rejected: Insufficient disk space\r\n") + QStringLiteral("Available: ")
                    + QString::number(free) + QStringLiteral(" MB\r\n") + QStringLiteral("Required: ")
                    + QString::number(diskNeed) + QStringLiteral(" MB (+500 MB margin)\r\n")
                    + QStringLiteral("Tip: Free up space in ") + download);
        return false;
    }
    return true;
}

AddressDemand DemandOf(const IncomingChunkState& state, std::uint32_t address)
{
    const auto found = state.Demand.find(address);
    return found != state.Demand.end() ? found->second : AddressDemand{};
}

// Adds to (or takes from) an address's transfers and waiting first chunks,
// keeping the count of addresses with demand; entries exist only for
// addresses that hold something.
void ChangeDemand(IncomingChunkState& state, std::uint32_t address, int transfers, int waiting)
{
    AddressDemand& demand = state.Demand[address];
    const bool before = demand.Transfers > 0 || demand.Waiting > 0;
    demand.Transfers = std::size_t(std::max<std::int64_t>(0, std::int64_t(demand.Transfers) + transfers));
    demand.Waiting = std::size_t(std::max<std::int64_t>(0, std::int64_t(demand.Waiting) + waiting));
    const bool after = demand.Transfers > 0 || demand.Waiting > 0;
    if (before != after)
        state.AddressesWithDemand += after ? 1 : std::size_t(-1);
    if (!after && demand.MapBytes == 0)
        state.Demand.erase(address);
}


// Whether a peer entry has this address; the table's addresses are read
// again when an address is not among them and the last read is old enough.
bool IsKnownAddress(IncomingChunkState& state, std::uint32_t address)
{
    const std::uint32_t now = platform::TickCount();
    if (state.KnownAddresses.count(address) != 0)
        return true;
    if (state.KnownAddressesRead && TickSpan(now, state.KnownAddressesTick) < kKnownAddressesRefreshMs)
        return false;
    state.KnownAddresses.clear();
    {
        CriticalSectionGuard guard(g_PeersLock);
        for (const auto& [uid, peer] : g_Peers)
            state.KnownAddresses.insert(EndpointOf(peer.Addr).address);
    }
    state.KnownAddressesTick = now;
    state.KnownAddressesRead = true;
    return state.KnownAddresses.count(address) != 0;
}

// A sender whose transfers get waves and a receipt: its UID has a peer
// entry, and its address is one that an entry has.
bool IsKnownSender(IncomingChunkState& state, std::uint32_t address, double senderUid)
{
    if (senderUid <= 0.0 || !IsKnownAddress(state, address))
        return false;
    CriticalSectionGuard guard(g_PeersLock);
    return g_Peers.count(senderUid) != 0;
}


// A start takes a token of its address and one of all.
void CountStart(IncomingChunkState& state, std::uint32_t address, double senderUid)
{
    const std::uint32_t now = platform::TickCount();
    state.AddressStarts.Take(address, now);
    state.Starts.Ready(now, kStartsPerSecond);
    state.Starts.Tokens -= 1.0;
    if (!IsKnownSender(state, address, senderUid))
        state.UnknownAddressStarts.Take(address, now);
}

// Why a new transfer may not start now; its text is made only for a line
// that is posted, since a flood of first chunks meets these refusals.
struct StartRefusal {
    enum class Kind { None, AllBusy, AddressBusy, AddressShare, AddressRate, AllRate, UnknownRate, Maps, AddressMaps };
    Kind What = Kind::None;
    std::size_t Count = 0;
    std::size_t Bound = 0;
    std::uint32_t Address = 0;
};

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
               + QString::number(kChunkMapBudgetBytes >> 20) + QStringLiteral(" MB");
    case Kind::AddressMaps:
        return QStringLiteral("the chunk maps of the transfers from ") + AddressText(r.Address)
               + QStringLiteral(" would pass ") + QString::number(kChunkMapBudgetBytes >> 21) + QStringLiteral(" MB");
    case Kind::None:
        break;
    }
    return QString();
}

// Under g_IncomingLock: whether a new transfer from this address and sender
// may start now; when not, `refusal` says why. pageBytes is what its first
// chunk's page of bits takes.
bool MayStart(IncomingChunkState& state, std::uint32_t address, double senderUid, std::size_t pageBytes,
              StartRefusal& refusal)
{
    using Kind = StartRefusal::Kind;
    const std::size_t bound = state.TransferBound;
    const AddressDemand mine = DemandOf(state, address);
    const std::size_t othersWaiting = state.Waiting.size() - mine.Waiting;
    const std::size_t addresses =
        state.AddressesWithDemand + (mine.Transfers > 0 || mine.Waiting > 0 ? 0 : 1);
    const std::size_t share = bound / addresses;
    const std::size_t perAddress = std::max<std::size_t>(1, bound / 2);
    if (g_IncomingTransfers.size() >= bound)
        refusal = {Kind::AllBusy, g_IncomingTransfers.size(), bound, address};
    else if (mine.Transfers >= perAddress)
        refusal = {Kind::AddressBusy, mine.Transfers, perAddress, address};
    else if (othersWaiting > 0 && mine.Transfers >= share)
        refusal = {Kind::AddressShare, mine.Transfers, share, address};
    else if (!state.AddressStarts.Ready(address, platform::TickCount()))
        refusal = {Kind::AddressRate, 0, 0, address};
    else if (!state.Starts.Ready(platform::TickCount(), kStartsPerSecond))
        refusal = {Kind::AllRate, 0, 0, address};
    else if (!state.UnknownAddressStarts.Ready(address, platform::TickCount())
             && !IsKnownSender(state, address, senderUid))
        refusal = {Kind::UnknownRate, 0, 0, address};
    else if (ReceivedChunkBitmap::HeldBytes() + pageBytes > kChunkMapBudgetBytes)
        refusal = {Kind::Maps, 0, 0, address};
    else if (mine.MapBytes + pageBytes > kChunkMapBudgetBytes / 2)
        refusal = {Kind::AddressMaps, 0, 0, address};
    else
        return true;
    return false;
}

QString NameOfWaiting(const WaitingFirstChunk& waiting)
{
    transfer::FileChunkDatagram chunk;
    QString status;
    if (transfer::ParseFileChunk(waiting.Datagram.data(), waiting.Datagram.size(), chunk, status)
        != transfer::ChunkParse::Ok)
        return QString();
    return ShownText(transfer::ChunkFileName(chunk));
}

void ForgetWaiting(IncomingChunkState& state, std::map<double, WaitingFirstChunk>::iterator at)
{
    ChangeDemand(state, at->second.Source.address, 0, -1);
    state.WaitOrder.erase(at->second.Order);
    state.Waiting.erase(at);
}

// Drops a waiting first chunk with its line (within the lines' budget).
void DropWaiting(IncomingChunkState& state, std::map<double, WaitingFirstChunk>::iterator at, const QString& why)
{
    const double id = at->first;
    const QString line = QStringLiteral("File '") + NameOfWaiting(at->second) + QStringLiteral("' dropped: ") + why;
    state.WaitingFileIds.erase(id);
    ForgetWaiting(state, at);
    PostReported(state.DroppedFileIds, id, line);
}

// Keeps a first chunk that found no room; false when the list has no place
// for it. A full list makes room by dropping the newest entry of the address
// that holds the most, never one of an address holding fewer.
bool KeepWaiting(IncomingChunkState& state, const transfer::FileChunkDatagram& chunk, const std::uint8_t* datagram,
                 std::size_t length, const platform::Ipv4Endpoint& source, std::uint32_t since)
{
    const AddressDemand mine = DemandOf(state, source.address);
    if (mine.Waiting >= kMaxWaitingFirstChunksPerAddress)
        return false;
    if (state.Waiting.size() >= kMaxWaitingFirstChunks) {
        // The search visits every address; under a flood from many it runs
        // at most every 100 ms, and what finds the list full meanwhile is
        // not kept.
        const std::uint32_t now = platform::TickCount();
        if (state.LastHogSearch != 0 && TickSpan(now, state.LastHogSearch) < 100)
            return false;
        state.LastHogSearch = now;
        std::uint32_t hog = 0;
        std::size_t most = 0;
        for (const auto& [ip, demand] : state.Demand)
            if (demand.Waiting > most) {
                most = demand.Waiting;
                hog = ip;
            }
        if (mine.Waiting + 1 >= most)
            return false;
        state.LastHogSearch = 0;
        for (auto it = state.WaitOrder.rbegin(); it != state.WaitOrder.rend(); ++it) {
            const auto entry = state.Waiting.find(*it);
            if (entry->second.Source.address == hog) {
                DropWaiting(state, entry, QStringLiteral("the list of first chunks waiting for room is full."));
                break;
            }
        }
    }
    WaitingFirstChunk waiting;
    waiting.Source = source;
    waiting.SenderUid = chunk.SenderUid;
    waiting.SinceTick = since;
    waiting.Datagram.assign(datagram, datagram + length);
    waiting.Order = state.WaitOrder.insert(state.WaitOrder.end(), chunk.FileID);
    state.Waiting.emplace(chunk.FileID, std::move(waiting));
    ChangeDemand(state, source.address, 0, 1);
    return true;
}

// The bytes a first chunk carries: its payload as it came, or, when sealed,
// opened into the caller's buffer. False when a sealed one does not open.
bool FirstChunkBytes(const FileChunkDatagram& chunk, bool sealed,
                     std::uint8_t (&opened)[transfer::kFirstChunkPlainBytes], const std::uint8_t*& data,
                     std::size_t& length)
{
    data = chunk.Payload;
    length = chunk.ChunkLen;
    if (!sealed)
        return true;
    std::size_t openedLength = 0;
    if (!crypto::OpenFrame(chunk.Payload, chunk.ChunkLen, opened, sizeof opened, openedLength, nullptr, 0))
        return false;
    data = opened;
    length = openedLength;
    return true;
}

// A first chunk of a transfer the table already has: it refreshes the
// sender, and fills chunk 0 when that is still missing (its write failed).
// Under g_IncomingLock.
void TakeRepeatedFirstChunk(IncomingChunkState& state, IncomingTransfer& transfer, const FileChunkDatagram& chunk,
                            QObject* ownerForm, const platform::Ipv4Endpoint& source)
{
    MarkPeerSeen(chunk.SenderUid);
    state.WarnedFileIds.erase(chunk.FileID);
    RefreshSender(transfer, chunk.SenderUid);
    if (ownerForm != nullptr && transfer.SenderNick.isEmpty())
        PostLogLine(QStringLiteral("\u26A0 Could not match sender to peer list. From IP: ") + AddressText(source.address)
                    + QStringLiteral(", port: ") + QString::number(source.port));
    const bool sealed = transfer.Encrypted != 0;
    if (transfer.ReceivedChunks.Test(0) || transfer.TotalChunks <= 0 || chunk.FileSize != transfer.FileSize
        || chunk.TotalChunks != std::uint32_t(transfer.TotalChunks) || transfer::IsSealedMode(chunk.Mode) != sealed
        || chunk.ChunkLen != ChunkWireLength(transfer.FileSize, 0, sealed))
        return;
    std::uint8_t opened[transfer::kFirstChunkPlainBytes];
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    if (!FirstChunkBytes(chunk, sealed, opened, data, length)) {
        if (!transfer.DecryptWarned) {
            transfer.DecryptWarned = true;
            PostLogLine(DecryptFailedLine(0, transfer.FileName));
        }
        return;
    }
    const WriteOutcome outcome = WriteChunkData(state, transfer, 0, data, length);
    if (outcome == WriteOutcome::Written || outcome == WriteOutcome::Failed)
        RestartIdleClock(transfer, 0);
}

enum class FirstOutcome { Nothing, Taken, Waits };

// At most one refresh per 500 ms per receiver; one held back is posted by
// the next sweep.
void PostFilesRefresh(IncomingChunkState& state, QObject* window)
{
    if (window == nullptr)
        return;
    const std::uint32_t now = platform::TickCount();
    std::uint32_t& last = state.LastFilesPost;
    if (last != 0 && TickSpan(now, last) < kFilesRefreshThrottleMs) {
        state.FilesPostHeldBack = true;
        return;
    }
    last = now;
    state.FilesPostHeldBack = false;
    PublishIncomingRows();
    PostToWindow(window, WM_FILES_REFRESH, 0);
}

// A first chunk that would start a transfer. Everything that can refuse it
// comes before anything is kept: the checks, the opening of a sealed chunk,
// the room for a transfer in progress and the room for the file; only then
// is the record made. A first chunk that finds no room for a transfer in
// progress waits, kept whole. Under g_IncomingLock.
FirstOutcome TakeNewFirstChunk(IncomingChunkState& state, const FileChunkDatagram& chunk, const std::uint8_t* datagram,
                               std::size_t datagramLength, const QString& name, QObject* ownerForm,
                               const platform::Ipv4Endpoint& source, std::uint32_t waitingSince)
{
    // A late copy of a first chunk must not start a finished file over, also
    // once the finished-files table has let the file go.
    if (IsReceivedFileId(chunk.FileID))
        return FirstOutcome::Nothing;
    // Copies of a waiting first chunk: the one kept is enough.
    if (state.Waiting.count(chunk.FileID) != 0)
        return FirstOutcome::Nothing;
    if (!CheckNewFirstChunk(chunk, name))
        return FirstOutcome::Nothing;
    const bool sealed = transfer::IsSealedMode(chunk.Mode);
    std::uint8_t opened[transfer::kFirstChunkPlainBytes];
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    if (!FirstChunkBytes(chunk, sealed, opened, data, length)) {
        // Another pass phrase: its later chunks are dropped without lines.
        PostReportedLine(g_DecryptFailedIds, chunk.FileID, [&] { return DecryptFailedLine(0, ShownText(name)); });
        return FirstOutcome::Nothing;
    }

    const std::size_t pageBytes = ReceivedChunkBitmap(chunk.TotalChunks).BytesToSet(0);
    StartRefusal refusal;
    if (!MayStart(state, source.address, chunk.SenderUid, pageBytes, refusal)) {
        if (KeepWaiting(state, chunk, datagram, datagramLength, source, waitingSince))
            PostReportedLine(state.WaitingFileIds, chunk.FileID, [&] {
                return QStringLiteral("File '") + ShownText(name) + QStringLiteral("' waits for room: ")
                       + RefusalText(refusal) + QStringLiteral("; it is taken when room frees.");
            });
        else
            PostReportedLine(state.WaitingFileIds, chunk.FileID, [&] {
                return QStringLiteral("File '") + ShownText(name) + QStringLiteral("' rejected: ") + RefusalText(refusal)
                       + QStringLiteral(", and the list of first chunks waiting for room is full");
            });
        return FirstOutcome::Waits;
    }
    const QString shown = ShownText(name);

    MarkPeerSeen(chunk.SenderUid);
    state.WarnedFileIds.erase(chunk.FileID);
    state.WaitingFileIds.erase(chunk.FileID);
    g_DecryptFailedIds.erase(chunk.FileID);
    IncomingTransfer candidate;
    candidate.PeerIp = source.address;
    RefreshSender(candidate, chunk.SenderUid);
    if (ownerForm != nullptr && candidate.SenderNick.isEmpty())
        PostLogLine(QStringLiteral("\u26A0 Could not match sender to peer list. From IP: ") + AddressText(source.address)
                    + QStringLiteral(", port: ") + QString::number(source.port));
    candidate.FileSize = chunk.FileSize;
    candidate.TotalChunks = static_cast<std::int32_t>(chunk.TotalChunks);
    // Every later display shows the name from here, safe on one line; the
    // checks above ran on the name as received.
    candidate.FileName = shown;
    candidate.FileID = chunk.FileID;
    candidate.PeerUid = chunk.SenderUid;
    candidate.Encrypted = sealed ? 1 : 0;
    candidate.Voice = transfer::IsVoiceMode(chunk.Mode) ? 1 : 0;
    if (!HasRoomFor(candidate))
        return FirstOutcome::Nothing;

    candidate.ReceivedChunks.Reset(chunk.TotalChunks);
    IncomingTransfer& transfer = g_IncomingTransfers.emplace(chunk.FileID, std::move(candidate)).first->second;
    ChangeDemand(state, source.address, 1, 0);
    CountStart(state, source.address, chunk.SenderUid);
    if (sealed)
        PostLogLine(QStringLiteral("\U0001F512 Received & decrypted first chunk for \"") + transfer.FileName
                    + QStringLiteral("\""));
    else if (SettingsEncrypt())
        PostLogLine(QStringLiteral("[!] Receiving UNENCRYPTED file \"") + transfer.FileName
                    + QStringLiteral("\" (encryption is ON)"));
    else
        PostLogLine(QStringLiteral("Received first chunk for \"") + transfer.FileName + QStringLiteral("\""));
    // A temporary file that cannot be made leaves the record idle; it expires.
    if (WriteChunkData(state, transfer, 0, data, length) == WriteOutcome::NoTempFile)
        return FirstOutcome::Nothing;
    // The idle clock starts now, also for a first chunk that waited, so the
    // waves ask for everything after it.
    RestartIdleClock(transfer, 0);
    transfer.LastNewChunkTick = transfer.LastChunkTick;
    transfer.NackWaves = 0;
    return FirstOutcome::Taken;
}

FirstOutcome TakeFirstChunk(IncomingChunkState& state, const FileChunkDatagram& chunk, const std::uint8_t* datagram,
                            std::size_t length, QObject* ownerForm, const platform::Ipv4Endpoint& source,
                            std::uint32_t waitingSince)
{
    const QString name = transfer::ChunkFileName(chunk);
    FirstOutcome outcome = FirstOutcome::Taken;
    {
        CriticalSectionGuard guard(g_IncomingLock);
        const auto found = g_IncomingTransfers.find(chunk.FileID);
        if (found == g_IncomingTransfers.end()) {
            outcome = TakeNewFirstChunk(state, chunk, datagram, length, name, ownerForm, source, waitingSince);
            if (outcome != FirstOutcome::Taken)
                return outcome;
        } else {
            if (!IsFromTransferPeer(found->second, chunk, source))
                return FirstOutcome::Nothing;
            TakeRepeatedFirstChunk(state, found->second, chunk, ownerForm, source);
        }
    }
    // Each refresh has the window copy the whole table under g_IncomingLock;
    // with thousands of transfers starting, a refresh for every first chunk
    // would keep this thread waiting for it. First chunks share the later
    // chunks' throttle, and the sweep posts the one held back.
    PostFilesRefresh(state, ownerForm);
    return outcome;
}

void TakeLaterChunk(TUdpReceiverThread& thread, IncomingChunkState& state, const FileChunkDatagram& chunk,
                    QObject* ownerForm, const platform::Ipv4Endpoint& source)
{
    const std::uint32_t index = chunk.ChunkIndex;
    enum class After { Nothing, Unknown, NoName, Taken } after = After::Nothing;
    {
        CriticalSectionGuard guard(g_IncomingLock);
        if (g_DecryptFailedIds.count(chunk.FileID) != 0)
            return;
        const auto found = g_IncomingTransfers.find(chunk.FileID);
        if (found == g_IncomingTransfers.end()) {
            // The first chunk waits for room: the waves fetch these after it.
            if (state.Waiting.count(chunk.FileID) != 0)
                return;
            after = After::Unknown;
        } else if (found->second.FileName.isEmpty()) {
            after = After::NoName;
        } else {
            IncomingTransfer& transfer = found->second;
            if (!IsFromTransferPeer(transfer, chunk, source))
                return;
            // Only indexes of the file, each with the length its place in the
            // file gives it: anything else would leave a hole or overwrite.
            if (std::int64_t(index) >= transfer.TotalChunks)
                return;
            const bool sealed = transfer.Encrypted != 0;
            if (chunk.ChunkLen != ChunkWireLength(transfer.FileSize, index, sealed)) {
                PostLogLine(QStringLiteral("Corrupt next chunk: bad ChunkLen=") + QString::number(chunk.ChunkLen));
                return;
            }
            MarkPeerSeen(chunk.SenderUid);
            RefreshSender(transfer, chunk.SenderUid);
            if (!transfer.ReceivedChunks.Test(index)) {
                std::uint8_t opened[transfer::kLaterChunkPlainBytes];
                const std::uint8_t* data = chunk.Payload;
                std::size_t length = chunk.ChunkLen;
                if (sealed) {
                    std::size_t openedLength = 0;
                    if (!crypto::OpenFrame(chunk.Payload, chunk.ChunkLen, opened, sizeof opened, openedLength, nullptr,
                                           index)) {
                        // Damaged or forged (its FileID travels in the clear):
                        // not received, so it is asked for again like a lost
                        // one, and it does not keep the transfer alive.
                        if (!transfer.DecryptWarned) {
                            transfer.DecryptWarned = true;
                            PostLogLine(DecryptFailedLine(index, transfer.FileName));
                        }
                        return;
                    }
                    data = opened;
                    length = openedLength;
                }
                const WriteOutcome outcome = WriteChunkData(state, transfer, index, data, length);
                if (outcome == WriteOutcome::NoTempFile || outcome == WriteOutcome::NoMapRoom)
                    return;
                after = After::Taken;
            }
            RestartIdleClock(transfer, index);
        }
    }
    switch (after) {
    case After::Unknown: {
        if (state.WarnedFileIds.count(chunk.FileID) != 0)
            return;
        const QString sender = chunk.SenderUid <= 0.0 ? QStringLiteral("unknown sender") : PeerNameByUid(chunk.SenderUid);
        PostReported(state.WarnedFileIds, chunk.FileID,
                     QStringLiteral("Discarding chunks from ") + sender
                         + QStringLiteral(": initial metadata not yet received."));
        return;
    }
    case After::NoName:
        PostLogLine(QStringLiteral("Discarding chunk #") + QString::number(index)
                    + QStringLiteral(": metadata is incomplete (no filename)."));
        return;
    case After::Taken: {
        QObject* const owner = thread.OwnerForm();
        if (ownerForm == nullptr || owner == nullptr)
            return;
        PostFilesRefresh(state, owner);
        return;
    }
    case After::Nothing:
        return;
    }
}

} // namespace

std::int64_t ChunkMapMemoryNeedMB(std::uint32_t totalChunks)
{
    const std::int64_t bytes = (std::int64_t(totalChunks) + 7) / 8;
    return (bytes + kMiB - 1) / kMiB;
}

std::int64_t IncomingDiskNeedMB(std::uint64_t fileSize)
{
    return static_cast<std::int64_t>((fileSize + 105906175u) / std::uint64_t(kMiB));
}

void HandleIncomingChunk(TUdpReceiverThread& thread, IncomingChunkState& state, const FileChunkDatagram& chunk,
                         const std::uint8_t* datagram, std::size_t length, QObject* ownerForm,
                         const platform::Ipv4Endpoint& source)
{
    if (chunk.First)
        TakeFirstChunk(state, chunk, datagram, length, ownerForm, source, platform::TickCount());
    else
        TakeLaterChunk(thread, state, chunk, ownerForm, source);
}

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

void SetIncomingRoomQueries(std::int64_t (*freeDiskMB)(const QString&), std::int64_t (*availableMemoryMB)())
{
    s_FreeDiskMB = freeDiskMB != nullptr ? freeDiskMB : FreeDiskSpaceMB;
    s_AvailableMemoryMB = availableMemoryMB != nullptr ? availableMemoryMB : AvailableMemoryMB;
}

void AdmitWaitingFirstChunks(TUdpReceiverThread& thread, IncomingChunkState& state)
{
    {
        CriticalSectionGuard guard(g_IncomingLock);
        // The sweep removed records: count what is really there.
        state.Demand.clear();
        for (const auto& [key, transfer] : g_IncomingTransfers) {
            AddressDemand& demand = state.Demand[transfer.PeerIp];
            ++demand.Transfers;
            demand.MapBytes += transfer.ReceivedChunks.MemoryBytes();
        }
        for (const auto& [id, waiting] : state.Waiting)
            ++state.Demand[waiting.Source.address].Waiting;
        state.AddressesWithDemand = state.Demand.size();
        const std::uint32_t tick = platform::TickCount();
        state.AddressStarts.ForgetFull(tick);
        state.UnknownAddressStarts.ForgetFull(tick);
        for (auto it = state.OpenFiles.begin(); it != state.OpenFiles.end();) {
            const double id = *it++;
            const auto record = g_IncomingTransfers.find(id);
            if (record == g_IncomingTransfers.end() || record->second.TempFile < 0)
                ForgetOpenFile(state, id);
        }
    }
    const std::uint32_t now = platform::TickCount();
    for (auto it = state.Waiting.begin(); it != state.Waiting.end();) {
        const auto next = std::next(it);
        if (TickSpan(now, it->second.SinceTick) >= kFirstChunkWaitMs)
            DropWaiting(state, it, QStringLiteral("it waited 60 s for room."));
        it = next;
    }

    QObject* const ownerForm = thread.OwnerForm();
    // A sweep that finished files posted its own refresh and reset the throttle.
    if (state.LastFilesPost == 0)
        state.FilesPostHeldBack = false;
    else if (state.FilesPostHeldBack)
        PostFilesRefresh(state, ownerForm);
    while (!state.Waiting.empty()) {
        double picked = 0.0;
        {
            CriticalSectionGuard guard(g_IncomingLock);
            if (g_IncomingTransfers.size() >= state.TransferBound)
                return;
            // Each address's oldest waiting first chunk goes first; the scan
            // ends once every address that has one is found.
            std::size_t addresses = 0;
            for (const auto& [ip, demand] : state.Demand)
                addresses += demand.Waiting > 0 ? 1 : 0;
            std::map<std::uint32_t, double> oldest;
            for (double id : state.WaitOrder) {
                oldest.try_emplace(state.Waiting.at(id).Source.address, id);
                if (oldest.size() >= addresses)
                    break;
            }
            // The address with the fewest transfers among those whose oldest may start.
            std::size_t fewest = 0;
            bool any = false;
            StartRefusal reason;
            for (const auto& [ip, id] : oldest) {
                const std::size_t transfers = DemandOf(state, ip).Transfers;
                if ((!any || transfers < fewest)
                    && MayStart(state, ip, state.Waiting.at(id).SenderUid,
                                sizeof(std::uint64_t) * (ReceivedChunkBitmap::kPageBits / 64) + 16, reason)) {
                    picked = id;
                    fewest = transfers;
                    any = true;
                }
            }
            if (!any)
                return;
        }
        const auto entry = state.Waiting.find(picked);
        const std::vector<std::uint8_t> datagram = std::move(entry->second.Datagram);
        const platform::Ipv4Endpoint source = entry->second.Source;
        const std::uint32_t since = entry->second.SinceTick;
        ForgetWaiting(state, entry);
        transfer::FileChunkDatagram chunk;
        QString status;
        if (transfer::ParseFileChunk(datagram.data(), datagram.size(), chunk, status) != transfer::ChunkParse::Ok)
            continue;
        if (TakeFirstChunk(state, chunk, datagram.data(), datagram.size(), ownerForm, source, since)
            == FirstOutcome::Waits)
            return;
    }
}
