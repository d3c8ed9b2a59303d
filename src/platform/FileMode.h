#pragma once
// The mode a finished file gets: what the user's umask leaves of 0666, as
// any program that creates a file gets. Never an execute bit.

namespace platform {

// 0666 & ~umask, the umask read from /proc/self/status (umask(2) cannot be
// read without setting it, which would race with threads creating files).
// 0600 when it cannot be read.
unsigned CreatedFileMode();
// fchmod; false when the system refuses.
bool SetDescriptorMode(int fd, unsigned mode);

} // namespace platform
