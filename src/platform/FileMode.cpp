/*
 * Works out the bits a new file gets under the process umask, and sets such bits, without execute,
 * on an open descriptor.
 */
#include "platform/FileMode.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace platform {

unsigned CreatedFileMode()
{
    constexpr unsigned kPrivate = 0600;
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr)
        return kPrivate;
    unsigned mode = kPrivate;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned mask = 0;
        if (std::strncmp(line, "Umask:", 6) == 0) {
            // Example: a Umask of 0022 gives 0644; an unparsable Umask line keeps 0600 but still
            // ends the search.
            if (std::sscanf(line + 6, "%o", &mask) == 1)
                mode = 0666u & ~mask;
            break;
        }
    }
    std::fclose(status);
    return mode;
}

bool SetDescriptorMode(int fd, unsigned mode)
{
    return ::fchmod(fd, static_cast<mode_t>(mode & 0666u)) == 0;
}

} // namespace platform
