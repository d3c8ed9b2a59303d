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

// Raises the soft limit of open descriptors to the hard limit; the soft
// limit in force afterwards (0 when it cannot be read).
std::uint64_t RaiseDescriptorSoftLimit();
// The soft limit of open descriptors in force (0 when it cannot be read).
std::uint64_t DescriptorSoftLimit();

} // namespace platform
