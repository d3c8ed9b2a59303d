/*
 * Keeps each reported id once, in an oldest-first list plus a map from id to its list node, so
 * erasing and evicting need no search; MayReport counts lines per window and tallies the ones it
 * refuses.
 */
#include "transfer/ReportedFileIds.h"

#include <iterator>

void ReportedFileIds::clear()
{
    FIds.clear();
    FOrder.clear();
    FWindowOpen = false;
    FLinesInWindow = 0;
    FHeldBack = 0;
}

void ReportedFileIds::erase(const TransferKey& id)
{
    const auto found = FIds.find(id);
    if (found == FIds.end())
        return;
    FOrder.erase(found->second);
    FIds.erase(found);
}

bool ReportedFileIds::insert(const TransferKey& id)
{
    if (FIds.count(id) != 0)
        return false;
    FOrder.push_back(id);
    FIds.emplace(id, std::prev(FOrder.end()));
    // With capacity 0 the id just added is dropped again, yet insert still returns true.
    while (FOrder.size() > FCapacity) {
        FIds.erase(FOrder.front());
        FOrder.pop_front();
    }
    return true;
}

bool ReportedFileIds::MayReport(std::uint32_t now, std::uint32_t& heldBack)
{
    heldBack = 0;
    // Unsigned subtraction survives tick wraparound: start 4294967000 and now 200 give 496 ms.
    if (!FWindowOpen || now - FWindowStart >= FWindowMs) {
        FWindowOpen = true;
        FWindowStart = now;
        FLinesInWindow = 0;
    }
    if (FLinesInWindow >= FLinesPerWindow) {
        ++FHeldBack;
        return false;
    }
    ++FLinesInWindow;
    // The count of refused lines is handed out once, with the next allowed line.
    heldBack = FHeldBack;
    FHeldBack = 0;
    return true;
}
