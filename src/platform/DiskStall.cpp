#include "platform/DiskStall.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {

namespace {
using StallClock = std::chrono::steady_clock;
// The end of the stall in the steady clock's ticks; 0 when none is set.
std::atomic<StallClock::rep> s_StallEnd{0};
} // namespace

void StallDownloadWrites(std::uint32_t ms)
{
    s_StallEnd.store(ms == 0 ? 0 : (StallClock::now() + std::chrono::milliseconds(ms)).time_since_epoch().count());
}

void WaitOutDownloadWriteStall()
{
    const StallClock::rep end = s_StallEnd.load(std::memory_order_relaxed);
    if (end == 0)
        return;
    const StallClock::time_point until{StallClock::duration(end)};
    if (StallClock::now() < until)
        std::this_thread::sleep_until(until);
}

} // namespace platform
