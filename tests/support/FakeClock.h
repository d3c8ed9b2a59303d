#pragma once
// A clock that stands still until the test moves it. Install it with
// FakeClock::Installed so that the real clock is put back on every exit.
#include "platform/Clock.h"

#include <atomic>
#include <cstdint>

namespace testsupport {

class FakeClock : public platform::Clock {
public:
    explicit FakeClock(std::uint32_t tick = 0, std::int64_t unixNs = 0) : FTick(tick), FUnixNs(unixNs) {}

    std::uint32_t tickCount() override { return FTick.load(std::memory_order_relaxed); }
    std::int64_t unixTimeNs() override { return FUnixNs.load(std::memory_order_relaxed); }
    std::uint64_t performanceCounter() override { return FCounter.fetch_add(1, std::memory_order_relaxed); }

    void setTick(std::uint32_t tick) { FTick.store(tick, std::memory_order_relaxed); }
    void setUnixTimeNs(std::int64_t ns) { FUnixNs.store(ns, std::memory_order_relaxed); }
    // Moves both the tick (wrapping at 2^32) and the wall clock forward.
    void advance(std::uint32_t ms)
    {
        FTick.fetch_add(ms, std::memory_order_relaxed);
        FUnixNs.fetch_add(std::int64_t(ms) * 1000000, std::memory_order_relaxed);
    }

    // Installs a fake clock for one scope.
    class Installed {
    public:
        explicit Installed(FakeClock& clock) { platform::setClock(&clock); }
        ~Installed() { platform::setClock(nullptr); }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
    };

private:
    std::atomic<std::uint32_t> FTick;
    std::atomic<std::int64_t> FUnixNs;
    std::atomic<std::uint64_t> FCounter{0};
};

} // namespace testsupport
