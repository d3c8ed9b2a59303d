#include "platform/DiskStall.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

namespace {
using StallClock = std::chrono::steady_clock;
// The end of the stall in the steady clock's ticks; 0 when none is set.
std::atomic<StallClock::rep> s_StallEnd{0};

struct FlushHold {
    std::mutex lock;
    std::condition_variable released;
    bool held = false;
    int waiting = 0;
};
// Never destroyed: a save left waiting may still look at it while the process ends.
FlushHold& Hold()
{
    static auto* hold = new FlushHold;
    return *hold;
}
std::atomic<bool> s_FlushHeld{false};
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

void HoldSaveFlushes(bool held)
{
    FlushHold& hold = Hold();
    {
        std::lock_guard<std::mutex> guard(hold.lock);
        hold.held = held;
        s_FlushHeld.store(held);
    }
    hold.released.notify_all();
}

int SavesWaitingAtFlush()
{
    FlushHold& hold = Hold();
    std::lock_guard<std::mutex> guard(hold.lock);
    return hold.waiting;
}

void WaitOutSaveFlushHold()
{
    if (!s_FlushHeld.load(std::memory_order_relaxed))
        return;
    FlushHold& hold = Hold();
    std::unique_lock<std::mutex> guard(hold.lock);
    ++hold.waiting;
    hold.released.wait(guard, [&] { return !hold.held; });
    --hold.waiting;
}

} // namespace platform
