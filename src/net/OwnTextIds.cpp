#include "net/OwnTextIds.h"

#include "core/Globals.h"
#include "core/Identifiers.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <mutex>

namespace {

// A leaf lock: nothing is called while it is held.
std::mutex g_ownTextIdsLock;
std::array<double, kOwnTextIdsKept> g_ownTextIds{};
std::size_t g_ownTextIdsNext = 0;
std::size_t g_ownTextIdsHeld = 0;

[[maybe_unused]] const bool kOwnTextIdsReset = RegisterGlobalsReset([] {
    const std::lock_guard<std::mutex> guard(g_ownTextIdsLock);
    g_ownTextIdsNext = 0;
    g_ownTextIdsHeld = 0;
});

} // namespace

double MakeOwnTextId()
{
    const double id = MakeTransferId();
    const std::lock_guard<std::mutex> guard(g_ownTextIdsLock);
    g_ownTextIds[g_ownTextIdsNext] = id;
    g_ownTextIdsNext = (g_ownTextIdsNext + 1) % g_ownTextIds.size();
    g_ownTextIdsHeld = std::min(g_ownTextIdsHeld + 1, g_ownTextIds.size());
    return id;
}

bool TakeOwnTextId(double messageId)
{
    const std::lock_guard<std::mutex> guard(g_ownTextIdsLock);
    const auto end = g_ownTextIds.begin() + static_cast<std::ptrdiff_t>(g_ownTextIdsHeld);
    const auto found = std::find(g_ownTextIds.begin(), end, messageId);
    if (found == end)
        return false;
    // A NaN equals no id: the slot matches nothing until it is reused.
    *found = std::numeric_limits<double>::quiet_NaN();
    return true;
}
