#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
struct AdapterAddress {
    std::string name;
    std::uint32_t address = 0; // host byte order
    std::uint32_t netmask = 0; // host byte order
};
// IPv4 addresses of the interfaces that are up and running, loopback excluded.
std::vector<AdapterAddress> ListAdapters();
} // namespace platform
