#include "platform/FileIO.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

FileDescriptor::~FileDescriptor()
{
    if (FFd >= 0)
        ::close(FFd);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        if (FFd >= 0)
            ::close(FFd);
        FFd = other.Release();
    }
    return *this;
}

bool FileDescriptor::Close()
{
    const int fd = Release();
    return fd < 0 || ::close(fd) == 0;
}

FileDescriptor OpenRegularFileForRead(const std::string& path)
{
    // Look first, so a device is not even opened; then open without waiting
    // and look again at what was opened, should the name have been swapped.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return FileDescriptor();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return FileDescriptor();
    }
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid())
        return fd;
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return FileDescriptor();
    }
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return FileDescriptor();
    return fd;
}

namespace {
bool WriteAll(int fd, std::string_view data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}
} // namespace

bool AtomicReplaceFile(const std::string& path, std::string_view data, unsigned mode)
{
    std::string temp = path + ".XXXXXX";
    FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.Get() < 0)
        return false;
    const bool written = ::fchmod(fd.Get(), static_cast<mode_t>(mode)) == 0 && WriteAll(fd.Get(), data)
                         && ::fsync(fd.Get()) == 0;
    if (!fd.Close() || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

namespace {
bool ReadFile(const std::string& path, std::string& out, std::size_t maxBytes, bool whole)
{
    out.clear();
    const FileDescriptor fd = OpenRegularFileForRead(path);
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0)
        return false;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (whole && size > maxBytes)
        return false;
    out.resize(size < maxBytes ? size : maxBytes);
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd.Get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return true;
}
} // namespace

bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes)
{
    return ReadFile(path, out, maxBytes, true);
}

bool ReadFileHead(const std::string& path, std::string& out, std::size_t maxBytes)
{
    return ReadFile(path, out, maxBytes, false);
}

} // namespace platform
