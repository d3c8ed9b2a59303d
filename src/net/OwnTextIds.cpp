/*
 * Keeps the ids of the latest kOwnTextIdsKept texts this node made in a ring of slots, each with a
 * taken flag, all under one lock. MakeOwnTextId overwrites the oldest slot and clears its flag;
 * TakeOwnTextId sets a flag once; OwnTextCameBack reads it.
 */
#include "net/OwnTextIds.h"

#include "core/Globals.h"
#include "core/Identifiers.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>

namespace {

// A leaf lock: nothing is called while it is held.
std::mutex g_ownTextIdsLock;
std::array<double, kOwnTextIdsKept> g_ownTextIds{};
std::array<bool, kOwnTextIdsKept> g_ownTextIdsTaken{};
std::size_t g_ownTextIdsNext = 0;
// Slots written so far, capped at the ring's size, so that SlotOf searches only those.
std::size_t g_ownTextIdsHeld = 0;

// The arrays are left as they are: with nothing held, SlotOf finds no id.
[[maybe_unused]] const bool kOwnTextIdsReset = RegisterGlobalsReset([] {
    const std::lock_guard<std::mutex> guard(g_ownTextIdsLock);
    g_ownTextIdsNext = 0;
    g_ownTextIdsHeld = 0;
});

} // namespace

double MakeOwnTextId()
{
    // Made before the lock is taken, since the lock is a leaf.
    const double id = MakeTransferId();
    const std::lock_guard<std::mutex> guard(g_ownTextIdsLock);
    g_ownTextIds[g_ownTextIdsNext] = id;
    g_ownTextIdsTaken[g_ownTextIdsNext] = false;
    // With 1024 slots, the 1025th id goes to slot 0 and the first id is forgotten.
    g_ownTextIdsNext = (g_ownTextIdsNext + 1) % g_ownTextIds.size();
    g_ownTextIdsHeld = std::min(g_ownTextIdsHeld + 1, g_ownTextIds.size());
    return id;
}

namespace {

// Under g_ownTextIdsLock: the slot of a kept id, or -1.
std::ptrdiff_t SlotOf(double messageId)
{
    const auto end = g_ownTextIds.begin() + static_cast<std::ptrdiff_t>(g_ownTextIdsHeld);
    const auto found = std::find(g_ownTextIds.begin(), end, messageId);
    return found == end ? -1 : found - g_ownTextIds.begin();
}

} // namespace

bool TakeOwnTextId(double messageId)
{
    const std::lock_guard<std::mutex> guard(g_ownTextIdsLock);
    const std::ptrdiff_t slot = SlotOf(messageId);
    // A second take of the same id returns false.
    if (slot < 0 || g_ownTextIdsTaken[std::size_t(slot)])
        return false;
    g_ownTextIdsTaken[std::size_t(slot)] = true;
    return true;
}

bool OwnTextCameBack(double messageId)
{
    const std::lock_guard<std::mutex> guard(g_ownTextIdsLock);
    const std::ptrdiff_t slot = SlotOf(messageId);
    return slot >= 0 && g_ownTextIdsTaken[std::size_t(slot)];
}
