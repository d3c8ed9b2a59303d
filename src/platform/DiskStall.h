#pragma once
// Test seams: the download folder's writes made to stall, as on a disk that
// spins up or a network mount that hangs. The receiver's file creation and
// chunk writes wait out a stall before they go to the disk; a save of one of
// the node's own files waits out a held flush before its fsync.
#include <cstdint>

namespace platform {

// From now on, for ms milliseconds, every write that asks waits until the
// stall is over; 0 ends a stall.
void StallDownloadWrites(std::uint32_t ms);
// Returns at once unless a stall is on; then when it ends.
void WaitOutDownloadWriteStall();

// While held, every save that reaches its flush waits there until released.
void HoldSaveFlushes(bool held);
// How many saves wait at a held flush now.
int SavesWaitingAtFlush();
// Returns at once unless the flushes are held; then when they are released.
void WaitOutSaveFlushHold();

} // namespace platform
