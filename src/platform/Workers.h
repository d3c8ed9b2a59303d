#pragma once
// Worker threads. Joinable workers (receiver, discovery) have a stop flag;
// self-freeing workers (senders, resends) run detached. Every worker counts in
// one live-worker registry from its creation to the end of its body, so that
// shutdown can wait until none is left.
#include <atomic>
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
    void Terminate() { FTerminated.store(true, std::memory_order_relaxed); }
    bool Terminated() const { return FTerminated.load(std::memory_order_relaxed); }
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    // Joins the thread; returns at once when it was never started.
    void WaitFor();
    // Joins only when the thread ends within the timeout; true when it ended.
    bool WaitFor(std::uint32_t timeoutMs);

protected:
    virtual void Execute() = 0;

private:
    void Run();
    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    bool FStarted = false;
    // Lets WaitFor(timeout) sleep until Run() has set FFinished.
    std::mutex FDoneLock;
    std::condition_variable FDone;
};

// Runs body on a detached thread, counted in LiveWorkers from this call until
// body returns. False (and body not run) when no thread could be made.
bool StartDetachedWorker(std::function<void()> body);

} // namespace platform
