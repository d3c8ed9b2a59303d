#include "net/NetGlobals.h"

#include "core/Globals.h"
#include "net/PeerTable.h"

std::map<double, ChatAssembly> g_ChatAssembly;
std::map<double, PeerEntry> g_Peers;

namespace {
[[maybe_unused]] const bool kNetTablesReset = RegisterGlobalsReset([] {
    g_ChatAssembly.clear();
    g_Peers.clear();
    ForgetPeerReplaceOrder();
});
} // namespace
