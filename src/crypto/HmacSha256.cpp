/*
 * Computes HMAC-SHA-256 from two SHA-256 contexts that Init primes with the key XORed with the
 * inner and outer pads. Update feeds only the inner hash, and Final hashes the inner digest into
 * the outer one.
 */
#include "crypto/HmacSha256.h"

#include "crypto/SecureMemory.h"

#include <cstring>

namespace crypto {

void HmacSha256Init(HmacSha256Context& ctx, const void* key, std::size_t keyLen)
{
    // Zero-filled so that a key shorter than a block is padded with zeros; an empty key leaves the
    // block all zero.
    std::uint8_t keyBlock[kSha256BlockSize] = {};
    // A key over 64 bytes is replaced by its 32-byte digest, which then gets the same zero
    // padding.
    if (keyLen > kSha256BlockSize) {
        Sha256Context hashed;
        Sha256Init(hashed);
        Sha256Update(hashed, key, keyLen);
        Sha256Final(hashed, keyBlock);
        SecureWipe(&hashed, sizeof hashed);
    } else if (keyLen > 0) {
        std::memcpy(keyBlock, key, keyLen);
    }
    std::uint8_t innerPad[kSha256BlockSize];
    std::uint8_t outerPad[kSha256BlockSize];
    for (std::size_t i = 0; i < kSha256BlockSize; ++i) {
        innerPad[i] = keyBlock[i] ^ 0x36;
        outerPad[i] = keyBlock[i] ^ 0x5C;
    }
    Sha256Init(ctx.Inner);
    Sha256Update(ctx.Inner, innerPad, sizeof innerPad);
    Sha256Init(ctx.Outer);
    Sha256Update(ctx.Outer, outerPad, sizeof outerPad);
    SecureWipe(keyBlock, sizeof keyBlock);
    SecureWipe(innerPad, sizeof innerPad);
    SecureWipe(outerPad, sizeof outerPad);
}

void HmacSha256Update(HmacSha256Context& ctx, const void* data, std::size_t len)
{
    Sha256Update(ctx.Inner, data, len);
}

// Both contexts are finalised here, so HmacSha256Init must run again before another tag is
// computed with ctx.
void HmacSha256Final(HmacSha256Context& ctx, std::uint8_t mac[kHmacSha256Size])
{
    std::uint8_t innerDigest[kSha256DigestSize];
    Sha256Final(ctx.Inner, innerDigest);
    Sha256Update(ctx.Outer, innerDigest, sizeof innerDigest);
    Sha256Final(ctx.Outer, mac);
    SecureWipe(innerDigest, sizeof innerDigest);
}

} // namespace crypto
