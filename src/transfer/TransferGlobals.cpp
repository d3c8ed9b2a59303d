#include "transfer/TransferGlobals.h"

#include "core/Globals.h"
#include "transfer/TransferLimits.h"

#include <list>

std::map<TransferKey, IncomingTransfer> g_IncomingTransfers;
std::map<TransferKey, FinishedFile> g_ReceivedTransfers;
std::map<TransferKey, QString> g_ReceivedWhen;
std::map<double, SendContext> g_SendContexts;
ReportedFileIds g_DecryptFailedIds(kDecryptFailedIdsKept, kReportWindowMs, kReportLinesPerWindow);

namespace {

// The keys of g_ReceivedTransfers by arrival, oldest first (g_IncomingLock).
std::list<TransferKey> g_ReceivedOrder;
std::map<TransferKey, std::list<TransferKey>::iterator> g_ReceivedPlace;
ReportedFileIds g_DroppedReceivedIds(kDroppedReceivedIdsKept, 0, 0);

[[maybe_unused]] const bool kTransferTablesReset = RegisterGlobalsReset([] {
    g_IncomingTransfers.clear();
    g_ReceivedTransfers.clear();
    g_ReceivedWhen.clear();
    g_SendContexts.clear();
    g_DecryptFailedIds.clear();
    g_ReceivedOrder.clear();
    g_ReceivedPlace.clear();
    g_DroppedReceivedIds.clear();
});

void Unplace(const TransferKey& key)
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
        const TransferKey key = *at;
        const auto entry = g_ReceivedTransfers.find(key);
        if (entry != g_ReceivedTransfers.end() && entry->second.Saving) {
            ++at;
            continue;
        }
        if (entry != g_ReceivedTransfers.end()) {
            g_ReceivedWhen.erase(key);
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

// A record the file got from a file finished in this run before the restore
// (the receiver already runs): that file's own entry is there, by its
// address, with the same FileID, name and sender.
bool IsRecordOfThisRun(const FinishedFile& record)
{
    for (auto it = g_ReceivedTransfers.lower_bound(TransferKey{0, record.FileID});
         it != g_ReceivedTransfers.end() && it->first.FileID == record.FileID; ++it)
        if (!IsRestoredAddress(it->first.Address) && it->second.FileName == record.FileName
            && it->second.SenderNick == record.SenderNick)
            return true;
    return false;
}

} // namespace

void KeepReceivedTransfer(const TransferKey& key, const FinishedFile& entry)
{
    ForgetErasedKeys();
    g_ReceivedTransfers[key] = entry;
    g_DroppedReceivedIds.erase(key);
    Unplace(key);
    g_ReceivedPlace[key] = g_ReceivedOrder.insert(g_ReceivedOrder.end(), key);
    TrimReceivedTransfers();
}

void RestoreReceivedTransfers(std::vector<std::pair<TransferKey, FinishedFile>>& entries)
{
    for (const auto& [key, entry] : entries)
        if (g_ReceivedTransfers.count(key) == 0)
            Unplace(key);
    const auto firstOfThisRun = g_ReceivedOrder.begin();
    for (auto& [key, entry] : entries) {
        if (g_ReceivedTransfers.count(key) != 0 || IsRecordOfThisRun(entry))
            continue;
        g_ReceivedTransfers.emplace(key, std::move(entry));
        g_ReceivedPlace[key] = g_ReceivedOrder.insert(firstOfThisRun, key);
    }
    TrimReceivedTransfers();
}

bool IsReceivedTransfer(const TransferKey& key)
{
    return g_ReceivedTransfers.count(key) != 0 || g_DroppedReceivedIds.count(key) != 0;
}

bool OutgoingTransfersExist(bool countRunningSenders)
{
    CriticalSectionGuard guard(g_SendLock);
    return !g_SendContexts.empty() || (countRunningSenders && g_RunningSenders > 0);
}
