#pragma once
// Byte layouts of the file datagrams (chunks, chunk requests, the receipt) and
// the chunk geometry that sender, resender and receiver share. Everything is
// little-endian and unaligned; encoders zero every byte no field covers.
//
// The names live in a namespace of their own; the type bytes are the
// receiver's table (net/DatagramDispatch.h).
#include "net/DatagramDispatch.h"
#include "transfer/TransferLimits.h"

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace transfer {

// First byte of each file datagram kind.
using ::R_FILE_REQUEST;
using ::R_FILE_FIRST_CHUNK;
using ::R_FILE_CHUNK;
using ::R_FILE_REQUEST_BATCH;
using ::R_FILE_RECEIPT_ACK;

// The mode byte of a first chunk.
constexpr std::uint8_t kModePlainFile = 0;
constexpr std::uint8_t kModeSealedFile = 1;
constexpr std::uint8_t kModePlainVoice = 3;
constexpr std::uint8_t kModeSealedVoice = 4;
constexpr std::uint8_t kModeResentFirstChunk = 0xAA; // single-chunk resend: neither sealed nor voice

constexpr bool IsSealedMode(std::uint8_t mode) { return mode == kModeSealedFile || mode == kModeSealedVoice; }
constexpr bool IsVoiceMode(std::uint8_t mode) { return mode == kModePlainVoice || mode == kModeSealedVoice; }

// Geometry. A sealed frame is 36 bytes longer than the bytes it seals, so the
// sealed chunk sizes leave exactly the plain payload room.
constexpr std::uint32_t kSealOverhead = 36;
constexpr std::uint32_t kFirstChunkPlainBytes = 1060;
constexpr std::uint32_t kFirstChunkSealedBytes = kFirstChunkPlainBytes - kSealOverhead;  // 1,024
constexpr std::uint32_t kLaterChunkPlainBytes = 1170;
constexpr std::uint32_t kLaterChunkSealedBytes = kLaterChunkPlainBytes - kSealOverhead;  // 1,134

constexpr std::size_t kChunkBlockSize = 1200;
constexpr std::size_t kChunkDatagramSize = 1 + kChunkBlockSize;
constexpr std::size_t kFirstChunkPayloadOffset = 140; // in the block; +1 on the wire
constexpr std::size_t kLaterChunkPayloadOffset = 30;
constexpr std::size_t kFileNameFieldSize = 100;
constexpr std::size_t kMaxFileNameLen = 99;           // one byte stays for the terminating zero
static_assert(kFirstChunkPayloadOffset + kFirstChunkPlainBytes == kChunkBlockSize);
static_assert(kLaterChunkPayloadOffset + kLaterChunkPlainBytes == kChunkBlockSize);
static_assert(40 + kFileNameFieldSize == kFirstChunkPayloadOffset);

constexpr std::size_t kFileRequestSize = 14;
constexpr std::size_t kFileRequestBatchHead = 12;
constexpr std::size_t kMaxBatchIndexesSent = 200;      // one wave of a receiver
constexpr std::size_t kMaxBatchIndexesAccepted = 1000; // what a sender honours
constexpr std::size_t kFileReceiptAckSize = 131;
static_assert(kFileRequestBatchHead + 4 * kMaxBatchIndexesSent == 812);
static_assert(31 + kFileNameFieldSize == kFileReceiptAckSize);

constexpr std::uint32_t FirstChunkBytes(bool sealed) { return sealed ? kFirstChunkSealedBytes : kFirstChunkPlainBytes; }
constexpr std::uint32_t LaterChunkBytes(bool sealed) { return sealed ? kLaterChunkSealedBytes : kLaterChunkPlainBytes; }

// File offset at which chunk n begins (the bytes the first n full chunks cover).
constexpr std::uint64_t ChunkSpan(std::uint32_t n, bool sealed)
{
    return n == 0 ? 0 : FirstChunkBytes(sealed) + std::uint64_t(n - 1) * LaterChunkBytes(sealed);
}
// Chunks a file of `size` bytes needs; an empty file has one. 64-bit, so it
// is exact for any size.
constexpr std::uint64_t ChunkCountFor(std::uint64_t size, bool sealed)
{
    const std::uint64_t first = FirstChunkBytes(sealed);
    return size <= first ? 1 : (size - first - 1) / LaterChunkBytes(sealed) + 2;
}
// The count as the first chunk stores it (32 bits); exact for every size up
// to the transfer limit.
constexpr std::uint32_t TotalChunksFor(std::uint64_t size, bool sealed)
{
    return static_cast<std::uint32_t>(ChunkCountFor(size, sealed));
}
// File bytes chunk `index` carries; 0 for an index beyond the file (except
// chunk 0 of an empty file, which carries 0 bytes too).
constexpr std::uint32_t ChunkLength(std::uint64_t size, std::uint32_t index, bool sealed)
{
    if (index == 0)
        return size < FirstChunkBytes(sealed) ? static_cast<std::uint32_t>(size) : FirstChunkBytes(sealed);
    const std::uint64_t offset = ChunkSpan(index, sealed);
    if (offset >= size)
        return 0;
    const std::uint64_t left = size - offset;
    return left < LaterChunkBytes(sealed) ? static_cast<std::uint32_t>(left) : LaterChunkBytes(sealed);
}
// Payload bytes on the wire for chunk `index`: the plain length, or the
// sealed frame around it.
constexpr std::uint32_t ChunkWireLength(std::uint64_t size, std::uint32_t index, bool sealed)
{
    return ChunkLength(size, index, sealed) + (sealed ? kSealOverhead : 0);
}
constexpr bool IsChunkCountConsistent(std::uint64_t size, std::uint32_t totalChunks, bool sealed)
{
    return ChunkCountFor(size, sealed) == totalChunks;
}
// An index a transfer of totalChunks chunks can hold (requests carry signed
// 32-bit indexes).
constexpr bool IsChunkIndexInRange(std::int64_t index, std::uint32_t totalChunks)
{
    return index >= 0 && index < std::int64_t(totalChunks);
}

// The block of R_FILE_FIRST_CHUNK (ChunkIndex 0) and R_FILE_CHUNK (ChunkIndex
// >= 1). The first-chunk fields are ignored for a later chunk.
struct FileChunkBlock {
    std::uint32_t ChunkIndex = 0;
    std::uint32_t ChunkLen = 0;    // payload bytes used
    double FileID = 0.0;
    double SenderUid = 0.0;        // 0 in chunks of a single-chunk resend
    // First chunk only.
    std::uint8_t NameLen = 0;
    std::uint64_t FileSize = 0;
    std::uint32_t TotalChunks = 0;
    std::uint8_t Mode = 0;
    std::array<std::uint8_t, kFileNameFieldSize> FileName{};
    // Room for the largest payload; a first chunk uses at most 1,060 bytes.
    std::array<std::uint8_t, kLaterChunkPlainBytes> Payload{};
    // Chunk 0 sent in the later chunks' layout (R_FILE_CHUNK): a file of one
    // chunk offered again (UnconfirmedSends.h).
    bool AsLaterChunk = false;

    bool IsFirst() const { return ChunkIndex == 0 && !AsLaterChunk; }
    std::size_t PayloadCapacity() const { return IsFirst() ? kFirstChunkPlainBytes : kLaterChunkPlainBytes; }
};

// The 1,200-byte block (the body that follows the type byte). False, with
// out untouched, when ChunkLen exceeds the payload room or NameLen the field.
bool EncodeFileChunkBlock(const FileChunkBlock& block, std::uint8_t (&out)[kChunkBlockSize]);
// The whole 1,201-byte datagram: type byte (0xF3 for chunk 0, else 0xF4) and block.
bool EncodeFileChunkDatagram(const FileChunkBlock& block, std::uint8_t (&out)[kChunkDatagramSize]);

// The chunk-count bound a first chunk may announce: the size limit over the
// later chunks' plain size, plus one, for plain and sealed transfers alike.
constexpr std::uint64_t kMaxAnnouncedChunks = MaxTransferFileSize() / kLaterChunkPlainBytes + 1;

// A chunk datagram that passed its length and range checks. Payload and
// NameBytes point into the datagram and live only as long as the call.
struct FileChunkDatagram {
    bool First = false;
    std::uint32_t ChunkIndex = 0;
    std::uint32_t ChunkLen = 0;
    double FileID = 0.0;      // finite
    double SenderUid = 0.0;   // a valid UID, or 0 (a resent chunk)
    const std::uint8_t* Payload = nullptr; // ChunkLen bytes
    // First chunk only.
    std::uint8_t NameLen = 0;           // 1..99
    std::uint64_t FileSize = 0;         // 1..MaxTransferFileSize()
    std::uint32_t TotalChunks = 0;      // 1..the chunk-count bound
    std::uint8_t Mode = 0;
    const std::uint8_t* NameBytes = nullptr; // NameLen bytes
};

enum class ChunkParse {
    Ok,
    Dropped, // refused; the status line (if the check has one) is in `status`
};
// Parses a chunk datagram, type byte included, with the checks of the chunk
// handler's entry in their order. On refusal `status` holds the line to
// post, or stays empty for a silent drop.
ChunkParse ParseFileChunk(const std::uint8_t* data, std::size_t length, FileChunkDatagram& out, QString& status);
// The name bytes of a first chunk as text, up to NameLen or the first zero byte.
QString ChunkFileName(const FileChunkDatagram& chunk);

// R_FILE_REQUEST: one chunk.
struct FileRequest {
    std::uint32_t ChunkIndex = 0;
    double FileID = 0.0;
};
void EncodeFileRequest(const FileRequest& request, std::uint8_t (&out)[kFileRequestSize]);
// Exactly 14 bytes, both type bytes 0xE6, a finite FileID.
bool ParseFileRequest(const std::uint8_t* data, std::size_t length, FileRequest& out);

// R_FILE_REQUEST_BATCH: a list of chunks, in the requester's order.
struct FileRequestBatch {
    double FileID = 0.0;
    std::vector<std::int32_t> Indexes;
};
// 12 + 4n bytes; false (out emptied) for no indexes or more than 1,000.
bool EncodeFileRequestBatch(double fileId, const std::int32_t* indexes, std::size_t count, std::vector<std::uint8_t>& out);
// First byte 0xF5 (the second is not judged: senders never checked it),
// 1..1,000 indexes all present, a finite FileID. Bytes behind the list are
// ignored. The indexes are taken as they are; judge them with IsChunkIndexInRange.
bool ParseFileRequestBatch(const std::uint8_t* data, std::size_t length, FileRequestBatch& out);

// R_FILE_RECEIPT_ACK.
struct FileReceiptAck {
    double FileID = 0.0;
    double ReceiverUid = 0.0;      // the node that saved the file
    std::int32_t FileSize = 0;     // ReceiptSizeField of the size
    std::int32_t TotalChunks = 0;  // never negative from this writer
    std::uint8_t NameLen = 0;
    std::array<std::uint8_t, kFileNameFieldSize> FileName{};
};
// The receipt's size: the low 32 bits read as signed, 0 when negative.
constexpr std::int32_t ReceiptSizeField(std::uint64_t size)
{
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
    return low < 0 ? 0 : low;
}
// A receipt as the incoming sweep fills it; the name goes through FitFileNameUtf8.
FileReceiptAck MakeFileReceiptAck(double fileId, double receiverUid, std::uint64_t fileSize, std::int32_t totalChunks,
                                  const QString& fileName);
void EncodeFileReceiptAck(const FileReceiptAck& ack, std::uint8_t (&out)[kFileReceiptAckSize]);
// 131 bytes or more (longer ones are taken, the rest ignored), both type
// bytes 0xF8, a finite FileID and a valid UID of the receiver.
bool ParseFileReceiptAck(const std::uint8_t* data, std::size_t length, FileReceiptAck& out);
// The name the receipt carries when its length is 1..100, else the fallback.
QString ReceiptFileName(const FileReceiptAck& ack, const QString& fallback);

} // namespace transfer
