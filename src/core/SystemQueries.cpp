/*
 * Wraps platform queries for the node: debug output, memory and free-disk figures, a folder
 * writability probe and a tick-based wait. Memory and disk figures come back in whole MiB, with -1
 * meaning the query failed. The reported free-space variant turns a failed query into a debug
 * message through ReportDiskSpaceFailure.
 */
#include "core/SystemQueries.h"

#include "platform/Clock.h"
#include "platform/DebugSink.h"
#include "platform/Folders.h"
#include "platform/NativePath.h"
#include "platform/SystemInfo.h"

#include <cstdio>
#include <cstring>

namespace {
// 1024 × 1024; integer division rounds down, so 1,572,864 bytes gives 1.
constexpr std::int64_t kMiB = 1048576;
}

void DebugOutput(const QString& text)
{
    platform::WriteDebug(text.toUtf8().toStdString());
}

void DebugOutputA(const char* bytes)
{
    // A null pointer writes an empty view instead of building a string_view from null.
    platform::WriteDebug(bytes ? std::string_view(bytes) : std::string_view());
}

std::int64_t AvailableMemoryMB()
{
    const std::int64_t bytes = platform::AvailableMemoryBytes();
    return bytes < 0 ? -1 : bytes / kMiB;
}

std::int64_t FreeDiskSpaceMB(const QString& path)
{
    // Any path on a volume answers for the whole volume, so the nearest
    // existing ancestor stands in for the volume's root.
    const platform::FreeSpace space =
        platform::FreeSpaceOfNearest(path.isEmpty() ? std::string(".") : platform::NativePath(path));
    return space.ok ? static_cast<std::int64_t>(space.bytesAvailable / kMiB) : -1;
}

std::int64_t FreeDiskSpaceMBReported(const QString& path)
{
    const std::string bytes = platform::NativePath(path);
    // Unlike FreeDiskSpaceMB, this queries the path itself rather than its nearest existing
    // ancestor; an empty path asks about the current directory.
    const platform::FreeSpace space = platform::FreeSpaceOf(bytes.empty() ? std::string(".") : bytes);
    if (space.ok)
        return static_cast<std::int64_t>(space.bytesAvailable / kMiB);
    ReportDiskSpaceFailure("statvfs", bytes.empty() ? nullptr : bytes.c_str(), static_cast<std::uint32_t>(space.error));
    return -1;
}

void ReportDiskSpaceFailure(const char* name, const char* path, std::uint32_t code)
{
    char text[1024];
    // A zero code prints "(no message)" instead of the text strerror gives for 0.
    const char* message = code != 0 ? std::strerror(static_cast<int>(code)) : nullptr;
    std::snprintf(text, sizeof text, "%s failed\nPath: %s\nGetLastError: %lu\n%s", name ? name : "",
                  path ? path : "(NULL)", static_cast<unsigned long>(code),
                  message && *message ? message : "(no message)");
    DebugOutputA(text);
}

bool IsFolderWritable(const QString& folder)
{
    return platform::IsFolderWritable(platform::NativePath(folder));
}

void WaitElapsedMs(std::uint32_t ms)
{
    // Each outer pass waits for the tick count to change, polling every 1 ms, and adds the
    // observed step. With a 15 ms tick and ms = 20, two steps run, for 30 ms in total.
    std::uint32_t total = 0;
    do {
        const std::uint32_t t0 = platform::TickCount();
        std::uint32_t t1 = t0;
        while (t1 == t0) {
            platform::SleepMs(1);
            t1 = platform::TickCount();
        }
        // Unsigned difference: right across the wrap too, so the wait is never cut short.
        total += TickSpan(t1, t0);
    } while (total < ms);
}
