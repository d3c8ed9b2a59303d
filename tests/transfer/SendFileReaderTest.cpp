// The sender's read-ahead: every chunk it hands out is the file's own bytes,
// also where a chunk crosses the edge of a block, and a block never holds
// more than the file (hundreds of small files are sent at once).
#include "support/NodeFiles.h"
#include "support/RowNames.h"
#include "support/ScratchFolder.h"
#include "transfer/FileSenderThread.h"
#include "transfer/TransferDatagrams.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <cstring>
#include <vector>

namespace {

using namespace transfer;
using testsupport::PrintTo;

constexpr std::size_t kBlock = 4096; // not a multiple of either chunk size

struct ReaderCase {
    const char* name;
    std::uint64_t size;
    std::size_t block;
    std::size_t held; // the bytes the reader's block holds
};

const ReaderCase kReaderCases[] = {
    {"OneByteHoldsOneChunkNotABlock", 1, kBlock, kLaterChunkPlainBytes},
    {"ShorterThanAChunkHoldsOneChunk", kLaterChunkPlainBytes - 1, kBlock, kLaterChunkPlainBytes},
    {"SmallerThanTheBlockHoldsTheFile", kBlock - 1, kBlock, kBlock - 1},
    {"ExactlyOneBlock", kBlock, kBlock, kBlock},
    {"OneBlockAndOneByte", kBlock + 1, kBlock, kBlock},
    {"ManyBlocksEndingMidChunk", 7 * kBlock + 501, kBlock, kBlock},
    {"TwentyKilobytesAtSpeedFiveHoldsTwentyKilobytes", 20000, 1u << 20, 20000},
};

class SendFileReading : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SendFileReading, EveryChunkIsTheFilesOwnBytesAndTheBlockHoldsAtMostTheFile)
{
    const ReaderCase& c = GetParam();
    testsupport::ScratchFolder scratch("qvn-reader");
    const std::string path = scratch / "source.bin";
    const QByteArray bytes = testsupport::PatternBytes(static_cast<std::size_t>(c.size), 41);
    ASSERT_TRUE(testsupport::WriteAll(path, bytes));
    SendFile file;
    ASSERT_TRUE(file.Open(QString::fromStdString(path)));
    SendFileReader reader(file, c.block, c.size);
    EXPECT_EQ(reader.BlockBytes(), c.held);

    // The chunks in the sender's order, plain geometry (sealed chunks are
    // shorter and cross block edges elsewhere; the reader does not know chunks).
    std::uint8_t out[kLaterChunkPlainBytes];
    const std::uint32_t total = TotalChunksFor(c.size, false);
    for (std::uint32_t k = 0; k < total; ++k) {
        const std::uint64_t offset = ChunkSpan(k, false);
        const std::size_t room = k == 0 ? kFirstChunkPlainBytes : kLaterChunkPlainBytes;
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(room, c.size - offset));
        // As the sender reads them: the first chunk copied out, the later
        // ones where the block holds them.
        const std::uint8_t* got = out;
        if (k == 0)
            ASSERT_TRUE(reader.ReadAt(offset, out, length)) << "chunk " << k;
        else
            ASSERT_NE(got = reader.View(offset, length), nullptr) << "chunk " << k;
        ASSERT_EQ(std::memcmp(got, bytes.constData() + offset, length), 0) << "chunk " << k;
    }
    // Back to the start after the end.
    ASSERT_TRUE(reader.ReadAt(0, out, 1));
    EXPECT_EQ(out[0], static_cast<std::uint8_t>(bytes[0]));
    // Nothing past the end.
    EXPECT_FALSE(reader.ReadAt(c.size, out, 1));
    EXPECT_FALSE(reader.ReadAt(c.size - 1, out, 2));
    EXPECT_EQ(reader.View(c.size - 1, 2), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Files, SendFileReading, ::testing::ValuesIn(kReaderCases), testsupport::RowName{});

} // namespace
