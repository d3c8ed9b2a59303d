#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {
// Fills the buffer with cryptographic random bytes from the kernel.
// Returns false only when the kernel cannot supply them.
bool RandomBytes(void* buffer, std::size_t length);
} // namespace platform
