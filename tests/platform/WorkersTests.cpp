#include "platform/DebugSink.h"
#include "platform/Workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using platform::LiveWorkers::Count;
using platform::LiveWorkers::WaitForZero;

namespace {

// Holds workers inside their bodies until the test opens it.
class Gate {
public:
    Gate() : FOpened(FOpen.get_future().share()) {}
    void open() { FOpen.set_value(); }
    void pass() const { FOpened.wait(); }

private:
    std::promise<void> FOpen;
    std::shared_future<void> FOpened;
};

class CapturedDebug {
public:
    CapturedDebug()
    {
        platform::SetDebugSink([this](std::string_view text) {
            std::lock_guard<std::mutex> lock(FLock);
            FText += text;
        });
    }
    ~CapturedDebug() { platform::SetDebugSink({}); }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FText;
    }

private:
    std::mutex FLock;
    std::string FText;
};

class LoopUntilTerminated : public platform::WorkerThread {
public:
    explicit LoopUntilTerminated(std::atomic<int>& passes) : FPasses(passes) {}
    ~LoopUntilTerminated() override
    {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override
    {
        while (!Terminated())
            FPasses.fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::atomic<int>& FPasses;
};

class WaitsAtGate : public platform::WorkerThread {
public:
    explicit WaitsAtGate(const Gate& gate, bool throwAtEnd = false) : FGate(gate), FThrow(throwAtEnd) {}
    ~WaitsAtGate() override { WaitFor(); }

protected:
    void Execute() override
    {
        FGate.pass();
        if (FThrow)
            throw std::runtime_error("gate worker failed");
    }

private:
    const Gate& FGate;
    bool FThrow;
};

// Relies on the base destructor alone; its body touches only the base. The
// test destroys it only after Execute() has begun: before that, the base could
// not reach Execute() any more.
class BareLoop : public platform::WorkerThread {
public:
    std::promise<void> running;

protected:
    void Execute() override
    {
        running.set_value();
        while (!Terminated())
            std::this_thread::yield();
    }
};

} // namespace

TEST(LiveWorkers, DetachedWorkersCountUntilTheirBodiesEnd)
{
    ASSERT_EQ(Count(), 0);
    Gate gate;
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(platform::StartDetachedWorker([&] {
            gate.pass();
            ran.fetch_add(1);
        }));
    EXPECT_EQ(Count(), 5);
    EXPECT_FALSE(WaitForZero(0u)) << "workers are still held at the gate";
    gate.open();
    WaitForZero();
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(ran.load(), 5);
}

TEST(LiveWorkers, ThrowingBodyIsReportedAndStillLeaves)
{
    CapturedDebug debug;
    ASSERT_TRUE(platform::StartDetachedWorker([] { throw std::runtime_error("body failed"); }));
    ASSERT_TRUE(platform::StartDetachedWorker([] { throw 7; }));
    ASSERT_TRUE(platform::StartDetachedWorker(std::function<void()>()));
    WaitForZero();
    EXPECT_EQ(Count(), 0);
    EXPECT_NE(debug.text().find("body failed"), std::string::npos) << debug.text();
}

// What the body holds is released before the worker stops counting, so a
// shutdown that saw zero finds nothing of the worker's still alive.
TEST(LiveWorkers, BodyIsReleasedBeforeTheCountDrops)
{
    std::atomic<int> countWhenReleased{-1};
    struct Probe {
        std::atomic<int>* out = nullptr;
        ~Probe()
        {
            if (out)
                out->store(Count());
        }
    };
    auto probe = std::make_shared<Probe>();
    probe->out = &countWhenReleased;
    // The body ends only once the test has let go of the probe, so the
    // worker's copy is the last one whatever the threads' timing.
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    ASSERT_TRUE(platform::StartDetachedWorker([probe, released] { released.wait(); }));
    probe.reset();
    letGo.set_value();
    WaitForZero();
    EXPECT_EQ(countWhenReleased.load(), 1);
}

TEST(WorkerThread, TerminateEndsTheLoopAndJoins)
{
    std::atomic<int> passes{0};
    LoopUntilTerminated worker(passes);
    EXPECT_TRUE(worker.Start());
    EXPECT_FALSE(worker.Start()) << "a worker starts once";
    EXPECT_EQ(Count(), 1);
    worker.Terminate();
    worker.WaitFor();
    EXPECT_TRUE(worker.Finished());
    EXPECT_EQ(Count(), 0);
}

TEST(WorkerThread, TimedWaitReportsWhetherItEnded)
{
    Gate gate;
    WaitsAtGate worker(gate);
    ASSERT_TRUE(worker.Start());
    EXPECT_FALSE(worker.WaitFor(0u));
    EXPECT_FALSE(worker.Finished());
    gate.open();
    EXPECT_TRUE(worker.WaitFor(60000u));
    EXPECT_TRUE(worker.Finished());
    EXPECT_EQ(Count(), 0);
}

TEST(WorkerThread, ExceptionInExecuteFinishesAndIsReported)
{
    CapturedDebug debug;
    Gate gate;
    WaitsAtGate worker(gate, true);
    ASSERT_TRUE(worker.Start());
    gate.open();
    worker.WaitFor();
    EXPECT_TRUE(worker.Finished());
    EXPECT_EQ(Count(), 0);
    EXPECT_NE(debug.text().find("gate worker failed"), std::string::npos) << debug.text();
}

TEST(WorkerThread, DestructorTerminatesAndJoins)
{
    {
        BareLoop worker;
        auto running = worker.running.get_future();
        ASSERT_TRUE(worker.Start());
        running.wait();
        EXPECT_EQ(Count(), 1);
    }
    EXPECT_EQ(Count(), 0);
}

TEST(WorkerThread, NeverStartedNeitherCountsNorBlocks)
{
    BareLoop worker;
    EXPECT_EQ(Count(), 0);
    worker.WaitFor();
    EXPECT_TRUE(worker.WaitFor(0u));
    EXPECT_FALSE(worker.Finished());
}

namespace {
// Sleeps a minute at a time until terminated.
class SleepsLong : public platform::WorkerThread {
public:
    ~SleepsLong() override
    {
        Terminate();
        WaitFor();
    }
    std::atomic<int> wokenEarly{0};

protected:
    void Execute() override
    {
        while (!Terminated())
            if (!SleepUnlessTerminated(60000))
                wokenEarly.fetch_add(1);
    }
};
} // namespace

TEST(WorkerThread, TerminateEndsASleepAtOnce)
{
    SleepsLong worker;
    ASSERT_TRUE(worker.Start());
    EXPECT_FALSE(worker.WaitFor(20u)) << "still asleep";
    worker.Terminate();
    // Far less than the minute the sleep would take.
    EXPECT_TRUE(worker.WaitFor(10000u));
    EXPECT_EQ(worker.wokenEarly.load(), 1);
}

// Only the file senders and resend workers (the detached workers) may wait on
// the network; every other thread is unmarked from its start.
TEST(WaitingSenders, OnlyDetachedWorkersAndMarkedScopesMayWait)
{
    EXPECT_FALSE(platform::ThreadMayWaitToSend());
    std::promise<bool> detached;
    ASSERT_TRUE(platform::StartDetachedWorker([&] { detached.set_value(platform::ThreadMayWaitToSend()); }));
    EXPECT_TRUE(detached.get_future().get());
    WaitForZero();

    std::promise<bool> joinable;
    class Reports : public platform::WorkerThread {
    public:
        explicit Reports(std::promise<bool>& out) : FOut(out) {}
        ~Reports() override { WaitFor(); }

    protected:
        void Execute() override { FOut.set_value(platform::ThreadMayWaitToSend()); }

    private:
        std::promise<bool>& FOut;
    } worker(joinable);
    ASSERT_TRUE(worker.Start());
    EXPECT_FALSE(joinable.get_future().get()) << "receiver and discovery threads never wait";

    {
        const platform::WaitingSenderScope outer;
        {
            const platform::WaitingSenderScope inner;
            EXPECT_TRUE(platform::ThreadMayWaitToSend());
        }
        EXPECT_TRUE(platform::ThreadMayWaitToSend()) << "an inner scope puts the outer mark back";
    }
    EXPECT_FALSE(platform::ThreadMayWaitToSend());
}

// A save at the close: on its own helper, waited for within a limit; a slow
// one is left counting as running; with no helper it runs at once, inline.
TEST(LimitedJob, WaitsWithinItsLimitAndCountsUntilItsWorkReturns)
{
    struct Row {
        const char* proves;
        bool noHelper;
        bool slow;
    };
    const Row rows[] = {
        {"a quick job is done within its limit", false, false},
        {"a slow job is left, still counting, and ends later", false, true},
        {"with no helper the job runs inline, done before the wait", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        ASSERT_EQ(platform::LiveWorkers::Count(), 0);
        platform::SetNoHelperThreadsForTest(row.noHelper);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> ran{false};
        const auto caller = std::this_thread::get_id();
        std::atomic<bool> onCaller{false};
        platform::LimitedJob job([&, released] {
            onCaller = std::this_thread::get_id() == caller;
            if (row.slow)
                released.wait();
            ran = true;
        });
        EXPECT_EQ(job.RanInline(), row.noHelper);
        EXPECT_EQ(onCaller.load(), row.noHelper);
        EXPECT_EQ(job.WaitFor(row.slow ? 50 : 5000), !row.slow);
        if (row.slow) {
            EXPECT_FALSE(job.Finished());
            EXPECT_EQ(platform::LiveWorkers::Count(), 1) << "a job past its limit still runs";
            release.set_value();
            EXPECT_TRUE(job.WaitFor(5000));
        } else {
            release.set_value();
        }
        EXPECT_TRUE(ran.load());
        EXPECT_EQ(platform::LiveWorkers::Count(), 0) << "done means out of the live workers";
        platform::SetNoHelperThreadsForTest(false);
    }
}

namespace {
// A job whose first run waits at a gate until released; it notes what each
// run saw and how many ran at once.
struct GatedRuns {
    std::mutex lock;
    std::condition_variable changed;
    bool gateOpen = false;
    bool firstStarted = false;
    int runs = 0;
    int inside = 0;
    int mostInside = 0;
    int latest = 0; // what the caller asked for last
    std::vector<int> seen;

    void Run()
    {
        std::unique_lock<std::mutex> guard(lock);
        mostInside = std::max(mostInside, ++inside);
        const bool first = runs++ == 0;
        seen.push_back(latest);
        if (first) {
            firstStarted = true;
            changed.notify_all();
            changed.wait(guard, [&] { return gateOpen; });
        }
        --inside;
    }
    void AwaitFirstStarted()
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return firstStarted; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> guard(lock);
        gateOpen = true;
        changed.notify_all();
    }
    void Ask(int value)
    {
        std::lock_guard<std::mutex> guard(lock);
        latest = value;
    }
};
} // namespace

// Saves of a file rewritten whole, off the caller: while one run is held up
// (a stalled disk), any number of requests cost one more run, which sees the
// newest request; never two runs at once; idle only once out of LiveWorkers.
TEST(CoalescingJob, RequestsWhileARunGoesCostOneMoreRunThatSeesTheNewest)
{
    ASSERT_EQ(platform::LiveWorkers::Count(), 0);
    auto runs = std::make_shared<GatedRuns>();
    platform::CoalescingJob job([runs] { runs->Run(); });
    EXPECT_TRUE(job.Idle());

    runs->Ask(1);
    job.Request();
    runs->AwaitFirstStarted();
    for (int value = 2; value <= 6; ++value) {
        runs->Ask(value);
        job.Request(); // returns at once: the caller never waits on a run
    }
    EXPECT_FALSE(job.Idle());
    EXPECT_FALSE(job.WaitIdle(20)) << "held at the gate";
    EXPECT_EQ(platform::LiveWorkers::Count(), 1);
    runs->Open();
    ASSERT_TRUE(job.WaitIdle(5000));
    EXPECT_EQ(platform::LiveWorkers::Count(), 0) << "idle means out of the live workers";
    EXPECT_EQ(runs->seen, (std::vector<int>{1, 6}));
    EXPECT_EQ(runs->mostInside, 1);

    // Idle again: the next request is a run of its own.
    runs->Ask(7);
    job.Request();
    ASSERT_TRUE(job.WaitIdle(5000));
    EXPECT_EQ(runs->seen, (std::vector<int>{1, 6, 7}));
}

// A run that throws is reported and leaves the job usable; with no helper
// thread the runs are done at once on the caller.
TEST(CoalescingJob, AThrowingRunAndNoHelperThreadLeaveItWorking)
{
    CapturedDebug debug;
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    platform::CoalescingJob job([&] {
        ranOn = std::this_thread::get_id();
        if (runs++ == 0)
            throw std::runtime_error("disk gone");
    });
    job.Request();
    ASSERT_TRUE(job.WaitIdle(5000));
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_NE(debug.text().find("disk gone"), std::string::npos) << debug.text();

    platform::SetNoHelperThreadsForTest(true);
    job.Request();
    platform::SetNoHelperThreadsForTest(false);
    EXPECT_TRUE(job.Idle());
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(platform::LiveWorkers::Count(), 0);
}
