/*
 * Checks the wire formats of the transfer datagrams and the arithmetic that cuts a file into
 * chunks. The geometry tests hold ChunkCountFor, TotalChunksFor, ChunkSpan, ChunkLength and
 * IsChunkCountConsistent to one table, so that counts, offsets and last lengths agree for plain
 * and sealed files. The chunk tests build a FileChunkBlock, encode it, read fixed byte offsets and
 * parse it back. They then corrupt or truncate a known-good datagram and expect ParseFileChunk to
 * drop it with a null payload. The request, request-batch and receipt tests each round-trip one
 * datagram, then refuse bad lengths, type bytes and non-finite doubles.
 */
#include "core/LittleEndian.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferLimits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace transfer;

namespace {

// One row of expected geometry; a lastLength of 0 means the last chunk's length is not compared
// directly, only through the sum of span and length.
struct GeometryRow {
    const char* name;
    std::uint64_t size;
    bool sealed;
    std::uint64_t chunks;
    std::uint32_t lastLength;
};
// A first chunk holds 1060 plain or 1024 sealed bytes and each later one 1170 or 1134. So 2231
// plain bytes need 1060 + 1170 and one byte more: three chunks, the last of length 1. The limit
// rows count the first chunk and round the rest up, (rest + 1169) / 1170.
const GeometryRow kGeometry[] = {
    {"EmptyFileHasOneChunk", 0, false, 1, 0},
    {"EmptySealedFileHasOneChunk", 0, true, 1, 0},
    {"OneByte", 1, false, 1, 1},
    {"FullFirstChunkPlain", 1060, false, 1, 1060},
    {"OneBeyondFirstChunkPlain", 1061, false, 2, 1},
    {"TwoFullChunksPlain", 2230, false, 2, 1170},
    {"OneBeyondTwoChunksPlain", 2231, false, 3, 1},
    {"FullFirstChunkSealed", 1024, true, 1, 1024},
    {"OneBeyondFirstChunkSealed", 1025, true, 2, 1},
    {"TwoFullChunksSealed", 2158, true, 2, 1134},
    {"LimitPlain", 59055800320ull, false, (59055800320ull - 1060 + 1169) / 1170 + 1, 0},
    {"LimitSealed", 59055800320ull, true, (59055800320ull - 1024 + 1133) / 1134 + 1, 0},
};

TEST(ChunkGeometry, CountsAndLastChunkLengths)
{
    for (const GeometryRow& row : kGeometry) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChunkCountFor(row.size, row.sealed), row.chunks);
        EXPECT_EQ(TotalChunksFor(row.size, row.sealed), std::uint32_t(row.chunks));
        EXPECT_TRUE(IsChunkCountConsistent(row.size, std::uint32_t(row.chunks), row.sealed));
        // A count one above the right one must be refused as well.
        EXPECT_FALSE(IsChunkCountConsistent(row.size, std::uint32_t(row.chunks + 1), row.sealed));
        // Index of the last chunk; for an empty file it is 0, with span 0 and length 0, so the sum
        // below still equals the size.
        const auto last = std::uint32_t(row.chunks - 1);
        // Every chunk's bytes add up to the file and the last one ends it.
        EXPECT_EQ(ChunkSpan(last, row.sealed) + ChunkLength(row.size, last, row.sealed), row.size);
        if (row.lastLength != 0) {
            EXPECT_EQ(ChunkLength(row.size, last, row.sealed), row.lastLength);
        }
        // An index past the last chunk has no bytes.
        EXPECT_EQ(ChunkLength(row.size, last + 1, row.sealed), 0u);
    }
}

TEST(ChunkGeometry, SealedLimitNeedsMoreChunksThanPlain)
{
    // Sealed chunks carry fewer bytes each, so the same limit size needs more of them.
    EXPECT_GT(ChunkCountFor(MaxTransferFileSize(), true), ChunkCountFor(MaxTransferFileSize(), false));
    // Both still fit the 32-bit field.
    EXPECT_LT(ChunkCountFor(MaxTransferFileSize(), true), 0x80000000ull);
}

// ChunkSpan(n) is the byte offset where chunk n starts: the first chunk's room, then n − 1 later
// rooms, e.g. 1060 + 1170 = 2230 for n = 2 plain.
TEST(ChunkGeometry, SpanAtTheEdges)
{
    struct Row { const char* name; std::uint32_t n; bool sealed; std::uint64_t span; };
    const Row rows[] = {
        {"ZeroPlain", 0, false, 0}, {"ZeroSealed", 0, true, 0},
        {"OnePlain", 1, false, 1060}, {"TwoPlain", 2, false, 2230},
        {"OneSealed", 1, true, 1024}, {"TwoSealed", 2, true, 2158},
        // Beyond 4 GiB the offset must not wrap at 32 bits.
        {"LargestCountPlain", 0xFFFFFFFFu, false, 1060 + 0xFFFFFFFEull * 1170},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChunkSpan(row.n, row.sealed), row.span);
    }
}

TEST(ChunkGeometry, HugeSizesDoNotOverflow)
{
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // Rounding up by adding 1169 would wrap at the largest 64-bit size. The count is therefore
    // written as (size − 1061) / 1170 + 2, which equals the rounded-up count of later chunks plus
    // the first, with nothing added to the size.
    EXPECT_EQ(ChunkCountFor(huge, false), (huge - 1061) / 1170 + 2);
    // Chunk 5 lies wholly inside such a file, so it is a full later chunk.
    EXPECT_EQ(ChunkLength(huge, 5, false), 1170u);
}

TEST(ModeByte, Predicates)
{
    struct Row { std::uint8_t mode; bool sealed; bool voice; };
    // Of these bytes, 1 and 4 count as sealed and 3 and 4 as voice; 0, 2, 5, 0xAA and 0xFF are
    // neither.
    const Row rows[] = {{0, false, false}, {1, true, false}, {2, false, false}, {3, false, true},
                        {4, true, true},   {5, false, false}, {0xAA, false, false}, {0xFF, false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.mode));
        EXPECT_EQ(IsSealedMode(row.mode), row.sealed);
        EXPECT_EQ(IsVoiceMode(row.mode), row.voice);
    }
}

// A three-byte first chunk of a one-chunk file named a.wav, shared by the layout, hostile-datagram
// and truncation tests.
FileChunkBlock FirstChunk()
{
    FileChunkBlock block;
    block.ChunkIndex = 0;
    block.ChunkLen = 3;
    block.FileID = 20240131123456.5;
    block.SenderUid = 123456;
    block.FileSize = 3;
    block.TotalChunks = 1;
    block.Mode = kModePlainVoice;
    block.NameLen = static_cast<std::uint8_t>(FitFileNameUtf8(block.FileName.data(), 100, QStringLiteral("a.wav")));
    block.Payload[0] = 'x';
    block.Payload[1] = 'y';
    block.Payload[2] = 'z';
    return block;
}

TEST(FileChunkBlock, FirstChunkLayoutOnTheWire)
{
    std::uint8_t wire[kChunkDatagramSize];
    ASSERT_TRUE(EncodeFileChunkDatagram(FirstChunk(), wire));
    // A first chunk is tagged 0xF3. Then come the index at 1, the length at 5, FileID and sender
    // as doubles at 9 and 17, the name length at 25, the file size at 26, the chunk count at 34
    // and the mode at 38. Two zero bytes follow, then the 100-byte name at 41 and the payload at
    // 141.
    EXPECT_EQ(wire[0], 0xF3);
    EXPECT_EQ(LittleEndian::get32(wire + 1), 0u);
    EXPECT_EQ(LittleEndian::get32(wire + 5), 3u);
    EXPECT_EQ(LittleEndian::getDouble(wire + 9), 20240131123456.5);
    EXPECT_EQ(LittleEndian::getDouble(wire + 17), 123456.0);
    EXPECT_EQ(wire[25], 5);
    EXPECT_EQ(LittleEndian::get64(wire + 26), 3u);
    EXPECT_EQ(LittleEndian::get32(wire + 34), 1u);
    EXPECT_EQ(wire[38], 3);
    EXPECT_EQ(wire[39], 0);
    EXPECT_EQ(wire[40], 0);
    EXPECT_EQ(std::memcmp(wire + 41, "a.wav\0", 6), 0);
    EXPECT_EQ(std::memcmp(wire + 141, "xyz", 3), 0);
    // Everything after the three payload bytes is zero up to the datagram size.
    for (std::size_t i = 144; i < kChunkDatagramSize; ++i)
        ASSERT_EQ(wire[i], 0) << i;

    FileChunkDatagram back;
    QString status;
    // Parsing gives back the first-chunk fields, and the name is read from the name field by its
    // length.
    ASSERT_EQ(ParseFileChunk(wire, sizeof wire, back, status), ChunkParse::Ok);
    EXPECT_TRUE(back.First);
    EXPECT_EQ(back.FileSize, 3u);
    EXPECT_EQ(back.Mode, kModePlainVoice);
    EXPECT_EQ(ChunkFileName(back), QStringLiteral("a.wav"));
    EXPECT_EQ(back.ChunkLen, 3u);
    EXPECT_EQ(std::memcmp(back.Payload, "xyz", 3), 0);
}

TEST(FileChunkBlock, LaterChunkLayoutAndFullPayload)
{
    FileChunkBlock block;
    block.ChunkIndex = 7;
    block.ChunkLen = kLaterChunkPlainBytes;
    block.FileID = 1.25;
    block.SenderUid = 0; // a single-chunk resend
    for (std::size_t i = 0; i < block.Payload.size(); ++i)
        block.Payload[i] = std::uint8_t(i);
    std::uint8_t wire[kChunkDatagramSize];
    ASSERT_TRUE(EncodeFileChunkDatagram(block, wire));
    // A later chunk is tagged 0xF4 and has a 31-byte head whose bytes 25 to 30 are zero. Its
    // payload starts at byte 31, so payload byte 1169 lands at 1200, the last byte of the
    // datagram.
    EXPECT_EQ(wire[0], 0xF4);
    for (std::size_t i = 25; i < 31; ++i)
        EXPECT_EQ(wire[i], 0);
    // The first payload byte, whose value is 0.
    EXPECT_EQ(wire[31], 0);
    EXPECT_EQ(wire[1200], std::uint8_t(1169));
    FileChunkDatagram back;
    QString status;
    ASSERT_EQ(ParseFileChunk(wire, sizeof wire, back, status), ChunkParse::Ok);
    EXPECT_FALSE(back.First);
    EXPECT_EQ(back.ChunkIndex, 7u);
    ASSERT_EQ(back.ChunkLen, kLaterChunkPlainBytes);
    EXPECT_EQ(std::memcmp(back.Payload, block.Payload.data(), kLaterChunkPlainBytes), 0);
}

TEST(FileChunkBlock, EncoderRefusesPayloadBeyondItsRoom)
{
    FileChunkBlock first = FirstChunk();
    // One byte above the first chunk's room is refused, and exactly the room is taken.
    first.ChunkLen = kFirstChunkPlainBytes + 1;
    std::uint8_t out[kChunkBlockSize];
    EXPECT_FALSE(EncodeFileChunkBlock(first, out));
    first.ChunkLen = kFirstChunkPlainBytes;
    EXPECT_TRUE(EncodeFileChunkBlock(first, out));
}

// Quiet NaN for the fields whose doubles must be finite.
double Nan() { return std::numeric_limits<double>::quiet_NaN(); }

TEST(FileChunkBlock, HostileDatagramsAreRefused)
{
    std::uint8_t good[kChunkDatagramSize];
    ASSERT_TRUE(EncodeFileChunkDatagram(FirstChunk(), good));
    struct Row { const char* name; std::size_t at; int width; double value; std::uint32_t u32; };
    // (width 8 writes value as a double, 4 writes u32, 1 writes the low byte)
    const Row rows[] = {
        {"NanFileId", 9, 8, Nan(), 0},
        {"InfiniteFileId", 9, 8, std::numeric_limits<double>::infinity(), 0},
        {"NanSender", 17, 8, Nan(), 0},
        {"NegativeSender", 17, 8, -5, 0},
        {"FractionalSender", 17, 8, 1.5, 0},
        {"SenderBeyond31Bits", 17, 8, 2147483648.0, 0},
        {"ChunkLenZero", 5, 4, 0, 0},
        {"ChunkLenBeyondRoom", 5, 4, 0, 1061},
        {"NameLenOf0", 25, 1, 0, 0},
        {"NameLenOf100", 25, 1, 0, 100},
        {"WrongType", 0, 1, 0, 0xF5},
    };
    // Each row overwrites one field of the good first chunk. ChunkLenBeyondRoom writes 1061, one
    // past a first chunk's 1060. The sender rows use a uid that is NaN, negative, fractional or
    // 2^31. The NameLen rows write 0 and 100 at byte 25, and WrongType puts the batch tag 0xF5 in
    // the type byte.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::uint8_t bad[kChunkDatagramSize];
        std::memcpy(bad, good, sizeof bad);
        if (row.width == 8)
            LittleEndian::putDouble(bad + row.at, row.value);
        else if (row.width == 4)
            LittleEndian::put32(bad + row.at, row.u32);
        else
            bad[row.at] = std::uint8_t(row.u32);
        FileChunkDatagram out;
        QString status;
        EXPECT_EQ(ParseFileChunk(bad, sizeof bad, out, status), ChunkParse::Dropped);
        // A dropped datagram leaves Payload null.
        EXPECT_EQ(out.Payload, nullptr);
    }
}

TEST(FileChunkBlock, EveryTruncationIsJudgedByItsPayload)
{
    std::uint8_t wire[kChunkDatagramSize];
    ASSERT_TRUE(EncodeFileChunkDatagram(FirstChunk(), wire));
    // Lengths up to one past the datagram are tried, with the copy zero-padded beyond the real
    // bytes, so length 1202 holds a whole valid datagram plus one byte and must still fail.
    for (std::size_t n = 0; n <= kChunkDatagramSize + 1; ++n) {
        FileChunkDatagram out;
        QString status;
        std::vector<std::uint8_t> copy(wire, wire + std::min(n, kChunkDatagramSize));
        copy.resize(n, 0);
        // A first chunk needs its head and its 3 payload bytes, and no more than 1,201 bytes.
        EXPECT_EQ(ParseFileChunk(copy.data(), n, out, status) == ChunkParse::Ok, n >= 144 && n <= kChunkDatagramSize)
            << n;
    }
    // A later chunk of 1170 bytes fills the datagram, so only all 1201 bytes pass.
    FileChunkBlock later;
    later.ChunkIndex = 1;
    later.ChunkLen = 1170;
    later.FileID = 2;
    ASSERT_TRUE(EncodeFileChunkDatagram(later, wire));
    for (std::size_t n = 0; n <= kChunkDatagramSize; ++n) {
        FileChunkDatagram out;
        QString status;
        EXPECT_EQ(ParseFileChunk(wire, n, out, status) == ChunkParse::Ok, n == kChunkDatagramSize) << n;
    }
}

// The receiver's parser judges no index: the chunk handler drops those
// beyond the transfer's chunk count (and 0 is chunk 0 whatever its kind).
TEST(FileChunkBlock, LaterChunkIndexIsCarriedAsItCame)
{
    // Index 0, 2^31 − 1 and values with the top bit set all come through. The datagram is built by
    // hand with the later tag, length 1, FileID 5 and all else zero.
    const std::uint32_t indexes[] = {0, 1, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    for (std::uint32_t index : indexes) {
        SCOPED_TRACE(index);
        std::uint8_t wire[kChunkDatagramSize] = {};
        wire[0] = R_FILE_CHUNK;
        LittleEndian::put32(wire + 1, index);
        LittleEndian::put32(wire + 5, 1);
        LittleEndian::putDouble(wire + 9, 5.0);
        FileChunkDatagram out;
        QString status;
        ASSERT_EQ(ParseFileChunk(wire, sizeof wire, out, status), ChunkParse::Ok);
        // The type byte, not the index, decides First: index 0 with the later tag is still not a
        // first chunk.
        EXPECT_FALSE(out.First);
        EXPECT_EQ(out.ChunkIndex, index);
    }
}

TEST(FileRequest, RoundTripAndRefusals)
{
    std::uint8_t wire[kFileRequestSize];
    // A request is exactly 14 bytes, with its tag 0xE6 in both bytes 0 and 1. Lengths 13 and 15
    // are refused, as are a cleared second tag byte and a NaN FileID.
    EncodeFileRequest({42, 7.5}, wire);
    EXPECT_EQ(wire[0], 0xE6);
    EXPECT_EQ(wire[1], 0xE6);
    FileRequest out;
    ASSERT_TRUE(ParseFileRequest(wire, 14, out));
    EXPECT_EQ(out.ChunkIndex, 42u);
    EXPECT_EQ(out.FileID, 7.5);
    EXPECT_FALSE(ParseFileRequest(wire, 13, out));
    EXPECT_FALSE(ParseFileRequest(wire, 15, out));
    wire[1] = 0;
    EXPECT_FALSE(ParseFileRequest(wire, 14, out));
    EncodeFileRequest({1, Nan()}, wire);
    EXPECT_FALSE(ParseFileRequest(wire, 14, out));
}

TEST(FileRequestBatch, ThreeIndexesMakeTwentyFourBytes)
{
    const std::int32_t indexes[] = {5, -1, 9};
    std::vector<std::uint8_t> wire;
    ASSERT_TRUE(EncodeFileRequestBatch(3.5, indexes, 3, wire));
    // Two tag bytes, the FileID double, a 16-bit count and 4 bytes per index: 2 + 8 + 2 + 3 × 4 =
    // 24.
    ASSERT_EQ(wire.size(), 24u);
    EXPECT_EQ(wire[0], 0xF5);
    EXPECT_EQ(wire[1], 0xF5);
    EXPECT_EQ(LittleEndian::getDouble(wire.data() + 2), 3.5);
    EXPECT_EQ(LittleEndian::get16(wire.data() + 10), 3);
    FileRequestBatch out;
    ASSERT_TRUE(ParseFileRequestBatch(wire.data(), wire.size(), out));
    // Indexes are signed, so −1 comes back as it went.
    EXPECT_EQ(out.Indexes, std::vector<std::int32_t>({5, -1, 9}));
    // Every shorter length is refused, even those that hold the whole head.
    for (std::size_t n = 0; n < wire.size(); ++n)
        EXPECT_FALSE(ParseFileRequestBatch(wire.data(), n, out)) << n;
    // Longer datagrams are taken; the tail is ignored.
    wire.push_back(0x77);
    EXPECT_TRUE(ParseFileRequestBatch(wire.data(), wire.size(), out));
}

TEST(FileRequestBatch, CountsOutsideOneToThousandAreRefused)
{
    // The buffer holds 1001 indexes, so only the count field decides each row.
    std::vector<std::uint8_t> wire(kFileRequestBatchHead + 4 * 1001, 0);
    wire[0] = 0xF5;
    LittleEndian::putDouble(wire.data() + 2, 1.0);
    struct Row { const char* name; std::uint16_t n; bool ok; };
    const Row rows[] = {{"None", 0, false}, {"One", 1, true}, {"Thousand", 1000, true}, {"ThousandAndOne", 1001, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LittleEndian::put16(wire.data() + 10, row.n);
        FileRequestBatch out;
        EXPECT_EQ(ParseFileRequestBatch(wire.data(), wire.size(), out), row.ok);
    }
    std::vector<std::uint8_t> encoded;
    const std::vector<std::int32_t> many(1001, 1);
    // The encoder refuses the same counts the parser does, 0 and 1001.
    EXPECT_FALSE(EncodeFileRequestBatch(1.0, many.data(), 0, encoded));
    EXPECT_FALSE(EncodeFileRequestBatch(1.0, many.data(), 1001, encoded));
    LittleEndian::put16(wire.data() + 10, 1);
    // With a valid count of 1, a NaN FileID alone is enough to refuse.
    LittleEndian::putDouble(wire.data() + 2, Nan());
    FileRequestBatch out;
    EXPECT_FALSE(ParseFileRequestBatch(wire.data(), wire.size(), out));
}

TEST(FileReceiptAck, SizeFieldIsTheLowWordReadSigned)
{
    struct Row { const char* name; std::uint64_t size; std::int32_t field; };
    // The low 32 bits are read as signed and a negative becomes 0. 3 GiB has the low word
    // 0xC0000000, which is negative, so 0; 5 GiB is 0x140000000, whose low word is 1 << 30.
    const Row rows[] = {{"Small", 1000, 1000},
                        {"ThreeGiBIsNegativeSoZero", 3ull << 30, 0},
                        {"FiveGiBCarriesOneGiB", 5ull << 30, 1 << 30},
                        {"Largest31Bit", 0x7FFFFFFF, 0x7FFFFFFF}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ReceiptSizeField(row.size), row.field);
    }
}

TEST(FileReceiptAck, LayoutRoundTripAndRefusals)
{
    const FileReceiptAck ack = MakeFileReceiptAck(99.5, 4242, 5ull << 30, -3, QStringLiteral("r\u00e9sum\u00e9.pdf"));
    std::uint8_t wire[kFileReceiptAckSize];
    EncodeFileReceiptAck(ack, wire);
    EXPECT_EQ(wire[0], 0xF8);
    EXPECT_EQ(wire[1], 0xF8);
    // The size field of 5 GiB, i.e. 1 << 30.
    EXPECT_EQ(LittleEndian::get32(wire + 18), 1u << 30);
    EXPECT_EQ(LittleEndian::get32(wire + 22), 0u);
    EXPECT_EQ(LittleEndian::get32(wire + 26), 0u); // a negative count goes as 0
    // résumé.pdf takes 12 bytes in UTF-8, each é taking two.
    EXPECT_EQ(wire[30], 12);
    FileReceiptAck back;
    ASSERT_TRUE(ParseFileReceiptAck(wire, sizeof wire, back));
    EXPECT_EQ(ReceiptFileName(back, QStringLiteral("x")), QStringLiteral("r\u00e9sum\u00e9.pdf"));
    // A length of 130 is refused.
    EXPECT_FALSE(ParseFileReceiptAck(wire, 130, back));
    std::uint8_t bad[kFileReceiptAckSize];
    struct Row { const char* name; std::size_t at; double value; };
    // FileID must be finite, and the uid at 10 must be finite and above zero.
    const Row rows[] = {{"NanFileId", 2, Nan()}, {"ZeroUid", 10, 0}, {"NanUid", 10, Nan()}, {"NegativeUid", 10, -1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::memcpy(bad, wire, sizeof bad);
        LittleEndian::putDouble(bad + row.at, row.value);
        EXPECT_FALSE(ParseFileReceiptAck(bad, sizeof bad, back));
    }
    std::memcpy(bad, wire, sizeof bad);
    // The receipt tag must fill byte 1 too.
    bad[1] = 0;
    EXPECT_FALSE(ParseFileReceiptAck(bad, sizeof bad, back));
    // Name lengths 0 and above 100 fall back to the name the sender knows.
    back.NameLen = 0;
    EXPECT_EQ(ReceiptFileName(back, QStringLiteral("kept")), QStringLiteral("kept"));
    back.NameLen = 101;
    EXPECT_EQ(ReceiptFileName(back, QStringLiteral("kept")), QStringLiteral("kept"));
}

} // namespace
