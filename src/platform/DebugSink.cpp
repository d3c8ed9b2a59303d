#include "platform/DebugSink.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace platform {
namespace {

std::mutex& SinkLock()
{
    // Never destroyed: a detached worker may still report while statics go.
    static auto* lock = new std::mutex;
    return *lock;
}

DebugSinkFn& Sink()
{
    static auto* sink = new DebugSinkFn;
    return *sink;
}

void WriteToStderr(std::string_view utf8)
{
    // One write() per text, so texts of different threads do not interleave.
    const char* at = utf8.data();
    std::size_t left = utf8.size();
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, at, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        at += n;
        left -= std::size_t(n);
    }
}

} // namespace

void WriteDebug(std::string_view utf8)
{
    std::lock_guard<std::mutex> lock(SinkLock());
    if (Sink())
        Sink()(utf8);
    else if (utf8.empty() || utf8.back() != '\n')
        // A debugger shows every message as an entry of its own; on a
        // terminal that takes a line end.
        WriteToStderr(std::string(utf8) + '\n');
    else
        WriteToStderr(utf8);
}

void SetDebugSink(DebugSinkFn sink)
{
    std::lock_guard<std::mutex> lock(SinkLock());
    Sink() = std::move(sink);
}

} // namespace platform
