/*
 * Encodes and parses the transfer datagrams: file chunks, single chunk requests, batches of chunk
 * requests, and receipts. A first chunk also carries the file's size, chunk count, mode and name,
 * while later chunks have a shorter header. Multi-byte fields are little-endian. Chunk fields go
 * into a zero-filled block, which a type byte precedes on the wire. Parsers check type bytes,
 * lengths and ranges before reading, and reject any FileID that IsValidId refuses. A rejected
 * parse leaves its output reset or untouched.
 */
#include "transfer/TransferDatagrams.h"

#include "core/Identifiers.h"
#include "core/LittleEndian.h"
#include "transfer/TransferLimits.h"

#include <algorithm>
#include <cstring>

namespace transfer {

namespace {
// Block offsets; the wire offset is one more.
constexpr std::size_t kOffIndex = 0;
// Both chunk kinds share index, length, FileID and sender UID up to kOffSender; the fields from
// kOffNameLen on exist only in a first chunk, and block bytes 38 and 39 belong to no field.
constexpr std::size_t kOffLen = 4;
constexpr std::size_t kOffFileId = 8;
constexpr std::size_t kOffSender = 16;
constexpr std::size_t kOffNameLen = 24;
constexpr std::size_t kOffFileSize = 25;
constexpr std::size_t kOffTotal = 33;
constexpr std::size_t kOffMode = 37;
constexpr std::size_t kOffName = 40;

using LittleEndian::get32;
using LittleEndian::get64;
using LittleEndian::getDouble;

// Payload offsets on the wire: the block's offsets plus the type byte.
constexpr std::size_t kFirstChunkWireOffset = 1 + kFirstChunkPayloadOffset;
constexpr std::size_t kNextChunkWireOffset = 1 + kLaterChunkPayloadOffset;
// Pins the wire layout: a first chunk's payload starts at byte 141 and a later chunk's at byte 31,
// the offsets ParseFileChunk measures lengths against.
static_assert(kFirstChunkWireOffset == 141 && kNextChunkWireOffset == 31);

// Chunks may come from a resend, which carries no sender UID.
bool IsChunkSenderUid(double uid)
{
    return uid == 0.0 || IsValidUid(uid);
}

QString Utf8Field(const std::uint8_t* bytes, std::size_t count)
{
    // Stops at the first zero byte within count: "ab\0cd" with count 5 yields "ab".
    const auto* end = std::find(bytes, bytes + count, std::uint8_t(0));
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes), end - bytes);
}
} // namespace

bool EncodeFileChunkBlock(const FileChunkBlock& block, std::uint8_t (&out)[kChunkBlockSize])
{
    // PayloadCapacity depends on the chunk kind, so a length that fits one kind can be refused for
    // the other; nothing is written on refusal.
    if (block.ChunkLen > block.PayloadCapacity() || block.NameLen > kFileNameFieldSize)
        return false;
    // Zeroing first leaves at zero every byte that no field covers, such as a later chunk's bytes
    // between the sender UID and the payload.
    std::memset(out, 0, sizeof out);
    LittleEndian::put32(out + kOffIndex, block.ChunkIndex);
    LittleEndian::put32(out + kOffLen, block.ChunkLen);
    LittleEndian::putDouble(out + kOffFileId, block.FileID);
    LittleEndian::putDouble(out + kOffSender, block.SenderUid);
    if (block.IsFirst()) {
        out[kOffNameLen] = block.NameLen;
        LittleEndian::put64(out + kOffFileSize, block.FileSize);
        LittleEndian::put32(out + kOffTotal, block.TotalChunks);
        out[kOffMode] = block.Mode;
        // The whole name field is copied, not just NameLen bytes; the parser relies on NameLen to
        // bound the name.
        std::memcpy(out + kOffName, block.FileName.data(), kFileNameFieldSize);
        std::memcpy(out + kFirstChunkPayloadOffset, block.Payload.data(), block.ChunkLen);
    } else {
        std::memcpy(out + kLaterChunkPayloadOffset, block.Payload.data(), block.ChunkLen);
    }
    return true;
}

bool EncodeFileChunkDatagram(const FileChunkBlock& block, std::uint8_t (&out)[kChunkDatagramSize])
{
    // Built in a separate buffer so a refused block leaves out untouched.
    std::uint8_t body[kChunkBlockSize];
    if (!EncodeFileChunkBlock(block, body))
        return false;
    out[0] = block.IsFirst() ? R_FILE_FIRST_CHUNK : R_FILE_CHUNK;
    std::memcpy(out + 1, body, kChunkBlockSize);
    return true;
}

ChunkParse ParseFileChunk(const std::uint8_t* data, std::size_t length, FileChunkDatagram& out, QString& status)
{
    status.clear();
    // Reset first so every Dropped result leaves a default datagram; datagrams under two bytes,
    // unknown types and bad ids drop without a status.
    out = FileChunkDatagram{};
    if (data == nullptr || length < 2)
        return ChunkParse::Dropped;
    if (data[0] == R_FILE_FIRST_CHUNK) {
        // At least 141 bytes must be present before any header field is read, since the reads
        // reach into the name field.
        if (length <= 140) {
            status = QStringLiteral("Received malformed first chunk: too short for header.");
            return ChunkParse::Dropped;
        }
        const std::uint32_t chunkLen = get32(data + 5);
        if (chunkLen < 1 || chunkLen > kFirstChunkPlainBytes) {
            status = QStringLiteral("Corrupt first chunk: invalid ChunkLen=") + QString::number(chunkLen);
            return ChunkParse::Dropped;
        }
        // Bounds the datagram from both sides: no larger than a chunk datagram, and long enough
        // for the payload it claims; a ChunkLen of 500 needs at least 641 bytes.
        if (length > kChunkDatagramSize || length < kFirstChunkWireOffset + chunkLen) {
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
        // The name is 1 to 99 bytes; the mode byte is taken as it comes.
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
        // NameBytes and Payload point into data, so the result is usable only while the caller's
        // buffer lives.
        out.NameBytes = data + 41;
        out.Payload = data + kFirstChunkWireOffset;
    } else if (data[0] == R_FILE_CHUNK) {
        // A later chunk's header ends at byte 30, so at least 31 bytes must be present before its
        // fields are read.
        if (length <= 30) {
            status = QStringLiteral("Received malformed next chunk: too short for header.");
            return ChunkParse::Dropped;
        }
        const std::uint32_t chunkLen = get32(data + 5);
        if (chunkLen < 1 || chunkLen > kLaterChunkPlainBytes) {
            status = QStringLiteral("Corrupt next chunk: bad ChunkLen=") + QString::number(chunkLen);
            return ChunkParse::Dropped;
        }
        // A ChunkLen of 500 needs at least 531 bytes here.
        if (length > kChunkDatagramSize || length < kNextChunkWireOffset + chunkLen) {
            status = QStringLiteral("Received malformed next chunk: length out of accepted range.");
            return ChunkParse::Dropped;
        }
        out.ChunkLen = chunkLen;
        out.Payload = data + kNextChunkWireOffset;
    } else {
        return ChunkParse::Dropped;
    }
    // Read after the branches because both layouts put index, FileID and sender UID at the same
    // offsets.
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

QString ChunkFileName(const FileChunkDatagram& chunk)
{
    // Uses the NameLen the parser range-checked, ending early at a zero byte.
    return Utf8Field(chunk.NameBytes, chunk.NameLen);
}

void EncodeFileRequest(const FileRequest& request, std::uint8_t (&out)[kFileRequestSize])
{
    // The type byte goes out twice, and ParseFileRequest demands both copies and the exact size.
    out[0] = R_FILE_REQUEST;
    out[1] = R_FILE_REQUEST;
    LittleEndian::put32(out + 2, request.ChunkIndex);
    LittleEndian::putDouble(out + 6, request.FileID);
}

bool ParseFileRequest(const std::uint8_t* data, std::size_t length, FileRequest& out)
{
    if (!data || length != kFileRequestSize || data[0] != R_FILE_REQUEST || data[1] != R_FILE_REQUEST)
        return false;
    FileRequest parsed;
    parsed.ChunkIndex = LittleEndian::get32(data + 2);
    parsed.FileID = LittleEndian::getDouble(data + 6);
    if (!IsValidId(parsed.FileID))
        return false;
    out = parsed;
    return true;
}

bool EncodeFileRequestBatch(double fileId, const std::int32_t* indexes, std::size_t count, std::vector<std::uint8_t>& out)
{
    out.clear();
    if (!indexes || count == 0 || count > kMaxBatchIndexesAccepted)
        return false;
    // out was cleared on entry, so a refused batch leaves it empty; each index is stored as its
    // 32-bit pattern, so three indexes take kFileRequestBatchHead plus 12 bytes.
    out.assign(kFileRequestBatchHead + 4 * count, 0);
    out[0] = R_FILE_REQUEST_BATCH;
    out[1] = R_FILE_REQUEST_BATCH;
    LittleEndian::putDouble(out.data() + 2, fileId);
    LittleEndian::put16(out.data() + 10, static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i)
        LittleEndian::put32(out.data() + kFileRequestBatchHead + 4 * i, static_cast<std::uint32_t>(indexes[i]));
    return true;
}

bool ParseFileRequestBatch(const std::uint8_t* data, std::size_t length, FileRequestBatch& out)
{
    if (!data || length < kFileRequestBatchHead || data[0] != R_FILE_REQUEST_BATCH)
        return false;
    const double fileId = LittleEndian::getDouble(data + 2);
    const std::size_t count = LittleEndian::get16(data + 10);
    // The count field bounds the read: the datagram must hold all count indexes, and bytes after
    // them are ignored; out is written only after these checks pass.
    if (!IsValidId(fileId) || count == 0 || count > kMaxBatchIndexesAccepted
        || length < kFileRequestBatchHead + 4 * count)
        return false;
    out.FileID = fileId;
    out.Indexes.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        out.Indexes[i] = static_cast<std::int32_t>(LittleEndian::get32(data + kFileRequestBatchHead + 4 * i));
    return true;
}

FileReceiptAck MakeFileReceiptAck(double fileId, double receiverUid, std::uint64_t fileSize, std::int32_t totalChunks,
                                  const QString& fileName)
{
    FileReceiptAck ack;
    ack.FileID = fileId;
    ack.ReceiverUid = receiverUid;
    ack.FileSize = ReceiptSizeField(fileSize);
    // A negative count is sent as 0 rather than as a huge unsigned value.
    ack.TotalChunks = totalChunks < 0 ? 0 : totalChunks;
    // NameLen is whatever FitFileNameUtf8 reports for the bytes it placed in the field.
    ack.NameLen = static_cast<std::uint8_t>(
        FitFileNameUtf8(ack.FileName.data(), static_cast<int>(kFileNameFieldSize), fileName));
    return ack;
}

void EncodeFileReceiptAck(const FileReceiptAck& ack, std::uint8_t (&out)[kFileReceiptAckSize])
{
    std::memset(out, 0, sizeof out);
    out[0] = R_FILE_RECEIPT_ACK;
    out[1] = R_FILE_RECEIPT_ACK;
    LittleEndian::putDouble(out + 2, ack.FileID);
    LittleEndian::putDouble(out + 10, ack.ReceiverUid);
    LittleEndian::put32(out + 18, static_cast<std::uint32_t>(ack.FileSize));
    // bytes 22..25 stay zero
    LittleEndian::put32(out + 26, static_cast<std::uint32_t>(ack.TotalChunks));
    out[30] = ack.NameLen;
    std::memcpy(out + 31, ack.FileName.data(), kFileNameFieldSize);
}

bool ParseFileReceiptAck(const std::uint8_t* data, std::size_t length, FileReceiptAck& out)
{
    // Longer datagrams are accepted; only the first kFileReceiptAckSize bytes are read.
    if (!data || length < kFileReceiptAckSize || data[0] != R_FILE_RECEIPT_ACK || data[1] != R_FILE_RECEIPT_ACK)
        return false;
    FileReceiptAck parsed;
    parsed.FileID = LittleEndian::getDouble(data + 2);
    parsed.ReceiverUid = LittleEndian::getDouble(data + 10);
    // Unlike a chunk's sender UID, which may be 0, a receipt's receiver UID must pass IsValidUid.
    if (!IsValidId(parsed.FileID) || !IsValidUid(parsed.ReceiverUid))
        return false;
    parsed.FileSize = static_cast<std::int32_t>(LittleEndian::get32(data + 18));
    parsed.TotalChunks = static_cast<std::int32_t>(LittleEndian::get32(data + 26));
    // NameLen is kept unchecked here; ReceiptFileName applies the range when it reads the name.
    parsed.NameLen = data[30];
    std::memcpy(parsed.FileName.data(), data + 31, kFileNameFieldSize);
    out = parsed;
    return true;
}

QString ReceiptFileName(const FileReceiptAck& ack, const QString& fallback)
{
    // A length of 0 or beyond the field gives the fallback; unlike a chunk's name, the decode does
    // not stop at a zero byte.
    if (ack.NameLen < 1 || ack.NameLen > kFileNameFieldSize)
        return fallback;
    return QString::fromUtf8(reinterpret_cast<const char*>(ack.FileName.data()), ack.NameLen);
}

} // namespace transfer
