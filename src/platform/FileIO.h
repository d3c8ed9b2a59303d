#pragma once
// Whole-file reads and crash-safe rewrites.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Writes data to a temporary file in the same folder, flushes it and renames
// it over path, so a crash or a full disk leaves the old file whole. The new
// file gets the given mode. False when any step fails (the old file stays).
bool AtomicReplaceFile(const std::string& path, std::string_view data, unsigned mode = 0644);

// Reads at most maxBytes of a regular file; false when it cannot be opened or
// read, or is larger than maxBytes.
bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes);
// Reads the first maxBytes of a regular file (all of it when shorter).
bool ReadFileHead(const std::string& path, std::string& out, std::size_t maxBytes);

} // namespace platform
