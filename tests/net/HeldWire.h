#pragma once
// A wire for the send queue that takes datagrams only while the test gives it
// room: a socket whose buffer is full, without a link to fill.
#include "net/OutboundDatagrams.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace sendtest {

struct WireDatagram {
    std::vector<std::uint8_t> bytes;
    platform::Ipv4Endpoint to;
    friend bool operator==(const WireDatagram&, const WireDatagram&) = default;
};

class HeldWire : public DatagramWire {
public:
    static constexpr int kUnlimited = std::numeric_limits<int>::max();

    int TrySend(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& to) override
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FHardError != 0 || FFailNext != 0) {
            platform::SetLastSocketError(FHardError != 0 ? FHardError : FFailNext);
            FFailNext = 0;
            return -1;
        }
        if (FRoom == 0) {
            platform::SetLastSocketError(platform::WSAEWOULDBLOCK);
            return -1;
        }
        if (FRoom != kUnlimited)
            --FRoom;
        ++FCount;
        if (FKeep)
            FSent.push_back({std::vector<std::uint8_t>(data, data + length), to});
        FChanged.notify_all();
        return int(length);
    }
    bool WaitForRoom(std::uint32_t ms) override
    {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return FRoom > 0; });
        return true;
    }

    // Room for this many datagrams more (kUnlimited: an idle link).
    void GiveRoom(int datagrams = kUnlimited)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FRoom = datagrams;
        FChanged.notify_all();
    }
    void FailWith(int wsaError)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FHardError = wsaError;
    }
    // The next datagram tried fails with this error; those after it go.
    void FailNextWith(int wsaError)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FFailNext = wsaError;
    }
    // Only counts what goes out (a million datagrams would not fit in memory).
    void KeepNothing()
    {
        std::lock_guard<std::mutex> lock(FLock);
        FKeep = false;
    }
    // How many went out, once at least `count` did (boundedly).
    std::size_t Count(std::size_t count = 0, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait_for(lock, limit, [&] { return FCount >= count; });
        return FCount;
    }
    // What went out, once at least `count` did (boundedly).
    std::vector<WireDatagram> Sent(std::size_t count = 0)
    {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FSent.size() >= count; });
        return FSent;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FRoom = 0;
    int FHardError = 0;
    int FFailNext = 0;
    bool FKeep = true;
    std::size_t FCount = 0;
    std::vector<WireDatagram> FSent;
};

} // namespace sendtest
