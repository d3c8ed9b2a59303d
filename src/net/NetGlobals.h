#pragma once
// The networking layer's process-wide tables; the rest of the shared state
// is in core/Globals.h. What belongs to one receiver (the texts being
// collected) lives in that receiver.
#include "net/PeerEntry.h"

#include <map>

extern std::map<double, PeerEntry> g_Peers; // g_PeersLock
