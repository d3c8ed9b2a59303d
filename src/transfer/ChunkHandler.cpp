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
#include "transfer/IncomingSweep.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferLimits.h"

#include <QObject>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

using transfer::FileChunkDatagram;

namespace {

using transfer::ChunkSpan;
using transfer::ChunkWireLength;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kMemoryMarginMB = 200;
constexpr std::int64_t kDiskMarginMB = 500;
constexpr std::uint32_t kVolumeRootReadMs = 1000;

const QString kWarning = QStringLiteral("\u26A0\uFE0F ");

// Set by tests while the receiver runs, so read as a whole.
std::atomic<std::int64_t (*)(const QString&)> s_FreeDiskMB{FreeDiskSpaceMB};
std::atomic<std::int64_t (*)()> s_AvailableMemoryMB{AvailableMemoryMB};

QString AddressText(std::uint32_t address) { return QString::fromStdString(platform::Ipv4ToString(address)); }

// Whether a chunk may come from this source: the transfer belongs to the
// address of its first chunk (its key says so) and to the first nonzero UID.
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
// is ordered by id first (whatever the sender), so only that second is
// looked at; senders make up to 256 ids in one second each, and each
// transfer gets a name of its own. The names taken are known by their
// suffixes, so a burst of files does not compare every name with every other.
bool CreateTempFile(IncomingTransfer& transfer, const TransferKey& key)
{
    const QString folder = FilesFolderOf(SettingsDownloadFolder());
    EnsureFilesFolder();
    const double second = std::nearbyint(transfer.FileID);
    std::vector<bool> used;
    for (auto it = g_IncomingTransfers.lower_bound(TransferKey{0, second - 0.5});
         it != g_IncomingTransfers.end() && it->first.FileID <= second + 0.5; ++it) {
        const int suffix = it->second.TempSuffix;
        if (it->first != key && suffix >= 0 && std::nearbyint(it->first.FileID) == second) {
            if (used.size() <= std::size_t(suffix))
                used.resize(std::size_t(suffix) + 1);
            used[std::size_t(suffix)] = true;
        }
    }
    int taken = 0;
    for (int suffix = 0; taken < kTempNameTries; ++suffix) {
        if (std::size_t(suffix) < used.size() && used[std::size_t(suffix)])
            continue;
        transfer.TempPath = TransferTempFile(folder, transfer.FileID, suffix);
        transfer.TempSuffix = suffix;
        bool onDisk = false;
        if (CreateTransferTempFile(transfer, onDisk))
            return true;
        if (!onDisk)
            return false;
        ++taken;
    }
    return false;
}

// Transfers of one FileID looked at for a sender that moved: one per sender
// and port that used the id, so a handful.
constexpr int kMovedSenderLooks = 16;

// Under g_IncomingLock: a chunk of a key that nothing holds, from a sender
// whose peer entry moved here (its own hellos moved it: a new lease, another
// access point, another write port) while a transfer of its UID and this
// FileID is under way from where it was. The transfer follows its sender:
// it is known by the new key from now on, and nothing of it is taken from
// where the sender was. A chunk without a UID (a single resend) follows
// nothing.
std::map<TransferKey, IncomingTransfer>::iterator FollowMovedSender(IncomingChunkState& state, const TransferKey& key,
                                                                    double senderUid)
{
    if (senderUid <= 0.0)
        return g_IncomingTransfers.end();
    auto moved = g_IncomingTransfers.end();
    int looks = 0;
    for (auto it = g_IncomingTransfers.lower_bound(TransferKey{0, key.FileID, 0});
         it != g_IncomingTransfers.end() && it->first.FileID == key.FileID && looks < kMovedSenderLooks; ++it, ++looks)
        if (it->second.PeerUid == senderUid && it->second.SenderEntryHere && it->first != key) {
            moved = it;
            break;
        }
    if (moved == g_IncomingTransfers.end())
        return moved;
    PeerAddress now;
    if (!PeerAddressByUid(senderUid, now) || EndpointOf(now).address != key.Address)
        return g_IncomingTransfers.end();
    const TransferKey from = moved->first;
    const auto at = state.Admit.Moved(moved, key);
    at->second.PeerIp = key.Address;
    if (g_DecryptFailedIds.count(from) != 0) {
        g_DecryptFailedIds.erase(from);
        g_DecryptFailedIds.insert(key);
    }
    PostLogLine(QStringLiteral("File \"") + at->second.FileName + QStringLiteral("\" follows its sender from ")
                + AddressText(from.Address) + QStringLiteral(" to ") + AddressText(key.Address));
    return at;
}

enum class WriteOutcome { Written, Failed, NoTempFile };

// Under g_IncomingLock. The file descriptor is written directly with
// positioned writes, so there is no stream buffer to flush. The admission
// reserved the map's worst case at the start: every page it needs is taken.
WriteOutcome WriteChunkData(IncomingChunkState& state, const TransferKey& key, IncomingTransfer& transfer,
                            std::uint32_t index, const std::uint8_t* data, std::size_t length)
{
    if (transfer.TempFile < 0) {
        state.Admit.MakeRoomForOpenFile();
        const bool open = transfer.TempFileCreated ? OpenTransferTempFile(transfer) : CreateTempFile(transfer, key);
        if (!open) {
            PostLogLine(kWarning + QStringLiteral("Cannot create temp file: ") + transfer.TempPath);
            return WriteOutcome::NoTempFile;
        }
    }
    state.Admit.Written(key);
    if (!WriteTransferChunk(transfer.TempFile, ChunkSpan(index, transfer.Encrypted != 0), data, length)) {
        PostLogLine(kWarning + QStringLiteral("Write failed for chunk #") + QString::number(index)
                    + QStringLiteral(" in \"") + transfer.FileName + QStringLiteral("\""));
        return WriteOutcome::Failed;
    }
    if (transfer.ReceivedChunks.Set(index))
        transfer.LastNewChunkTick = platform::TickCount();
    ++transfer.ChunksWritten;
    return WriteOutcome::Written;
}

QString DecryptFailedLine(std::uint32_t index, const QString& name)
{
    return kWarning + QStringLiteral("[Decryption Failed] Chunk #") + QString::number(index) + QStringLiteral(" for \"")
           + name + QStringLiteral("\" - check passphrase");
}

// fresh: the chunk was missing until now. A chunk that a wave asked for
// leaves the cursor at the end of the waves, so the next wave asks only for
// what is not on its way; any other chunk moves it to just behind itself.
// A wave answered whole has the receiver sweep at once for the next ones.
std::size_t FirstChunkWireBytes(const FileChunkDatagram& chunk)
{
    return 1 + transfer::kFirstChunkPayloadOffset + chunk.ChunkLen;
}

// wireBytes: the least a datagram carrying this chunk can be, which its
// waves may spend.
void RestartIdleClock(IncomingChunkState& state, IncomingTransfer& transfer, std::uint32_t index, bool fresh,
                      std::size_t wireBytes)
{
    ++transfer.HeardDatagrams;
    transfer.HeardBytes += wireBytes;
    transfer.LastChunkTick = platform::TickCount();
    if (transfer.HeardDatagrams == 1)
        transfer.FirstHeardTick = transfer.LastChunkTick;
    transfer.NackSent = 0;
    transfer.LastNackTick = 0;
    const auto total = static_cast<std::uint32_t>(transfer.TotalChunks > 0 ? transfer.TotalChunks : 0);
    if (transfer.Waves.NoteChunk(index, fresh, total, transfer.LastChunkTick)) {
        if (transfer.Waves.TakeAnsweredWhole())
            state.WaveDueTick = transfer.LastChunkTick;
        return;
    }
    transfer.NackCursor = std::int64_t(index) + 1 < transfer.TotalChunks ? std::int32_t(index + 1) : 0;
    // The sender's own pass is over once its last chunk came: what it lost
    // is asked for without waiting for the silence.
    if (fresh && total > 0 && index + 1 == total && transfer.Waves.Empty())
        transfer.Waves.PassEnded();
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

// Under g_IncomingLock: the volume the download folder is on. Reading the
// mount table costs more than a small file, so a burst of new files reads it
// once a second.
QString DownloadVolumeRoot(const QString& download)
{
    static QString folder, root;
    static std::uint32_t readTick = 0;
    static bool read = false;
    const std::uint32_t now = platform::TickCount();
    if (!read || folder != download || TickSpan(now, readTick) >= kVolumeRootReadMs) {
        QString path = download;
        if (!path.isEmpty() && !path.endsWith(u'/'))
            path += u'/';
        root = VolumeRootOf(path);
        folder = download;
        readTick = now;
        read = true;
    }
    return root;
}

// Memory and disk space for a new record; false (with the refusal posted)
// when either is short.
bool HasRoomFor(const IncomingTransfer& transfer)
{
    const QString download = SettingsDownloadFolder();
    EnsureFilesFolder();
    const QString root = DownloadVolumeRoot(download);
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
void TakeRepeatedFirstChunk(IncomingChunkState& state, const TransferKey& key, IncomingTransfer& transfer,
                            const FileChunkDatagram& chunk, QObject* ownerForm, const platform::Ipv4Endpoint& source)
{
    MarkPeerSeen(chunk.SenderUid);
    state.WarnedFileIds.erase(key);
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
    const bool fresh = !transfer.ReceivedChunks.Test(0);
    const WriteOutcome outcome = WriteChunkData(state, key, transfer, 0, data, length);
    if (outcome == WriteOutcome::Written || outcome == WriteOutcome::Failed)
        RestartIdleClock(state, transfer, 0, fresh && transfer.ReceivedChunks.Test(0), FirstChunkWireBytes(chunk));
}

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

enum class FirstOutcome { Nothing, Taken, Waits };

// Under g_IncomingLock. The receipt goes again at most once every
// kReceiptRepeatMs (the first chunk's own copies come within a second of the
// receipt, the offers 10 s apart); a restored file has sent none yet.
bool MayRepeatReceipt(FinishedFile& saved)
{
    const std::uint32_t now = platform::TickCount();
    if ((saved.PeerIp != 0 || saved.ReceiptTick != 0) && TickSpan(now, saved.ReceiptTick) < kReceiptRepeatMs)
        return false;
    saved.ReceiptTick = now;
    return true;
}

// Under g_IncomingLock. An offer of a file saved whole (the sender heard no
// receipt): a first chunk of this very file, as a request for chunk 0 brings
// it, or its last chunk, as the sender offers it. The receipt goes again and
// the file is not taken again. Anything else under its key gets no receipt.
std::optional<FileReceipt> ReceiptToRepeat(const TransferKey& key, const FileChunkDatagram& chunk, const QString& name,
                                           const platform::Ipv4Endpoint& source)
{
    const auto found = g_ReceivedTransfers.find(key);
    if (found == g_ReceivedTransfers.end())
        return std::nullopt;
    FinishedFile& saved = found->second;
    if (saved.Saving || saved.SaveFailed || !IsFromFinishedFilesPeer(saved, chunk, source.address)
        || !(chunk.First ? IsOfferOf(saved, chunk, name) : IsLastChunkOf(saved, chunk)) || !MayRepeatReceipt(saved))
        return std::nullopt;
    return FileReceipt{saved.PeerIp, saved.PeerUid, saved.SenderUid, saved.FileID, saved.FileSize, saved.TotalChunks,
                       saved.SentName};
}

// Under g_IncomingLock. Whether a first chunk offers a file of an earlier run
// again: the record file holds no address or UID, so it is known by its
// FileID, name, 32-bit size and its sender's nickname. Its receipt, when one
// is due, names the file as offered.
bool OffersRestoredFile(const FileChunkDatagram& chunk, const QString& name, const platform::Ipv4Endpoint& source,
                        std::optional<FileReceipt>& receipt)
{
    std::optional<QString> nick;
    for (auto it = g_ReceivedTransfers.lower_bound(TransferKey{0, chunk.FileID});
         it != g_ReceivedTransfers.end() && it->first.FileID == chunk.FileID && IsRestoredAddress(it->first.Address);
         ++it) {
        if (!nick) {
            CriticalSectionGuard guard(g_PeersLock);
            const auto peer = g_Peers.find(chunk.SenderUid);
            if (chunk.SenderUid <= 0.0 || peer == g_Peers.end())
                return false;
            nick = ShownText(FieldText(peer->second.NickName));
        }
        if (!IsOfferOfRestored(it->second, chunk, name, *nick))
            continue;
        if (MayRepeatReceipt(it->second))
            receipt = FileReceipt{source.address, chunk.SenderUid, chunk.SenderUid, chunk.FileID, chunk.FileSize,
                                  static_cast<std::int32_t>(chunk.TotalChunks), BareFileName(name)};
        return true;
    }
    return false;
}

// A first chunk that would start a transfer. Everything that can refuse it
// comes before anything is kept: the checks and the opening of a sealed
// chunk; then the admission says whether it may start now, and one that may
// not waits (kept compactly, fetched again when room frees); then the room
// for the file; only then is the record made. Under g_IncomingLock.
FirstOutcome TakeNewFirstChunk(IncomingChunkState& state, const TransferKey& key, const FileChunkDatagram& chunk,
                               const QString& name, QObject* ownerForm, const platform::Ipv4Endpoint& source,
                               std::optional<FileReceipt>& receipt)
{
    // A late copy of a first chunk must not start a finished file over, also
    // once the finished-files table has let the file go. Another file under
    // the key of a saved one (its sender used the id again after a restart)
    // is a new file.
    const QString shownName = ShownText(name);
    if (IsReceivedTransfer(key)) {
        const auto saved = g_ReceivedTransfers.find(key);
        if (saved == g_ReceivedTransfers.end() || saved->second.Saving || IsOfferOf(saved->second, chunk, shownName)) {
            receipt = ReceiptToRepeat(key, chunk, shownName, source);
            return FirstOutcome::Nothing;
        }
    } else if (OffersRestoredFile(chunk, shownName, source, receipt)) {
        // Its offer's chunk-0 fetch is answered: nothing more to fetch.
        state.Admit.Refused(key);
        return FirstOutcome::Nothing;
    }
    if (!CheckNewFirstChunk(chunk, name)) {
        state.Admit.Refused(key);
        return FirstOutcome::Nothing;
    }
    const bool sealed = transfer::IsSealedMode(chunk.Mode);
    std::uint8_t opened[transfer::kFirstChunkPlainBytes];
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    if (!FirstChunkBytes(chunk, sealed, opened, data, length)) {
        // Another pass phrase: its later chunks are dropped without lines,
        // and refused for good, so no chunk of it (nor its sender's offers)
        // has it fetched again, also once the line's memory let it go.
        PostReportedLine(g_DecryptFailedIds, key, [&] { return DecryptFailedLine(0, ShownText(name)); });
        state.Admit.Refused(key);
        return FirstOutcome::Nothing;
    }

    StartRefusal refusal;
    if (!state.Admit.MayStart(key, chunk.SenderUid, chunk.TotalChunks, refusal)) {
        switch (state.Admit.Wait(key, chunk.SenderUid, chunk.TotalChunks)) {
        case Admission::Kept::New:
            PostReportedLine(state.Admit.WaitingLines(), key, [&] {
                return QStringLiteral("File '") + ShownText(name) + QStringLiteral("' waits for room: ")
                       + RefusalText(refusal) + QStringLiteral("; it is taken when room frees.");
            });
            break;
        case Admission::Kept::Merged:
            break;
        case Admission::Kept::Full:
            PostReportedLine(state.Admit.WaitingLines(), key, [&] {
                return QStringLiteral("File '") + ShownText(name) + QStringLiteral("' rejected: ") + RefusalText(refusal)
                       + QStringLiteral(", and the list of first chunks waiting for room is full");
            });
            break;
        }
        return FirstOutcome::Waits;
    }
    const QString& shown = shownName;

    MarkPeerSeen(chunk.SenderUid);
    state.WarnedFileIds.erase(key);
    g_DecryptFailedIds.erase(key);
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
    PeerAddress entry;
    candidate.SenderEntryHere = PeerAddressByUid(chunk.SenderUid, entry) && EndpointOf(entry).address == source.address;
    candidate.Encrypted = sealed ? 1 : 0;
    candidate.Voice = transfer::IsVoiceMode(chunk.Mode) ? 1 : 0;
    if (!HasRoomFor(candidate)) {
        state.Admit.Refused(key);
        return FirstOutcome::Nothing;
    }

    candidate.ReceivedChunks.Reset(chunk.TotalChunks);
    IncomingTransfer& transfer = state.Admit.Start(key, std::move(candidate))->second;
    if (sealed)
        PostLogLine(QStringLiteral("\U0001F512 Received & decrypted first chunk for \"") + transfer.FileName
                    + QStringLiteral("\""));
    else if (SettingsEncrypt())
        PostLogLine(QStringLiteral("[!] Receiving UNENCRYPTED file \"") + transfer.FileName
                    + QStringLiteral("\" (encryption is ON)"));
    else
        PostLogLine(QStringLiteral("Received first chunk for \"") + transfer.FileName + QStringLiteral("\""));
    // A temporary file that cannot be made leaves the record idle; it expires.
    if (WriteChunkData(state, key, transfer, 0, data, length) == WriteOutcome::NoTempFile)
        return FirstOutcome::Nothing;
    // The idle clock starts now, also for a first chunk that waited, so the
    // waves ask for everything after it.
    RestartIdleClock(state, transfer, 0, true, FirstChunkWireBytes(chunk));
    transfer.LastNewChunkTick = transfer.LastChunkTick;
    transfer.NackWaves = 0;
    return FirstOutcome::Taken;
}

void TakeFirstChunk(IncomingChunkState& state, const FileChunkDatagram& chunk, QObject* ownerForm,
                    const platform::Ipv4Endpoint& source)
{
    const QString name = transfer::ChunkFileName(chunk);
    const TransferKey key{source.address, chunk.FileID, source.port};
    std::optional<FileReceipt> receipt;
    bool taken = true;
    {
        CriticalSectionGuard guard(g_IncomingLock);
        auto found = g_IncomingTransfers.find(key);
        if (found == g_IncomingTransfers.end())
            found = FollowMovedSender(state, key, chunk.SenderUid);
        if (found == g_IncomingTransfers.end()) {
            taken = TakeNewFirstChunk(state, key, chunk, name, ownerForm, source, receipt) == FirstOutcome::Taken;
        } else {
            if (!IsFromTransferPeer(found->second, chunk, source))
                return;
            TakeRepeatedFirstChunk(state, key, found->second, chunk, ownerForm, source);
        }
    }
    if (receipt)
        SendFileReceipt(*receipt);
    if (!taken)
        return;
    // Each refresh has the window copy the whole table under g_IncomingLock;
    // with thousands of transfers starting, a refresh for every first chunk
    // would keep this thread waiting for it. First chunks share the later
    // chunks' throttle, and the sweep posts the one held back.
    PostFilesRefresh(state, ownerForm);
}

void TakeLaterChunk(TUdpReceiverThread& thread, IncomingChunkState& state, const FileChunkDatagram& chunk,
                    QObject* ownerForm, const platform::Ipv4Endpoint& source)
{
    const std::uint32_t index = chunk.ChunkIndex;
    const TransferKey key{source.address, chunk.FileID, source.port};
    enum class After { Nothing, Unknown, NoName, Taken } after = After::Nothing;
    std::optional<FileReceipt> receipt;
    {
        CriticalSectionGuard guard(g_IncomingLock);
        auto found = g_IncomingTransfers.find(key);
        if (found == g_IncomingTransfers.end() && !state.Admit.IsWaiting(key))
            found = FollowMovedSender(state, key, chunk.SenderUid);
        if (g_DecryptFailedIds.count(key) != 0)
            return;
        if (found == g_IncomingTransfers.end()) {
            // The first chunk waits for room: its sender still sends, and the
            // waves fetch these once it is in.
            if (state.Admit.IsWaiting(key)) {
                state.Admit.Heard(key);
                return;
            }
            // A peer's file whose first chunk was lost is asked for; copies
            // of a finished file's chunks come late, and its last chunk
            // offers it again (its receipt was lost).
            if (!IsReceivedTransfer(key))
                state.Admit.WaitForLostFirstChunk(key, chunk.SenderUid);
            else
                receipt = ReceiptToRepeat(key, chunk, QString(), source);
            if (!receipt)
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
                if (WriteChunkData(state, key, transfer, index, data, length) == WriteOutcome::NoTempFile)
                    return;
                after = After::Taken;
            }
            RestartIdleClock(state, transfer, index, after == After::Taken && transfer.ReceivedChunks.Test(index),
                             1 + transfer::kLaterChunkPayloadOffset + chunk.ChunkLen);
        }
    }
    if (receipt)
        SendFileReceipt(*receipt);
    switch (after) {
    case After::Unknown: {
        if (state.WarnedFileIds.count(key) != 0)
            return;
        const QString sender = chunk.SenderUid <= 0.0 ? QStringLiteral("unknown sender") : PeerNameByUid(chunk.SenderUid);
        PostReportedText(state.WarnedFileIds, key,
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
                         QObject* ownerForm, const platform::Ipv4Endpoint& source)
{
    if (chunk.First)
        TakeFirstChunk(state, chunk, ownerForm, source);
    else
        TakeLaterChunk(thread, state, chunk, ownerForm, source);
}

void SetIncomingRoomQueries(std::int64_t (*freeDiskMB)(const QString&), std::int64_t (*availableMemoryMB)())
{
    s_FreeDiskMB = freeDiskMB != nullptr ? freeDiskMB : FreeDiskSpaceMB;
    s_AvailableMemoryMB = availableMemoryMB != nullptr ? availableMemoryMB : AvailableMemoryMB;
}

void AdmitWaitingFirstChunks(TUdpReceiverThread& thread, IncomingChunkState& state)
{
    const std::vector<FirstChunkFetch> fetches = state.Admit.Sweep();
    // The sender answers a batch request for chunk 0 with the whole first
    // chunk, its metadata and mode byte included; the request is queued on
    // the send socket, never waited for.
    const std::int32_t first[] = {0};
    for (const FirstChunkFetch& fetch : fetches)
        state.Admit.Fetched(fetch, SendChunkRequestBatch(platform::Ipv4Endpoint{fetch.Key.Address, fetch.Port},
                                                         fetch.Key.FileID, first, 1)
                                       == 0);
    QObject* const ownerForm = thread.OwnerForm();
    // A sweep that finished files posted its own refresh and reset the throttle.
    if (state.LastFilesPost == 0)
        state.FilesPostHeldBack = false;
    else if (state.FilesPostHeldBack)
        PostFilesRefresh(state, ownerForm);
}
