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
#include "transfer/IncomingTransfer.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferLimits.h"

#include <QObject>
#include <cstring>

using transfer::FileChunkDatagram;

namespace {

using transfer::ChunkSpan;
using transfer::ChunkWireLength;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kMemoryMarginMB = 200;
constexpr std::int64_t kDiskMarginMB = 500;

const QString kWarning = QStringLiteral("\u26A0\uFE0F ");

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
bool CreateTempFile(IncomingTransfer& transfer, double key)
{
    const QString folder = FilesFolderOf(SettingsDownloadFolder());
    if (!folder.isEmpty())
        platform::ForceDirectories(platform::NativePath(folder));
    for (int suffix = 0; suffix < kTempNameTries; ++suffix) {
        const QString candidate = TransferTempFile(folder, transfer.FileID, suffix);
        bool used = false;
        for (const auto& [otherKey, other] : g_IncomingTransfers)
            if (otherKey != key && other.TempPath == candidate) {
                used = true;
                break;
            }
        if (used)
            continue;
        transfer.TempPath = candidate;
        bool taken = false;
        if (CreateTransferTempFile(transfer, taken))
            return true;
        if (!taken)
            return false;
    }
    return false;
}

// Lines about FileIDs that outside input picks: once per id, and within the
// budget of their kind.
void PostReported(ReportedFileIds& ids, double id, const QString& line)
{
    if (!ids.insert(id))
        return;
    std::uint32_t heldBack = 0;
    if (!ids.MayReport(platform::TickCount(), heldBack))
        return;
    PostLogLine(line);
    if (heldBack > 0)
        PostLogLine(QStringLiteral("(") + QString::number(heldBack) + QStringLiteral(" similar lines not shown)"));
}

enum class WriteOutcome { Written, Failed, NoTempFile };

// Under g_IncomingLock. The file descriptor is written directly with
// positioned writes, so there is no stream buffer to flush.
WriteOutcome WriteChunkData(IncomingTransfer& transfer, std::uint32_t index, const std::uint8_t* data,
                            std::size_t length)
{
    const bool open = transfer.TempFile >= 0
                      || (transfer.TempFileCreated ? OpenTransferTempFile(transfer)
                                                   : CreateTempFile(transfer, transfer.FileID));
    if (!open) {
        PostLogLine(kWarning + QStringLiteral("Cannot create temp file: ") + transfer.TempPath);
        return WriteOutcome::NoTempFile;
    }
    if (!WriteTransferChunk(transfer.TempFile, ChunkSpan(index, transfer.Encrypted != 0), data, length)) {
        PostLogLine(kWarning + QStringLiteral("Write failed for chunk #") + QString::number(index)
                    + QStringLiteral(" in \"") + transfer.FileName + QStringLiteral("\""));
        return WriteOutcome::Failed;
    }
    transfer.ReceivedChunks.Set(index);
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
    const std::int64_t free = FreeDiskSpaceMB(root);
    const std::int64_t available = AvailableMemoryMB();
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

// Under g_IncomingLock: whether a new transfer from this source fits the
// transfer caps and the chunk-map budget; the refusal's line is posted once
// per FileID.
bool HasSlotFor(IncomingChunkState& state, const FileChunkDatagram& chunk, const QString& name,
                const platform::Ipv4Endpoint& source)
{
    const std::size_t cap = IncomingTransferCap();
    std::size_t fromPeer = 0;
    for (const auto& [key, other] : g_IncomingTransfers)
        fromPeer += other.PeerIp == source.address ? 1 : 0;
    QString reason;
    if (g_IncomingTransfers.size() >= cap)
        reason = QString::number(g_IncomingTransfers.size()) + QStringLiteral(" transfers in progress (at most ")
                 + QString::number(cap) + QStringLiteral(")");
    else if (fromPeer >= kMaxIncomingTransfersPerPeer)
        reason = QString::number(fromPeer) + QStringLiteral(" transfers in progress from ")
                 + QString::fromStdString(platform::Ipv4ToString(source.address)) + QStringLiteral(" (at most ")
                 + QString::number(kMaxIncomingTransfersPerPeer) + QStringLiteral(")");
    else if (ReceivedChunkBitmap::HeldBytes() + ReceivedChunkBitmap::BytesFor(chunk.TotalChunks) > kChunkMapBudgetBytes)
        reason = QStringLiteral("the chunk maps of the transfers in progress would pass ")
                 + QString::number(kChunkMapBudgetBytes >> 20) + QStringLiteral(" MB");
    else
        return true;
    PostReported(state.RefusedFileIds, chunk.FileID,
                 QStringLiteral("File '") + ShownText(name) + QStringLiteral("' rejected: ") + reason);
    return false;
}

// A first chunk of a transfer the table already has: it refreshes the
// sender and changes nothing else.
void TakeRepeatedFirstChunk(IncomingChunkState& state, IncomingTransfer& transfer, const FileChunkDatagram& chunk,
                            QObject* ownerForm, const platform::Ipv4Endpoint& source)
{
    MarkPeerSeen(chunk.SenderUid);
    state.WarnedFileIds.erase(chunk.FileID);
    RefreshSender(transfer, chunk.SenderUid);
    if (ownerForm != nullptr && transfer.SenderNick.isEmpty())
        PostLogLine(QStringLiteral("\u26A0 Could not match sender to peer list. From IP: ")
                    + QString::fromStdString(platform::Ipv4ToString(source.address)) + QStringLiteral(", port: ")
                    + QString::number(source.port));
}

// A first chunk that would start a transfer. Everything that can refuse it
// comes before anything is kept: the checks, the caps, the opening of a
// sealed chunk and the room for the file; only then is the record made and
// its chunk map sized. Under g_IncomingLock; false when nothing was kept.
bool TakeNewFirstChunk(IncomingChunkState& state, const FileChunkDatagram& chunk, const QString& name,
                       QObject* ownerForm, const platform::Ipv4Endpoint& source)
{
    // A late copy of a first chunk must not start a finished file over.
    if (g_ReceivedTransfers.count(chunk.FileID) != 0)
        return false;
    if (!CheckNewFirstChunk(chunk, name) || !HasSlotFor(state, chunk, name, source))
        return false;
    const bool sealed = transfer::IsSealedMode(chunk.Mode);
    std::uint8_t opened[transfer::kFirstChunkPlainBytes];
    const std::uint8_t* data = chunk.Payload;
    std::size_t length = chunk.ChunkLen;
    if (sealed) {
        std::size_t openedLength = 0;
        if (!crypto::OpenFrame(chunk.Payload, chunk.ChunkLen, opened, sizeof opened, openedLength, nullptr, 0)) {
            // Another pass phrase: its later chunks are dropped without lines.
            PostReported(g_DecryptFailedIds, chunk.FileID, DecryptFailedLine(0, name));
            return false;
        }
        data = opened;
        length = openedLength;
    }

    MarkPeerSeen(chunk.SenderUid);
    state.WarnedFileIds.erase(chunk.FileID);
    g_DecryptFailedIds.erase(chunk.FileID);
    IncomingTransfer candidate;
    candidate.PeerIp = source.address;
    RefreshSender(candidate, chunk.SenderUid);
    if (ownerForm != nullptr && candidate.SenderNick.isEmpty())
        PostLogLine(QStringLiteral("\u26A0 Could not match sender to peer list. From IP: ")
                    + QString::fromStdString(platform::Ipv4ToString(source.address)) + QStringLiteral(", port: ")
                    + QString::number(source.port));
    candidate.FileSize = chunk.FileSize;
    candidate.TotalChunks = static_cast<std::int32_t>(chunk.TotalChunks);
    candidate.FileName = name;
    candidate.FileID = chunk.FileID;
    candidate.PeerUid = chunk.SenderUid;
    candidate.Encrypted = sealed ? 1 : 0;
    candidate.Voice = transfer::IsVoiceMode(chunk.Mode) ? 1 : 0;
    if (!HasRoomFor(candidate))
        return false;

    candidate.ReceivedChunks.Reset(chunk.TotalChunks);
    IncomingTransfer& transfer = g_IncomingTransfers.emplace(chunk.FileID, std::move(candidate)).first->second;
    if (sealed)
        PostLogLine(QStringLiteral("\U0001F512 Received & decrypted first chunk for \"") + transfer.FileName
                    + QStringLiteral("\""));
    else if (SettingsEncrypt())
        PostLogLine(QStringLiteral("[!] Receiving UNENCRYPTED file \"") + transfer.FileName
                    + QStringLiteral("\" (encryption is ON)"));
    else
        PostLogLine(QStringLiteral("Received first chunk for \"") + transfer.FileName + QStringLiteral("\""));
    // A temporary file that cannot be made leaves the record idle; it expires.
    if (WriteChunkData(transfer, 0, data, length) == WriteOutcome::NoTempFile)
        return false;
    RestartIdleClock(transfer, 0);
    transfer.NackWaves = 0;
    return true;
}

void TakeFirstChunk(IncomingChunkState& state, const FileChunkDatagram& chunk, QObject* ownerForm,
                    const platform::Ipv4Endpoint& source)
{
    const QString name = transfer::ChunkFileName(chunk);
    {
        CriticalSectionGuard guard(g_IncomingLock);
        const auto found = g_IncomingTransfers.find(chunk.FileID);
        if (found == g_IncomingTransfers.end()) {
            if (!TakeNewFirstChunk(state, chunk, name, ownerForm, source))
                return;
        } else {
            if (!IsFromTransferPeer(found->second, chunk, source))
                return;
            TakeRepeatedFirstChunk(state, found->second, chunk, ownerForm, source);
        }
    }
    // First chunks refresh the grid every time; the throttle is the later chunks'.
    PostToWindow(ownerForm, WM_FILES_REFRESH, 0);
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
                if (WriteChunkData(transfer, index, data, length) == WriteOutcome::NoTempFile)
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
        const std::uint32_t now = platform::TickCount();
        std::uint32_t& last = state.LastFilesPost;
        if (last != 0 && TickSpan(now, last) < kFilesRefreshThrottleMs)
            return;
        last = now;
        PostToWindow(owner, WM_FILES_REFRESH, 0);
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
