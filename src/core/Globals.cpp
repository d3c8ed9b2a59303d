/*
 * Defines the process-wide shared state and the start-up and shutdown helpers for its locks.
 * InitUnit1Globals runs every registered reset, empties the sent-files list and chat log, makes
 * the chat-log and settings locks only if they are absent, then sets the chat-log path from the
 * data folder and restores the default settings, so calling it again does not replace the locks.
 * The transfer and sent-files locks come from separate calls, and the free functions delete and
 * null them so that a later create makes new ones.
 */
#include "core/Globals.h"

#include "platform/Folders.h"


std::vector<SentFileEntry> g_SentFiles;
std::deque<QString> g_MessageLog;

AppSettingsRecord g_AppSettings;

std::atomic<std::uint8_t> g_AppClosing{0};
std::int32_t g_RunningSenders = 0;
std::atomic<int> g_SendSocket{-1};
std::atomic<std::int32_t> g_ReadPort{57161};
std::atomic<std::int32_t> g_WritePort{57297};
std::atomic<std::int32_t> g_SendSpeed{3};
std::atomic<std::int32_t> g_ChunkDelayMs{0};
std::atomic<std::int32_t> g_BurstChunks{128};
std::atomic<std::int32_t> g_BurstPauseMs{1};
bool g_MultiFileBatch = false;
TDiscoveryThread* g_DiscoveryThread = nullptr;
std::int32_t g_DiscoverySleepMs = 250;
QString g_MessageLogPath;

std::atomic<QObject*> Form1{nullptr};

TCriticalSection* g_SendLock = nullptr;
TCriticalSection* g_IncomingLock = nullptr;
TCriticalSection* g_PeersLock = nullptr;
TCriticalSection* g_SentFilesLock = nullptr;
TCriticalSection* g_MessageLogLock = nullptr;
TCriticalSection* g_SettingsLock = nullptr;

namespace {
// Filled during static initialisation, so it is made on first use.
std::vector<void (*)()>& GlobalsResets()
{
    static std::vector<void (*)()> resets;
    return resets;
}
} // namespace

// Each call appends, so a function registered twice runs twice on every InitUnit1Globals; the
// result is true unconditionally.
bool RegisterGlobalsReset(void (*reset)())
{
    GlobalsResets().push_back(reset);
    return true;
}

QString NodeFolder()
{
    return QString::fromStdString(platform::DataFolder().folder);
}

void InitUnit1Globals()
{
    for (void (*reset)() : GlobalsResets())
        reset();
    g_SentFiles.clear();
    g_MessageLog.clear();

    // These two live until the process ends (the settings lock is never
    // freed, the chat-log lock is freed last by shutdown).
    if (!g_MessageLogLock)
        g_MessageLogLock = new TCriticalSection(LockRank::MessageLog, "g_MessageLogLock");
    if (!g_SettingsLock)
        g_SettingsLock = new TCriticalSection(LockRank::Settings, "g_SettingsLock");

    // Reads platform::DataFolder at this moment, so a test data folder must be set before the call
    // for the chat-log path to land in it.
    g_MessageLogPath = NodeFolder() + QStringLiteral("MessageLog.txt");
    // Comes last, so any settings written before the call are overwritten; callers set their own
    // values afterwards.
    SetDefaultAppSettings(g_AppSettings);
}

void CreateTransferLocks()
{
    if (!g_SendLock)
        g_SendLock = new TCriticalSection(LockRank::Send, "g_SendLock");
    if (!g_IncomingLock)
        g_IncomingLock = new TCriticalSection(LockRank::Incoming, "g_IncomingLock");
    if (!g_PeersLock)
        g_PeersLock = new TCriticalSection(LockRank::Peers, "g_PeersLock");
}

void CreateSentFilesLock()
{
    if (!g_SentFilesLock)
        g_SentFilesLock = new TCriticalSection(LockRank::SentFiles, "g_SentFilesLock");
}

// Deleting a null pointer does nothing, so a second call is harmless; the sent-files and settings
// locks are left as they are.
void FreeTransferLocks()
{
    delete g_IncomingLock;
    g_IncomingLock = nullptr;
    delete g_PeersLock;
    g_PeersLock = nullptr;
    delete g_SendLock;
    g_SendLock = nullptr;
}

void FreeMessageLogLock()
{
    delete g_MessageLogLock;
    g_MessageLogLock = nullptr;
}
