#pragma once
// What the window benchmarks share: the offscreen application over an empty
// node folder, a clock that moves only when the benchmark moves it, and the
// median of a refresh timed over many rounds.
#include "core/Globals.h"
#include "platform/Folders.h"
#include "support/FakeClock.h"
#include "support/ScratchFolder.h"

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bench {

constexpr std::uint32_t kStartTick = 1000000;

class WindowBench {
public:
    WindowBench(int& argc, char** argv) : FScratch("qvn-bench")
    {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        if (FScratch.Path().empty())
            return;
        const platform::DataFolderChoice folder{FScratch / "", true};
        platform::ResetDataFolderForTest(&folder);
        InitUnit1Globals();
        FApplication = std::make_unique<QApplication>(argc, argv);
        CreateTransferLocks();
        CreateSentFilesLock();
        FClockScope = std::make_unique<testsupport::FakeClock::Installed>(Clock);
    }
    ~WindowBench()
    {
        FClockScope.reset();
        platform::ResetDataFolderForTest(nullptr);
    }
    WindowBench(const WindowBench&) = delete;
    WindowBench& operator=(const WindowBench&) = delete;

    // False when the node folder could not be made.
    bool Ready() const { return FApplication != nullptr; }
    std::uint32_t Now() { return Clock.tickCount(); }
    void Advance(std::uint32_t ms) { Clock.setTick(Clock.tickCount() + ms); }

    testsupport::FakeClock Clock{kStartTick};

private:
    testsupport::ScratchFolder FScratch;
    std::unique_ptr<QApplication> FApplication;
    std::unique_ptr<testsupport::FakeClock::Installed> FClockScope;
};

// The median time of refresh over rounds, before run untimed ahead of each.
inline double MedianMicroseconds(int rounds, const std::function<void()>& before, const std::function<void()>& refresh)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        before();
        const auto start = std::chrono::steady_clock::now();
        refresh();
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
    return times[static_cast<std::size_t>(rounds / 2)];
}

} // namespace bench
