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
    std::printf("chunks %u, bitmap %zu bytes when whole\n", total, bits.MemoryBytes());
    EXPECT_GE(bits.MemoryBytes(), std::size_t(total) / 8);
    EXPECT_LE(bits.MemoryBytes(), std::size_t(total) / 8 + std::size_t(total) / ReceivedChunkBitmap::kPageBits * 32 + 64);
    EXPECT_EQ(bits.Count(), total - 1);
    EXPECT_EQ(bits.NextMissing(1), std::int64_t(total / 2));
    EXPECT_EQ(bits.NextMissing(total / 2 + 1), std::int64_t(total / 2));
    bits.Set(total / 2);
    EXPECT_EQ(bits.Count(), total);
    EXPECT_EQ(bits.NextMissing(0), -1);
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
