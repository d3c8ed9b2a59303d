/*
 * Handles what receivers send back about this node's sends. A chunk request is matched to its send
 * under g_SendLock, and the send is copied out so that the resend runs after the lock is released.
 * The sweep and the receipt's peer check pass straight through to the unconfirmed-sends and
 * send-context code. A confirmed send's record goes into SentFiles.dat and into g_SentFiles, one
 * entry per FileID.
 */
#include "net/ReceiverHooks.h"

#include "core/Globals.h"
#include "core/SentFileEntry.h"
#include "core/SystemQueries.h"
#include "platform/Clock.h"
#include "transfer/ResendChunks.h"
#include "transfer/TransferRecords.h"
#include "transfer/UnconfirmedSends.h"

#include <QString>

// The sending side of the file transfer: requests from receivers, receipts
// and the sweep of unconfirmed sends.

namespace {
// Up to 15 significant digits with trailing zeros dropped, so an id of 1234567.5 prints as
// "1234567.5".
QString IdText(double id)
{
    return QString::number(id, 'g', 15);
}

// A copy of the send a request names, when the request came from its peer;
// only then does the request keep the send alive.
bool TakeRequestedSend(double fileId, const platform::Ipv4Endpoint& source, SendContext& copy, bool& found)
{
    CriticalSectionGuard guard(g_SendLock);
    SendContext* context = LookUpSendContext(fileId);
    found = context != nullptr;
    // An unknown id and a request from another address both return false, but found tells them
    // apart, so the callers log only the unknown id.
    if (context == nullptr || !IsFromSendPeer(*context, source))
        return false;
    // Only a request from the send's own peer refreshes its activity; a stranger cannot keep a
    // send alive.
    context->LastActivityTick = platform::TickCount();
    // The copy outlives the guard, so the resend that follows never runs under g_SendLock.
    copy = *context;
    return true;
}
} // namespace

void RunOutgoingSweep(TUdpReceiverThread&)
{
    SweepUnconfirmedSends();
}

void HandleChunkRequest(TUdpReceiverThread&, double fileId, std::uint32_t chunkIndex,
                        const platform::Ipv4Endpoint& source)
{
    SendContext copy;
    bool found = false;
    if (TakeRequestedSend(fileId, source, copy, found)) {
        ResendOneChunk(copy, chunkIndex);
        return;
    }
    // A known send asked for by the wrong address is dropped without a line.
    if (!found)
        DebugOutputA(("R_FILE_REQUEST error: No send context found for FileID=" + IdText(fileId)).toUtf8().constData());
}

void HandleChunkRequestBatch(TUdpReceiverThread&, double fileId, const std::vector<std::int32_t>& indexes,
                             const platform::Ipv4Endpoint& source)
{
    SendContext copy;
    bool found = false;
    if (TakeRequestedSend(fileId, source, copy, found)) {
        // The batch thread is given the copy, the index array and its count.
        TResendBatchThread::Start(copy, indexes.data(), static_cast<int>(indexes.size()));
        return;
    }
    if (!found)
        DebugOutputA("R_FILE_REQUEST_BATCH: no send context found");
}

bool IsReceiptFromTransferPeer(const SendContext& context, const platform::Ipv4Endpoint& source)
{
    return IsFromSendPeer(context, source);
}

void AddSentFileRecord(const SentFileEntry& entry)
{
    // The file is appended and trimmed before g_SentFilesLock is taken.
    AppendSentFile(entry);
    TrimSentFiles();
    CriticalSectionGuard guard(g_SentFilesLock);
    for (SentFileEntry& existing : g_SentFiles) {
        // A second record of the same FileID replaces the first in place, so the list keeps one
        // entry per id.
        if (existing.FileID == entry.FileID) {
            existing = entry;
            return;
        }
    }
    g_SentFiles.push_back(entry);
}
