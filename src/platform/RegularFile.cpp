#include "platform/RegularFile.h"

#include "platform/FileIO.h"

#include <sys/stat.h>

namespace platform {

bool RegularFileSize(const std::string& path, std::uint64_t& size)
{
    size = 0;
    // The open looks before it opens and judges the opened descriptor, so a
    // FIFO or a device is refused without blocking; the size comes from that
    // same descriptor.
    const FileDescriptor file = OpenRegularFileForRead(path);
    struct stat info {};
    if (!file.Valid() || ::fstat(file.Get(), &info) != 0 || info.st_size < 0)
        return false;
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

} // namespace platform
