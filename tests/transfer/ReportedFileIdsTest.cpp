#include "transfer/ReportedFileIds.h"

#include <gtest/gtest.h>

namespace {

// An id erased and reported again is one id, the newest: the capacity
// forgets the oldest of the ids held, never a re-reported one early.
TEST(ReportedFileIds, AnIdReportedAgainAfterAnEraseIsHeldOnceAsTheNewest)
{
    ReportedFileIds ids(3, 10000, 5);
    ASSERT_TRUE(ids.insert(1.0));
    ASSERT_TRUE(ids.insert(2.0));
    ASSERT_TRUE(ids.insert(3.0));
    ids.erase(1.0);
    EXPECT_EQ(ids.count(1.0), 0u);
    ASSERT_TRUE(ids.insert(1.0));
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.count(1.0), 1u);
    EXPECT_FALSE(ids.insert(1.0));

    ASSERT_TRUE(ids.insert(4.0)); // forgets 2, the oldest now
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.count(2.0), 0u);
    EXPECT_EQ(ids.count(3.0), 1u);
    EXPECT_EQ(ids.count(1.0), 1u);
    EXPECT_EQ(ids.count(4.0), 1u);
}

// However ids come and go, the set holds at most its capacity and always
// the newest ids still reported: cycles of fewer and of more ids than it holds.
TEST(ReportedFileIds, EraseAndReinsertChurnKeepsTheNewestWithinTheCapacity)
{
    constexpr std::size_t kCapacity = 8;
    for (const int cycle : {5, 11}) {
        SCOPED_TRACE(cycle);
        ReportedFileIds ids(kCapacity, 10000, 5);
        for (int round = 0; round < 200; ++round) {
            const double id = double(round % cycle);
            ids.erase(id);
            ASSERT_TRUE(ids.insert(id)) << round;
            ASSERT_LE(ids.size(), kCapacity) << round;
            // The ids of the last kCapacity rounds are all there.
            for (int back = 0; back < int(kCapacity) && back <= round; ++back)
                ASSERT_EQ(ids.count(double((round - back) % cycle)), 1u) << round << " back " << back;
        }
        ids.clear();
        EXPECT_TRUE(ids.empty());
        EXPECT_TRUE(ids.insert(3.0));
    }
}

} // namespace
