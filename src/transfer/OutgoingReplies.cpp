/*
 * Handles what receivers send back about this node's sends. A receipt is matched to its send under
 * g_SendLock, which marks the send confirmed and gives back its send-window place. The chat line
 * and the sent-file record are then made without that lock, and the disk save is only flagged, so
 * that FlushReceiptSaves does it once for a whole burst. Chunk requests write a debugger line, are
 * parsed, and resend from a copy of the send taken under the lock: a single chunk, or a batch on
 * its own thread after the send window has been narrowed.
 */
#include "transfer/OutgoingReplies.h"

#include "core/Globals.h"
#include "core/LittleEndian.h"
#include "core/MessageLogFile.h"
#include "core/SentFileEntry.h"
#include "core/ShownText.h"
#include "core/SystemQueries.h"
#include "transfer/TransferRecords.h"
#include "core/WorkerMessages.h"
#include "net/NetGlobals.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"
#include "transfer/FileSenderThread.h"
#include "transfer/ResendChunks.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"

#include <QLocale>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {
// Receipts taken since the last FlushReceiptSaves.
std::atomic<bool> s_ReceiptSavesPending{false};

QString IdText(double id)
{
    return QString::number(id, 'g', 15);
}

// A copy of the send a request names, when the request came from its peer;
// only then does the request keep the send alive.
bool TakeRequestedSend(double fileId, const platform::Ipv4Endpoint& source, SendContext& copy, bool& found)
{
    CriticalSectionGuard guard(g_SendLock);
    // found is filled by FindSendContext, so the callers can tell an id that named no send from a
    // request that was refused.
    SendContext* context = FindSendContext(fileId, source, found);
    if (context == nullptr)
        return false;
    copy = *context;
    return true;
}
} // namespace

bool IsReceiptOf(const transfer::FileReceiptAck& ack, const SendContext& context)
{
    // Confirmed must still be 0, so a second receipt fails. A negative TotalChunks is rejected
    // before the unsigned compare, so -1 cannot match a count of 4294967295.
    return context.Confirmed == 0 && ack.FileSize == transfer::ReceiptSizeField(context.FileSize)
           && ack.TotalChunks >= 0 && std::uint32_t(ack.TotalChunks) == context.TotalChunks;
}

void HandleReceiptDatagram(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                           const platform::Ipv4Endpoint& source)
{
    transfer::FileReceiptAck ack;
    // A receipt that does not parse is dropped without a line.
    if (!transfer::ParseFileReceiptAck(data, length, ack))
        return;
    QString contextName;
    bool wentAfterAll = false;
    std::uint32_t startTick = 0;
    std::uint64_t fileSize = 0;
    {
        // Found as the chunk requests find it: a receipt's FileID may be a
        // little off from the stored key.
        CriticalSectionGuard guard(g_SendLock);
        bool named = false;
        SendContext* found = FindSendContext(ack.FileID, source, named, false);
        // The receipt names its receiver: another node at the peer's address
        // confirms nothing of it; nor does a receipt of another file.
        if (found == nullptr || found->PeerUid != ack.ReceiverUid || !IsReceiptOf(ack, *found))
            return;
        SendContext& context = *found;
        // Read before Confirmed is set below: it is true only for a send that had failed and had
        // not been confirmed.
        wentAfterAll = context.SendFailed != 0 && context.Confirmed == 0;
        // InWindow is cleared first, so the window place is given back at most once, with the time
        // since the last datagram was sent.
        if (context.InWindow != 0) {
            context.InWindow = 0;
            ReleaseSendWindowPlace(context.PeerAddr, true, TickSpan(platform::TickCount(), context.LastSentTick));
        }
        context.Confirmed = 1;
        context.LastActivityTick = platform::TickCount();
        contextName = context.FileName;
        startTick = context.StartTick;
        fileSize = context.FileSize;
    }
    // Used as is when the receiver's UID has no entry in g_Peers.
    QString peerLabel = QStringLiteral("peer");
    {
        CriticalSectionGuard guard(g_PeersLock);
        auto peer = g_Peers.find(ack.ReceiverUid);
        if (peer != g_Peers.end())
            peerLabel = ShownText(FieldText(peer->second.NickName));
    }
    // The receipt's name is the receiver's choice: shown, and kept, as text
    // that cannot break a line.
    const QString fileName = ShownText(transfer::ReceiptFileName(ack, contextName));
    // A line said this send failed; the receiver fetched the file whole all the same.
    if (wentAfterAll)
        PostLogLine(QStringLiteral("File \"") + contextName + QStringLiteral("\" reached ") + peerLabel
                    + QStringLiteral(" after all: the receiver fetched what failed to go."));
    const std::uint32_t now = platform::TickCount();
    // A send with no StartTick is timed from now rather than from tick zero.
    AddChatLine(ReceiptChatLine(ChatTimeStampNow(), fileName, peerLabel,
                                TickSpan(now, startTick == 0 ? now : startTick), fileSize));
    // Only a flag: the log and SentFiles.dat are written later by FlushReceiptSaves.
    s_ReceiptSavesPending.store(true, std::memory_order_relaxed);
    PostToWindow(thread.OwnerForm(), WM_CHAT_REFRESH, 0);

    SentFileEntry entry;
    entry.FileID = ack.FileID;
    entry.FileName = fileName;
    entry.FileSize = static_cast<std::uint32_t>(ack.FileSize);
    entry.TotalChunks = static_cast<std::uint32_t>(ack.TotalChunks);
    entry.PeerNick = peerLabel;
    entry.DateText = ChatTimeStamp(platform::LocalNow());
    AddSentFileRecord(entry);
    PostToWindow(thread.OwnerForm(), WM_FILES_REFRESH, 0);
}

void HandleRequestDatagram(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                           const platform::Ipv4Endpoint& source)
{
    // The fields are read from the raw bytes before the parse. The caller has already checked that
    // the datagram is 14 bytes, so offsets 2 to 13 are in range.
    DebugOutput(QStringLiteral("Received chunk request: FileID=") + IdText(LittleEndian::getDouble(data + 6))
                + QStringLiteral(" Chunk=") + QString::number(LittleEndian::get32(data + 2)));
    transfer::FileRequest request;
    if (transfer::ParseFileRequest(data, length, request))
        HandleChunkRequest(thread, request.FileID, request.ChunkIndex, source);
}

void HandleRequestBatchDatagram(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                                const platform::Ipv4Endpoint& source)
{
    // Offsets 2 to 11 lie inside the 16 bytes or more that the caller checked.
    DebugOutput(QStringLiteral("Received chunk request: FileID=") + IdText(LittleEndian::getDouble(data + 2))
                + QStringLiteral(" Chunks = ") + QString::number(LittleEndian::get16(data + 10)));
    transfer::FileRequestBatch batch;
    if (transfer::ParseFileRequestBatch(data, length, batch))
        HandleChunkRequestBatch(thread, batch.FileID, batch.Indexes, source);
}

void HandleChunkRequest(TUdpReceiverThread&, double fileId, std::uint32_t chunkIndex,
                        const platform::Ipv4Endpoint& source)
{
    SendContext copy;
    bool found = false;
    if (TakeRequestedSend(fileId, source, copy, found)) {
        ResendOneChunk(copy, chunkIndex);
        return;
    }
    // Only an unknown id is logged; a refused peer is not.
    if (!found)
        DebugOutputA(("R_FILE_REQUEST error: No send context found for FileID=" + IdText(fileId)).toUtf8().constData());
}

void HandleChunkRequestBatch(TUdpReceiverThread&, double fileId, const std::vector<std::int32_t>& indexes,
                             const platform::Ipv4Endpoint& source)
{
    SendContext copy;
    bool found = false;
    if (TakeRequestedSend(fileId, source, copy, found)) {
        // A send that still holds a window place has that window narrowed before the batch goes
        // out.
        if (copy.InWindow != 0)
            NarrowSendWindow(copy.PeerAddr);
        TResendBatchThread::Start(copy, indexes.data(), static_cast<int>(indexes.size()));
        return;
    }
    if (!found)
        DebugOutputA("R_FILE_REQUEST_BATCH: no send context found");
}

void AddSentFileRecord(const SentFileEntry& entry)
{
    AppendSentFile(entry);
    // Flagged so that the next FlushReceiptSaves trims the file that was just appended.
    s_ReceiptSavesPending.store(true, std::memory_order_relaxed);
    CriticalSectionGuard guard(g_SentFilesLock);
    for (SentFileEntry& existing : g_SentFiles) {
        if (existing.FileID == entry.FileID) {
            existing = entry;
            return;
        }
    }
    g_SentFiles.push_back(entry);
    // As many as the finished-files table keeps of received files: a day of
    // sending grows nothing for ever.
    if (g_SentFiles.size() > kReceivedTransfersKept)
        g_SentFiles.erase(g_SentFiles.begin(), g_SentFiles.end() - std::ptrdiff_t(kReceivedTransfersKept));
}

void FlushReceiptSaves()
{
    // The flag is cleared before the save. A receipt that comes in during the save sets it again,
    // so the next flush writes once more.
    if (!s_ReceiptSavesPending.exchange(false, std::memory_order_relaxed))
        return;
    TrimSentFiles();
    SaveMessageLogInBackground();
}

QString FormatFixed9_2(double value)
{
    char text[64];
    // "%.8e" keeps 9 significant digits: 123456.789123 becomes "1.23456789e+05", which reads back
    // as 123456.789 and is shown as "123456.79".
    std::snprintf(text, sizeof text, "%.8e", value);
    const double rounded = std::strtod(text, nullptr);
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    // At 1e9 or more, two decimals would exceed 9 integer digits, so the value is shown in 'g'
    // form with the exponent letter in upper case.
    if (std::fabs(rounded) >= 1e9)
        return locale.toString(rounded, 'g', 9).toUpper();
    return locale.toString(rounded, 'f', 2);
}

QString ReceiptChatLine(const QString& stamp, const QString& fileName, const QString& peerLabel,
                        std::uint32_t elapsedMs, std::uint64_t fileSize)
{
    // A span of 0 ms counts as 1 ms, so the speed never divides by zero.
    const double seconds = elapsedMs == 0 ? 0.001 : elapsedMs / 1000.0;
    const auto signedSize = static_cast<std::int64_t>(fileSize);
    // 0.0009765625 is 1/1024, from bytes to KiB: 2097152 bytes in 2000 ms gives 2048 KiB over 2 s,
    // which is 1024.00 KiB/s. A size that turns negative as a signed value gives a speed of 0.
    const double speed = signedSize > 0 ? static_cast<double>(signedSize) * 0.0009765625 / seconds : 0.0;
    return stamp + QStringLiteral(" [system]:\r\n") + QStringLiteral("File \"") + fileName
           + QStringLiteral("\" reception confirmed by ") + peerLabel + QStringLiteral("\r\n")
           + QStringLiteral("Transfer time: ") + FormatFixed9_2(seconds) + QStringLiteral(" s\r\n")
           + QStringLiteral("Speed: ") + FormatFixed9_2(speed) + QStringLiteral(" KiB/s\r\n");
}
