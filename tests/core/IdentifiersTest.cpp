#include "core/Identifiers.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace {

constexpr std::uint64_t kFileTime2024 = 133485408000000000ULL;
constexpr std::uint64_t kSecond = 10000000ULL;

std::uint64_t FileTimeAt(std::uint64_t days, std::uint64_t seconds)
{
    return kFileTime2024 + days * 86400ULL * kSecond + seconds * kSecond;
}

TEST(MakeUid, DayAndTimeOfDayFields)
{
    struct Case {
        const char* name;
        std::uint64_t fileTime;
        double low, high; // inclusive range over the two mixed bits
    } cases[] = {
        {"first 21 s of 2024: mix only, 0 becomes 1", FileTimeAt(0, 20), 1, 3},
        {"2024-01-02 00:00:00", FileTimeAt(1, 0), 16384, 16387},
        {"noon adds 2048 time units", FileTimeAt(0, 43200), 8192, 8195},
        {"noon of day 10", FileTimeAt(10, 43200), 10 * 16384 + 8192, 10 * 16384 + 8195},
    };
    for (const Case& c : cases) {
        for (std::uint32_t mix = 0; mix < 4; ++mix) {
            const double uid = MakeUidFrom(c.fileTime, mix, 0, 0);
            EXPECT_GE(uid, c.low) << c.name;
            EXPECT_LE(uid, c.high) << c.name;
            EXPECT_TRUE(IsValidUid(uid)) << c.name;
        }
    }
    EXPECT_EQ(MakeUidFrom(FileTimeAt(0, 0), 0, 0, 0), 1.0);
    EXPECT_EQ(MakeUidFrom(FileTimeAt(0, 0), 2, 1, 0), 3.0);
}

TEST(MakeUid, ClockBefore2024StaysInRange)
{
    const double uid = MakeUidFrom(kFileTime2024 - 5 * kSecond, 1, 2, 3);
    EXPECT_TRUE(IsValidUid(uid));
    EXPECT_LT(uid, 2147483648.0);
}

TEST(MakeUid, UsesTheInstalledClock)
{
    // 2024-01-02 00:00:00 UTC
    testsupport::FakeClock clock(0, (1704067200LL + 86400) * 1000000000LL);
    testsupport::FakeClock::Installed installed(clock);
    const double uid = MakeUid();
    EXPECT_GE(uid, 16384.0);
    EXPECT_LE(uid, 16387.0);
}

TEST(Uid, ValidityAndReplacement)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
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
    EXPECT_FALSE(IsValidId(nan));
    EXPECT_FALSE(IsValidId(inf));
    EXPECT_TRUE(IsValidId(20261214142530.5));
}

TEST(TransferId, FormulaAndRounding)
{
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

TEST(TransferId, MatchesLongDoubleFormulaForEveryFraction)
{
    for (std::uint32_t t = 0; t < 1000; ++t) {
        const long double exact = 20261214142530.0L + static_cast<long double>(t) / 1000.0L;
        EXPECT_EQ(TransferIdFrom(2026, 12, 14, 14, 25, 30, t), static_cast<double>(exact)) << t;
    }
}

TEST(TransferId, NeverRepeatsWithinTheProcess)
{
    ResetTransferIdsForTest();
    testsupport::FakeClock clock(5002, 1797258330LL * 1000000000LL); // clock stands still
    testsupport::FakeClock::Installed installed(clock);
    std::set<double> seen;
    double last = 0;
    for (int i = 0; i < 1000; ++i) {
        const double id = MakeTransferId();
        EXPECT_TRUE(seen.insert(id).second);
        EXPECT_GE(id - last, 1.0 / 256.0);
        last = id;
    }
    // A clock that goes back does not bring an old id back either.
    clock.setUnixTimeNs(1797258000LL * 1000000000LL);
    EXPECT_GT(MakeTransferId(), last);
    ResetTransferIdsForTest();
}

TEST(UidText, ShortestAndPadded)
{
    EXPECT_EQ(UidText(2147483647.0), QStringLiteral("2147483647"));
    EXPECT_EQ(UidText(1000000000.0), QStringLiteral("1000000000"));
    EXPECT_EQ(UidText(16384.0), QStringLiteral("16384"));
    EXPECT_EQ(UidText(0.5), QStringLiteral("0.5"));
    EXPECT_EQ(UidTextPadded(16384.0), QStringLiteral("0000016384"));
    EXPECT_EQ(UidTextPadded(2147483647.0), QStringLiteral("2147483647"));
}

} // namespace

namespace {
TEST(UidText, WholeTextNeverCastsWhatHasNoWholePart)
{
    EXPECT_EQ(UidWholeText(123456789.75), QStringLiteral("123456789"));
    EXPECT_EQ(UidWholeText(std::numeric_limits<double>::quiet_NaN()), QStringLiteral("nan"));
    EXPECT_EQ(UidWholeText(1e300).size() > 20, true);
    EXPECT_EQ(UidTextPadded(-std::numeric_limits<double>::infinity()), QStringLiteral("-inf"));
}
} // namespace
