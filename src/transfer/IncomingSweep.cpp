#include "transfer/IncomingSweep.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/MessageLogFile.h"
#include "core/ShownText.h"
#include "core/SystemQueries.h"
#include "core/WorkerMessages.h"
#include "net/PeerTable.h"
#include "net/SendSocket.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/NativePath.h"
#include "transfer/ChunkHandler.h"
#include "transfer/IncomingRows.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/ReceivedNames.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferLimits.h"
#include "transfer/TransferRecords.h"

#include <QLocale>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace {

const QString kWarning = QStringLiteral("\u26A0\uFE0F ");
constexpr std::uint32_t kMaxNackIntervalMs = 5000;

// A wave built under g_IncomingLock and sent after it is released.
struct PlannedWave {
    TransferKey Key; // the entry's
    std::vector<std::int32_t> Indexes;
    std::int32_t CursorBefore = 0;
    std::int32_t CursorAfter = 0;
    platform::Ipv4Endpoint To;
    bool Sent = false;
};

std::uint64_t WaveBytes(const PlannedWave& wave) { return transfer::kFileRequestBatchHead + 4 * wave.Indexes.size(); }

// The stretch a scan from cursor visited, ending before next.
std::uint32_t ScannedSpan(std::int32_t cursor, std::int32_t next, std::int32_t totalChunks, std::uint32_t visit)
{
    const auto total = static_cast<std::uint32_t>(totalChunks);
    const std::uint32_t start = cursor >= 0 && cursor < totalChunks ? std::uint32_t(cursor) : 0;
    const auto span = static_cast<std::uint32_t>((std::uint64_t(std::uint32_t(next)) + total - start) % total);
    return span == 0 ? std::min(total, visit) : span;
}

struct SweepState {
    std::uint32_t now = 0;
    std::vector<TransferKey> keysToRemove;
    std::vector<QString> pending;
    std::vector<CompletedTransfer> completed;
    std::vector<PlannedWave> waves;
    std::uint32_t unknownSenders = 0;
    std::uint32_t saved = 0; // files saved in this pass
    // How soon an answered wave's follower is due, when one waits.
    std::optional<std::uint32_t> nextWaveInMs;
};

// Warnings about transfers whose sender has no peer entry, per pass: a host
// can start thousands of such transfers, one honest file needs one line.
constexpr std::uint32_t kUnknownSenderLinesPerPass = 5;

// Where a transfer's waves and receipt go: where the peer entry of its UID
// (the first nonzero UID its chunks carried) is now, moved only by that
// UID's own hellos; its chunks follow it there (the chunk handler). Never
// found by nickname: a namesake is another node.
// When nick is given and empty, it gets that entry's nickname.
bool FindTransferSender(std::uint32_t peerIp, double peerUid, double senderUid, platform::Ipv4Endpoint& to,
                        QString* nick = nullptr)
{
    const double uid = peerUid != 0.0 ? peerUid : senderUid;
    if (peerIp == 0 || uid <= 0.0)
        return false;
    CriticalSectionGuard guard(g_PeersLock);
    const auto peer = g_Peers.find(uid);
    if (peer == g_Peers.end())
        return false;
    to = EndpointOf(peer->second.Addr);
    if (nick != nullptr && nick->isEmpty())
        *nick = FieldText(peer->second.NickName);
    return true;
}

void RemoveFile(const QString& path)
{
    platform::RemoveName(platform::NativePath(path));
}

// Under g_IncomingLock: moves the entry's data into a hand-over record and
// leaves the finished entry in g_ReceivedTransfers.
void HandOver(const TransferKey& key, IncomingTransfer& entry, SweepState& state)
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
    record.PeerUid = entry.PeerUid;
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
    KeepReceivedTransfer(key, FinishedFileOf(entry));
    state.keysToRemove.push_back(key);
    state.completed.push_back(std::move(record));
}

void ExpireEntry(const TransferKey& key, IncomingTransfer& entry, SweepState& state)
{
    state.keysToRemove.push_back(key);
    state.pending.push_back(QStringLiteral("Incomplete file (ID=") + TransferIdText(key.FileID)
                            + QStringLiteral(") timed out and removed."));
    CloseTransferTempFile(entry);
    // Only the file this transfer made: whatever else has the name stays.
    if (TempPathIsTransfersFile(entry))
        RemoveFile(entry.TempPath);
}

// Under g_IncomingLock: builds the entry's next wave over what is not on its
// way already; it is sent, and only then counted, after the lock is released
// (SendWaves). A wave of the silence owes nothing to an answer and starts
// the waves in flight anew. False when no wave was built.
bool RunWave(const TransferKey& key, IncomingTransfer& entry, SweepState& state, bool silence)
{
    PlannedWave wave;
    // The sender first: a wave that cannot go is not worth its scan, and a
    // host can keep thousands of transfers of unknown senders in the table
    // while the sweep runs after every burst. The cursor stays for the first
    // wave that can go.
    if (!FindTransferSender(entry.PeerIp, entry.PeerUid, entry.SenderUid, wave.To, &entry.SenderNick)) {
        if (silence && ++state.unknownSenders <= kUnknownSenderLinesPerPass)
            state.pending.push_back(QStringLiteral("Warning: cannot NACK, sender unknown for ")
                                    + ShownText(entry.FileName));
        return false;
    }
    if (silence)
        entry.Waves.Clear();
    // Paid for by what the sender sent of this file: one datagram of its
    // chunks a wave, and their bytes for the wave's.
    if (entry.AskedDatagrams >= entry.HeardDatagrams)
        return false;
    const std::uint64_t room = entry.HeardBytes > entry.AskedBytes ? entry.HeardBytes - entry.AskedBytes : 0;
    const std::uint64_t affordable = room > transfer::kFileRequestBatchHead ? (room - transfer::kFileRequestBatchHead) / 4 : 0;
    const std::uint32_t askable = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(entry.Waves.Askable(static_cast<std::uint32_t>(entry.TotalChunks)), affordable));
    if (askable == 0)
        return false;
    wave.CursorBefore = entry.NackCursor;
    wave.Indexes = CollectMissingChunks(entry.ReceivedChunks, entry.TotalChunks, entry.NackCursor, wave.CursorAfter,
                                        askable);
    if (wave.Indexes.empty())
        return false;
    const std::uint32_t start =
        entry.NackCursor >= 0 && entry.NackCursor < entry.TotalChunks ? std::uint32_t(entry.NackCursor) : 0;
    entry.Waves.Asked(start, ScannedSpan(entry.NackCursor, wave.CursorAfter, entry.TotalChunks, askable),
                      static_cast<std::uint32_t>(wave.Indexes.size()), state.now, !silence);
    entry.NackCursor = wave.CursorAfter;
    ++entry.AskedDatagrams;
    entry.AskedBytes += WaveBytes(wave);
    wave.Key = key;
    state.waves.push_back(std::move(wave));
    return true;
}

// A wave the send queue gave up counts as one that did not go: its cursor
// goes back and it is not counted. The queue's thread only leaves a note in
// a mailbox of its own (a leaf lock, held for a push or a swap): the entry is
// changed by the next sweep, under g_IncomingLock, which the receiver holds
// across its writes, and a text queued behind the wave never waits for the
// disk. At the close nothing is undone.
struct GivenUpWave {
    TransferKey Key;
    std::int32_t CursorBefore = 0;
    std::int32_t CursorAfter = 0;
    std::int32_t WavesAfter = 0;
    std::uint64_t Bytes = 0;
};

class GivenUpWaves {
public:
    void Post(const GivenUpWave& wave)
    {
        std::lock_guard<std::mutex> guard(FLock);
        // One per wave the queue held, and it holds at most its entries; a
        // note beyond that bound only leaves a wave counted that did not go.
        if (FWaves.size() < kMaxNotes)
            FWaves.push_back(wave);
    }
    std::vector<GivenUpWave> Take()
    {
        std::vector<GivenUpWave> taken;
        std::lock_guard<std::mutex> guard(FLock);
        taken.swap(FWaves);
        return taken;
    }

private:
    static constexpr std::size_t kMaxNotes = 131072;
    std::mutex FLock;
    std::vector<GivenUpWave> FWaves;
};

// Never destroyed: the queue's thread may outlive a close that stopped waiting for it.
GivenUpWaves& WavesGivenUp()
{
    static auto* waves = new GivenUpWaves;
    return *waves;
}

class WaveGiveUp final : public GiveUpNotice {
public:
    WaveGiveUp(const TransferKey& key, std::int32_t cursorBefore, std::int32_t cursorAfter, std::uint64_t bytes)
        : FKey(key), FCursorBefore(cursorBefore), FCursorAfter(cursorAfter), FBytes(bytes)
    {
    }
    void Counted(std::int32_t waves) { FWavesAfter = waves; }
    void GivenUp(const platform::Ipv4Endpoint&, Why why) override
    {
        if (why == Why::Close)
            return;
        WavesGivenUp().Post({FKey, FCursorBefore, FCursorAfter, FWavesAfter.load(), FBytes});
    }

private:
    const TransferKey FKey;
    const std::int32_t FCursorBefore;
    const std::int32_t FCursorAfter;
    const std::uint64_t FBytes;
    std::atomic<std::int32_t> FWavesAfter{0};
};

// A wave that never went leaves what it would have spent to the next one.
void RefundWave(IncomingTransfer& entry, std::uint64_t bytes)
{
    entry.AskedDatagrams -= std::min<std::uint32_t>(entry.AskedDatagrams, 1);
    entry.AskedBytes -= std::min(entry.AskedBytes, bytes);
}

// Under g_IncomingLock: the waves the queue gave up since the last pass.
void UndoGivenUpWaves()
{
    for (const GivenUpWave& wave : WavesGivenUp().Take()) {
        const auto found = g_IncomingTransfers.find(wave.Key);
        if (found == g_IncomingTransfers.end())
            continue;
        IncomingTransfer& entry = found->second;
        RefundWave(entry, wave.Bytes);
        if (entry.NackCursor == wave.CursorAfter)
            entry.NackCursor = wave.CursorBefore;
        if (wave.WavesAfter > 0 && entry.NackWaves == wave.WavesAfter)
            --entry.NackWaves;
    }
}

// Sends the waves of the pass with no lock held; a wave is counted (and its
// line posted) only once it went. One that did not go is asked again from
// the same place at the next pass. The entry may be gone meanwhile.
void SendWaves(SweepState& state)
{
    if (state.waves.empty())
        return;
    std::vector<std::shared_ptr<WaveGiveUp>> notices;
    for (std::size_t i = 0; i < state.waves.size(); ++i) {
        PlannedWave& wave = state.waves[i];
        notices.push_back(std::make_shared<WaveGiveUp>(wave.Key, wave.CursorBefore, wave.CursorAfter, WaveBytes(wave)));
        // An entry's waves go in order: none after one that could not.
        if (i > 0 && state.waves[i - 1].Key == wave.Key && !state.waves[i - 1].Sent)
            continue;
        wave.Sent = SendChunkRequestBatch(wave.To, wave.Key.FileID, wave.Indexes.data(),
                                          static_cast<int>(wave.Indexes.size()), notices.back())
                    == 0;
    }
    CriticalSectionGuard guard(g_IncomingLock);
    // The waves that did not go are undone newest first.
    for (std::size_t i = state.waves.size(); i-- > 0;) {
        const PlannedWave& wave = state.waves[i];
        const auto found = g_IncomingTransfers.find(wave.Key);
        if (wave.Sent || found == g_IncomingTransfers.end())
            continue;
        IncomingTransfer& entry = found->second;
        RefundWave(entry, WaveBytes(wave));
        if (entry.NackCursor == wave.CursorAfter) {
            entry.NackCursor = wave.CursorBefore;
            entry.Waves.Unask();
        }
    }
    for (std::size_t i = 0; i < state.waves.size(); ++i) {
        const PlannedWave& wave = state.waves[i];
        const auto found = g_IncomingTransfers.find(wave.Key);
        if (!wave.Sent || found == g_IncomingTransfers.end())
            continue;
        IncomingTransfer& entry = found->second;
        entry.LastNackTick = state.now;
        ++entry.NackWaves;
        notices[i]->Counted(entry.NackWaves);
        entry.NackSent = 1;
        state.pending.push_back(QStringLiteral("File ID=") + TransferIdText(entry.FileID)
                                + QStringLiteral(": NACK wave #") + QString::number(entry.NackWaves)
                                + QStringLiteral(" requested ") + QString::number(wave.Indexes.size())
                                + QStringLiteral(" chunk(s)."));
    }
}

// The sender's own pass ended with its last few chunks lost: no last chunk
// says so, but once its later chunks reached the file's end and then stop
// for a few of their gaps (at least as long as an unanswered wave is waited
// for) the pass is over, and what it lost is asked for without waiting for
// the silence. Only before the first wave: later, a sender that stops gets
// the silence's waves. How long until then, when that is the case.
std::optional<std::uint32_t> LostPassTailIn(const IncomingTransfer& entry, std::uint32_t now)
{
    const std::int32_t total = entry.TotalChunks;
    const std::uint32_t quiet = TickSpan(now, entry.LastChunkTick);
    if (entry.NackWaves != 0 || !entry.Waves.Empty() || entry.Waves.Credits() != 0 || total <= 0
        || entry.NackCursor <= 1 || std::int64_t(entry.NackCursor) + kLostTailChunks < total || quiet >= kNackQuietMs)
        return std::nullopt;
    const std::uint32_t gap =
        entry.HeardDatagrams > 1 ? TickSpan(entry.LastChunkTick, entry.FirstHeardTick) / (entry.HeardDatagrams - 1) : 0;
    const auto limit =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(kUnansweredWaveMs, 4ull * gap), kNackQuietMs));
    return quiet >= limit ? 0 : limit - quiet;
}

void RequestOrExpire(const TransferKey& key, IncomingTransfer& entry, SweepState& state)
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
    if (const std::optional<std::uint32_t> in = LostPassTailIn(entry, state.now)) {
        if (*in == 0)
            entry.Waves.PassEnded();
        else
            state.nextWaveInMs = std::min(state.nextWaveInMs.value_or(*in), *in);
    }
    if (age >= kNackQuietMs && age <= kNackLastAgeMs) {
        if (TickSpan(state.now, entry.LastNackTick) < NackIntervalMs(entry.NackWaves))
            return;
        RunWave(key, entry, state, true);
    } else if (age >= kIncomingExpiryMs) {
        ExpireEntry(key, entry, state);
    } else if (!entry.Waves.Empty() || entry.Waves.Credits() > 0) {
        // A sender that answers: more waves while its answers keep coming,
        // each over what is not on its way.
        const auto total = static_cast<std::uint32_t>(entry.TotalChunks);
        entry.Waves.Align(static_cast<std::uint32_t>(entry.NackCursor), total);
        entry.Waves.Settle(entry.ReceivedChunks, total, state.now);
        while (entry.Waves.MayAsk() && RunWave(key, entry, state, false)) {
        }
        if (const std::optional<std::uint32_t> in = entry.Waves.NextSettleIn(state.now))
            state.nextWaveInMs = std::min(state.nextWaveInMs.value_or(*in), *in);
    }
}

// Removes the temporary name only while it holds this transfer's file.
void RemoveTempName(const QString& temp, const platform::FileIdentity& file)
{
    if (NameHoldsFile(temp, file))
        RemoveFile(temp);
}

SendersNames g_SendersNames(kSendersNamesKept); // g_IncomingLock

[[maybe_unused]] const bool kSendersNamesReset = RegisterGlobalsReset([] { g_SendersNames.clear(); });

// The sender's own name of a finished file: its UID and its address together
// (two nodes may share a UID); without a UID it owns nothing. Files restored
// from the record file carry no sender, so an earlier run's file is never
// replaced.
std::optional<SendersName> SendersNameOf(const CompletedTransfer& record)
{
    const double uid = OwnerUid(record.PeerUid, record.SenderUid);
    if (uid <= 0.0 || record.PeerIp == 0)
        return std::nullopt;
    return SendersName{record.PeerIp, uid, record.Voice, record.FileName};
}

// The file this sender saved here last under this name, as it was when
// saved: a peer that sends a name again replaces that file, and nothing else.
std::optional<platform::FileIdentity> SendersNewestFile(const CompletedTransfer& record)
{
    const std::optional<SendersName> name = SendersNameOf(record);
    if (!name)
        return std::nullopt;
    CriticalSectionGuard guard(g_IncomingLock);
    return g_SendersNames.Newest(*name);
}

const QString kReceiptFailed = QStringLiteral("Failed to send file receipt ACK (sendto error).");

// A receipt the send queue gave up did not go, and says so as one refused.
class ReceiptGiveUp final : public GiveUpNotice {
public:
    void GivenUp(const platform::Ipv4Endpoint&, Why why) override
    {
        if (why != Why::Close)
            PostLogLine(kReceiptFailed);
    }
};

} // namespace

// The receipt goes where the waves go (FindTransferSender); a namesake of
// the sender never gets it.
void SendFileReceipt(const FileReceipt& receipt)
{
    platform::Ipv4Endpoint to;
    if (!FindTransferSender(receipt.PeerIp, receipt.PeerUid, receipt.SenderUid, to) || g_SendSocket.load() == -1) {
        PostLogLine(QStringLiteral("Cannot send file receipt ACK: peer address not found."));
        return;
    }
    const transfer::FileReceiptAck ack =
        transfer::MakeFileReceiptAck(receipt.FileID, SettingsUid(), receipt.FileSize,
                                     receipt.TotalChunks < 0 ? 0 : receipt.TotalChunks, receipt.FileName);
    std::uint8_t bytes[transfer::kFileReceiptAckSize];
    transfer::EncodeFileReceiptAck(ack, bytes);
    if (SendOnSendSocket(bytes, sizeof bytes, to, std::make_shared<ReceiptGiveUp>()) == SendResult::Refused)
        PostLogLine(kReceiptFailed);
}

namespace {

// The finished record of the file in g_ReceivedTransfers: saved (under the
// name it was saved as, which the files grid shows), or failed.
void MarkSaved(const CompletedTransfer& record, const PlacedFile* placed)
{
    CriticalSectionGuard guard(g_IncomingLock);
    if (placed != nullptr)
        if (const std::optional<SendersName> name = SendersNameOf(record))
            g_SendersNames.Saved(*name, placed->File);
    const auto found = g_ReceivedTransfers.find(record.Key);
    if (found != g_ReceivedTransfers.end() && found->second.Saving) {
        found->second.Saving = false;
        found->second.SaveFailed = placed == nullptr;
        if (placed != nullptr) {
            found->second.FileName = placed->Name;
            found->second.ReceiptTick = platform::TickCount(); // the receipt follows at once
        }
    }
}

void Finish(const CompletedTransfer& record, TUdpReceiverThread& receiver, SweepState& state)
{
    // What lines, chat and notification show of names a peer chose.
    const QString shownTarget = ShownText(record.TargetPath);
    const QString shownNick = ShownText(record.SenderNick);
    const QString failed = QStringLiteral("File save failed: ") + shownTarget;
    // Only the file this run created and wrote holds this transfer's chunks;
    // a file of that name left by an earlier run, or put there since, does not.
    const platform::FileIdentity file = platform::IdentityOfDescriptor(record.TempFile.Get());
    if (record.TempPath.isEmpty() || !record.TempFileCreated || !file.ok) {
        PostLogLine(kWarning + QStringLiteral("Temp file missing for: ") + shownTarget);
        state.pending.push_back(failed);
        MarkSaved(record, nullptr);
        return;
    }
    const bool whole = record.TotalChunks > 0 && record.ReceivedChunks.Size() == std::uint32_t(record.TotalChunks)
                       && record.ReceivedChunks.FindMissing(0, std::uint32_t(record.TotalChunks)) < 0
                       && record.ChunksWritten == std::uint32_t(record.TotalChunks) && !record.DecryptFailed
                       && file.regular && file.size == record.FileSize;
    if (!whole) {
        PostLogLine(kWarning + QStringLiteral("Incomplete temp file for: ") + shownTarget);
        RemoveTempName(record.TempPath, file);
        state.pending.push_back(failed);
        MarkSaved(record, nullptr);
        return;
    }
    if (record.Voice)
        EnsureVoiceFolder();
    else
        EnsureFilesFolder();
    // Another sender's file of that name, or one the person put there, is
    // never replaced: the file takes a free numbered name beside it.
    std::optional<std::optional<platform::FileIdentity>> newest;
    const auto sendersOwn = [&](const platform::FileIdentity& found) {
        if (!newest)
            newest = SendersNewestFile(record);
        return newest->has_value() && (*newest)->SameUnchangedFile(found);
    };
    // The target is the folder and the bare name (HandOver).
    const QString folder = record.TargetPath.left(record.TargetPath.size() - record.FileName.size());
    const PlacedFile placed = IsSafeReceivedName(record.FileName)
                                  ? PlaceReceivedFile(record.TempFile.Get(), file, record.TempPath, folder,
                                                      record.FileName, sendersOwn)
                                  : PlacedFile{};
    if (!placed.Saved) {
        PostLogLine(QStringLiteral("File finalization failed: ") + shownTarget);
        state.pending.push_back(failed);
        MarkSaved(record, nullptr);
        return;
    }
    MarkSaved(record, &placed);
    // From here on the file is named as it was saved.
    const QString& target = placed.Path;
    const QString shownSaved = ShownText(target);
    const QString shownName = ShownText(placed.Name);

    IncomingTransfer saved;
    saved.FileName = placed.Name;
    saved.FileSize = record.FileSize;
    saved.TotalChunks = record.TotalChunks;
    saved.FileID = record.FileID;
    saved.SenderNick = record.SenderNick;
    AppendReceivedFileRecord(saved);

    const QString stamp = ChatTimeStampNow();
    const QString label = shownNick.isEmpty() ? QStringLiteral("unknown") : shownNick;
    const QString chatLine =
        record.Voice ? stamp + QStringLiteral(" [system]:\r\n") + QStringLiteral("VOICE from ") + label
                           + QStringLiteral(": ") + shownName + QStringLiteral("\r\n")
                     : stamp + QStringLiteral(" [system]:\r\n") + QStringLiteral("File \"") + shownName
                           + QStringLiteral("\" from ") + label + QStringLiteral(" saved to ") + shownSaved
                           + QStringLiteral("\r\n");
    if (record.Voice && SettingsAutoPlayVoice() && !SettingsDeepWork())
        PostToMainWindow(WM_VOICE_AUTOPLAY, 0, std::make_unique<TextPayload>(target));

    const platform::DateTime local = platform::LocalNow();
    {
        // Not for an entry the table's bound dropped meanwhile.
        CriticalSectionGuard guard(g_IncomingLock);
        if (g_ReceivedTransfers.count(record.Key) != 0)
            g_ReceivedWhen[record.Key] = ChatTimeStamp(local);
    }
    AppendReceivedWhen(record.FileID, local);
    AddChatLine(chatLine);
    ++state.saved;
    if (!record.Voice)
        state.pending.push_back(QStringLiteral("File ") + shownName + QStringLiteral(" saved to ") + shownSaved);

    QObject* const owner = receiver.OwnerForm();
    if (owner != nullptr) {
        const QString nick = shownNick.isEmpty() ? QStringLiteral("peer") : shownNick;
        auto notification = std::make_unique<NotificationRecord>();
        notification->Text = (record.Voice ? QStringLiteral("VOICE from ") : QStringLiteral("File received from "))
                             + nick + QStringLiteral(": ") + shownName;
        notification->Badge = true;
        PostToWindow(owner, WM_SHOW_NOTIFICATION, 0, std::move(notification));
    }
    SendFileReceipt(FileReceipt{record.PeerIp, record.PeerUid, record.SenderUid, record.FileID, record.FileSize,
                                record.TotalChunks, record.FileName});
}

} // namespace

void ForgetSendersNames()
{
    CriticalSectionGuard guard(g_IncomingLock);
    g_SendersNames.clear();
}

std::uint32_t NackIntervalMs(std::int32_t waves)
{
    const std::int64_t interval = 700 + 200 * std::int64_t(waves);
    return interval >= kMaxNackIntervalMs ? kMaxNackIntervalMs : static_cast<std::uint32_t>(interval < 0 ? 0 : interval);
}

std::vector<std::int32_t> CollectMissingChunks(const ReceivedChunkBitmap& received, std::int32_t totalChunks,
                                               std::int32_t cursor, std::int32_t& nextCursor, std::uint32_t visit)
{
    std::vector<std::int32_t> wave;
    nextCursor = cursor;
    if (totalChunks <= 0)
        return wave;
    const auto total = static_cast<std::uint32_t>(totalChunks);
    std::uint32_t c = cursor >= 0 && cursor < totalChunks ? static_cast<std::uint32_t>(cursor) : 0;
    std::uint64_t left = std::min(total, visit); // indexes still to visit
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

int SendChunkRequestBatch(const platform::Ipv4Endpoint& to, double fileId, const std::int32_t* indexes, int count,
                          GiveUpNoticePtr notice)
{
    std::vector<std::uint8_t> datagram;
    if (count <= 0 || !transfer::EncodeFileRequestBatch(fileId, indexes, std::size_t(count), datagram))
        return -1;
    if (g_SendSocket.load() == -1)
        return -1;
    return SendOnSendSocket(datagram.data(), datagram.size(), to, std::move(notice)) == SendResult::Refused ? -3 : 0;
}

QString TransferIdText(double id)
{
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(id, 'g', 15);
}

void SaveFinishedRecords(IncomingChunkState& state, std::uint32_t tick, bool now)
{
    if (!state.RecordSavePending
        || (!now && state.RecordsSaved && TickSpan(tick, state.LastRecordSave) < kRecordSaveIntervalMs))
        return;
    TrimReceivedFiles();
    TrimReceivedWhen();
    SaveMessageLogInBackground();
    state.RecordSavePending = false;
    state.RecordsSaved = true;
    state.LastRecordSave = tick;
}

void SweepIncomingTransfers(TUdpReceiverThread& receiver, IncomingChunkState& chunks)
{
    if (g_AppClosing.load(std::memory_order_relaxed) != 0)
        return;
    SweepState state;
    state.now = platform::TickCount();
    {
        CriticalSectionGuard guard(g_IncomingLock);
        UndoGivenUpWaves();
        for (auto& [key, entry] : g_IncomingTransfers) {
            if (entry.TotalChunks <= 0)
                continue;
            if (entry.ReceivedChunks.Count() == std::uint32_t(entry.TotalChunks))
                HandOver(key, entry, state);
            else
                RequestOrExpire(key, entry, state);
        }
        for (const TransferKey& key : state.keysToRemove) {
            chunks.Admit.Ended(key);
            g_DecryptFailedIds.erase(key);
        }
    }
    SendWaves(state);
    chunks.WaveDueTick.reset();
    if (state.nextWaveInMs)
        chunks.WaveDueTick = state.now + *state.nextWaveInMs;
    for (const CompletedTransfer& record : state.completed)
        Finish(record, receiver, state);
    if (state.saved > 0) {
        // Once for every file of the pass and at most once a second: each
        // trim and each save is a file written whole and synced, and hundreds
        // of files can finish at once. What the files hold afterwards is what
        // one save per file leaves.
        chunks.RecordSavePending = true;
        PostToWindow(receiver.OwnerForm(), WM_CHAT_REFRESH, 0);
    }
    SaveFinishedRecords(chunks, state.now, false);
    for (const QString& line : state.pending)
        PostLogLine(line);
    if (state.unknownSenders > kUnknownSenderLinesPerPass)
        PostLogLine(QStringLiteral("(") + QString::number(state.unknownSenders - kUnknownSenderLinesPerPass)
                    + QStringLiteral(" similar lines not shown)"));
    if (!state.completed.empty()) {
        chunks.LastFilesPost = 0;
        PublishIncomingRows();
        PostToWindow(receiver.OwnerForm(), WM_FILES_REFRESH, 1);
    }
    AdmitWaitingFirstChunks(receiver, chunks);
}
