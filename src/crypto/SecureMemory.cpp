/*
 * Zeroes buffers through volatile stores and compares byte strings without an early exit.
 */
#include "crypto/SecureMemory.h"

#include <cstdint>

namespace crypto {

void SecureWipe(void* buf, std::size_t len)
{
    // Volatile keeps every store, even when the buffer is never read again.
    volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(buf);
    for (std::size_t i = 0; i < len; ++i)
        p[i] = 0;
}

int ConstantTimeDiffers(const void* a, const void* b, std::size_t len)
{
    const auto* x = static_cast<const std::uint8_t*>(a);
    const auto* y = static_cast<const std::uint8_t*>(b);
    std::uint32_t acc = 0;
    // OR-accumulates each XOR without branching. Example: equal bytes give acc 0, and (0-1)>>8 is
    // 0x00FFFFFF, so the result is 0.
    for (std::size_t i = 0; i < len; ++i)
        acc |= static_cast<std::uint32_t>(x[i] ^ y[i]);
    // acc is 0..255: (acc - 1) borrows into bit 8 only when acc is 0.
    return static_cast<int>(1 & ~((acc - 1) >> 8));
}

} // namespace crypto
