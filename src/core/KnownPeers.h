#pragma once
// KnownPeers.dat: the peers remembered from earlier runs.
bool SaveKnownPeers();
