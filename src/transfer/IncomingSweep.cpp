#include "transfer/IncomingSweep.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/MessageLogFile.h"
#include "core/SystemQueries.h"
#include "core/WorkerMessages.h"
#include "net/PeerTable.h"
#include "net/SendSocket.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/NativePath.h"
#include "transfer/ChunkHandler.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferLimits.h"
#include "transfer/TransferRecords.h"

#include <QLocale>
#include <arpa/inet.h>
#include <memory>

namespace {

const QString kWarning = QStringLiteral("\u26A0\uFE0F ");
constexpr std::uint32_t kMaxNackIntervalMs = 5000;

struct SweepState {
    std::uint32_t now = 0;
    std::vector<double> keysToRemove;
    std::vector<QString> pending;
    std::vector<CompletedTransfer> completed;
};

void RemoveFile(const QString& path)
{
    platform::RemoveName(platform::NativePath(path));
}

// Under g_IncomingLock: moves the entry's data into a hand-over record and
// leaves the finished entry in g_ReceivedTransfers.
void HandOver(double key, IncomingTransfer& entry, SweepState& state)
{
    const QString files = FilesFolderOf(SettingsDownloadFolder());
    const QString folder = entry.Voice ? files + QStringLiteral("VOICE/") : files;
    entry.FileName = BareFileName(entry.FileName);

    CompletedTransfer record;
    record.Key = key;
    record.FileName = entry.FileName;
    record.Voice = entry.Voice != 0;
    record.SenderNick = entry.SenderNick;
    record.SenderUid = entry.SenderUid;
    record.TotalChunks = entry.TotalChunks;
    record.FileSize = entry.FileSize;
    record.FileID = entry.FileID;
    record.TempPath = entry.TempPath;
    record.TargetPath = folder + entry.FileName;
    record.ReceivedChunks.swap(entry.ReceivedChunks);
    record.PeerIp = entry.PeerIp;
    record.TempFileCreated = entry.TempFileCreated;
    record.ChunksWritten = entry.ChunksWritten;
    record.DecryptFailed = g_DecryptFailedIds.count(key) != 0;
    // After a receiver restart the file is opened again, if its name still
    // holds the very file this transfer wrote.
    if (entry.TempFile < 0 && entry.TempFileCreated)
        OpenTransferTempFile(entry);
    record.TempFile.Reset(entry.TempFile);
    entry.TempFile = -1;

    // Shown as arriving until the file is saved; never as complete when the
    // saving fails.
    entry.Saving = true;
    g_ReceivedTransfers[key] = entry;
    state.keysToRemove.push_back(key);
    state.completed.push_back(std::move(record));
}

void ExpireEntry(double key, IncomingTransfer& entry, SweepState& state)
{
    state.keysToRemove.push_back(key);
    state.pending.push_back(QStringLiteral("Incomplete file (ID=") + TransferIdText(key)
                            + QStringLiteral(") timed out and removed."));
    CloseTransferTempFile(entry);
    // Only the file this transfer made: whatever else has the name stays.
    if (TempPathIsTransfersFile(entry))
        RemoveFile(entry.TempPath);
}

void RunWave(IncomingTransfer& entry, SweepState& state)
{
    std::int32_t nextCursor = entry.NackCursor;
    const std::vector<std::int32_t> wave =
        CollectMissingChunks(entry.ReceivedChunks, entry.TotalChunks, entry.NackCursor, nextCursor);
    if (wave.empty())
        return;
    entry.NackCursor = nextCursor;
    if (entry.SenderNick.isEmpty() && entry.SenderUid > 0.0) {
        CriticalSectionGuard guard(g_PeersLock);
        const auto peer = g_Peers.find(entry.SenderUid);
        if (peer != g_Peers.end() && peer->second.NickName[0] != 0)
            entry.SenderNick = FieldText(peer->second.NickName);
    }
    if (entry.SenderNick.isEmpty()) {
        state.pending.push_back(QStringLiteral("Warning: cannot NACK, sender unknown for ") + entry.FileName);
        return;
    }
    SendChunkRequestBatch(entry.SenderNick, entry.FileID, wave.data(), static_cast<int>(wave.size()));
    entry.LastNackTick = state.now;
    ++entry.NackWaves;
    entry.NackSent = 1;
    state.pending.push_back(QStringLiteral("File ID=") + TransferIdText(entry.FileID) + QStringLiteral(": NACK wave #")
                            + QString::number(entry.NackWaves) + QStringLiteral(" requested ")
                            + QString::number(wave.size()) + QStringLiteral(" chunk(s)."));
}

void RequestOrExpire(double key, IncomingTransfer& entry, SweepState& state)
{
    if (g_DecryptFailedIds.count(key) != 0)
        return;
    const std::uint32_t age = TickSpan(state.now, entry.LastChunkTick);
    // Repeats keep the idle clock young; only a chunk that brings something
    // new keeps the transfer.
    if (TickSpan(state.now, entry.LastNewChunkTick) >= kIncomingExpiryMs) {
        ExpireEntry(key, entry, state);
        return;
    }
    if (age >= kNackQuietMs && age <= kNackLastAgeMs) {
        if (TickSpan(state.now, entry.LastNackTick) < NackIntervalMs(entry.NackWaves))
            return;
        RunWave(entry, state);
    } else if (age >= kIncomingExpiryMs) {
        ExpireEntry(key, entry, state);
    }
}

// Whether the name still holds the file behind the descriptor.
bool NamesFile(const QString& path, const platform::FileIdentity& file)
{
    const platform::FileIdentity named = platform::IdentityOfName(platform::NativePath(path));
    return named.regular && named.SameFile(file);
}

// Removes the temporary name only while it holds this transfer's file.
void RemoveTempName(const QString& temp, const platform::FileIdentity& file)
{
    if (NamesFile(temp, file))
        RemoveFile(temp);
}

// Puts the file behind the descriptor at target: renamed there while its
// temporary name still holds it, else (or when that fails, or the target
// then is another file) copied from the descriptor. False when the file is
// not at target afterwards.
bool MoveIntoPlace(int fd, const platform::FileIdentity& file, const QString& temp, const QString& target)
{
    // rename(2) replaces a file of the same name in one step.
    if (NamesFile(temp, file) && platform::RenameFile(platform::NativePath(temp), platform::NativePath(target))
        && NamesFile(target, file))
        return true;
    if (!platform::CopyDescriptorOver(fd, platform::NativePath(target), 0600))
        return false;
    RemoveTempName(temp, file);
    return true;
}

// The receipt goes to the address the chunks came from, at the read port
// the sender's peer entry announced.
void SendReceipt(const CompletedTransfer& record)
{
    std::uint16_t readPort = 0;
    bool found = false;
    {
        CriticalSectionGuard guard(g_PeersLock);
        const auto peer = g_Peers.find(record.SenderUid);
        if (peer != g_Peers.end()) {
            readPort = ntohs(peer->second.Addr.Port);
            found = true;
        }
    }
    if (!found) {
        CriticalSectionGuard guard(g_PeersLock);
        for (const auto& [uid, peer] : g_Peers)
            if (FieldText(peer.NickName) == record.SenderNick) {
                readPort = ntohs(peer.Addr.Port);
                found = true;
                break;
            }
    }
    if (!found || record.PeerIp == 0 || g_SendSocket.load() == -1) {
        PostLogLine(QStringLiteral("Cannot send file receipt ACK: peer address not found."));
        return;
    }
    const transfer::FileReceiptAck ack = transfer::MakeFileReceiptAck(
        record.FileID, SettingsUid(), record.FileSize, record.TotalChunks < 0 ? 0 : record.TotalChunks, record.FileName);
    std::uint8_t bytes[transfer::kFileReceiptAckSize];
    transfer::EncodeFileReceiptAck(ack, bytes);
    if (SendOnSendSocket(bytes, sizeof bytes, platform::Ipv4Endpoint{record.PeerIp, readPort}) < 0)
        PostLogLine(QStringLiteral("Failed to send file receipt ACK (sendto error)."));
}

// The finished record of the file in g_ReceivedTransfers: saved, or failed.
void MarkSaved(const CompletedTransfer& record, bool saved)
{
    CriticalSectionGuard guard(g_IncomingLock);
    const auto found = g_ReceivedTransfers.find(record.Key);
    if (found != g_ReceivedTransfers.end() && found->second.Saving) {
        found->second.Saving = false;
        found->second.SaveFailed = !saved;
    }
}

void Finish(const CompletedTransfer& record, TUdpReceiverThread& receiver, SweepState& state)
{
    const QString& target = record.TargetPath;
    const QString failed = QStringLiteral("File save failed: ") + target;
    // Only the file this run created and wrote holds this transfer's chunks;
    // a file of that name left by an earlier run, or put there since, does not.
    const platform::FileIdentity file = platform::IdentityOfDescriptor(record.TempFile.Get());
    if (record.TempPath.isEmpty() || !record.TempFileCreated || !file.ok) {
        PostLogLine(kWarning + QStringLiteral("Temp file missing for: ") + target);
        state.pending.push_back(failed);
        MarkSaved(record, false);
        return;
    }
    const bool whole = record.TotalChunks > 0 && record.ReceivedChunks.Size() == std::uint32_t(record.TotalChunks)
                       && record.ReceivedChunks.FindMissing(0, std::uint32_t(record.TotalChunks)) < 0
                       && record.ChunksWritten == std::uint32_t(record.TotalChunks) && !record.DecryptFailed
                       && file.regular && file.size == record.FileSize;
    if (!whole) {
        PostLogLine(kWarning + QStringLiteral("Incomplete temp file for: ") + target);
        RemoveTempName(record.TempPath, file);
        state.pending.push_back(failed);
        MarkSaved(record, false);
        return;
    }
    if (record.Voice)
        EnsureVoiceFolder();
    else
        EnsureFilesFolder();
    if (!IsSafeReceivedName(record.FileName) || !MoveIntoPlace(record.TempFile.Get(), file, record.TempPath, target)) {
        PostLogLine(QStringLiteral("File finalization failed: ") + target);
        state.pending.push_back(failed);
        MarkSaved(record, false);
        return;
    }
    MarkSaved(record, true);

    IncomingTransfer saved;
    saved.FileName = record.FileName;
    saved.FileSize = record.FileSize;
    saved.TotalChunks = record.TotalChunks;
    saved.FileID = record.FileID;
    saved.SenderNick = record.SenderNick;
    AppendReceivedFile(saved);

    const QString stamp = ChatTimeStampNow();
    const QString label = record.SenderNick.isEmpty() ? QStringLiteral("unknown") : record.SenderNick;
    const QString chatLine =
        record.Voice ? stamp + QStringLiteral(" [system]:\r\n") + QStringLiteral("VOICE from ") + label
                           + QStringLiteral(": ") + record.FileName + QStringLiteral("\r\n")
                     : stamp + QStringLiteral(" [system]:\r\n") + QStringLiteral("File \"") + record.FileName
                           + QStringLiteral("\" from ") + label + QStringLiteral(" saved to ") + target
                           + QStringLiteral("\r\n");
    if (record.Voice && SettingsAutoPlayVoice() && !SettingsDeepWork())
        PostToMainWindow(WM_VOICE_AUTOPLAY, 0, std::make_unique<TextPayload>(target));

    const platform::DateTime local = platform::LocalNow();
    {
        CriticalSectionGuard guard(g_IncomingLock);
        g_ReceivedWhen[record.FileID] = ChatTimeStamp(local);
    }
    AppendReceivedWhen(record.FileID, local);
    TrimReceivedWhen();

    AddChatLine(chatLine);
    SaveMessageLog();
    PostToWindow(receiver.OwnerForm(), WM_CHAT_REFRESH, 0);
    if (!record.Voice)
        state.pending.push_back(QStringLiteral("File ") + record.FileName + QStringLiteral(" saved to ") + target);

    QObject* const owner = receiver.OwnerForm();
    if (owner != nullptr) {
        const QString nick = record.SenderNick.isEmpty() ? QStringLiteral("peer") : record.SenderNick;
        auto notification = std::make_unique<NotificationRecord>();
        notification->Text = (record.Voice ? QStringLiteral("VOICE from ") : QStringLiteral("File received from "))
                             + nick + QStringLiteral(": ") + record.FileName;
        notification->Badge = true;
        PostToWindow(owner, WM_SHOW_NOTIFICATION, 0, std::move(notification));
    }
    SendReceipt(record);
}

} // namespace

std::uint32_t NackIntervalMs(std::int32_t waves)
{
    const std::int64_t interval = 700 + 200 * std::int64_t(waves);
    return interval >= kMaxNackIntervalMs ? kMaxNackIntervalMs : static_cast<std::uint32_t>(interval < 0 ? 0 : interval);
}

std::vector<std::int32_t> CollectMissingChunks(const ReceivedChunkBitmap& received, std::int32_t totalChunks,
                                               std::int32_t cursor, std::int32_t& nextCursor)
{
    std::vector<std::int32_t> wave;
    nextCursor = cursor;
    if (totalChunks <= 0)
        return wave;
    const auto total = static_cast<std::uint32_t>(totalChunks);
    std::uint32_t c = cursor >= 0 && cursor < totalChunks ? static_cast<std::uint32_t>(cursor) : 0;
    std::uint64_t left = total; // indexes still to visit
    while (wave.size() < kNackWaveIndexes && left > 0) {
        const std::uint32_t end = std::uint64_t(c) + left >= total ? total : static_cast<std::uint32_t>(c + left);
        const std::int64_t missing = received.FindMissing(c, end);
        if (missing < 0) {
            left -= end - c;
            c = end == total ? 0 : end;
            continue;
        }
        wave.push_back(static_cast<std::int32_t>(missing));
        left -= std::uint64_t(missing) - c + 1;
        c = std::uint32_t(missing) + 1 == total ? 0 : std::uint32_t(missing) + 1;
    }
    if (!wave.empty())
        nextCursor = static_cast<std::int32_t>(c);
    return wave;
}

int SendChunkRequestBatch(QString nickname, double fileId, const std::int32_t* indexes, int count)
{
    std::vector<std::uint8_t> datagram;
    if (count <= 0 || !transfer::EncodeFileRequestBatch(fileId, indexes, std::size_t(count), datagram))
        return -1;
    // The datagram repeats the type byte; SendPacketToPeer puts the first one.
    return SendPacketToPeer(nickname, transfer::R_FILE_REQUEST_BATCH, datagram.data() + 1,
                            static_cast<int>(datagram.size() - 1));
}

QString TransferIdText(double id)
{
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(id, 'g', 15);
}

void SweepIncomingTransfers(TUdpReceiverThread& receiver, IncomingChunkState& chunks)
{
    if (g_AppClosing.load(std::memory_order_relaxed) != 0)
        return;
    SweepState state;
    state.now = platform::TickCount();
    {
        CriticalSectionGuard guard(g_IncomingLock);
        for (auto& [key, entry] : g_IncomingTransfers) {
            if (entry.TotalChunks <= 0)
                continue;
            if (entry.ReceivedChunks.Count() == std::uint32_t(entry.TotalChunks))
                HandOver(key, entry, state);
            else
                RequestOrExpire(key, entry, state);
        }
        for (double key : state.keysToRemove) {
            g_IncomingTransfers.erase(key);
            g_DecryptFailedIds.erase(key);
        }
    }
    for (const CompletedTransfer& record : state.completed)
        Finish(record, receiver, state);
    for (const QString& line : state.pending)
        PostLogLine(line);
    if (!state.completed.empty()) {
        chunks.LastFilesPost = 0;
        PostToWindow(receiver.OwnerForm(), WM_FILES_REFRESH, 1);
    }
    AdmitWaitingFirstChunks(receiver, chunks);
}
