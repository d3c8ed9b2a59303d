#pragma once
// The file transfer's process-wide tables; the rest of the shared state is
// in core/Globals.h.
#include "transfer/IncomingTransfer.h"
#include "transfer/ReportedFileIds.h"
#include "transfer/SendContext.h"

#include <map>

extern std::map<double, IncomingTransfer> g_IncomingTransfers; // g_IncomingLock
extern std::map<double, IncomingTransfer> g_ReceivedTransfers; // g_IncomingLock
extern std::map<double, SendContext> g_SendContexts;           // g_SendLock
// First chunks that did not open with this node's keys, by FileID; bounded.
extern ReportedFileIds g_DecryptFailedIds;                     // g_IncomingLock

// Whether files are being sent: a send is recorded in g_SendContexts or,
// when countRunningSenders, a sender or resend run is going. Takes g_SendLock.
bool OutgoingTransfersExist(bool countRunningSenders);
