#pragma once
// Transfers (address and FileID) a status line was posted about, so that each gets its line once;
// outside input decides which ids arrive, so the set keeps only the newest
// `capacity` of them, and the lines about new ids share a budget per window.
#include <cstddef>
#include <cstdint>
#include "transfer/TransferKey.h"
#include <list>
#include <map>
#include <memory_resource>

class ReportedFileIds {
public:
    ReportedFileIds(std::size_t capacity, std::uint32_t windowMs, std::uint32_t linesPerWindow)
        : FCapacity(capacity), FWindowMs(windowMs), FLinesPerWindow(linesPerWindow)
    {
    }

    std::size_t count(const TransferKey& id) const { return FIds.count(id); }
    std::size_t size() const { return FIds.size(); }
    bool empty() const { return FIds.empty(); }
    void erase(const TransferKey& id);
    void clear();

    // Adds the id (forgetting the oldest beyond the capacity); true when it
    // was not there before.
    bool insert(const TransferKey& id);

    // The id was new: may its line be posted at `now`? When it may and lines
    // were held back since the last one, `heldBack` tells how many.
    bool MayReport(std::uint32_t now, std::uint32_t& heldBack);

    std::size_t Capacity() const { return FCapacity; }

private:
    std::size_t FCapacity;
    std::uint32_t FWindowMs;
    std::uint32_t FLinesPerWindow;
    // A flood of new ids forgets one for each it adds: the nodes of both
    // containers come back to this pool and are used again, so the set's
    // churn costs no allocation once it is full.
    std::pmr::unsynchronized_pool_resource FPool;
    // Each id once in FOrder (insertion order, oldest first); FIds finds its place.
    std::pmr::list<TransferKey> FOrder{&FPool};
    std::pmr::map<TransferKey, std::pmr::list<TransferKey>::iterator> FIds{&FPool};
    std::uint32_t FWindowStart = 0;
    std::uint32_t FLinesInWindow = 0;
    std::uint32_t FHeldBack = 0;
    bool FWindowOpen = false;
};
