#pragma once
// Whole-file reads and crash-safe rewrites.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Owns one file descriptor and closes it.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : FFd(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : FFd(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    int Release()
    {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    // Closes now and reports whether the close succeeded.
    bool Close();

private:
    int FFd = -1;
};

// Opens a file by name for reading, only when it is a regular file (a
// symbolic link to one is followed). The open never waits: a FIFO or device
// named like the file is refused, where a plain open would block until a
// writer came. Invalid on failure, with errno ENOENT when nothing is there.
FileDescriptor OpenRegularFileForRead(const std::string& path);

// Writes data to a temporary file in the same folder, flushes it and renames
// it over path, so a crash or a full disk leaves the old file whole. The new
// file gets the given mode. False when any step fails (the old file stays).
bool AtomicReplaceFile(const std::string& path, std::string_view data, unsigned mode = 0644);

// Reads at most maxBytes of a regular file (opened as above); false when it cannot be opened or
// read, or is larger than maxBytes.
bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes);
// Reads the first maxBytes of a regular file (all of it when shorter).
bool ReadFileHead(const std::string& path, std::string& out, std::size_t maxBytes);

} // namespace platform
