#pragma once
// The networking layer's process-wide tables; the rest of the shared state
// is in core/Globals.h.
#include "net/ChatAssembly.h"
#include "net/PeerEntry.h"

#include <map>

extern std::map<double, ChatAssembly> g_ChatAssembly; // receiver thread only
extern std::map<double, PeerEntry> g_Peers;           // g_PeersLock
