#pragma once
#include <cstdint>

// One node heard in this run. Addr holds the peer's source address with the
// read port it announced, both in network byte order as on the wire.
struct PeerEntry {
    double Uid = 0.0;
    char16_t NickName[31] = {};
    std::uint32_t AddrIp = 0;     // network byte order
    std::uint16_t AddrPort = 0;   // network byte order
    std::uint32_t LastSeenTick = 0;
    std::uint8_t Active = 0;
};
