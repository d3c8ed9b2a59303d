#pragma once
// Everything that more than one part of the node shares, for the whole life of
// the process. Each container is guarded by the lock named beside it.
#include "core/AppSettings.h"
#include "core/Locks.h"
#include "core/SentFileEntry.h"
#include "net/ChatAssembly.h"
#include "net/PeerEntry.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/ReportedFileIds.h"
#include "transfer/SendContext.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

class QObject;
class TDiscoveryThread;

extern std::map<double, ChatAssembly> g_ChatAssembly;             // receiver thread only
extern std::map<double, IncomingTransfer> g_IncomingTransfers;    // g_IncomingLock
extern std::map<double, IncomingTransfer> g_ReceivedTransfers;    // g_IncomingLock
extern std::map<double, SendContext> g_SendContexts;              // g_SendLock
// First chunks that did not open with this node's keys, by FileID; bounded.
extern ReportedFileIds g_DecryptFailedIds;                        // g_IncomingLock
extern std::map<double, PeerEntry> g_Peers;                       // g_PeersLock
extern std::vector<SentFileEntry> g_SentFiles;                    // g_SentFilesLock
extern std::map<double, QString> g_ReceivedWhen;                  // g_IncomingLock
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

// Start-up makes these three before any worker thread exists.
void CreateTransferLocks();
void CreateSentFilesLock();
// Shutdown frees them once no worker is left: incoming, peers, send.
void FreeTransferLocks();
void FreeMessageLogLock();

// The folder that holds the node's own files, with a trailing '/'.
QString NodeFolder();
