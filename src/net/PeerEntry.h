#pragma once
#include <cstdint>

// An IPv4 socket address as sockaddr_in holds it: address and port both in
// network byte order.
struct PeerAddress {
    std::uint32_t Ip = 0;   // network byte order
    std::uint16_t Port = 0; // network byte order
    friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// One node heard in this run. Addr is the source address of its last hello
// with the read port that hello announced.
struct PeerEntry {
    double Uid = 0.0;
    char16_t NickName[31] = {}; // at most 30 units, unit 31 always zero
    PeerAddress Addr;
    std::uint32_t LastSeenTick = 0;
    std::uint8_t Active = 0;
};
