/*
 * Binds a UDP socket to the given port on every IPv4 address so the code under test finds that
 * port taken; Bound reports whether the bind worked, and the destructor closes the socket.
 */
#pragma once
// A socket of another program that holds a UDP port on every address.
#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

class PortBlocker {
public:
    explicit PortBlocker(std::uint16_t port) : FFd(socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        FBound = FFd >= 0 && bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~PortBlocker()
    {
        if (FFd >= 0)
            close(FFd);
    }
    // Copying is deleted because two copies would close the same descriptor twice.
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;
    bool Bound() const { return FBound; }

private:
    int FFd;
    bool FBound = false;
};

} // namespace testsupport
