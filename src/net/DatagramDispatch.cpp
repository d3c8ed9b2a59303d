#include "net/DatagramDispatch.h"

#include "core/Globals.h"
#include "core/KnownPeers.h"
#include "core/Identifiers.h"
#include "core/LittleEndian.h"
#include "core/MessageLogFile.h"
#include "core/SystemQueries.h"
#include "core/WorkerMessages.h"
#include "net/ChatReassembly.h"
#include "net/IdentityDatagrams.h"
#include "net/PeerTable.h"
#include "net/ReceiverHooks.h"
#include "net/TextMessages.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"
#include "transfer/ResendChunks.h"

#include <QLocale>
#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>

using LittleEndian::get16;
using LittleEndian::get32;
using LittleEndian::get64;
using LittleEndian::getDouble;

namespace {

// Payload offsets on the wire: the block's offsets plus the type byte.
constexpr std::size_t kFirstChunkWireOffset = 1 + transfer::kFirstChunkPayloadOffset;
constexpr std::size_t kNextChunkWireOffset = 1 + transfer::kLaterChunkPayloadOffset;
static_assert(kFirstChunkWireOffset == 141 && kNextChunkWireOffset == 31);

// Chunks may come from a resend, which carries no sender UID.
bool IsChunkSenderUid(double uid)
{
    return uid == 0.0 || IsValidUid(uid);
}

QString IdText(double id)
{
    return QString::number(id, 'g', 15);
}

void HandleIdentity(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                    const platform::Ipv4Endpoint& source)
{
    HelloInfo info;
    if (ParseHelloPacket(data, length, info)) {
        if (info.Magic != HelloMagic)
            return;
    } else {
        info = HelloInfo{};
        if (!ParseCompactHello(data, length, info) || info.Magic != HelloMagic)
            return;
    }
    const PeerUpsertResult upsert = UpsertPeerFromHello(info, source);
    if (upsert == PeerUpsertResult::Refused)
        return;
    if (upsert == PeerUpsertResult::Added) {
        thread.RequestPeerGridRefresh();
        RequestSaveKnownPeers(thread.OwnerForm());
    }
    if (data[0] == R_HELLO)
        SendCompactHelloTo(info.ReadPort, htonl(source.address), R_HELLO_REPLY);
}

void HandleReceipt(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                   const platform::Ipv4Endpoint& source)
{
    transfer::FileReceiptAck ack;
    if (!transfer::ParseFileReceiptAck(data, length, ack))
        return;
    QString contextName;
    std::uint32_t startTick = 0;
    std::uint64_t fileSize = 0;
    {
        // Found as the chunk requests find it: a receipt's FileID may be a
        // little off from the stored key.
        CriticalSectionGuard guard(g_SendLock);
        SendContext* found = FindSendContext(ack.FileID);
        if (found == nullptr || !IsReceiptFromTransferPeer(*found, source))
            return;
        SendContext& context = *found;
        context.Confirmed = 1;
        context.LastActivityTick = platform::TickCount();
        contextName = context.FileName;
        startTick = context.StartTick;
        fileSize = context.FileSize;
    }
    QString peerLabel = QStringLiteral("peer");
    {
        CriticalSectionGuard guard(g_PeersLock);
        auto peer = g_Peers.find(ack.ReceiverUid);
        if (peer != g_Peers.end())
            peerLabel = FieldText(peer->second.NickName);
    }
    const QString fileName = transfer::ReceiptFileName(ack, contextName);
    const std::uint32_t now = platform::TickCount();
    AddChatLine(ReceiptChatLine(ChatTimeStampNow(), fileName, peerLabel,
                                TickSpan(now, startTick == 0 ? now : startTick), fileSize));
    SaveMessageLog();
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

void HandleChunk(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                 const platform::Ipv4Endpoint& source)
{
    FileChunkDatagram chunk;
    QString status;
    if (ParseFileChunk(data, length, chunk, status) != ChunkParse::Ok) {
        if (!status.isEmpty())
            PostLogLine(status);
        return;
    }
    HandleFileChunk(thread, chunk, thread.OwnerForm(), source);
}

void HandleSingleRequest(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                         const platform::Ipv4Endpoint& source)
{
    DebugOutput(QStringLiteral("Received chunk request: FileID=") + IdText(getDouble(data + 6))
                + QStringLiteral(" Chunk=") + QString::number(get32(data + 2)));
    transfer::FileRequest request;
    if (transfer::ParseFileRequest(data, length, request))
        HandleChunkRequest(thread, request.FileID, request.ChunkIndex, source);
}

void HandleRequestBatch(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                        const platform::Ipv4Endpoint& source)
{
    DebugOutput(QStringLiteral("Received chunk request: FileID=") + IdText(getDouble(data + 2))
                + QStringLiteral(" Chunks = ") + QString::number(get16(data + 10)));
    transfer::FileRequestBatch batch;
    if (transfer::ParseFileRequestBatch(data, length, batch))
        HandleChunkRequestBatch(thread, batch.FileID, batch.Indexes, source);
}

} // namespace

ChunkParse ParseFileChunk(const std::uint8_t* data, std::size_t length, FileChunkDatagram& out, QString& status)
{
    status.clear();
    out = FileChunkDatagram{};
    if (data == nullptr || length < 2)
        return ChunkParse::Dropped;
    if (data[0] == R_FILE_FIRST_CHUNK) {
        if (length <= 140) {
            status = QStringLiteral("Received malformed first chunk: too short for header.");
            return ChunkParse::Dropped;
        }
        const std::uint32_t chunkLen = get32(data + 5);
        if (chunkLen < 1 || chunkLen > transfer::kFirstChunkPlainBytes) {
            status = QStringLiteral("Corrupt first chunk: invalid ChunkLen=") + QString::number(chunkLen);
            return ChunkParse::Dropped;
        }
        if (length > transfer::kChunkDatagramSize || length < kFirstChunkWireOffset + chunkLen) {
            status = QStringLiteral("Received malformed first chunk: length out of accepted range.");
            return ChunkParse::Dropped;
        }
        const std::uint64_t fileSize = get64(data + 26);
        if (fileSize == 0 || fileSize > MaxTransferFileSize()) {
            status = QStringLiteral("Incoming file rejected: size exceeds ") + MaxTransferFileSizeText()
                     + QStringLiteral(" limit");
            return ChunkParse::Dropped;
        }
        const std::uint32_t totalChunks = get32(data + 34);
        if (totalChunks == 0 || totalChunks > kMaxAnnouncedChunks) {
            status = QStringLiteral("Corrupt first chunk: invalid TotalChunks=") + QString::number(totalChunks)
                     + QStringLiteral(" (max expected: ") + QString::number(kMaxAnnouncedChunks) + QStringLiteral(")");
            return ChunkParse::Dropped;
        }
        const std::uint8_t nameLen = data[25];
        if (nameLen == 0 || nameLen > 99) {
            status = QStringLiteral("Corrupt first chunk: invalid NameLen=") + QString::number(nameLen);
            return ChunkParse::Dropped;
        }
        out.First = true;
        out.ChunkLen = chunkLen;
        out.FileSize = fileSize;
        out.TotalChunks = totalChunks;
        out.NameLen = nameLen;
        out.Mode = data[38];
        out.NameBytes = data + 41;
        out.Payload = data + kFirstChunkWireOffset;
    } else if (data[0] == R_FILE_CHUNK) {
        if (length <= 30) {
            status = QStringLiteral("Received malformed next chunk: too short for header.");
            return ChunkParse::Dropped;
        }
        const std::uint32_t chunkLen = get32(data + 5);
        if (chunkLen < 1 || chunkLen > transfer::kLaterChunkPlainBytes) {
            status = QStringLiteral("Corrupt next chunk: bad ChunkLen=") + QString::number(chunkLen);
            return ChunkParse::Dropped;
        }
        if (length > transfer::kChunkDatagramSize || length < kNextChunkWireOffset + chunkLen) {
            status = QStringLiteral("Received malformed next chunk: length out of accepted range.");
            return ChunkParse::Dropped;
        }
        out.ChunkLen = chunkLen;
        out.Payload = data + kNextChunkWireOffset;
    } else {
        return ChunkParse::Dropped;
    }
    out.ChunkIndex = get32(data + 1);
    out.FileID = getDouble(data + 9);
    out.SenderUid = getDouble(data + 17);
    // Ids key the transfer tables; a NaN or a forged UID must not get there.
    if (!IsValidId(out.FileID) || !IsChunkSenderUid(out.SenderUid)) {
        out = FileChunkDatagram{};
        return ChunkParse::Dropped;
    }
    return ChunkParse::Ok;
}

DispatchResult DispatchDatagram(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                                const platform::Ipv4Endpoint& source)
{
    if (data == nullptr || length == 0)
        return DispatchResult::Unlisted;
    const std::uint8_t type = data[0];
    if (type == R_CHAT_PART && length >= kChatMinDatagram && length <= kChatMaxDatagram) {
        if (data[1] == R_CHAT_PART)
            HandleChatPart(thread, data, length);
        return DispatchResult::Listed;
    }
    if (type == R_FILE_RECEIPT_ACK && length >= transfer::kFileReceiptAckSize) {
        HandleReceipt(thread, data, length, source);
        return DispatchResult::Listed;
    }
    if (type == R_FILE_CHUNK) {
        HandleChunk(thread, data, length, source);
        return DispatchResult::Listed;
    }
    if (type == R_FILE_FIRST_CHUNK) {
        HandleChunk(thread, data, length, source);
        return DispatchResult::FirstChunk;
    }
    if (type == R_FILE_REQUEST && length == transfer::kFileRequestSize) {
        HandleSingleRequest(thread, data, length, source);
        return DispatchResult::Listed;
    }
    if (type == R_FILE_REQUEST_BATCH && length >= 16) {
        HandleRequestBatch(thread, data, length, source);
        return DispatchResult::Listed;
    }
    if ((type & 0xFE) == R_HELLO) {
        HandleIdentity(thread, data, length, source);
        return DispatchResult::Listed;
    }
    return DispatchResult::Unlisted;
}

QString FormatFixed9_2(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.8e", value);
    const double rounded = std::strtod(text, nullptr);
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    if (std::fabs(rounded) >= 1e9)
        return locale.toString(rounded, 'g', 9).toUpper();
    return locale.toString(rounded, 'f', 2);
}

QString ReceiptChatLine(const QString& stamp, const QString& fileName, const QString& peerLabel,
                        std::uint32_t elapsedMs, std::uint64_t fileSize)
{
    const double seconds = elapsedMs == 0 ? 0.001 : elapsedMs / 1000.0;
    const auto signedSize = static_cast<std::int64_t>(fileSize);
    const double speed = signedSize > 0 ? static_cast<double>(signedSize) * 0.0009765625 / seconds : 0.0;
    return stamp + QStringLiteral(" [system]:\r\n") + QStringLiteral("File \"") + fileName
           + QStringLiteral("\" reception confirmed by ") + peerLabel + QStringLiteral("\r\n")
           + QStringLiteral("Transfer time: ") + FormatFixed9_2(seconds) + QStringLiteral(" s\r\n")
           + QStringLiteral("Speed: ") + FormatFixed9_2(speed) + QStringLiteral(" KiB/s\r\n");
}
