/*
 * Tests the identifier helpers: UIDs made from random bits or a fallback, their validity and
 * replacement rules, transfer ids built from a clock reading, and the UID text forms. A fake clock
 * is installed where a test needs time to stand still or go back. A replaceable random source
 * forces zero draws and failures. Tests that change process-wide state reset it before returning,
 * so later tests see the normal source and fresh transfer ids.
 */
#include "core/Identifiers.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>
#include <set>

namespace {

TEST(MakeUid, RandomBitsGiveAWholeNumberInRange)
{
    // Bits become a UID by dropping the top bit. A result of zero means the value is drawn again,
    // shown here as 0.0.
    struct Case {
        const char* name;
        std::uint32_t bits;
        double uid;
    } cases[] = {
        {"all zero: drawn again", 0x00000000u, 0.0},
        {"only the top bit: drawn again", 0x80000000u, 0.0},
        {"the smallest UID", 0x00000001u, 1.0},
        {"the top bit is dropped", 0x80000001u, 1.0},
        {"the largest UID", 0x7FFFFFFFu, 2147483647.0},
        {"all ones", 0xFFFFFFFFu, 2147483647.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UidFromRandomBits(c.bits), c.uid) << c.name;
}

// Nodes first started in the same moment: with the clock standing still,
// every UID is still in range, and they are distinct (256 draws out of
// 2^31 collide about once in 65,000 runs) and spread over the whole range.
TEST(MakeUid, ManyMadeInTheSameInstantAreDistinctAndInRange)
{
    testsupport::FakeClock clock(1000, (1704067200LL + 86400) * 1000000000LL);
    testsupport::FakeClock::Installed installed(clock);
    std::set<double> uids;
    for (int i = 0; i < 256; ++i) {
        const double uid = MakeUid();
        EXPECT_TRUE(IsValidUid(uid)) << uid;
        uids.insert(uid);
    }
    EXPECT_EQ(uids.size(), 256u);
    // 1<<29 and 3<<29 are a quarter and three quarters of 2^31, so the draws must reach both outer
    // quarters of the range.
    EXPECT_LT(*uids.begin(), 1u << 29);
    EXPECT_GT(*uids.rbegin(), 3u << 29);
}

namespace {
int g_draws = 0;
// The first two draws give zero and the third gives 1, so MakeUid must discard two draws and
// return 1 after exactly three.
bool ZeroThenOne(void* buffer, std::size_t length)
{
    const std::uint32_t bits = ++g_draws < 3 ? 0u : 1u;
    std::memcpy(buffer, &bits, std::min(length, sizeof bits));
    return true;
}
bool Failing(void*, std::size_t) { return false; }
} // namespace

TEST(MakeUid, ZeroIsDrawnAgainAndAFailingSourceStillGivesDistinctUids)
{
    g_draws = 0;
    SetUidRandomSourceForTest(ZeroThenOne);
    EXPECT_EQ(MakeUid(), 1.0);
    EXPECT_EQ(g_draws, 3);

    // With the source failing and the clock standing still, MakeUid must still give valid,
    // distinct UIDs.
    SetUidRandomSourceForTest(Failing);
    testsupport::FakeClock clock(1000, 1704067200LL * 1000000000LL);
    testsupport::FakeClock::Installed installed(clock);
    std::set<double> uids;
    for (int i = 0; i < 256; ++i) {
        const double uid = MakeUid();
        EXPECT_TRUE(IsValidUid(uid)) << uid;
        uids.insert(uid);
    }
    // Restores the normal source for later tests.
    SetUidRandomSourceForTest(nullptr);
    EXPECT_EQ(uids.size(), 256u);
}

TEST(Uid, ValidityAndReplacement)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A UID is valid only as a whole number from 1 to 2147483647. 1.5 is invalid yet not replaced,
    // while out-of-range and non-finite values are replaced.
    struct Case {
        double uid;
        bool valid;
        bool replaced;
    } cases[] = {
        {1, true, false},           {2147483647.0, true, false}, {2147483648.0, false, true},
        {0, false, true},           {-5, false, true},           {1.5, false, false},
        {nan, false, true},         {inf, false, true},          {-inf, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidUid(c.uid), c.valid) << c.uid;
        EXPECT_EQ(UidNeedsReplacing(c.uid), c.replaced) << c.uid;
    }
    // IsValidId, unlike IsValidUid, accepts a fraction, as transfer ids carry one.
    EXPECT_FALSE(IsValidId(nan));
    EXPECT_FALSE(IsValidId(inf));
    EXPECT_TRUE(IsValidId(20261214142530.5));
}

TEST(TransferId, FormulaAndRounding)
{
    // The whole part joins the six fields as digits. The fraction is the tick's last three digits
    // over 1000, landing on a multiple of 1/256: 123 gives 0.123 × 256 = 31.49, so 31/256, and 999
    // gives 255.74, rounded to 256/256, which is the next second.
    struct Case {
        const char* name;
        std::uint32_t tick;
        double expected;
    } cases[] = {
        {"tick ending in 123 gives 31/256", 100123, 20261214142530.0 + 31.0 / 256.0},
        {"tick ending in 001 gives a whole number", 7001, 20261214142530.0},
        {"tick ending in 999 rounds up to the next second", 999, 20261214142531.0},
        {"tick ending in 500 gives one half", 1500, 20261214142530.5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TransferIdFrom(2026, 12, 14, 14, 25, 30, c.tick), c.expected) << c.name;
    // Ticks ending in 002 and 004 fall on the same 1/256 s.
    EXPECT_EQ(TransferIdFrom(2026, 12, 14, 14, 25, 30, 2), TransferIdFrom(2026, 12, 14, 14, 25, 30, 4));
}

// Doubles near 2×10^13 lie between 2^44 and 2^45, so they are spaced 2^-8 = 1/256 apart. Casting
// the exact long double value therefore rounds each fraction the same way.
TEST(TransferId, MatchesLongDoubleFormulaForEveryFraction)
{
    for (std::uint32_t t = 0; t < 1000; ++t) {
        const long double exact = 20261214142530.0L + static_cast<long double>(t) / 1000.0L;
        EXPECT_EQ(TransferIdFrom(2026, 12, 14, 14, 25, 30, t), static_cast<double>(exact)) << t;
    }
}

TEST(TransferId, NeverRepeatsWithinTheProcess)
{
    // Clears the process-wide transfer-id state so earlier tests do not shift these ids.
    ResetTransferIdsForTest();
    testsupport::FakeClock clock(5002, 1797258330LL * 1000000000LL); // clock stands still
    testsupport::FakeClock::Installed installed(clock);
    std::set<double> seen;
    double last = 0;
    for (int i = 0; i < 1000; ++i) {
        const double id = MakeTransferId();
        EXPECT_TRUE(seen.insert(id).second);
        // Each id must be at least 1/256 above the last, the smallest step a double has at this
        // size.
        EXPECT_GE(id - last, 1.0 / 256.0);
        last = id;
    }
    // A clock that goes back does not bring an old id back either.
    clock.setUnixTimeNs(1797258000LL * 1000000000LL);
    // The clock now reads 330 s earlier than for the ids above.
    EXPECT_GT(MakeTransferId(), last);
    ResetTransferIdsForTest();
}

TEST(UidText, ShortestAndPadded)
{
    EXPECT_EQ(UidText(2147483647.0), QStringLiteral("2147483647"));
    EXPECT_EQ(UidText(1000000000.0), QStringLiteral("1000000000"));
    EXPECT_EQ(UidText(16384.0), QStringLiteral("16384"));
    EXPECT_EQ(UidText(0.5), QStringLiteral("0.5"));
    // Padding fills to ten digits with leading zeros, the width of 2147483647.
    EXPECT_EQ(UidTextPadded(16384.0), QStringLiteral("0000016384"));
    EXPECT_EQ(UidTextPadded(2147483647.0), QStringLiteral("2147483647"));
}

} // namespace

namespace {
TEST(UidText, WholeTextNeverCastsWhatHasNoWholePart)
{
    // The fraction is cut, not rounded. NaN and infinities come out as text and 1e300 as a long
    // digit string, none of them cast to an integer.
    EXPECT_EQ(UidWholeText(123456789.75), QStringLiteral("123456789"));
    EXPECT_EQ(UidWholeText(std::numeric_limits<double>::quiet_NaN()), QStringLiteral("nan"));
    EXPECT_EQ(UidWholeText(1e300).size() > 20, true);
    EXPECT_EQ(UidTextPadded(-std::numeric_limits<double>::infinity()), QStringLiteral("-inf"));
}
} // namespace
