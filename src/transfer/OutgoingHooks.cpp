#include "net/ReceiverHooks.h"

// The sending side of the file transfer: requests from receivers, receipts
// and the sweep of unconfirmed sends.

void RunOutgoingSweep(TUdpReceiverThread&) {}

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
