#pragma once
// Worker threads. Joinable workers (receiver, discovery) have a stop flag;
// self-freeing workers (senders, resends) run detached. Every worker counts in
// one live-worker registry from its creation to the end of its body, so that
// shutdown can wait until none is left.
#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

// The registry lives for the whole process (it is never destroyed), so a
// detached worker may leave it even while static destructors run.
namespace LiveWorkers {
void Enter();
void Leave();
int Count();
// Waits until the count is zero or the timeout passes; true when zero.
bool WaitForZero(std::uint32_t timeoutMs);
void WaitForZero();
} // namespace LiveWorkers

class WorkerThread {
public:
    WorkerThread();
    virtual ~WorkerThread(); // terminates and joins when still running
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts Execute() on a new thread; false when already started or the
    // thread could not be made.
    bool Start();
    // Also ends a SleepUnlessTerminated at once.
    void Terminate();
    bool Terminated() const { return FTerminated.load(std::memory_order_relaxed); }
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    // Joins the thread; returns at once when it was never started.
    void WaitFor();
    // Joins only when the thread ends within the timeout; true when it ended.
    bool WaitFor(std::uint32_t timeoutMs);

protected:
    virtual void Execute() = 0;
    // Sleeps up to ms, less when Terminate() is called; false when terminated.
    bool SleepUnlessTerminated(std::uint32_t ms);

private:
    void Run();
    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    bool FStarted = false;
    // Lets WaitFor(timeout) sleep until Run() has set FFinished.
    std::mutex FDoneLock;
    std::condition_variable FDone;
    std::condition_variable FWake; // Terminate() to SleepUnlessTerminated
};

// Runs body on a detached thread, counted in LiveWorkers from this call until
// body returns. False (and body not run) when no thread could be made.
// Detached workers are the file senders and resend workers: the only threads
// that may wait for room in the sending socket, so each is marked as such.
bool StartDetachedWorker(std::function<void()> body);

// Whether the calling thread may wait on the network (see above). Every other
// thread (the window, the receiver, discovery) is unmarked from its start.
bool ThreadMayWaitToSend();
// Marks the calling thread for the scope's life (a detached worker's body,
// or a test standing in for one).
class WaitingSenderScope {
public:
    WaitingSenderScope();
    ~WaitingSenderScope();
    WaitingSenderScope(const WaitingSenderScope&) = delete;
    WaitingSenderScope& operator=(const WaitingSenderScope&) = delete;

private:
    bool FWas;
};

// One piece of work (a save at the close) on a helper thread of its own,
// waited for within a limit, so that a slow one holds up nothing else. The
// helper counts in LiveWorkers until the work returns; when no helper can be
// made the work runs inline, at once, in the constructor.
class LimitedJob {
public:
    explicit LimitedJob(std::function<void()> work);
    LimitedJob(const LimitedJob&) = delete;
    LimitedJob& operator=(const LimitedJob&) = delete;

    // Waits until the work has returned, at most limitMs from the job's start;
    // true when it has. A job that ran inline has always returned.
    bool WaitFor(std::uint32_t limitMs);
    bool Finished() const;
    bool RanInline() const { return FInline; }

private:
    struct State;
    std::shared_ptr<State> FState;
    std::chrono::steady_clock::time_point FStart;
    bool FInline = false;
};

// One piece of work (a save of a file rewritten whole) run off the calling
// thread, never twice at once: a request while a run goes makes one more run
// after it, however many requests come meanwhile, so every request is
// followed by a whole run that started after it (the newest state wins and
// none is lost). The runs go on a helper thread that counts in LiveWorkers
// while they last, inline when no helper can be made. The helper may outlive
// this object; what they share is kept alive by it.
class CoalescingJob {
public:
    explicit CoalescingJob(std::function<void()> work);
    CoalescingJob(const CoalescingJob&) = delete;
    CoalescingJob& operator=(const CoalescingJob&) = delete;

    void Request();
    // True when no run goes and none is asked for.
    bool Idle() const;
    // Waits until idle, at most limitMs; true when idle.
    bool WaitIdle(std::uint32_t limitMs);

private:
    struct State;
    std::shared_ptr<State> FState;
};

// Ends the process at once, without static destructors: for a close that
// had to leave a worker running, which may still use what they would free.
[[noreturn]] void ExitLeavingWorkers(int code);
// Runs, when set, right before ExitLeavingWorkers ends the process (tests:
// the checks of a close that leaves a worker behind). Empty removes it.
void SetExitLeavingWorkersHookForTest(std::function<void(int)> hook);
// Makes every LimitedJob run inline, as when no helper thread can be made
// (tests only).
void SetNoHelperThreadsForTest(bool on);

} // namespace platform
