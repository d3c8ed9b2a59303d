#pragma once
// A test seam: the download folder's writes made to stall, as on a disk that
// spins up or a network mount that hangs. The receiver's file creation and
// chunk writes wait out a stall before they go to the disk.
#include <cstdint>

namespace platform {

// From now on, for ms milliseconds, every write that asks waits until the
// stall is over; 0 ends a stall.
void StallDownloadWrites(std::uint32_t ms);
// Returns at once unless a stall is on; then when it ends.
void WaitOutDownloadWriteStall();

} // namespace platform
