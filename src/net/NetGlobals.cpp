/*
 * Defines the peer table, keyed by UID, and registers a reset that clears it and the replace
 * order.
 */
#include "net/NetGlobals.h"

#include "core/Globals.h"
#include "net/PeerTable.h"

std::map<double, PeerEntry> g_Peers;

namespace {
[[maybe_unused]] const bool kNetTablesReset = RegisterGlobalsReset([] {
    g_Peers.clear();
    ForgetPeerReplaceOrder();
});
} // namespace
