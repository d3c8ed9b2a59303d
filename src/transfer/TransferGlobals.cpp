#include "transfer/TransferGlobals.h"

#include "core/Globals.h"
#include "transfer/TransferLimits.h"

std::map<double, IncomingTransfer> g_IncomingTransfers;
std::map<double, IncomingTransfer> g_ReceivedTransfers;
std::map<double, SendContext> g_SendContexts;
ReportedFileIds g_DecryptFailedIds(kDecryptFailedIdsKept, kReportWindowMs, kReportLinesPerWindow);

namespace {
[[maybe_unused]] const bool kTransferTablesReset = RegisterGlobalsReset([] {
    g_IncomingTransfers.clear();
    g_ReceivedTransfers.clear();
    g_SendContexts.clear();
    g_DecryptFailedIds.clear();
});
} // namespace

bool OutgoingTransfersExist(bool countRunningSenders)
{
    CriticalSectionGuard guard(g_SendLock);
    return !g_SendContexts.empty() || (countRunningSenders && g_RunningSenders > 0);
}
