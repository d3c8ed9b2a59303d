#include "transfer/ReceivedChunkBitmap.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferLimits.h"

#include <gtest/gtest.h>

#include <cstdio>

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

TEST(ReceivedChunkBitmap, AFileAtTheSizeLimitTakesAboutSixMegabytes)
{
    const std::uint32_t total = transfer::TotalChunksFor(MaxTransferFileSize(), false);
    ReceivedChunkBitmap bits(total);
    std::printf("chunks %u, bitmap %zu bytes\n", total, bits.MemoryBytes());
    EXPECT_LE(bits.MemoryBytes(), std::size_t(total) / 8 + 8);
    EXPECT_GE(bits.MemoryBytes(), std::size_t(total) / 8);
    for (std::uint32_t i = 0; i < total; ++i)
        bits.Set(i == total / 2 || i == total - 1 ? 0 : i);
    EXPECT_EQ(bits.Count(), total - 2);
    EXPECT_EQ(bits.NextMissing(1), std::int64_t(total / 2));
    EXPECT_EQ(bits.NextMissing(total / 2 + 1), std::int64_t(total - 1));
    bits.Set(total / 2);
    bits.Set(total - 1);
    EXPECT_EQ(bits.Count(), total);
    EXPECT_EQ(bits.NextMissing(0), -1);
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
