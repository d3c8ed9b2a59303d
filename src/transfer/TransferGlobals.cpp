#include "transfer/TransferGlobals.h"

#include "core/Globals.h"
#include "transfer/TransferLimits.h"

#include <list>

std::map<double, IncomingTransfer> g_IncomingTransfers;
std::map<double, IncomingTransfer> g_ReceivedTransfers;
std::map<double, SendContext> g_SendContexts;
ReportedFileIds g_DecryptFailedIds(kDecryptFailedIdsKept, kReportWindowMs, kReportLinesPerWindow);

namespace {

// The keys of g_ReceivedTransfers by arrival, oldest first (g_IncomingLock).
std::list<double> g_ReceivedOrder;
std::map<double, std::list<double>::iterator> g_ReceivedPlace;
ReportedFileIds g_DroppedReceivedIds(kDroppedReceivedIdsKept, 0, 0);

[[maybe_unused]] const bool kTransferTablesReset = RegisterGlobalsReset([] {
    g_IncomingTransfers.clear();
    g_ReceivedTransfers.clear();
    g_SendContexts.clear();
    g_DecryptFailedIds.clear();
    g_ReceivedOrder.clear();
    g_ReceivedPlace.clear();
    g_DroppedReceivedIds.clear();
});

void Unplace(double key)
{
    const auto placed = g_ReceivedPlace.find(key);
    if (placed == g_ReceivedPlace.end())
        return;
    g_ReceivedOrder.erase(placed->second);
    g_ReceivedPlace.erase(placed);
}

// Drops the oldest entries that are not being saved while the table is over
// its bound. Keys the table no longer holds leave the order as they are met.
void TrimReceivedTransfers()
{
    auto at = g_ReceivedOrder.begin();
    while (g_ReceivedTransfers.size() > kReceivedTransfersKept && at != g_ReceivedOrder.end()) {
        const double key = *at;
        const auto entry = g_ReceivedTransfers.find(key);
        if (entry != g_ReceivedTransfers.end() && entry->second.Saving) {
            ++at;
            continue;
        }
        if (entry != g_ReceivedTransfers.end()) {
            g_ReceivedWhen.erase(entry->second.FileID);
            g_ReceivedTransfers.erase(entry);
            g_DroppedReceivedIds.insert(key);
        }
        g_ReceivedPlace.erase(key);
        at = g_ReceivedOrder.erase(at);
    }
}

// Keys whose entries were erased from the table directly leave the order
// once they are as many as the bound, so it never outgrows the table by more.
void ForgetErasedKeys()
{
    if (g_ReceivedOrder.size() <= g_ReceivedTransfers.size() + kReceivedTransfersKept)
        return;
    for (auto at = g_ReceivedOrder.begin(); at != g_ReceivedOrder.end();) {
        if (g_ReceivedTransfers.count(*at) != 0) {
            ++at;
            continue;
        }
        g_ReceivedPlace.erase(*at);
        at = g_ReceivedOrder.erase(at);
    }
}

} // namespace

void KeepReceivedTransfer(double key, const IncomingTransfer& entry)
{
    ForgetErasedKeys();
    g_ReceivedTransfers[key] = entry;
    g_DroppedReceivedIds.erase(key);
    Unplace(key);
    g_ReceivedPlace[key] = g_ReceivedOrder.insert(g_ReceivedOrder.end(), key);
    TrimReceivedTransfers();
}

void RestoreReceivedTransfers(std::vector<IncomingTransfer>& entries)
{
    for (const IncomingTransfer& entry : entries)
        if (g_ReceivedTransfers.count(entry.FileID) == 0)
            Unplace(entry.FileID);
    const auto firstOfThisRun = g_ReceivedOrder.begin();
    for (IncomingTransfer& entry : entries) {
        const double key = entry.FileID;
        if (g_ReceivedTransfers.count(key) != 0)
            continue;
        g_ReceivedTransfers.emplace(key, std::move(entry));
        g_ReceivedPlace[key] = g_ReceivedOrder.insert(firstOfThisRun, key);
    }
    TrimReceivedTransfers();
}

bool IsReceivedFileId(double id)
{
    return g_ReceivedTransfers.count(id) != 0 || g_DroppedReceivedIds.count(id) != 0;
}

bool OutgoingTransfersExist(bool countRunningSenders)
{
    CriticalSectionGuard guard(g_SendLock);
    return !g_SendContexts.empty() || (countRunningSenders && g_RunningSenders > 0);
}
