#include "net/ReceiverHooks.h"

// The file transfer fills these in; until then chunks and requests are
// dropped and nothing is swept.

void RunIncomingSweep(TUdpReceiverThread&) {}

void RunOutgoingSweep(TUdpReceiverThread&) {}

void HandleFileChunk(TUdpReceiverThread&, const FileChunkDatagram&, QObject*, const platform::Ipv4Endpoint&) {}

void HandleChunkRequest(TUdpReceiverThread&, double, std::uint32_t, const platform::Ipv4Endpoint&) {}

void HandleChunkRequestBatch(TUdpReceiverThread&, double, const std::vector<std::int32_t>&,
                             const platform::Ipv4Endpoint&)
{
}

// A send does not yet remember its peer's address, so no receipt can be
// matched to it.
bool IsReceiptFromTransferPeer(const SendContext&, const platform::Ipv4Endpoint&)
{
    return false;
}

void AddSentFileRecord(const SentFileEntry&) {}
