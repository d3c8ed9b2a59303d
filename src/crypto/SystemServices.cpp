/*
 * Provides random bytes through getrandom and a monotonic nanosecond clock through clock_gettime.
 */
#include "crypto/SystemServices.h"

#include <cerrno>
#include <sys/random.h>
#include <time.h>

namespace crypto {

bool SystemRandomBytes(void* buf, std::size_t len)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        // Large requests may come back short; an interrupted one is retried.
        const ssize_t got = getrandom(p, len, 0);
        // Any error other than EINTR ends the fill with false, leaving the buffer partly written.
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += got;
        len -= static_cast<std::size_t>(got);
    }
    return true;
}

std::int64_t PerformanceCounterValue()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds are scaled to nanoseconds, and tv_nsec is added.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace crypto
