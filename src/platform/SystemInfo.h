#pragma once
#include <cstdint>
#include <string>

namespace platform {

struct FreeSpace {
    bool ok = false;
    std::uint64_t bytesAvailable = 0; // to the calling user
    int error = 0;                    // errno when !ok
};

// statvfs of the path itself.
FreeSpace FreeSpaceOf(const std::string& path);
// statvfs of the nearest existing ancestor of the path ("." when empty).
FreeSpace FreeSpaceOfNearest(const std::string& path);

// The mount point that holds the path, from /proc/self/mountinfo, with a
// trailing '/'. Empty when it cannot be found.
std::string MountPointOf(const std::string& path);

// MemAvailable from /proc/meminfo in bytes; -1 when it cannot be read.
std::int64_t AvailableMemoryBytes();

// The soft limit of open descriptors the node asks for. Each incoming
// transfer and each sender holds a file open, besides the sockets, the logs
// and what Qt keeps: the open temporary files are sized from the soft limit
// as clamp((soft - 256) / 2, 16, 1024), so 8,192 leaves more than 7,000
// descriptors for senders of hundreds of picked files, sockets and logs.
constexpr std::uint64_t kNodeDescriptorSoftLimit = 8192;

// Raises the soft limit of open descriptors to min(hard limit, wanted); a
// soft limit already as high is kept, never lowered. The first call notes
// the soft limit as it was, for the programs the node starts. Returns the
// soft limit in force afterwards (0 when it cannot be read).
std::uint64_t RaiseDescriptorSoftLimit(std::uint64_t wanted = kNodeDescriptorSoftLimit);
// The soft limit the process had before the first raise (the one in force
// when nothing was raised); 0 when it cannot be read.
std::uint64_t OriginalDescriptorSoftLimit();
// Puts the soft limit back to the one the process had at start. Safe between
// fork and exec: it only makes system calls.
void RestoreOriginalDescriptorSoftLimit();
// Forgets the noted limit, as in a fresh process; tests only.
void ForgetOriginalDescriptorSoftLimitForTest();
// The soft limit of open descriptors in force (0 when it cannot be read).
std::uint64_t DescriptorSoftLimit();

} // namespace platform
