#include "net/ReceiverHooks.h"

// The receiving side of the file transfer: chunks and the incoming sweep.

void RunIncomingSweep(TUdpReceiverThread&) {}

void HandleFileChunk(TUdpReceiverThread&, const FileChunkDatagram&, QObject*, const platform::Ipv4Endpoint&) {}
