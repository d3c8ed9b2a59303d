#pragma once
// HMAC-SHA-256 as RFC 2104 defines it.
#include "crypto/Sha256.h"

#include <cstddef>
#include <cstdint>

namespace crypto {

inline constexpr std::size_t kHmacSha256Size = 32;

struct HmacSha256Context {
    Sha256Context Inner; // already fed with key XOR 0x36
    Sha256Context Outer; // already fed with key XOR 0x5C
};

// A key longer than one block is replaced by its digest first.
void HmacSha256Init(HmacSha256Context& ctx, const void* key, std::size_t keyLen);
void HmacSha256Update(HmacSha256Context& ctx, const void* data, std::size_t len);
void HmacSha256Final(HmacSha256Context& ctx, std::uint8_t mac[kHmacSha256Size]);

} // namespace crypto
