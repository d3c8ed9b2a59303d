#pragma once
// The next datagram waiting at a test's socket, read without waiting:
// loopback sends are queued before sendto returns, so nothing waiting means
// nothing was sent.
#include "platform/UdpSocket.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace testsupport {

inline std::optional<std::vector<std::uint8_t>> NextDatagramAt(platform::UdpSocket& socket,
                                                               platform::Ipv4Endpoint* from = nullptr)
{
    if (socket.WaitReadable(0) != platform::UdpSocket::Wait::Readable)
        return std::nullopt;
    std::uint8_t buffer[2048];
    platform::Ipv4Endpoint source;
    const int got = socket.ReceiveFrom(buffer, sizeof buffer, &source);
    if (got < 0)
        return std::nullopt;
    if (from != nullptr)
        *from = source;
    return std::vector<std::uint8_t>(buffer, buffer + got);
}

} // namespace testsupport
