#pragma once
// The process-wide locks. Each admits re-entry by the thread that holds it.
// Every lock has a rank, and each thread keeps the locks it holds, so that a
// nesting against the documented order is caught where it happens instead of
// as a deadlock under load.
#include <functional>
#include <mutex>
#include <string>

enum class LockRank {
    Incoming,   // g_IncomingLock: before g_PeersLock
    Send,       // g_SendLock: before g_MessageLogLock
    MessageLog, // g_MessageLogLock
    SentFiles,  // g_SentFilesLock: never held with another lock
    Peers,      // g_PeersLock: innermost
    Settings,   // g_SettingsLock: innermost
    Private,    // locks private to one unit (key set, send socket): hold nothing inside
};

class TCriticalSection {
public:
    TCriticalSection(LockRank rank, const char* name) : FRank(rank), FName(name) {}
    TCriticalSection(const TCriticalSection&) = delete;
    TCriticalSection& operator=(const TCriticalSection&) = delete;

    void Enter();
    // Enter when that needs no wait; false, and not entered, otherwise.
    bool TryEnter();
    void Leave();
    // std::lock_guard / std::unique_lock support.
    void lock() { Enter(); }
    void unlock() { Leave(); }

    LockRank Rank() const { return FRank; }
    const char* Name() const { return FName; }

private:
    std::recursive_mutex FMutex;
    LockRank FRank;
    const char* FName;
};

// Holds a lock for a scope. The lock must exist: a null lock is a fault of the
// caller, reported through the order-violation handler and then not entered.
class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(TCriticalSection* lock);
    ~CriticalSectionGuard();
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    TCriticalSection* FLock;
};

// Called with a description when a thread nests locks against the order or
// enters a lock that does not exist. The default writes to the debug sink and
// aborts in builds with assertions; tests install their own.
using LockOrderViolationHandler = std::function<void(const std::string&)>;
void SetLockOrderViolationHandler(LockOrderViolationHandler handler);

// The number of process-wide locks the calling thread holds (re-entries count once).
int HeldLockCount();
