#include "transfer/ReceivedChunkBitmap.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferLimits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

TEST(ReceivedChunkBitmap, SetTellsWhetherTheIndexWasNew)
{
    ReceivedChunkBitmap bits(130);
    EXPECT_EQ(bits.Count(), 0u);
    for (std::uint32_t i : {0u, 63u, 64u, 129u}) {
        EXPECT_TRUE(bits.Set(i)) << i;
        EXPECT_FALSE(bits.Set(i)) << i;
        EXPECT_TRUE(bits.Test(i)) << i;
    }
    EXPECT_FALSE(bits.Set(130)); // outside the file
    EXPECT_FALSE(bits.Test(130));
    EXPECT_FALSE(bits.Test(1) || bits.Test(62) || bits.Test(65));
    EXPECT_EQ(bits.Count(), 4u);
}

TEST(ReceivedChunkBitmap, FindsTheNextMissingIndexAcrossWordsAndWraps)
{
    ReceivedChunkBitmap bits(200);
    for (std::uint32_t i = 0; i < 200; ++i)
        if (i != 5 && i != 64 && i != 199)
            bits.Set(i);
    struct Row {
        std::uint32_t cursor;
        std::int64_t next;
    };
    const Row rows[] = {{0, 5}, {5, 5}, {6, 64}, {63, 64}, {65, 199}, {199, 199}, {200, 5}, {5000, 5}};
    for (const Row& row : rows)
        EXPECT_EQ(bits.NextMissing(row.cursor), row.next) << row.cursor;
    EXPECT_EQ(bits.FindMissing(6, 64), -1); // end is exclusive
    EXPECT_EQ(bits.FindMissing(6, 65), 64);
    bits.Set(5);
    bits.Set(64);
    bits.Set(199);
    EXPECT_EQ(bits.NextMissing(17), -1);
    EXPECT_EQ(ReceivedChunkBitmap().NextMissing(0), -1);
}

TEST(ReceivedChunkBitmap, AFileAtTheSizeLimitHoldsOnlyWhatHasArrived)
{
    const std::uint32_t total = transfer::TotalChunksFor(MaxTransferFileSize(), false);
    ReceivedChunkBitmap bits(total);
    EXPECT_EQ(bits.MemoryBytes(), 0u); // an announcement alone
    EXPECT_EQ(bits.FindMissing(0, total), 0);
    bits.Set(total - 1);
    EXPECT_LE(bits.MemoryBytes(), ReceivedChunkBitmap::kPageBits / 8 + 16);
    // Pages never written answer at once, whatever their number.
    EXPECT_EQ(bits.FindMissing(1, total), 1);
    EXPECT_EQ(bits.NextMissing(total - 1), 0);
    for (std::uint32_t i = 0; i < total; ++i)
        bits.Set(i == total / 2 ? 0 : i);
    // Every page but the one missing a chunk is full, and freed: the map
    // holds that page's bits and a directory mark per page.
    const std::size_t pages = (std::size_t(total) + ReceivedChunkBitmap::kPageBits - 1) / ReceivedChunkBitmap::kPageBits;
    std::printf("chunks %u, bitmap %zu bytes with one missing, worst case %zu\n", total, bits.MemoryBytes(),
                ReceivedChunkBitmap::WorstCaseBytes(total));
    EXPECT_EQ(bits.MemoryBytes(), pages * 16 + ReceivedChunkBitmap::kPageBits / 8);
    EXPECT_LE(ReceivedChunkBitmap::WorstCaseBytes(total), std::size_t(total) / 8 + pages * 16 + 8);
    EXPECT_EQ(bits.Count(), total - 1);
    EXPECT_EQ(bits.NextMissing(1), std::int64_t(total / 2));
    EXPECT_EQ(bits.NextMissing(total / 2 + 1), std::int64_t(total / 2));
    bits.Set(total / 2);
    EXPECT_EQ(bits.Count(), total);
    EXPECT_EQ(bits.NextMissing(0), -1);
    EXPECT_EQ(bits.MemoryBytes(), pages * 16);
    EXPECT_TRUE(bits.Test(total / 2));
    EXPECT_FALSE(bits.Set(total / 2));
}

// Pages are held as chunks arrive in any order; the answers are those of a
// plain bit per chunk, across page and word edges.
TEST(ReceivedChunkBitmap, SparsePagesAnswerExactlyAsAFlatMap)
{
    constexpr std::uint32_t kPage = ReceivedChunkBitmap::kPageBits;
    const std::uint32_t total = 5 * kPage + 70;
    ReceivedChunkBitmap bits(total);
    std::vector<bool> flat(total);
    std::uint32_t x = 12345;
    for (int i = 0; i < 3000; ++i) {
        x = x * 1103515245u + 12345u;
        // Runs at page edges, and scattered indexes of pages 1 and 4.
        const std::uint32_t index = i % 3 == 0 ? (kPage * (1 + (x >> 8) % 4) - 40 + (x >> 20) % 80) % total
                                               : (i % 3 == 1 ? kPage + (x >> 8) % kPage : 4 * kPage + (x >> 8) % (kPage + 70));
        EXPECT_EQ(bits.Set(index), !flat[index]);
        flat[index] = true;
    }
    const ReceivedChunkBitmap copy(bits);
    for (std::uint32_t from = 0; from < total; from += 37) {
        std::int64_t expected = -1;
        for (std::uint32_t i = from; i < total && i < from + 5000; ++i)
            if (!flat[i]) {
                expected = i;
                break;
            }
        EXPECT_EQ(copy.FindMissing(from, std::min(total, from + 5000)), expected) << from;
        EXPECT_EQ(copy.Test(from), bool(flat[from])) << from;
    }
    std::size_t count = 0;
    for (bool b : flat)
        count += b ? 1 : 0;
    EXPECT_EQ(copy.Count(), count);
}

// Chunks in any order: a page whose chunks are all in gives its bits back,
// the map never holds more than its worst case, and it answers as before.
TEST(ReceivedChunkBitmap, PagesAreFreedAsTheyFillAndTheWorstCaseIsNeverPassed)
{
    constexpr std::uint32_t kPage = ReceivedChunkBitmap::kPageBits;
    const std::uint32_t total = 6 * kPage + 100;
    ReceivedChunkBitmap bits(total);
    std::vector<std::uint32_t> order(total);
    for (std::uint32_t i = 0; i < total; ++i)
        order[i] = i;
    std::uint32_t x = 777;
    for (std::uint32_t i = total - 1; i > 0; --i) {
        x = x * 1103515245u + 12345u;
        std::swap(order[i], order[(x >> 8) % (i + 1)]);
    }
    std::size_t most = 0;
    for (std::uint32_t index : order) {
        ASSERT_TRUE(bits.Set(index));
        most = std::max(most, bits.MemoryBytes());
        ASSERT_LE(bits.MemoryBytes(), ReceivedChunkBitmap::WorstCaseBytes(total));
    }
    EXPECT_GT(most, 6 * kPage / 8); // every page was open at once
    EXPECT_EQ(bits.MemoryBytes(), 7 * 16u); // all full: directory marks only
    EXPECT_EQ(bits.NextMissing(0), -1);
    EXPECT_TRUE(bits.Test(kPage + 5));

    // In order, a file holds one page at a time.
    ReceivedChunkBitmap inOrder(total);
    for (std::uint32_t i = 0; i < total; ++i) {
        inOrder.Set(i);
        ASSERT_LE(inOrder.MemoryBytes(), kPage / 8 + 7 * 16) << i;
    }
    // A copy of a map with full pages answers the same.
    ReceivedChunkBitmap part(total);
    for (std::uint32_t i = 0; i < 2 * kPage + 3; ++i)
        part.Set(i);
    const ReceivedChunkBitmap copy(part);
    EXPECT_EQ(copy.FindMissing(0, total), 2 * kPage + 3);
    EXPECT_TRUE(copy.Test(kPage));
    EXPECT_LE(copy.MemoryBytes(), part.MemoryBytes());
}

TEST(ReceivedChunkBitmap, SwapMovesTheBitsWithoutCopying)
{
    ReceivedChunkBitmap a(10);
    a.Set(3);
    ReceivedChunkBitmap b;
    b.swap(a);
    EXPECT_EQ(b.Size(), 10u);
    EXPECT_TRUE(b.Test(3));
    EXPECT_EQ(a.Size(), 0u);
    EXPECT_EQ(a.Count(), 0u);
}

} // namespace
