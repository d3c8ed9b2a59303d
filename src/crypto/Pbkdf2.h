#pragma once
// PBKDF2 (RFC 8018) with HMAC-SHA-256 as its pseudo-random function.
#include <cstddef>
#include <cstdint>

namespace crypto {

// Fills out[0..outLen). An iteration count of 0 or 1 computes U1 alone.
void Pbkdf2HmacSha256(const void* password, std::size_t passwordLen, const void* salt,
                      std::size_t saltLen, std::uint32_t iterations, std::uint8_t* out,
                      std::size_t outLen);

} // namespace crypto
