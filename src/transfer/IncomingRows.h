#pragma once
// What the files grid shows of the receiving side. The receiver thread holds
// g_IncomingLock while it creates temporary files, writes chunks, asks for
// free space and removes expired files, so the window never takes that lock:
// the receiver copies the rows out after its bursts and sweeps and publishes
// them here, under a lock of their own that no disk call is made under.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct IncomingRow {
    double FileID = 0.0;
    QString FileName;
    QString SenderNick;
    QString DateText; // a finished file's reception time, or empty
    std::int64_t ChunksDone = 0;
    std::int64_t TotalChunks = 0;
    bool Saving = false;
    bool SaveFailed = false;
};

struct IncomingRows {
    std::vector<IncomingRow> Arriving; // the transfers in progress, in table order
    std::vector<IncomingRow> Received; // the finished files, in table order
};

// The newest transfers in progress that a publication carries, by FileID; as
// many as the receiver holds at once, so none is left out today. With the
// finished-files table's 1,000 a publication is at most some 5,100 rows of
// about 100 bytes each (the names are shared with the tables).
constexpr std::size_t kArrivingRowsPublished = 4096;
// The receiver's sweep publishes at most this often; a files refresh it
// posts is always preceded by a publication.
constexpr std::uint32_t kIncomingRowsPublishMs = 200;

// Copies the rows under g_IncomingLock, then swaps them in. Called by the
// receiver thread (or a test), never with g_IncomingLock held by another
// thread's wait in mind: the window does not call it.
void PublishIncomingRows();
// PublishIncomingRows when the last one is older than kIncomingRowsPublishMs.
void PublishIncomingRowsIfDue();
// The last publication; never null.
std::shared_ptr<const IncomingRows> PublishedIncomingRows();

// Work on the receiving tables that the window hands over (the start-up
// restore of the finished files and their times). While a receiver runs it is
// done at once only when the tables' lock is free and nothing handed over
// earlier waits; otherwise the receiver does it at its next sweep, in order,
// then publishes and asks for a files refresh, so the window never waits for
// the lock. When no receiver runs it is done at once, and published.
void HandToReceiver(std::function<void()> work);

// The receiver's side of the hand-over. A receiver that will sweep attaches;
// it runs what was handed over at each sweep and once more as it detaches.
// RunHandedWork answers whether anything ran.
void AttachReceiverWork();
void DetachReceiverWork();
bool RunHandedWork();
