#pragma once
// The receiving side's calls into the file transfer. The dispatch has already
// checked what it hands over (lengths, ranges, finite ids, valid UIDs); each
// hook runs on the receiver thread only.
#include "net/DatagramDispatch.h"
#include "platform/UdpSocket.h"

#include <cstdint>
#include <vector>

class QObject;
class TUdpReceiverThread;
struct SendContext;
struct SentFileEntry;

// Incoming sweep: finished files, re-requests and time-outs. Runs at most
// every 50 ms after a burst and once a second.
void RunIncomingSweep(TUdpReceiverThread& thread);
// Unconfirmed-sends sweep; once a second, after the incoming sweep.
void RunOutgoingSweep(TUdpReceiverThread& thread);

// A chunk datagram that passed the entry checks. ownerForm was read once for
// this datagram and may be null.
void HandleFileChunk(TUdpReceiverThread& thread, const FileChunkDatagram& chunk, QObject* ownerForm,
                     const platform::Ipv4Endpoint& source);
// R_FILE_REQUEST with its second byte checked and a finite FileID.
void HandleChunkRequest(TUdpReceiverThread& thread, double fileId, std::uint32_t chunkIndex,
                        const platform::Ipv4Endpoint& source);
// R_FILE_REQUEST_BATCH with 1..1000 indexes, all present, and a finite FileID.
void HandleChunkRequestBatch(TUdpReceiverThread& thread, double fileId, const std::vector<std::int32_t>& indexes,
                             const platform::Ipv4Endpoint& source);

// Whether a receipt for this send came from the address of the send's peer.
// Called under g_SendLock.
bool IsReceiptFromTransferPeer(const SendContext& context, const platform::Ipv4Endpoint& source);
// Stores a confirmed send: SentFiles.dat (append, trim) and g_SentFiles
// (replacing an entry of the same FileID). Called with no lock held.
void AddSentFileRecord(const SentFileEntry& entry);
