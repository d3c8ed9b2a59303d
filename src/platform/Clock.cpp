/*
 * Backs the platform clock with POSIX clocks: boot time for the tick, the real-time clock for wall
 * time, and the monotonic clock for the counter. clock() returns the installed replacement when
 * one is set, else the real clock, and every time function here reads through it. Wall-clock
 * nanoseconds are floored into seconds and milliseconds before gmtime_r or localtime_r breaks them
 * down.
 */
#include "platform/Clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

std::int64_t ReadNs(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class RealClock final : public Clock {
public:
    // Milliseconds are taken before the 32-bit cast, so the tick wraps after 2^32 ms.
    std::uint32_t tickCount() override
    {
        // Boot time keeps counting through suspend, as the system tick does.
        return std::uint32_t(std::uint64_t(ReadNs(CLOCK_BOOTTIME)) / 1000000u);
    }
    std::int64_t unixTimeNs() override { return ReadNs(CLOCK_REALTIME); }
    std::uint64_t performanceCounter() override { return std::uint64_t(ReadNs(CLOCK_MONOTONIC)); }
};

RealClock g_RealClock;
std::atomic<Clock*> g_Clock{nullptr};

// Splits ns into whole seconds and milliseconds, rounding towards the past so
// that instants before 1970 keep a millisecond in 0..999.
void SplitUnixNs(std::int64_t ns, time_t& seconds, int& millisecond)
{
    std::int64_t s = ns / 1000000000;
    std::int64_t rest = ns % 1000000000;
    // Example: ns = -1 gives s = 0 and rest = -1. The correction makes this s = -1, rest =
    // 999999999, millisecond 999.
    if (rest < 0) {
        rest += 1000000000;
        --s;
    }
    seconds = time_t(s);
    millisecond = int(rest / 1000000);
}

DateTime FromTm(const tm& t, int millisecond)
{
    DateTime d;
    d.year = t.tm_year + 1900;
    d.month = t.tm_mon + 1;
    d.day = t.tm_mday;
    d.hour = t.tm_hour;
    d.minute = t.tm_min;
    d.second = t.tm_sec;
    d.millisecond = millisecond;
    return d;
}

} // namespace

Clock& clock()
{
    Clock* c = g_Clock.load(std::memory_order_acquire);
    return c ? *c : g_RealClock;
}

void setClock(Clock* replacement)
{
    g_Clock.store(replacement, std::memory_order_release);
}

std::uint32_t TickCount() { return clock().tickCount(); }

std::uint64_t FileTimeNow()
{
    // 100 ns intervals from 1601-01-01 to 1970-01-01.
    constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;
    std::int64_t ns = clock().unixTimeNs();
    std::int64_t units = ns / 100;
    // Division truncates towards zero, so negatives are floored here. For example, ns = -50 gives
    // units = -1, not 0.
    if (ns % 100 < 0)
        --units;
    return std::uint64_t(units + kUnixEpochAsFileTime);
}

namespace {
// gmtime_r or localtime_r.
using BreakDownTime = tm* (*)(const time_t*, tm*);

DateTime FromUnixNs(std::int64_t ns, BreakDownTime breakDown)
{
    time_t seconds;
    int ms;
    SplitUnixNs(ns, seconds, ms);
    tm t{};
    // If the breakdown fails, an all-zero DateTime is returned.
    if (!breakDown(&seconds, &t))
        return DateTime{};
    return FromTm(t, ms);
}
} // namespace

DateTime UtcFromUnixNs(std::int64_t ns) { return FromUnixNs(ns, gmtime_r); }

DateTime LocalFromUnixNs(std::int64_t ns) { return FromUnixNs(ns, localtime_r); }

DateTime UtcNow() { return UtcFromUnixNs(clock().unixTimeNs()); }
DateTime LocalNow() { return LocalFromUnixNs(clock().unixTimeNs()); }

std::uint32_t ProcessId() { return std::uint32_t(getpid()); }

void YieldProcessor() { std::this_thread::yield(); }

void SleepMs(std::uint32_t ms)
{
    timespec left{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // A signal only interrupts the sleep. nanosleep writes the time still left into left, and the
    // loop sleeps again for that remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace platform
