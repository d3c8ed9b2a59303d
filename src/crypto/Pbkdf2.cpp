#include "crypto/Pbkdf2.h"

#include "crypto/ByteOrder.h"
#include "crypto/FastPaths.h"
#include "crypto/HmacSha256.h"
#include "crypto/SecureMemory.h"
#include "crypto/Sha256Internal.h"

#include <cstring>

namespace crypto {
namespace {

// Uj = HMAC(password, Uj-1) for a 32-byte Uj-1 always hashes the same two
// padded blocks: 32 message bytes after the 64-byte pad, 768 bits in all.
// Keeping U as state words and compressing from the saved pad states is the
// same computation as keying a fresh HMAC each time, without the re-padding.
constexpr std::uint32_t kPaddedDigestLengthBits = (kSha256BlockSize + kSha256DigestSize) * 8;

void IteratePortable(const std::uint32_t innerState[8], const std::uint32_t outerState[8],
                     std::uint32_t u[8], std::uint32_t t[8], std::uint32_t count)
{
    std::uint32_t block[16] = {};
    block[8] = 0x80000000;
    block[15] = kPaddedDigestLengthBits;
    std::uint32_t state[8];
    for (std::uint32_t j = 0; j < count; ++j) {
        std::memcpy(block, u, 32);
        std::memcpy(state, innerState, sizeof state);
        sha256::CompressWordsPortable(state, block);
        std::memcpy(block, state, 32);
        std::memcpy(state, outerState, sizeof state);
        sha256::CompressWordsPortable(state, block);
        for (int k = 0; k < 8; ++k) {
            u[k] = state[k];
            t[k] ^= state[k];
        }
    }
    SecureWipe(block, sizeof block);
    SecureWipe(state, sizeof state);
}

} // namespace

void Pbkdf2HmacSha256(const void* password, std::size_t passwordLen, const void* salt,
                      std::size_t saltLen, std::uint32_t iterations, std::uint8_t* out,
                      std::size_t outLen)
{
    if (outLen == 0)
        return;
    HmacSha256Context keyed;
    HmacSha256Init(keyed, password, passwordLen);

    // The SHA path runs two output blocks side by side: their chains are
    // independent, and the processor overlaps them.
    constexpr std::size_t kMaxChains = 2;
    std::uint32_t u[kMaxChains][8];
    std::uint32_t t[kMaxChains][8];
    std::uint8_t digest[kSha256DigestSize];
    std::uint8_t blockIndex[4];
    const std::size_t blockCount = (outLen + kSha256DigestSize - 1) / kSha256DigestSize;

    for (std::size_t first = 0; first < blockCount; first += kMaxChains) {
        const std::size_t chains = blockCount - first < kMaxChains ? blockCount - first : kMaxChains;
        for (std::size_t c = 0; c < chains; ++c) {
            HmacSha256Context ctx = keyed;
            bytes::StoreBigEndian32(blockIndex, static_cast<std::uint32_t>(first + c + 1));
            HmacSha256Update(ctx, salt, saltLen);
            HmacSha256Update(ctx, blockIndex, sizeof blockIndex);
            HmacSha256Final(ctx, digest);
            SecureWipe(&ctx, sizeof ctx);
            for (int k = 0; k < 8; ++k)
                u[c][k] = t[c][k] = bytes::LoadBigEndian32(digest + 4 * k);
        }
        if (iterations > 1) {
            if (fast::UseSha()) {
                fast::Pbkdf2IterateShaNi(keyed.Inner.State, keyed.Outer.State, u, t, chains,
                                         iterations - 1);
            } else {
                for (std::size_t c = 0; c < chains; ++c)
                    IteratePortable(keyed.Inner.State, keyed.Outer.State, u[c], t[c], iterations - 1);
            }
        }
        for (std::size_t c = 0; c < chains; ++c) {
            for (int k = 0; k < 8; ++k)
                bytes::StoreBigEndian32(digest + 4 * k, t[c][k]);
            const std::size_t offset = (first + c) * kSha256DigestSize;
            const std::size_t take = outLen - offset < kSha256DigestSize ? outLen - offset : kSha256DigestSize;
            std::memcpy(out + offset, digest, take);
        }
    }
    SecureWipe(u, sizeof u);
    SecureWipe(t, sizeof t);
    SecureWipe(digest, sizeof digest);
    SecureWipe(&keyed, sizeof keyed);
}

} // namespace crypto
