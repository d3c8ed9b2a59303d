#include "net/NetGlobals.h"

#include "core/Globals.h"
#include "net/PeerTable.h"

std::map<double, ChatAssembly> g_ChatAssembly;
std::map<double, PeerEntry> g_Peers;

namespace {
[[maybe_unused]] const bool kChatAssemblyReset =
    RegisterGlobalsReset(GlobalsResetPlace::ChatAssembly, [] { g_ChatAssembly.clear(); });
[[maybe_unused]] const bool kPeersReset = RegisterGlobalsReset(GlobalsResetPlace::Peers, [] {
    g_Peers.clear();
    ForgetPeerReplaceOrder();
});
} // namespace
