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
        std::lock_guard<std::mutex> lock(FDoneLock);
        FTerminated.store(true, std::memory_order_relaxed);
    }
    FWake.notify_all();
}

bool WorkerThread::SleepUnlessTerminated(std::uint32_t ms)
{
    std::unique_lock<std::mutex> lock(FDoneLock);
    return !FWake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return Terminated(); });
}

bool WorkerThread::Start()
{
    if (FStarted)
        return false;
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
        FFinished.store(true, std::memory_order_release);
    }
    FDone.notify_all();
    LiveWorkers::Leave();
}

void WorkerThread::WaitFor()
{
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

WaitingSenderScope::WaitingSenderScope() : FWas(t_MayWaitToSend) { t_MayWaitToSend = true; }

WaitingSenderScope::~WaitingSenderScope() { t_MayWaitToSend = FWas; }

void ExitLeavingWorkers(int code)
{
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace platform
