#include "transfer/ResendChunks.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/SystemQueries.h"
#include "core/WorkerMessages.h"
#include "crypto/SealedFrame.h"
#include "net/PeerTable.h"
#include "net/SendSocket.h"
#include "platform/Clock.h"
#include "platform/Workers.h"
#include "transfer/FileSenderThread.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

using namespace transfer;

SendContext* FindSendContext(double fileId, const platform::Ipv4Endpoint& source, bool& named, bool stamp)
{
    CriticalSectionGuard guard(g_SendLock);
    SendContext* found = nullptr;
    auto exact = g_SendContexts.find(fileId);
    if (exact != g_SendContexts.end()) {
        found = &exact->second;
    } else {
        for (auto& [key, context] : g_SendContexts) {
            if (std::fabs(key - fileId) <= kSendContextTolerance) {
                found = &context;
                break;
            }
        }
    }
    named = found != nullptr;
    if (found == nullptr || !IsFromSendPeer(*found, source))
        return nullptr;
    if (stamp)
        found->LastActivityTick = platform::TickCount();
    return found;
}

void TouchSendContext(double fileId)
{
    CriticalSectionGuard guard(g_SendLock);
    auto found = g_SendContexts.find(fileId);
    if (found != g_SendContexts.end())
        found->second.LastActivityTick = found->second.LastSentTick = platform::TickCount();
}

PeerAddress CurrentSendPeerAddress(const SendContext& context)
{
    PeerAddress now;
    if (context.PeerAddr.Ip == 0 || !PeerAddressByUid(context.PeerUid, now))
        return context.PeerAddr;
    return now;
}

bool IsFromSendPeer(const SendContext& context, const platform::Ipv4Endpoint& source)
{
    const PeerAddress now = CurrentSendPeerAddress(context);
    return now.Ip != 0 && source.address == ntohl(now.Ip);
}

namespace {
// The resend work of one send that a worker has not taken yet.
struct PendingResend {
    SendContext Context; // the latest copy a request brought
    std::vector<std::uint32_t> Chunks; // request order
    std::unordered_set<std::uint32_t> Listed; // what Chunks holds
    bool Owned = false; // a worker runs this send's resends
    std::uint64_t Queued = 0; // order of arrival among sends waiting for a worker
};

// Its lock is a leaf: nothing else is taken while it is held.
struct ResendBook {
    std::mutex Lock;
    std::map<double, PendingResend> Sends;
    int Workers = 0;
    int Peak = 0;
    std::uint64_t NextQueued = 0;
};

ResendBook& Book()
{
    static ResendBook* book = new ResendBook; // outlives detached workers
    return *book;
}

bool ClosingNow() { return g_AppClosing.load(std::memory_order_relaxed) != 0; }

// Under the lock: the waiting send that came first, or none.
std::map<double, PendingResend>::iterator NextWaitingSend(ResendBook& book)
{
    auto next = book.Sends.end();
    for (auto it = book.Sends.begin(); it != book.Sends.end(); ++it)
        if (!it->second.Owned && !it->second.Chunks.empty()
            && (next == book.Sends.end() || it->second.Queued < next->second.Queued))
            next = it;
    return next;
}

void RunResendWorker(double fileId)
{
    ResendBook& book = Book();
    // The run a worker was started for goes ahead even when closing has
    // begun: it reports the abort and ends as any run does.
    for (bool first = true;; first = false) {
        std::unique_ptr<TResendBatchThread> run;
        {
            std::lock_guard<std::mutex> guard(book.Lock);
            auto it = book.Sends.find(fileId);
            if (ClosingNow() && !first) {
                // Nothing more goes out; what waits is dropped with the node.
                for (auto at = book.Sends.begin(); at != book.Sends.end();)
                    at = (at->first == fileId || !at->second.Owned) ? book.Sends.erase(at) : std::next(at);
                it = book.Sends.end();
            } else if (it != book.Sends.end() && it->second.Chunks.empty()) {
                book.Sends.erase(it);
                it = book.Sends.end();
            }
            if (it == book.Sends.end()) {
                it = ClosingNow() ? book.Sends.end() : NextWaitingSend(book);
                if (it == book.Sends.end()) {
                    --book.Workers;
                    return;
                }
                it->second.Owned = true;
                fileId = it->first;
            }
            PendingResend& pending = it->second;
            const auto take = std::min<std::size_t>(pending.Chunks.size(), TResendBatchThread::kMaxChunks);
            std::vector<std::int32_t> indexes(pending.Chunks.begin(), pending.Chunks.begin() + std::ptrdiff_t(take));
            pending.Chunks.erase(pending.Chunks.begin(), pending.Chunks.begin() + std::ptrdiff_t(take));
            for (std::int32_t k : indexes)
                pending.Listed.erase(static_cast<std::uint32_t>(k));
            run = std::make_unique<TResendBatchThread>(pending.Context, indexes.data(), static_cast<int>(take));
        }
        run->Execute();
    }
}
} // namespace

namespace {
bool StartRun(const SendContext& context, const std::int32_t* indexes, int count, bool offer);
} // namespace

bool TResendBatchThread::Start(const SendContext& context, const std::int32_t* indexes, int count)
{
    return StartRun(context, indexes, count, false);
}

bool TResendBatchThread::Offer(const SendContext& context)
{
    const std::int32_t offer[] = {static_cast<std::int32_t>(kOfferChunk)};
    return StartRun(context, offer, 1, true);
}

namespace {
bool StartRun(const SendContext& context, const std::int32_t* indexes, int count, bool offer)
{
    if (indexes == nullptr || count <= 0)
        return false;
    count = std::min(count, TResendBatchThread::kMaxChunks);
    ResendBook& book = Book();
    {
        std::lock_guard<std::mutex> guard(book.Lock);
        PendingResend& pending = book.Sends[context.FileID];
        pending.Context = context;
        if (pending.Chunks.empty())
            pending.Queued = book.NextQueued++;
        // An index still waiting from an earlier request is not listed
        // twice; within one request every listed index is served, as asked.
        const std::size_t before = pending.Chunks.size();
        for (int i = 0; i < count && pending.Chunks.size() < kMaxPendingResendChunks; ++i) {
            const auto k = static_cast<std::uint32_t>(indexes[i]);
            if (pending.Listed.count(k) == 0 && (offer || k != kOfferChunk))
                pending.Chunks.push_back(k);
        }
        pending.Listed.insert(pending.Chunks.begin() + std::ptrdiff_t(before), pending.Chunks.end());
        // A running or a waiting worker's turn takes these as well.
        if (pending.Owned || book.Workers >= kMaxResendWorkers)
            return true;
        pending.Owned = true;
        ++book.Workers;
        book.Peak = std::max(book.Peak, book.Workers);
    }
    const double fileId = context.FileID;
    if (platform::StartDetachedWorker([fileId] { RunResendWorker(fileId); }))
        return true;
    // No thread: the indexes stay pending for the next request's worker.
    std::lock_guard<std::mutex> guard(book.Lock);
    --book.Workers;
    auto it = book.Sends.find(fileId);
    if (it != book.Sends.end())
        it->second.Owned = false;
    return false;
}
} // namespace

int ResendWorkersRunning()
{
    std::lock_guard<std::mutex> guard(Book().Lock);
    return Book().Workers;
}

int ResendWorkersPeak()
{
    std::lock_guard<std::mutex> guard(Book().Lock);
    return Book().Peak;
}

std::size_t ResendChunksWaiting(double fileId)
{
    std::lock_guard<std::mutex> guard(Book().Lock);
    const auto it = Book().Sends.find(fileId);
    return it == Book().Sends.end() ? 0 : it->second.Chunks.size();
}

void ResetResendWorkersPeak()
{
    std::lock_guard<std::mutex> guard(Book().Lock);
    Book().Peak = Book().Workers;
}

TResendBatchThread::TResendBatchThread(const SendContext& context, const std::int32_t* indexes, int count)
    : FContext(context), FChunks{}
{
    FCount = std::clamp(count, 0, kMaxChunks);
    if (indexes == nullptr)
        FCount = 0;
    for (int i = 0; i < FCount; ++i)
        FChunks[i] = static_cast<std::uint32_t>(indexes[i]);
}

void TResendBatchThread::Execute()
{
    ResendChunks(FContext, FChunks, FCount);
}

namespace {
ChunkHeader HeaderOf(const SendContext& c, double senderUid, std::uint8_t mode)
{
    ChunkHeader head;
    head.FileID = c.FileID;
    head.SenderUid = senderUid;
    head.FileName = c.FileName;
    head.FileSize = c.FileSize;
    head.TotalChunks = c.TotalChunks;
    head.Mode = mode;
    return head;
}

QString ResendText(const SendContext& c, const QString& peer, int percent)
{
    return QStringLiteral("Resending file \"") + c.FileName + QStringLiteral("\" to ") + peer + QStringLiteral(" : ")
           + QString::number(percent) + QStringLiteral("%");
}

bool IsPeerActive(double uid)
{
    CriticalSectionGuard guard(g_PeersLock);
    auto found = g_Peers.find(uid);
    return found != g_Peers.end() && found->second.Active != 0;
}
} // namespace

void ResendChunks(const SendContext& c, const std::uint32_t* indexes, int count)
{
    if (indexes == nullptr || count <= 0)
        return;
    // The peer is the one the send resolved when it started, where its
    // entry is now.
    if (c.PeerAddr.Ip == 0) {
        DebugOutput(QStringLiteral("ResendChunks: Peer not found in g_Peers"));
        return;
    }
    std::uint32_t addressChanges = PeerAddressChanges();
    platform::Ipv4Endpoint to = EndpointOf(CurrentSendPeerAddress(c));
    SendFile file;
    if (!file.Open(c.FilePath)) {
        DebugOutput(QStringLiteral("Failed to open file for resend: ") + c.FilePath);
        return;
    }
    SenderStarted();

    const bool sealed = c.Encrypted != 0;
    crypto::SealContext seal{};
    if (sealed)
        crypto::InitSealContext(seal); // a new nonce for this run
    if (Form1.load(std::memory_order_acquire) != nullptr && !c.PeerNick.isEmpty())
        PostTextToWindow(Form1.load(std::memory_order_acquire), WM_GENERAL_PROGRESS, 95, ResendText(c, c.PeerNick, 95));

    const ChunkHeader head = HeaderOf(c, SettingsUid(), c.Mode);
    std::uint8_t bytes[kLaterChunkPlainBytes];
    std::uint8_t datagram[kChunkDatagramSize];
    for (int i = 0; i < count; ++i) {
        if (ClosingNow()) {
            PostLogLine(QStringLiteral("ResendChunks aborted: application closing"));
            break;
        }
        // The offer is the file's last chunk as a later chunk: a receiver
        // that saved the file answers with its receipt, one that never saw it
        // asks for chunk 0, and one that keeps no finished files drops it as
        // a chunk of a transfer it does not hold, where the whole first chunk
        // would make it take the file again.
        const bool offer = indexes[i] == kOfferChunk;
        const std::uint32_t k = offer ? (c.TotalChunks > 0 ? c.TotalChunks - 1 : 0) : indexes[i];
        const std::uint32_t len = ChunkLength(c.FileSize, k, sealed);
        if (len == 0)
            continue;
        if (!file.ReadAt(ChunkSpan(k, sealed), bytes, len))
            continue;
        if (!BuildChunkDatagram(head, k, bytes, len, sealed ? &seal : nullptr, datagram, offer)) {
            DebugOutput(QStringLiteral("ResendChunks: Encryption failed for chunk ") + QString::number(k));
            continue;
        }
        if (PeerAddressChanges() != addressChanges) {
            addressChanges = PeerAddressChanges();
            to = EndpointOf(CurrentSendPeerAddress(c));
        }
        if (!SendWholeOnSendSocket(datagram, sizeof datagram, to)) {
            // The rest would fail alike; the receiver asks again for what is missing.
            if (ClosingNow())
                PostLogLine(QStringLiteral("ResendChunks aborted: application closing"));
            else
                DebugOutput(QStringLiteral("ResendChunks: send failed for chunk ") + QString::number(k)
                            + QStringLiteral(" of \"") + c.FileName + QStringLiteral("\" to ") + c.PeerNick
                            + QStringLiteral(", WSA=") + QString::number(platform::LastSocketError()));
            break;
        }
        TouchSendContext(c.FileID);
    }
    file.Close();

    if (QObject* window = Form1.load(std::memory_order_acquire)) {
        // The pauses between the posts only space them out; a run that has
        // more of this send waiting goes on at once.
        const bool more = ResendChunksWaiting(c.FileID) > 0;
        const QString text = ResendText(c, c.PeerNick.isEmpty() ? QStringLiteral("All") : c.PeerNick, 100);
        PostTextToWindow(window, WM_GENERAL_PROGRESS, 100, text);
        if (!more)
            platform::SleepMs(10);
        PostTextToWindow(Form1.load(std::memory_order_acquire), WM_PEER_PROGRESS, 100, text);
        if (!more)
            platform::SleepMs(10);
    }
    DebugOutput(QStringLiteral("ResendChunks for ") + c.FileName + QStringLiteral(" chunks: ") + QString::number(count));
    SenderFinished();
}

void ResendOneChunk(const SendContext& context, std::uint32_t k)
{
    SendContext c;
    {
        CriticalSectionGuard guard(g_SendLock);
        c = context;
    }
    if (c.Encrypted != 0)
        return;
    SendFile file;
    if (!file.Open(c.FilePath))
        return;
    const std::uint32_t len = ChunkLength(c.FileSize, k, false);
    if (len == 0)
        return;
    std::uint8_t bytes[kLaterChunkPlainBytes];
    if (!file.ReadAt(ChunkSpan(k, false), bytes, len))
        return;
    file.Close();

    // A single resend carries no sender UID and, for chunk 0, the mode 0xAA.
    std::uint8_t datagram[kChunkDatagramSize];
    if (BuildChunkDatagram(HeaderOf(c, 0.0, kModeResentFirstChunk), k, bytes, len, nullptr, datagram)
        && c.PeerAddr.Ip != 0 && IsPeerActive(c.PeerUid))
        SendOnSendSocket(datagram, sizeof datagram, EndpointOf(CurrentSendPeerAddress(c))); // queued: never stalls the receiver
    DebugOutput(QStringLiteral("ResendChunk for ") + c.FileName + QStringLiteral(" chunk ") + QString::number(k));
    TouchSendContext(c.FileID);
}
