#pragma once
// A FIFO with no writer, and a watchdog that ends a read-open of it: should
// the code under test open it for reading (which waits for a writer), the
// watchdog opens it for writing after a while, so the test fails instead of
// hanging. On the passing path nothing waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace uitest {

class FifoWatchdog {
public:
    explicit FifoWatchdog(std::string path) : FPath(std::move(path))
    {
        FMade = ::mkfifo(FPath.c_str(), 0600) == 0;
        FThread = std::thread([this] {
            std::unique_lock<std::mutex> guard(FLock);
            if (FDone.wait_for(guard, std::chrono::seconds(20), [this] { return FFinished; }))
                return;
            FReaderWaited = true;
            const int fd = ::open(FPath.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        });
    }
    ~FifoWatchdog() { Finish(); }
    bool Made() const { return FMade; }
    // Stops the watchdog; true when nothing ever waited on the FIFO and no
    // reader holds it open now.
    bool NeverBlocked()
    {
        Finish();
        const int writer = ::open(FPath.c_str(), O_WRONLY | O_NONBLOCK);
        const bool readerHoldsIt = writer >= 0;
        if (writer >= 0)
            ::close(writer);
        return !FReaderWaited && !readerHoldsIt;
    }

private:
    void Finish()
    {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FFinished = true;
        }
        FDone.notify_all();
        if (FThread.joinable())
            FThread.join();
    }

    std::string FPath;
    bool FMade = false;
    std::mutex FLock;
    std::condition_variable FDone;
    bool FFinished = false;
    std::atomic<bool> FReaderWaited{false};
    std::thread FThread;
};

} // namespace uitest
