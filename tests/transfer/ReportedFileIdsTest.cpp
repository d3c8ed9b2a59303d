#include "transfer/ReportedFileIds.h"

#include <gtest/gtest.h>

namespace {

// Keys of one sender; the address is part of the key like the id.
TransferKey K(double id) { return TransferKey{0x7F000001u, id}; }

// An id erased and reported again is one id, the newest: the capacity
// forgets the oldest of the ids held, never a re-reported one early.
TEST(ReportedFileIds, AnIdReportedAgainAfterAnEraseIsHeldOnceAsTheNewest)
{
    ReportedFileIds ids(3, 10000, 5);
    ASSERT_TRUE(ids.insert(K(1.0)));
    ASSERT_TRUE(ids.insert(K(2.0)));
    ASSERT_TRUE(ids.insert(K(3.0)));
    ids.erase(K(1.0));
    EXPECT_EQ(ids.count(K(1.0)), 0u);
    ASSERT_TRUE(ids.insert(K(1.0)));
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.count(K(1.0)), 1u);
    EXPECT_FALSE(ids.insert(K(1.0)));

    ASSERT_TRUE(ids.insert(K(4.0))); // forgets 2, the oldest now
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.count(K(2.0)), 0u);
    EXPECT_EQ(ids.count(K(3.0)), 1u);
    EXPECT_EQ(ids.count(K(1.0)), 1u);
    EXPECT_EQ(ids.count(K(4.0)), 1u);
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
            ids.erase(K(id));
            ASSERT_TRUE(ids.insert(K(id))) << round;
            ASSERT_LE(ids.size(), kCapacity) << round;
            // The ids of the last kCapacity rounds are all there.
            for (int back = 0; back < int(kCapacity) && back <= round; ++back)
                ASSERT_EQ(ids.count(K(double((round - back) % cycle))), 1u) << round << " back " << back;
        }
        // Another address's transfer of a held id is another key.
        EXPECT_TRUE(ids.insert(TransferKey{0x7F000002u, double(199 % cycle)}));
        ids.clear();
        EXPECT_TRUE(ids.empty());
        EXPECT_TRUE(ids.insert(K(3.0)));
    }
}

} // namespace
