#include "transfer/IncomingRows.h"

#include "core/Globals.h"
#include "platform/Clock.h"
#include "transfer/TransferGlobals.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>

namespace {

// Guards the publication and the hand-over list only; nothing else is done
// under it.
TCriticalSection& RowsLock()
{
    static TCriticalSection lock(LockRank::Private, "IncomingRowsLock");
    return lock;
}

std::shared_ptr<const IncomingRows>& Published()
{
    static std::shared_ptr<const IncomingRows> rows = std::make_shared<IncomingRows>();
    return rows;
}

std::vector<std::function<void()>> s_Handed; // RowsLock
int s_Receivers = 0;                          // RowsLock
std::atomic<std::uint32_t> s_LastPublishTick{0};
// One publication at a time, so a slower one never replaces a newer one.
// The window never takes it.
std::mutex s_PublishMutex;

template <class Record>
IncomingRow RowOf(const Record& transfer)
{
    IncomingRow row;
    row.FileName = transfer.FileName;
    row.SenderNick = transfer.SenderNick;
    row.TotalChunks = transfer.TotalChunks;
    return row;
}

[[maybe_unused]] const bool kRowsReset = RegisterGlobalsReset([] {
    CriticalSectionGuard guard(&RowsLock());
    Published() = std::make_shared<IncomingRows>();
    s_Handed.clear();
});

} // namespace

namespace {

// Under g_IncomingLock.
std::shared_ptr<IncomingRows> CopyRows()
{
    auto rows = std::make_shared<IncomingRows>();
    // The newest by FileID when there are more than a publication carries.
    auto first = g_IncomingTransfers.begin();
    if (g_IncomingTransfers.size() > kArrivingRowsPublished)
        first = std::prev(g_IncomingTransfers.end(), static_cast<std::ptrdiff_t>(kArrivingRowsPublished));
    rows->Arriving.reserve(std::min(g_IncomingTransfers.size(), kArrivingRowsPublished));
    for (auto at = first; at != g_IncomingTransfers.end(); ++at) {
        IncomingRow row = RowOf(at->second);
        row.FileID = at->first.FileID;
        row.ChunksDone = at->second.ReceivedChunks.Count();
        rows->Arriving.push_back(std::move(row));
    }
    rows->Received.reserve(g_ReceivedTransfers.size());
    for (const auto& [key, transfer] : g_ReceivedTransfers) {
        IncomingRow row = RowOf(transfer);
        row.FileID = key.FileID;
        row.ChunksDone = row.TotalChunks;
        row.Saving = transfer.Saving;
        row.SaveFailed = transfer.SaveFailed;
        const auto when = g_ReceivedWhen.find(key);
        if (when != g_ReceivedWhen.end())
            row.DateText = when->second;
        rows->Received.push_back(std::move(row));
    }
    return rows;
}

// Under s_PublishMutex, with g_IncomingLock released.
void SwapIn(std::shared_ptr<IncomingRows> rows)
{
    std::shared_ptr<const IncomingRows> old;
    {
        CriticalSectionGuard guard(&RowsLock());
        old = std::exchange(Published(), std::move(rows));
    }
    // The old rows are freed here, outside the lock.
    s_LastPublishTick = platform::TickCount();
}

} // namespace

void PublishIncomingRows()
{
    const std::lock_guard<std::mutex> publishing(s_PublishMutex);
    std::shared_ptr<IncomingRows> rows = std::make_shared<IncomingRows>();
    if (g_IncomingLock != nullptr) {
        CriticalSectionGuard guard(g_IncomingLock);
        rows = CopyRows();
    }
    SwapIn(std::move(rows));
}

void PublishIncomingRowsIfDue()
{
    if (platform::TickCount() - s_LastPublishTick.load() >= kIncomingRowsPublishMs)
        PublishIncomingRows();
}

std::shared_ptr<const IncomingRows> PublishedIncomingRows()
{
    CriticalSectionGuard guard(&RowsLock());
    return Published();
}

void HandToReceiver(std::function<void()> work)
{
    bool receiverRuns = false;
    bool queued = false;
    {
        CriticalSectionGuard guard(&RowsLock());
        receiverRuns = s_Receivers > 0;
        queued = !s_Handed.empty();
    }
    if (receiverRuns && g_IncomingLock != nullptr) {
        // Done at once when nothing holds the tables and nothing handed over
        // earlier still waits, so the window shows it at once; nothing here
        // waits.
        if (!queued && s_PublishMutex.try_lock()) {
            const bool now = g_IncomingLock->TryEnter();
            std::shared_ptr<IncomingRows> rows;
            if (now) {
                work();
                rows = CopyRows();
                g_IncomingLock->Leave();
                SwapIn(std::move(rows));
            }
            s_PublishMutex.unlock();
            if (now)
                return;
        }
        CriticalSectionGuard guard(&RowsLock());
        // The receiver may have ended meanwhile; then it is done below.
        if (s_Receivers > 0) {
            s_Handed.push_back(std::move(work));
            return;
        }
    }
    work();
    PublishIncomingRows();
}

void AttachReceiverWork()
{
    CriticalSectionGuard guard(&RowsLock());
    ++s_Receivers;
}

void DetachReceiverWork()
{
    std::vector<std::function<void()>> handed;
    {
        CriticalSectionGuard guard(&RowsLock());
        if (s_Receivers > 0)
            --s_Receivers;
        // The last receiver to go runs what is left; a later hand-over runs at once.
        if (s_Receivers == 0)
            handed.swap(s_Handed);
    }
    for (auto& work : handed)
        work();
    if (!handed.empty())
        PublishIncomingRows();
}

bool RunHandedWork()
{
    std::vector<std::function<void()>> handed;
    {
        CriticalSectionGuard guard(&RowsLock());
        handed.swap(s_Handed);
    }
    for (auto& work : handed)
        work();
    return !handed.empty();
}
