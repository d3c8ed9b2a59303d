#include "transfer/ChunkHandler.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/SystemQueries.h"
#include "core/WorkerMessages.h"
#include "crypto/SealedFrame.h"
#include "net/PeerTable.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferLimits.h"

#include <QObject>
#include <cstring>

namespace {

using transfer::ChunkSpan;
using transfer::ChunkWireLength;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kMemoryMarginMB = 200;
constexpr std::int64_t kDiskMarginMB = 500;

const QString kWarning = QStringLiteral("\u26A0\uFE0F ");

QString DecodeName(const std::uint8_t* bytes, std::size_t length)
{
    const void* zero = std::memchr(bytes, 0, length);
    if (zero != nullptr)
        length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes);
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(length));
}

// A name as a status line may show it: control characters would break the line.
QString ShownName(const QString& name)
{
    QString shown = name;
    for (QChar& c : shown)
        if (c.category() == QChar::Other_Control)
            c = QChar(0xFFFD);
    return shown;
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

// A temporary file name that no other transfer in the table uses. Called
// once per transfer, so the walk over the table does not grow with chunks.
void BuildTempPath(IncomingTransfer& transfer, double key)
{
    const QString folder = FilesFolderOf(SettingsDownloadFolder());
    if (!folder.isEmpty())
        platform::ForceDirectories(folder.toStdString());
    for (int suffix = 0;; ++suffix) {
        const QString candidate = TransferTempFile(folder, transfer.FileID, suffix);
        bool taken = false;
        for (const auto& [otherKey, other] : g_IncomingTransfers)
            if (otherKey != key && other.TempPath == candidate) {
                taken = true;
                break;
            }
        if (!taken) {
            transfer.TempPath = candidate;
            return;
        }
    }
}

enum class WriteOutcome { Written, Failed, NoTempFile };

// Under g_IncomingLock. The file descriptor is written directly with
// positioned writes, so there is no stream buffer to flush.
WriteOutcome WriteChunkData(IncomingTransfer& transfer, std::uint32_t index, const std::uint8_t* data,
                            std::size_t length)
{
    if (!OpenTransferTempFile(transfer)) {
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

// Under g_IncomingLock: the index counts as in, nothing is written, and the
// transfer's later chunks are dropped from now on.
void ApplyDecryptFailure(IncomingTransfer& transfer, std::uint32_t index)
{
    transfer.ReceivedChunks.Set(index);
    if (g_DecryptFailedIds.insert(transfer.FileID).second)
        PostLogLine(kWarning + QStringLiteral("[Decryption Failed] Chunk #") + QString::number(index)
                    + QStringLiteral(" for \"") + transfer.FileName + QStringLiteral("\" - check passphrase"));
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
        PostLogLine(kWarning + QStringLiteral("Incoming file rejected: invalid file name \"") + ShownName(name)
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
        platform::ForceDirectories(folder.toStdString());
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

void TakeFirstChunk(TUdpReceiverThread& thread, const FileChunkDatagram& chunk, QObject* ownerForm,
                    const platform::Ipv4Endpoint& source)
{
    const QString name = DecodeName(chunk.NameBytes, chunk.NameLen);
    {
        CriticalSectionGuard guard(g_IncomingLock);
        auto found = g_IncomingTransfers.find(chunk.FileID);
        if (found == g_IncomingTransfers.end()) {
            // A late copy of a first chunk must not start a finished file over.
            if (g_ReceivedTransfers.count(chunk.FileID) != 0)
                return;
            if (!CheckNewFirstChunk(chunk, name))
                return;
            found = g_IncomingTransfers.try_emplace(chunk.FileID).first;
            found->second.PeerIp = source.address;
        } else if (!IsFromTransferPeer(found->second, chunk, source)) {
            return;
        }
        IncomingTransfer& transfer = found->second;
        MarkPeerSeen(chunk.SenderUid);
        thread.WarnedFileIds().erase(chunk.FileID);
        RefreshSender(transfer, chunk.SenderUid);
        if (ownerForm != nullptr && transfer.SenderNick.isEmpty())
            PostLogLine(QStringLiteral("\u26A0 Could not match sender to peer list. From IP: ")
                        + QString::fromStdString(platform::Ipv4ToString(source.address))
                        + QStringLiteral(", port: ") + QString::number(source.port));

        if (transfer.TotalChunks == 0) {
            const bool sealed = transfer::IsSealedMode(chunk.Mode);
            transfer.FileSize = chunk.FileSize;
            transfer.TotalChunks = static_cast<std::int32_t>(chunk.TotalChunks);
            transfer.ReceivedChunks.Reset(chunk.TotalChunks);
            transfer.FileName = name;
            transfer.FileID = chunk.FileID;
            transfer.PeerUid = chunk.SenderUid;
            transfer.Encrypted = sealed ? 1 : 0;
            transfer.Voice = transfer::IsVoiceMode(chunk.Mode) ? 1 : 0;
            if (!HasRoomFor(transfer)) {
                g_IncomingTransfers.erase(found);
                g_DecryptFailedIds.erase(chunk.FileID);
                return;
            }
            if (!transfer.ReceivedChunks.Test(0)) {
                if (transfer.TempPath.isEmpty())
                    BuildTempPath(transfer, chunk.FileID);
                std::uint8_t opened[transfer::kFirstChunkPlainBytes];
                const std::uint8_t* data = chunk.Payload;
                std::size_t length = chunk.ChunkLen;
                if (sealed) {
                    std::size_t openedLength = 0;
                    if (!crypto::OpenFrame(chunk.Payload, chunk.ChunkLen, opened, sizeof opened, openedLength, nullptr,
                                           0)) {
                        ApplyDecryptFailure(transfer, 0);
                        return;
                    }
                    PostLogLine(QStringLiteral("\U0001F512 Received & decrypted first chunk for \"") + transfer.FileName
                                + QStringLiteral("\""));
                    data = opened;
                    length = openedLength;
                } else if (SettingsEncrypt()) {
                    PostLogLine(QStringLiteral("[!] Receiving UNENCRYPTED file \"") + transfer.FileName
                                + QStringLiteral("\" (encryption is ON)"));
                } else {
                    PostLogLine(QStringLiteral("Received first chunk for \"") + transfer.FileName + QStringLiteral("\""));
                }
                if (WriteChunkData(transfer, 0, data, length) == WriteOutcome::NoTempFile)
                    return;
            }
            RestartIdleClock(transfer, 0);
            transfer.NackWaves = 0;
        }
    }
    // First chunks refresh the grid every time; the throttle is the later chunks'.
    PostToWindow(ownerForm, WM_FILES_REFRESH, 0);
}

void TakeLaterChunk(TUdpReceiverThread& thread, const FileChunkDatagram& chunk, QObject* ownerForm,
                    const platform::Ipv4Endpoint& source)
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
                if (transfer.TempPath.isEmpty())
                    BuildTempPath(transfer, chunk.FileID);
                std::uint8_t opened[transfer::kLaterChunkPlainBytes];
                const std::uint8_t* data = chunk.Payload;
                std::size_t length = chunk.ChunkLen;
                if (sealed) {
                    std::size_t openedLength = 0;
                    if (!crypto::OpenFrame(chunk.Payload, chunk.ChunkLen, opened, sizeof opened, openedLength, nullptr,
                                           index)) {
                        ApplyDecryptFailure(transfer, index);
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
    case After::Unknown:
        if (thread.WarnedFileIds().insert(chunk.FileID).second) {
            const QString sender = chunk.SenderUid <= 0.0 ? QStringLiteral("unknown sender") : PeerNameByUid(chunk.SenderUid);
            PostLogLine(QStringLiteral("Discarding chunks from ") + sender
                        + QStringLiteral(": initial metadata not yet received."));
        }
        return;
    case After::NoName:
        PostLogLine(QStringLiteral("Discarding chunk #") + QString::number(index)
                    + QStringLiteral(": metadata is incomplete (no filename)."));
        return;
    case After::Taken: {
        QObject* const owner = thread.OwnerForm();
        if (ownerForm == nullptr || owner == nullptr)
            return;
        const std::uint32_t now = platform::TickCount();
        std::uint32_t& last = thread.LastFilesPost();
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

void HandleIncomingChunk(TUdpReceiverThread& thread, const FileChunkDatagram& chunk, QObject* ownerForm,
                         const platform::Ipv4Endpoint& source)
{
    if (chunk.First)
        TakeFirstChunk(thread, chunk, ownerForm, source);
    else
        TakeLaterChunk(thread, chunk, ownerForm, source);
}
