/*
 * Keeps each thread's held locks in a thread-local fixed array, each with a re-entry depth, and
 * checks the lock order on every first entry. Enter and TryEnter skip the check on re-entry;
 * otherwise they test each held lock's rank against the wanted one with MayNest before taking the
 * mutex. Violations go to an installable handler, or else to the debug sink. Leave lowers the
 * depth and drops the entry at zero, and CriticalSectionGuard pairs Enter and Leave for a scope.
 */
#include "core/Locks.h"

#include "platform/DebugSink.h"

#include <array>
#include <cstdlib>

namespace {

struct HeldLock {
    TCriticalSection* lock;
    int depth;
};

// Few locks are ever held at once; a fixed array keeps the check allocation-free.
struct HeldLocks {
    // A ninth distinct lock is still entered but not recorded, so later checks and HeldLockCount
    // do not see it.
    std::array<HeldLock, 8> items{};
    int count = 0;
};

thread_local HeldLocks t_held;

LockOrderViolationHandler& Handler()
{
    static LockOrderViolationHandler handler;
    return handler;
}

// An installed handler replaces both the debug write and the abort; without one, only builds
// without NDEBUG abort.
void ReportViolation(const std::string& what)
{
    if (Handler()) {
        Handler()(what);
        return;
    }
    platform::WriteDebug("Lock order violation: " + what + "\n");
#ifndef NDEBUG
    std::abort();
#endif
}

// May a thread that holds `held` now take `wanted`?
bool MayNest(LockRank held, LockRank wanted)
{
    // Holding Send and then wanting Incoming is reported, since Send admits only MessageLog, Peers
    // and Settings.
    switch (held) {
    case LockRank::Peers:
    case LockRank::Settings:
    case LockRank::SentFiles:
    case LockRank::Private:
        return false;
    case LockRank::Incoming:
        return wanted == LockRank::Peers || wanted == LockRank::Settings;
    case LockRank::Send:
        return wanted == LockRank::MessageLog || wanted == LockRank::Peers || wanted == LockRank::Settings;
    case LockRank::MessageLog:
        return wanted == LockRank::Peers || wanted == LockRank::Settings;
    }
    // Reached only by a value outside the listed ranks.
    return false;
}

} // namespace

void TCriticalSection::Enter()
{
    HeldLocks& held = t_held;
    // A re-entry returns here, before the rank check, even when other locks were taken since the
    // first entry.
    for (int i = 0; i < held.count; ++i) {
        if (held.items[i].lock == this) {
            FMutex.lock();
            ++held.items[i].depth;
            return;
        }
    }
    // The check runs before the mutex is taken, so a nesting that would deadlock is reported
    // before this thread blocks; when the handler returns, the lock is taken anyway.
    for (int i = 0; i < held.count; ++i) {
        if (!MayNest(held.items[i].lock->Rank(), FRank))
            ReportViolation(std::string(FName) + " taken while holding " + held.items[i].lock->Name());
    }
    FMutex.lock();
    if (held.count < static_cast<int>(held.items.size()))
        held.items[held.count++] = {this, 1};
}

bool TCriticalSection::TryEnter()
{
    HeldLocks& held = t_held;
    for (int i = 0; i < held.count; ++i) {
        if (held.items[i].lock == this) {
            if (!FMutex.try_lock())
                return false;
            ++held.items[i].depth;
            return true;
        }
    }
    for (int i = 0; i < held.count; ++i) {
        if (!MayNest(held.items[i].lock->Rank(), FRank))
            ReportViolation(std::string(FName) + " taken while holding " + held.items[i].lock->Name());
    }
    if (!FMutex.try_lock())
        return false;
    if (held.count < static_cast<int>(held.items.size()))
        held.items[held.count++] = {this, 1};
    return true;
}

void TCriticalSection::Leave()
{
    HeldLocks& held = t_held;
    // Searches from the newest entry and shifts later entries down, so the remaining locks stay in
    // the order they were taken; the mutex is unlocked even when no entry is found.
    for (int i = held.count - 1; i >= 0; --i) {
        if (held.items[i].lock != this)
            continue;
        if (--held.items[i].depth == 0) {
            for (int j = i; j + 1 < held.count; ++j)
                held.items[j] = held.items[j + 1];
            --held.count;
        }
        break;
    }
    FMutex.unlock();
}

CriticalSectionGuard::CriticalSectionGuard(TCriticalSection* lock) : FLock(lock)
{
    // A null lock is reported and not entered, and the destructor then skips Leave.
    if (FLock)
        FLock->Enter();
    else
        ReportViolation("a lock that does not exist was entered");
}

CriticalSectionGuard::~CriticalSectionGuard()
{
    if (FLock)
        FLock->Leave();
}

void SetLockOrderViolationHandler(LockOrderViolationHandler handler)
{
    Handler() = std::move(handler);
}

int HeldLockCount()
{
    return t_held.count;
}
