#pragma once
// The two operating-system services the sealing code needs. They live here,
// not in src/platform, so that the cryptography library links nothing.
#include <cstddef>
#include <cstdint>

namespace crypto {

// Fills len bytes from the kernel's cryptographic generator (getrandom).
// On false the buffer content is not to be used.
bool SystemRandomBytes(void* buf, std::size_t len);

// A monotonic high-resolution counter in nanoseconds.
std::int64_t PerformanceCounterValue();

} // namespace crypto
