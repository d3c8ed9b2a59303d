#pragma once
// Saves of the node's files held at their flush, as on a disk that stalls:
// held for one scope, released at its end (also when a check fails).
#include "platform/DiskStall.h"

#include <chrono>
#include <thread>

namespace testsupport {

class SaveFlushHold {
public:
    SaveFlushHold() { platform::HoldSaveFlushes(true); }
    ~SaveFlushHold() { Release(); }
    SaveFlushHold(const SaveFlushHold&) = delete;
    SaveFlushHold& operator=(const SaveFlushHold&) = delete;

    void Release() { platform::HoldSaveFlushes(false); }
    // Waits until count saves wait at the flush (at most 10 s); true then.
    static bool AwaitHeld(int count = 1)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (platform::SavesWaitingAtFlush() < count) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

} // namespace testsupport
