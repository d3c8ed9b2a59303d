#pragma once
// A FIFO put where the node expects one of its files. A reader that opens it
// and waits for a writer is let go by a watchdog, and the trap reports that
// it was sprung: the test then fails instead of hanging.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

class FifoTrap {
public:
    explicit FifoTrap(std::string path) : FPath(std::move(path))
    {
        FMade = ::mkfifo(FPath.c_str(), 0600) == 0;
        if (FMade)
            FWatch = std::thread([this] { Watch(); });
    }
    ~FifoTrap()
    {
        StopWatching();
        // The program may have replaced it with a file of its own; that stays.
        struct stat st {};
        if (FMade && ::lstat(FPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
            ::unlink(FPath.c_str());
    }
    FifoTrap(const FifoTrap&) = delete;
    FifoTrap& operator=(const FifoTrap&) = delete;

    bool Made() const { return FMade; }
    // True when some reader held the FIFO open (and so would have blocked).
    // Ends the watch first: a released reader can return before the watchdog
    // has recorded what it did.
    bool Sprung()
    {
        StopWatching();
        return FSprung.load();
    }

private:
    void StopWatching()
    {
        FStop.store(true);
        if (FWatch.joinable())
            FWatch.join();
    }
    void Watch()
    {
        // One more look after the stop, so a reader that still holds the
        // FIFO open at the end is seen too.
        for (;;) {
            const bool last = FStop.load();
            // Succeeds only while a reader has the FIFO open, also one that is
            // still waiting inside its open(); that reader then reads EOF.
            const int fd = ::open(FPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st {};
                if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
                    FSprung.store(true);
                ::close(fd);
            }
            if (last)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string FPath;
    bool FMade = false;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FSprung{false};
    std::thread FWatch;
};

} // namespace testsupport
