#pragma once
// The file transfer's process-wide tables; the rest of the shared state is
// in core/Globals.h.
#include "transfer/FinishedFile.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/ReportedFileIds.h"
#include "transfer/SendContext.h"
#include "transfer/TransferKey.h"

#include <QString>

#include <cstddef>
#include <map>
#include <vector>

// Every table of the receiving side is keyed by sender address and FileID.
extern std::map<TransferKey, IncomingTransfer> g_IncomingTransfers; // g_IncomingLock
extern std::map<TransferKey, FinishedFile> g_ReceivedTransfers;     // g_IncomingLock
// The local time each finished file was saved at, by the key of its entry.
extern std::map<TransferKey, QString> g_ReceivedWhen;              // g_IncomingLock
extern std::map<double, SendContext> g_SendContexts;                // g_SendLock
// First chunks that did not open with this node's keys; bounded.
extern ReportedFileIds g_DecryptFailedIds;                          // g_IncomingLock

// Peers choose how many files they send, so the finished-files table and its
// times (g_ReceivedWhen) keep only the newest 1,000 by arrival (some 2.6 MiB):
// a batch of hundreds of files sent at once stays listed whole in the files
// grid, which refreshes 1,000 rows quickly. A file still being saved is never
// dropped. The record files keep their own 50.
constexpr std::size_t kReceivedTransfersKept = 1000;
// Keys the bound dropped, remembered so that a late copy of a first chunk
// does not start a finished file over: some 10 s of files at the fastest
// rate a sender reaches, where the copies come 20 ms apart.
constexpr std::size_t kDroppedReceivedIdsKept = 4096;

// Under g_IncomingLock. The entry becomes the newest finished file (an entry
// of that key is replaced), then the oldest are dropped down to the bound.
void KeepReceivedTransfer(const TransferKey& key, const FinishedFile& entry);
// Under g_IncomingLock. Entries of an earlier run, oldest first, each under
// its key: older than every entry of this run, in the order given. A key the
// table holds already is skipped, and so is the record of a file finished in
// this run (an entry of its FileID, name and sender from a real address).
void RestoreReceivedTransfers(std::vector<std::pair<TransferKey, FinishedFile>>& entries);
// Under g_IncomingLock. Whether the transfer was received whole: in the
// table, or dropped from it lately.
bool IsReceivedTransfer(const TransferKey& key);

// Whether files are being sent: a send is recorded in g_SendContexts or,
// when countRunningSenders, a sender or resend run is going. Takes g_SendLock.
bool OutgoingTransfersExist(bool countRunningSenders);
