#pragma once
// An incoming transfer is known by where its sender sends from (address and
// port) and its FileID together: a FileID is unique only within the node
// that made it, two nodes that start sends in one second make the same
// ones, and two nodes on one machine share one address but not one port.
#include <compare>
#include <cstdint>

struct TransferKey {
    std::uint32_t Address = 0; // IPv4, host order
    double FileID = 0.0;
    std::uint16_t Port = 0; // the sender's source port, host order

    // By FileID first, so that the ids of one second lie together whatever
    // their senders; a total order, so that no id a peer sends (a NaN among
    // them) can break a table ordered by it.
    friend std::strong_ordering operator<=>(const TransferKey& a, const TransferKey& b)
    {
        const std::strong_ordering byId = std::strong_order(a.FileID, b.FileID);
        if (byId != 0)
            return byId;
        return a.Address != b.Address ? a.Address <=> b.Address : a.Port <=> b.Port;
    }
    friend bool operator==(const TransferKey& a, const TransferKey& b) { return (a <=> b) == 0; }
};

// Finished files restored from the record file, which holds no address: each
// gets an address of 0.0.0.0/8, which no datagram comes from, numbered by its
// place among the restored records, so that two records of one FileID are
// two entries and none stands for a file of this run.
constexpr std::uint32_t kRestoredAddressBase = 0x00000001u;
constexpr bool IsRestoredAddress(std::uint32_t address) { return address < 0x01000000u; }
