#include "transfer/ReportedFileIds.h"

void ReportedFileIds::clear()
{
    FIds.clear();
    FOrder.clear();
    FWindowOpen = false;
    FLinesInWindow = 0;
    FHeldBack = 0;
}

bool ReportedFileIds::insert(double id)
{
    if (!FIds.insert(id).second)
        return false;
    FOrder.push_back(id);
    // The order list is bounded too: ids erased meanwhile leave stale entries,
    // whose erase below is a no-op.
    while (FOrder.size() > FCapacity) {
        FIds.erase(FOrder.front());
        FOrder.pop_front();
    }
    return true;
}

bool ReportedFileIds::MayReport(std::uint32_t now, std::uint32_t& heldBack)
{
    heldBack = 0;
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
    heldBack = FHeldBack;
    FHeldBack = 0;
    return true;
}
