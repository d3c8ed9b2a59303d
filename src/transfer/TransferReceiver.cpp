#include "transfer/TransferReceiver.h"

#include "core/Globals.h"
#include "core/SystemQueries.h"
#include "core/WorkerMessages.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"
#include "transfer/IncomingRows.h"
#include "transfer/IncomingSweep.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/OutgoingReplies.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"
#include "transfer/UnconfirmedSends.h"

namespace {
// A batch is taken with its head and at least one index.
constexpr std::size_t kMinRequestBatchDatagram = transfer::kFileRequestBatchHead + 4;
static_assert(kMinRequestBatchDatagram == 16);
} // namespace

TransferReceiver::TransferReceiver() { AttachReceiverWork(); }

TransferReceiver::~TransferReceiver()
{
    if (FTakesWork)
        DetachReceiverWork();
}

bool TransferReceiver::HandleFileDatagram(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                                          const platform::Ipv4Endpoint& source)
{
    FChunks.Admit.TakeOver();
    switch (data[0]) {
    case R_FILE_RECEIPT_ACK:
        if (length < transfer::kFileReceiptAckSize)
            return false;
        HandleReceiptDatagram(thread, data, length, source);
        return true;
    case R_FILE_CHUNK:
    case R_FILE_FIRST_CHUNK: {
        transfer::FileChunkDatagram chunk;
        QString status;
        if (transfer::ParseFileChunk(data, length, chunk, status) != transfer::ChunkParse::Ok) {
            if (!status.isEmpty())
                PostLogLine(status);
            return true;
        }
        HandleIncomingChunk(thread, FChunks, chunk, thread.OwnerForm(), source);
        return true;
    }
    case R_FILE_REQUEST:
        if (length != transfer::kFileRequestSize)
            return false;
        HandleRequestDatagram(thread, data, length, source);
        return true;
    case R_FILE_REQUEST_BATCH:
        if (length < kMinRequestBatchDatagram)
            return false;
        HandleRequestBatchDatagram(thread, data, length, source);
        return true;
    default:
        return false;
    }
}

void TransferReceiver::SweepIncoming(TUdpReceiverThread& thread)
{
    FChunks.Admit.TakeOver();
    FlushReceiptSaves();
    SweepIncomingTransfers(thread, FChunks);
    // What the files grid shows, published here so that the window never
    // takes the lock this thread holds across disk work.
    if (RunHandedWork()) {
        PublishIncomingRows();
        PostToWindow(thread.OwnerForm(), WM_FILES_REFRESH, 0);
    } else {
        PublishIncomingRowsIfDue();
    }
}

bool TransferReceiver::SweepWanted(std::uint32_t now) const
{
    // Reached: now is not before the tick (within half the tick range).
    return FChunks.WaveDueTick && TickSpan(now, *FChunks.WaveDueTick) < 0x80000000u;
}

void TransferReceiver::SweepOutgoing(TUdpReceiverThread&)
{
    SweepUnconfirmedSends();
}

void TransferReceiver::Shutdown(TUdpReceiverThread&)
{
    FlushReceiptSaves();
    // The close saves the chat log itself, within its own limit.
    if (g_AppClosing.load(std::memory_order_relaxed) == 0)
        SaveFinishedRecords(FChunks, platform::TickCount(), true);
    if (FTakesWork) {
        FTakesWork = false;
        DetachReceiverWork();
    }
    if (!g_IncomingLock)
        return;
    CriticalSectionGuard guard(g_IncomingLock);
    for (auto& [id, transfer] : g_IncomingTransfers) {
        // Chunks go to the file with write(); nothing is buffered here.
        // The close notes what the file is, for the next receiver.
        CloseTransferTempFile(transfer);
    }
}
