#pragma once
// Time as the node sees it: a 32-bit millisecond tick count that wraps, the
// wall clock, and a free-running performance counter. Everything goes through
// one injectable clock so that tests can stand at any tick, the wrap included.
#include <cstdint>

namespace platform {

struct DateTime {
    int year = 0, month = 0, day = 0;       // month 1..12, day 1..31
    int hour = 0, minute = 0, second = 0;   // 24-hour
    int millisecond = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds of CLOCK_BOOTTIME, truncated to 32 bits.
    virtual std::uint32_t tickCount() = 0;
    // Wall clock: nanoseconds since 1970-01-01 00:00:00 UTC.
    virtual std::int64_t unixTimeNs() = 0;
    // A monotonic high-resolution counter (nanoseconds), used only as entropy.
    virtual std::uint64_t performanceCounter() = 0;
};

// The clock in force; the real one unless a test installed another.
Clock& clock();
// Installs a clock (not owned); nullptr puts the real clock back.
void setClock(Clock* replacement);

std::uint32_t TickCount();
// System time as a 64-bit count of 100 ns intervals since 1601-01-01 UTC.
std::uint64_t FileTimeNow();
DateTime UtcNow();
DateTime LocalNow();
std::uint32_t ProcessId();

// Converts Unix nanoseconds to a broken-down UTC or local time.
DateTime UtcFromUnixNs(std::int64_t ns);
DateTime LocalFromUnixNs(std::int64_t ns);

// Sleep(0): gives the processor to another ready thread.
void YieldProcessor();
void SleepMs(std::uint32_t ms);

} // namespace platform
