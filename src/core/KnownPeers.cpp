#include "core/KnownPeers.h"

// Peers arrive with networking; until then there is nothing to remember.
bool SaveKnownPeers()
{
    return false;
}
