#pragma once
// Everything that more than one part of the node shares, for the whole life of
// the process. Each container is guarded by the lock named beside it. The
// tables whose records belong to a layer above live with that layer:
// net/NetGlobals.h (g_ChatAssembly, g_Peers) and transfer/TransferGlobals.h
// (g_IncomingTransfers, g_ReceivedTransfers, g_ReceivedWhen, g_SendContexts,
// g_DecryptFailedIds).
#include "core/AppSettings.h"
#include "core/Locks.h"
#include "core/SentFileEntry.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

class QObject;
class TDiscoveryThread;

extern std::vector<SentFileEntry> g_SentFiles;                    // g_SentFilesLock
extern std::deque<QString> g_MessageLog;                          // g_MessageLogLock

extern AppSettingsRecord g_AppSettings;                           // g_SettingsLock

// Goes from 0 to 1 once, when the window closes; every worker loop stops on it.
extern std::atomic<std::uint8_t> g_AppClosing;
extern std::int32_t g_RunningSenders;                             // g_SendLock
// Descriptor of the shared sending socket, -1 when there is none.
extern std::atomic<int> g_SendSocket;
extern std::atomic<std::int32_t> g_ReadPort;
extern std::atomic<std::int32_t> g_WritePort;
extern std::atomic<std::int32_t> g_SendSpeed;
extern std::atomic<std::int32_t> g_ChunkDelayMs;
extern std::atomic<std::int32_t> g_BurstChunks;
extern std::atomic<std::int32_t> g_BurstPauseMs;
extern bool g_MultiFileBatch;                                     // main thread only
extern TDiscoveryThread* g_DiscoveryThread;                       // main thread only
extern std::int32_t g_DiscoverySleepMs;                           // discovery thread only
extern QString g_MessageLogPath;

// The main window, set while it exists. Posters without an owner form of
// their own post here.
extern std::atomic<QObject*> Form1;

extern TCriticalSection* g_SendLock;
extern TCriticalSection* g_IncomingLock;
extern TCriticalSection* g_PeersLock;
extern TCriticalSection* g_SentFilesLock;
extern TCriticalSection* g_MessageLogLock;
extern TCriticalSection* g_SettingsLock;

// Runs once before the application starts: empty containers, the chat-log
// and settings locks, the chat-log path and the default settings.
void InitUnit1Globals();

// The layers above keep their own tables; InitUnit1Globals empties them too
// through the resets those layers register when the program starts (before
// the entry point, so before any call). The tables are independent, so the
// resets run in no particular order.
bool RegisterGlobalsReset(void (*reset)());

// Start-up makes these three before any worker thread exists.
void CreateTransferLocks();
void CreateSentFilesLock();
// Shutdown frees them once no worker is left: incoming, peers, send.
void FreeTransferLocks();
void FreeMessageLogLock();

// The folder that holds the node's own files, with a trailing '/'.
QString NodeFolder();
