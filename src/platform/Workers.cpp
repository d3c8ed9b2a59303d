/*
 * Counts live threads in one never-destroyed registry and builds the worker kinds on it: joinable
 * WorkerThread objects, detached workers, LimitedJob and CoalescingJob. Each kind enters
 * LiveWorkers before its thread is made, takes it back if thread creation throws, and leaves once
 * its body has returned. An exception escaping a body is caught and written to the debug output.
 * The two jobs share their state with the helper through a shared_ptr, so a helper may outlive the
 * job object.
 */
#include "platform/Workers.h"

#include "platform/DebugSink.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

namespace platform {
namespace {

// Per thread, false on every new thread; only WaitingSenderScope changes it.
thread_local bool t_MayWaitToSend = false;

struct Registry {
    std::mutex lock;
    std::condition_variable zero;
    int count = 0;
};

Registry& TheRegistry()
{
    // Never destroyed: detached workers may leave after static destructors ran.
    static auto* registry = new Registry;
    return *registry;
}

// Must be called inside a catch handler: the bare throw rethrows the exception being handled, to
// read what() from a std::exception; any other type reports only where.
void ReportEscapedException(const char* where)
{
    std::string text = std::string("Exception escaped ") + where;
    try {
        throw;
    } catch (const std::exception& e) {
        text += ": ";
        text += e.what();
    } catch (...) {
    }
    text += '\n';
    WriteDebug(text);
}

} // namespace

namespace LiveWorkers {

void Enter()
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    ++r.count;
}

void Leave()
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    // Waiters are woken only when the count falls to 0; their predicate rechecks it under the
    // lock.
    if (--r.count == 0)
        r.zero.notify_all();
}

int Count()
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    return r.count;
}

bool WaitForZero(std::uint32_t timeoutMs)
{
    Registry& r = TheRegistry();
    std::unique_lock<std::mutex> lock(r.lock);
    return r.zero.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return r.count == 0; });
}

void WaitForZero()
{
    Registry& r = TheRegistry();
    std::unique_lock<std::mutex> lock(r.lock);
    r.zero.wait(lock, [&] { return r.count == 0; });
}

} // namespace LiveWorkers

WorkerThread::WorkerThread() = default;

WorkerThread::~WorkerThread()
{
    Terminate();
    if (!FThread.joinable())
        return;
    if (FThread.get_id() == std::this_thread::get_id())
        FThread.detach(); // a worker that frees itself cannot join itself
    else
        FThread.join();
}

void WorkerThread::Terminate()
{
    {
        // Storing under FDoneLock means a SleepUnlessTerminated that has just found the flag false
        // is already waiting when notify_all runs, so its wake is not lost.
        std::lock_guard<std::mutex> lock(FDoneLock);
        FTerminated.store(true, std::memory_order_relaxed);
    }
    FWake.notify_all();
}

bool WorkerThread::SleepUnlessTerminated(std::uint32_t ms)
{
    std::unique_lock<std::mutex> lock(FDoneLock);
    // wait_for returns the predicate's value, true when terminated (at once if it already was), so
    // the result is negated.
    return !FWake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return Terminated(); });
}

bool WorkerThread::Start()
{
    if (FStarted)
        return false;
    // Entering before the thread exists means a waiter on LiveWorkers never sees zero while this
    // worker is about to run; the catch takes the entry back when std::thread throws.
    LiveWorkers::Enter();
    try {
        FThread = std::thread(&WorkerThread::Run, this);
    } catch (...) {
        LiveWorkers::Leave();
        return false;
    }
    FStarted = true;
    return true;
}

void WorkerThread::Run()
{
    try {
        Execute();
    } catch (...) {
        ReportEscapedException("a worker thread");
    }
    {
        std::lock_guard<std::mutex> lock(FDoneLock);
        // FFinished is set before LiveWorkers::Leave, so once the count reaches zero every
        // WorkerThread that was counted reads as finished.
        FFinished.store(true, std::memory_order_release);
    }
    FDone.notify_all();
    LiveWorkers::Leave();
}

void WorkerThread::WaitFor()
{
    // A worker may call this on its own object; joining itself would throw, so that call returns
    // without joining.
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id())
        FThread.join();
}

bool WorkerThread::WaitFor(std::uint32_t timeoutMs)
{
    if (!FStarted)
        return true;
    {
        std::unique_lock<std::mutex> lock(FDoneLock);
        if (!FDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return Finished(); }))
            return false;
    }
    // Run has already set FFinished, leaving only notify_all and Leave, so this join is brief.
    WaitFor();
    return true;
}

bool StartDetachedWorker(std::function<void()> body)
{
    LiveWorkers::Enter();
    try {
        std::thread worker([body = std::move(body)]() mutable {
            {
                // What the body holds is released before the worker stops counting.
                std::function<void()> run = std::move(body);
                const WaitingSenderScope mayWait;
                try {
                    run();
                } catch (...) {
                    ReportEscapedException("a detached worker");
                }
            }
            LiveWorkers::Leave();
        });
        worker.detach();
    } catch (...) {
        LiveWorkers::Leave();
        return false;
    }
    return true;
}

bool ThreadMayWaitToSend() { return t_MayWaitToSend; }

// Saving the previous value lets scopes nest: an inner scope's end restores true, not false.
WaitingSenderScope::WaitingSenderScope() : FWas(t_MayWaitToSend) { t_MayWaitToSend = true; }

WaitingSenderScope::~WaitingSenderScope() { t_MayWaitToSend = FWas; }

namespace {
std::function<void(int)>& ExitHook()
{
    static auto* hook = new std::function<void(int)>;
    return *hook;
}
std::atomic<bool> g_NoHelperThreads{false};
} // namespace

struct LimitedJob::State {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
};

LimitedJob::LimitedJob(std::function<void()> work)
    : FState(std::make_shared<State>()), FStart(std::chrono::steady_clock::now())
{
    if (!g_NoHelperThreads.load(std::memory_order_relaxed)) {
        LiveWorkers::Enter();
        try {
            // A copy goes to the helper: the work stays here for the inline
            // run should no thread be made.
            std::thread([work, state = FState]() mutable {
                {
                    // Moving the work into a scoped local frees what it holds before the helper
                    // leaves LiveWorkers.
                    const std::function<void()> run = std::move(work);
                    try {
                        run();
                    } catch (...) {
                        ReportEscapedException("a limited job");
                    }
                }
                // Out of LiveWorkers before it counts as done: a close that
                // saw it done never finds it still running.
                LiveWorkers::Leave();
                {
                    std::lock_guard<std::mutex> guard(state->lock);
                    state->done = true;
                }
                state->cv.notify_all();
            }).detach();
            return;
        } catch (...) {
            LiveWorkers::Leave();
        }
    }
    // No helper: the work is done here, without a limit.
    FInline = true;
    try {
        work();
    } catch (...) {
        ReportEscapedException("a limited job");
    }
    FState->done = true;
}

bool LimitedJob::WaitFor(std::uint32_t limitMs)
{
    std::unique_lock<std::mutex> guard(FState->lock);
    // The predicate is checked first, so a finished job returns true even after the limit has
    // passed.
    return FState->cv.wait_until(guard, FStart + std::chrono::milliseconds(limitMs), [&] { return FState->done; });
}

bool LimitedJob::Finished() const
{
    std::lock_guard<std::mutex> guard(FState->lock);
    return FState->done;
}

struct CoalescingJob::State {
    std::function<void()> work;
    mutable std::mutex lock;
    std::condition_variable idle;
    bool running = false; // a run goes, or its thread still counts in LiveWorkers
    bool again = false;   // asked for while it went

    void RunOnce()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            // again is cleared before work runs, so a Request that arrives during this run sets it
            // anew and earns exactly one more run.
            again = false;
        }
        try {
            work();
        } catch (...) {
            ReportEscapedException("a coalesced job");
        }
    }
    // True when a request came while it ran: run once more.
    bool Again()
    {
        std::lock_guard<std::mutex> guard(lock);
        return again;
    }
    // Idle only once out of LiveWorkers: a close that saw it idle never
    // finds it still running. False when a request came meanwhile.
    bool Finish()
    {
        std::lock_guard<std::mutex> guard(lock);
        // A Request made after Again returned false still saw running true and set again; finding
        // it here sends the helper back, re-entered in LiveWorkers, into another run.
        if (again)
            return false;
        running = false;
        idle.notify_all();
        return true;
    }
};

CoalescingJob::CoalescingJob(std::function<void()> work) : FState(std::make_shared<State>())
{
    FState->work = std::move(work);
}

void CoalescingJob::Request()
{
    {
        std::lock_guard<std::mutex> guard(FState->lock);
        // For example, the first Request starts a helper; three more during its run all set again,
        // giving a single extra run that starts after them.
        if (FState->running) {
            FState->again = true;
            return;
        }
        // running is set before the helper exists, so Requests racing with its start coalesce
        // instead of starting a second helper.
        FState->running = true;
    }
    if (!g_NoHelperThreads.load(std::memory_order_relaxed)) {
        LiveWorkers::Enter();
        try {
            std::thread([state = FState] {
                for (;;) {
                    do
                        state->RunOnce();
                    while (state->Again());
                    LiveWorkers::Leave();
                    if (state->Finish())
                        return;
                    LiveWorkers::Enter();
                }
            }).detach();
            return;
        } catch (...) {
            LiveWorkers::Leave();
        }
    }
    // No helper: the runs are done here.
    do {
        // The inline runs happen on the calling thread; a Request from another thread meanwhile
        // sets again and is served by this loop before it returns.
        do
            FState->RunOnce();
        while (FState->Again());
    } while (!FState->Finish());
}

bool CoalescingJob::Idle() const
{
    std::lock_guard<std::mutex> guard(FState->lock);
    return !FState->running;
}

bool CoalescingJob::WaitIdle(std::uint32_t limitMs)
{
    std::unique_lock<std::mutex> guard(FState->lock);
    return FState->idle.wait_for(guard, std::chrono::milliseconds(limitMs), [&] { return !FState->running; });
}

void SetExitLeavingWorkersHookForTest(std::function<void(int)> hook)
{
    ExitHook() = std::move(hook);
}

void SetNoHelperThreadsForTest(bool on)
{
    g_NoHelperThreads.store(on, std::memory_order_relaxed);
}

void ExitLeavingWorkers(int code)
{
    if (ExitHook())
        ExitHook()(code);
    // std::_Exit runs no atexit handlers or static destructors and need not flush streams, so
    // fflush(nullptr) flushes every open output stream first.
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace platform
