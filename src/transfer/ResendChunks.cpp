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

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <memory>

using namespace transfer;

SendContext* LookUpSendContext(double fileId)
{
    auto exact = g_SendContexts.find(fileId);
    if (exact != g_SendContexts.end())
        return &exact->second;
    for (auto& [key, context] : g_SendContexts) {
        if (std::fabs(key - fileId) <= kSendContextTolerance)
            return &context;
    }
    return nullptr;
}

SendContext* FindSendContext(double fileId)
{
    CriticalSectionGuard guard(g_SendLock);
    SendContext* found = LookUpSendContext(fileId);
    if (found != nullptr)
        found->LastActivityTick = platform::TickCount();
    return found;
}

void TouchSendContext(double fileId)
{
    CriticalSectionGuard guard(g_SendLock);
    auto found = g_SendContexts.find(fileId);
    if (found != g_SendContexts.end())
        found->second.LastActivityTick = platform::TickCount();
}

bool IsFromSendPeer(const SendContext& context, const platform::Ipv4Endpoint& source)
{
    return context.PeerAddr.Ip != 0 && source.address == ntohl(context.PeerAddr.Ip);
}

bool TResendBatchThread::Start(const SendContext& context, const std::int32_t* indexes, int count)
{
    auto run = std::make_shared<TResendBatchThread>(context, indexes, count);
    return platform::StartDetachedWorker([run] { run->Execute(); });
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
    // The peer is the one the send resolved when it started.
    if (c.PeerAddr.Ip == 0) {
        DebugOutput(QStringLiteral("ResendChunks: Peer not found in g_Peers"));
        return;
    }
    const platform::Ipv4Endpoint to = EndpointOf(c.PeerAddr);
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
        if (g_AppClosing.load(std::memory_order_relaxed) != 0) {
            PostLogLine(QStringLiteral("ResendChunks aborted: application closing"));
            break;
        }
        const std::uint32_t k = indexes[i];
        const std::uint32_t len = ChunkLength(c.FileSize, k, sealed);
        if (len == 0)
            continue;
        if (!file.ReadAt(ChunkSpan(k, sealed), bytes, len))
            continue;
        if (!BuildChunkDatagram(head, k, bytes, len, sealed ? &seal : nullptr, datagram)) {
            DebugOutput(QStringLiteral("ResendChunks: Encryption failed for chunk ") + QString::number(k));
            continue;
        }
        SendOnSendSocket(datagram, sizeof datagram, to);
        TouchSendContext(c.FileID);
    }
    file.Close();

    if (QObject* window = Form1.load(std::memory_order_acquire)) {
        const QString text = ResendText(c, c.PeerNick.isEmpty() ? QStringLiteral("All") : c.PeerNick, 100);
        PostTextToWindow(window, WM_GENERAL_PROGRESS, 100, text);
        platform::SleepMs(10);
        PostTextToWindow(Form1.load(std::memory_order_acquire), WM_PEER_PROGRESS, 100, text);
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
        SendOnSendSocket(datagram, sizeof datagram, EndpointOf(c.PeerAddr));
    DebugOutput(QStringLiteral("ResendChunk for ") + c.FileName + QStringLiteral(" chunk ") + QString::number(k));
    TouchSendContext(c.FileID);
}
