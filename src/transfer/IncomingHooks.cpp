#include "net/ReceiverHooks.h"

#include "transfer/ChunkHandler.h"
#include "transfer/IncomingSweep.h"

// The receiving side of the file transfer: chunks and the incoming sweep.

void RunIncomingSweep(TUdpReceiverThread& thread) { SweepIncomingTransfers(thread); }

void HandleFileChunk(TUdpReceiverThread& thread, const FileChunkDatagram& chunk, QObject* ownerForm,
                     const platform::Ipv4Endpoint& source)
{
    HandleIncomingChunk(thread, chunk, ownerForm, source);
}
