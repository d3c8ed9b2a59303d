/*
 * Tests the platform clock layer against an installable fake clock: a 32-bit millisecond tick that
 * wraps, UTC and local breakdowns of signed Unix nanosecond instants, a count of 100 ns intervals
 * since 1601, and the process id. A fake is put in place either for a scope through
 * FakeClock::Installed or by setClock, and setClock(nullptr) brings back the boot-time clock.
 * Local-time tests set TZ through ScopedTimeZone, which also calls tzset so the C library rereads
 * the zone.
 */
#include "platform/Clock.h"
#include "support/FakeClock.h"
#include "support/RowNames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

using platform::DateTime;
using testsupport::FakeClock;
using testsupport::PrintTo; // a row prints as its name

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;

// Reads CLOCK_BOOTTIME directly and keeps the low 32 bits of its milliseconds, giving an
// independent reading to bracket TickCount with.
std::uint32_t RealBootTickMs()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::uint32_t(std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u);
}

void ExpectDateTime(const DateTime& d, int year, int month, int day, int hour, int minute, int second, int ms)
{
    EXPECT_EQ(d.year, year);
    EXPECT_EQ(d.month, month);
    EXPECT_EQ(d.day, day);
    EXPECT_EQ(d.hour, hour);
    EXPECT_EQ(d.minute, minute);
    EXPECT_EQ(d.second, second);
    EXPECT_EQ(d.millisecond, ms);
}

// Sets TZ for one test and puts the previous zone back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        // The string getenv returns may not survive setenv, so it is copied into FOld first.
        if (const char* old = std::getenv("TZ")) {
            FHad = true;
            FOld = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (FHad)
            setenv("TZ", FOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool FHad = false;
    std::string FOld;
};

} // namespace

TEST(TickCount, AgeAcrossTheWrapIsTheDistanceTravelled)
{
    // Starting 0x100 ms short of the 32-bit wrap and advancing 0x200 lands at 0x100, below the
    // first reading, yet unsigned subtraction still gives 0x200.
    FakeClock fake(0xFFFFFF00u);
    FakeClock::Installed installed(fake);
    const std::uint32_t then = platform::TickCount();
    fake.advance(0x200);
    const std::uint32_t now = platform::TickCount();
    EXPECT_EQ(now, 0x100u);
    EXPECT_LT(now, then);
    EXPECT_EQ(std::uint32_t(now - then), 0x200u);
}

TEST(TickCount, ClearingTheClockRestoresTheBootTimeClock)
{
    FakeClock fake(42);
    platform::setClock(&fake);
    EXPECT_EQ(platform::TickCount(), 42u);
    platform::setClock(nullptr);

    // The tick is read between two direct readings, so its unsigned distance from before can be at
    // most the distance from before to after, even across a wrap.
    const std::uint32_t before = RealBootTickMs();
    const std::uint32_t tick = platform::TickCount();
    const std::uint32_t after = RealBootTickMs();
    EXPECT_LE(std::uint32_t(tick - before), std::uint32_t(after - before));
    EXPECT_NE(&platform::clock(), static_cast<platform::Clock*>(&fake));
}

struct UtcCase {
    const char* name;
    std::int64_t unixNs;
    int year, month, day, hour, minute, second, ms;
};

class UtcConversion : public testing::TestWithParam<UtcCase> {};

TEST_P(UtcConversion, BreaksDownAsTheCalendarSays)
{
    const UtcCase& c = GetParam();
    ExpectDateTime(platform::UtcFromUnixNs(c.unixNs), c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms);
}

// Negative instants floor to the second below: -14182940 s minus 0.25 s breaks down as second 39
// with 750 ms, not second 40 minus 250 ms.
INSTANTIATE_TEST_SUITE_P(
    KnownInstants, UtcConversion,
    testing::Values(
        UtcCase{"Epoch", 0, 1970, 1, 1, 0, 0, 0, 0},
        UtcCase{"NewYear2024", 1704067200 * kNsPerSecond, 2024, 1, 1, 0, 0, 0, 0},
        UtcCase{"LeapDayWithMilliseconds", 1709210096 * kNsPerSecond + 123456789, 2024, 2, 29, 12, 34, 56, 123},
        UtcCase{"PastThe32BitSecondLimit", 2147483648LL * kNsPerSecond, 2038, 1, 19, 3, 14, 8, 0},
        // Before 1970 the fraction still counts forward from the whole second.
        UtcCase{"OneNanosecondBeforeEpoch", -1, 1969, 12, 31, 23, 59, 59, 999},
        UtcCase{"MoonLandingPlusQuarterSecond", -14182940 * kNsPerSecond + 250000000, 1969, 7, 20, 20, 17, 40, 250},
        UtcCase{"MoonLandingMinusQuarterSecond", -14182940 * kNsPerSecond - 250000000, 1969, 7, 20, 20, 17, 39, 750}),
    testsupport::RowName{});

TEST(LocalTime, FollowsTheZoneIncludingSummerTime)
{
    // One hour east in winter and two in summer: 2024-01-01 00:00 UTC reads 01:00, and 2024-07-01
    // 00:00:00.007 UTC reads 02:00:00.007.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    ExpectDateTime(platform::LocalFromUnixNs(1704067200 * kNsPerSecond), 2024, 1, 1, 1, 0, 0, 0);
    ExpectDateTime(platform::LocalFromUnixNs(1719792000 * kNsPerSecond + 7000000), 2024, 7, 1, 2, 0, 0, 7);
}

TEST(LocalTime, HalfHourZoneAndNegativeInstant)
{
    ScopedTimeZone zone("IST-5:30");
    ExpectDateTime(platform::LocalFromUnixNs(1704067200 * kNsPerSecond), 2024, 1, 1, 5, 30, 0, 0);
    // -1 ns is 1969-12-31 23:59:59.999 UTC, which the fixed 5:30 offset carries to 05:29:59.999 on
    // 1970-01-01.
    ExpectDateTime(platform::LocalFromUnixNs(-1), 1970, 1, 1, 5, 29, 59, 999);
}

TEST(WallClock, NowReadsTheInstalledClock)
{
    ScopedTimeZone zone("IST-5:30");
    // The second argument is the instant both now calls read; shifted by 5:30 it gives
    // 18:04:56.500 local.
    FakeClock fake(0, 1709210096 * kNsPerSecond + 500000000);
    FakeClock::Installed installed(fake);
    ExpectDateTime(platform::UtcNow(), 2024, 2, 29, 12, 34, 56, 500);
    ExpectDateTime(platform::LocalNow(), 2024, 2, 29, 18, 4, 56, 500);
}

struct FileTimeCase {
    const char* name;
    std::int64_t unixNs;
    std::uint64_t fileTime;
};

class FileTime : public testing::TestWithParam<FileTimeCase> {};

TEST_P(FileTime, CountsHundredsOfNanosecondsFrom1601)
{
    FakeClock fake(0, GetParam().unixNs);
    FakeClock::Installed installed(fake);
    EXPECT_EQ(platform::FileTimeNow(), GetParam().fileTime);
}

// 199 ns holds one whole 100 ns interval, so the count is the offset plus 1; -1 ns floors to the
// offset minus 1 instead of truncating to the offset.
INSTANTIATE_TEST_SUITE_P(
    Offsets, FileTime,
    testing::Values(FileTimeCase{"UnixEpochIsTheOffset", 0, 116444736000000000ULL},
                    FileTimeCase{"NewYear2024", 1704067200 * kNsPerSecond, 116444736000000000ULL + 17040672000000000ULL},
                    FileTimeCase{"PartialIntervalIsDropped", 199, 116444736000000001ULL},
                    FileTimeCase{"BeforeEpochRoundsTowardsThePast", -1, 116444735999999999ULL}),
    testsupport::RowName{});

TEST(Process, IdIsThisProcess)
{
    EXPECT_EQ(platform::ProcessId(), std::uint32_t(getpid()));
}
