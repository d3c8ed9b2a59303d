#pragma once
// A look at a path that a person picked or dropped, made without blocking.
#include <cstdint>
#include <string>

namespace platform {

// True when path names a regular file; its size goes to size. A FIFO, a
// device, a folder or a missing path gives false. The path is looked at
// first and opened only when it is a regular file, without blocking and
// without becoming a controlling terminal; the answer comes from the opened
// descriptor, so a path swapped for a FIFO between the look and the open is
// refused as well.
bool RegularFileSize(const std::string& path, std::uint64_t& size);

} // namespace platform
