/*
 * Reads host facts from the kernel: free space and the mount point for a path, available memory,
 * and the soft limit of open descriptors. A path that does not exist yet is measured at its
 * nearest existing ancestor. The first RaiseDescriptorSoftLimit call notes the starting soft limit
 * in lock-free atomics, which RestoreOriginalDescriptorSoftLimit reads without the mutex that
 * serializes raises.
 */
#include "platform/SystemInfo.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// The path itself when it exists, else its nearest existing ancestor ("/" or
// "." at the top).
std::string NearestExisting(const std::string& path)
{
    std::string p = path.empty() ? std::string(".") : path;
    for (;;) {
        struct stat st{};
        if (stat(p.c_str(), &st) == 0)
            return p;
        // Trailing slashes go before the cut, so "/a/b/" steps to "/a", not to "/a/b".
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        std::size_t slash = p.rfind('/');
        // A relative name with no slash left, such as "x", ends at ".".
        if (slash == std::string::npos)
            return ".";
        if (slash == 0)
            return "/";
        p.resize(slash);
    }
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string DecodeMountField(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                // Example: \040 gives 0*64 + 4*8 + 0 = 32, a space; a backslash not followed by
                // three such digits is kept as it is.
                out += char((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool IsPathPrefix(const std::string& mountPoint, const std::string& path)
{
    if (mountPoint == "/")
        return true;
    if (path.compare(0, mountPoint.size(), mountPoint) != 0)
        return false;
    // The match must end at a component boundary: "/home" holds "/home/x" but not "/homework".
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

} // namespace

FreeSpace FreeSpaceOf(const std::string& path)
{
    FreeSpace result;
    struct statvfs vfs{};
    if (statvfs(path.c_str(), &vfs) != 0) {
        result.error = errno;
        return result;
    }
    result.ok = true;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
    result.bytesAvailable = std::uint64_t(vfs.f_bavail) * std::uint64_t(vfs.f_frsize);
    return result;
}

FreeSpace FreeSpaceOfNearest(const std::string& path)
{
    return FreeSpaceOf(NearestExisting(path));
}

std::string MountPointOf(const std::string& path)
{
    char resolved[PATH_MAX];
    // Symbolic links and ".." are resolved first, since mountinfo lists canonical mount points.
    if (!realpath(NearestExisting(path).c_str(), resolved))
        return {};
    const std::string canonical = resolved;

    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line, best;
    bool found = false;
    while (std::getline(mountinfo, line)) {
        // id parent major:minor root mount-point ...
        std::istringstream fields(line);
        std::string field;
        // Only the fifth field, the mount point, is needed; a short line simply yields none.
        for (int i = 0; i < 5 && (fields >> field); ++i) {
            if (i == 4) {
                std::string mountPoint = DecodeMountField(field);
                // The longest matching mount point wins, so with "/" and "/data" mounted,
                // "/data/x" gets "/data".
                if (IsPathPrefix(mountPoint, canonical) && (!found || mountPoint.size() > best.size())) {
                    best = mountPoint;
                    found = true;
                }
            }
        }
    }
    if (!found)
        return {};
    if (best.back() != '/')
        best += '/';
    return best;
}

std::int64_t AvailableMemoryBytes()
{
    // Read whole with one call and searched in place: every new incoming
    // file asks, and a stream's word-by-word read costs more than the file.
    char text[8192];
    std::size_t length = 0;
    {
        int fd;
        do
            fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return -1;
        // One byte is held back for the terminator; a longer file is cut at that size.
        while (length < sizeof text - 1) {
            const ssize_t got = ::read(fd, text + length, sizeof text - 1 - length);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            length += static_cast<std::size_t>(got);
        }
        ::close(fd);
    }
    text[length] = '\0';
    const char* at = std::strstr(text, "MemAvailable:");
    if (at == nullptr)
        return -1;
    char* end = nullptr;
    errno = 0;
    // 13 is the length of "MemAvailable:"; strtoll skips the spaces after it and stops at the "
    // kB" unit.
    const long long kib = std::strtoll(at + 13, &end, 10);
    // The bound keeps the multiplication by 1024 from overflowing int64.
    if (end == at + 13 || errno != 0 || kib < 0 || kib > std::numeric_limits<std::int64_t>::max() / 1024)
        return -1;
    return static_cast<std::int64_t>(kib) * 1024;
}

namespace {
// The soft limit before the first raise. Read after a fork, so plain
// atomics, no lock.
std::atomic<bool> g_OriginalNoted{false};
std::atomic<rlim_t> g_OriginalSoftLimit{0};
static_assert(std::atomic<rlim_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
std::mutex g_RaiseLock;

std::uint64_t AsCount(rlim_t value)
{
    return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}
} // namespace

std::uint64_t RaiseDescriptorSoftLimit(std::uint64_t wanted)
{
    std::lock_guard<std::mutex> guard(g_RaiseLock);
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // Only the first call under the lock records the limit, so later raises cannot overwrite the
    // starting value.
    if (!g_OriginalNoted.load()) {
        g_OriginalSoftLimit.store(limit.rlim_cur);
        g_OriginalNoted.store(true);
    }
    rlim_t target = limit.rlim_max;
    // Example: hard 4096 and wanted 8192 give 4096; hard unlimited and wanted 8192 give 8192.
    if (limit.rlim_max == RLIM_INFINITY || AsCount(limit.rlim_max) > wanted)
        target = static_cast<rlim_t>(wanted);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        struct rlimit raised = limit;
        raised.rlim_cur = target;
        // On failure the limit read above stays and is what the call returns.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return AsCount(limit.rlim_cur);
}

std::uint64_t OriginalDescriptorSoftLimit()
{
    // Before any raise nothing is noted, so the limit in force is the original one.
    return g_OriginalNoted.load() ? AsCount(g_OriginalSoftLimit.load()) : DescriptorSoftLimit();
}

void RestoreOriginalDescriptorSoftLimit()
{
    if (!g_OriginalNoted.load())
        return;
    const rlim_t noted = g_OriginalSoftLimit.load();
    struct rlimit limit{};
    // Nothing is set when the limit already equals the noted one; the hard limit read here is
    // written back as it is.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == noted)
        return;
    limit.rlim_cur = noted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void ForgetOriginalDescriptorSoftLimitForTest()
{
    std::lock_guard<std::mutex> guard(g_RaiseLock);
    g_OriginalNoted.store(false);
}

std::uint64_t DescriptorSoftLimit()
{
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                            : static_cast<std::uint64_t>(limit.rlim_cur);
}

} // namespace platform
