/*
 * Implements streaming SHA-256. Update fills a 64-byte buffer, passes whole blocks straight to
 * CompressBlocks, and keeps any tail for later. CompressBlocks uses the SHA instructions when
 * fast::UseSha allows and otherwise the portable word compressor, which PBKDF2 also calls directly
 * on state words. BitCount covers only compressed bytes; Final adds the buffered ones, pads, and
 * writes the state big-endian.
 */
#include "crypto/Sha256.h"

#include "crypto/ByteOrder.h"
#include "crypto/FastPaths.h"
#include "crypto/SecureMemory.h"
#include "crypto/Sha256Internal.h"

#include <cstring>

namespace crypto {
namespace sha256 {

// One constant is added in each of the 64 rounds, indexed by the round number t.
const std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// Loaded into the state by Sha256Init.
constexpr std::uint32_t kInitialHash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Callers pass n from 2 to 25; n must stay between 1 and 31, since a shift by 32 is undefined for
// a 32-bit value.
inline std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

} // namespace

// words are already big-endian-decoded block words, so callers holding digests as words skip the
// byte conversion.
void CompressWordsPortable(std::uint32_t state[8], const std::uint32_t words[16])
{
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t)
        w[t] = words[t];
    // Extends the 16 words to the 64-entry schedule; each word depends on four earlier ones.
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                 kRoundConstants[t] + w[t];
        const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added to the incoming state, not stored over it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    SecureWipe(w, sizeof w);
}

void CompressBlocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks)
{
    // Zero blocks leave the state as it is and never reach the instruction path.
    if (blocks == 0)
        return;
    if (fast::UseSha()) {
        fast::Sha256BlocksShaNi(state, data, blocks);
        return;
    }
    std::uint32_t words[16];
    for (; blocks > 0; --blocks, data += kSha256BlockSize) {
        // Message bytes are read big-endian, four per word.
        for (int t = 0; t < 16; ++t)
            words[t] = bytes::LoadBigEndian32(data + 4 * t);
        CompressWordsPortable(state, words);
    }
    SecureWipe(words, sizeof words);
}

} // namespace sha256

void Sha256Init(Sha256Context& ctx)
{
    std::memcpy(ctx.State, sha256::kInitialHash, sizeof ctx.State);
    ctx.BitCount = 0;
    std::memset(ctx.Buffer, 0, sizeof ctx.Buffer);
    ctx.BufferedBytes = 0;
}

// Only compresses; the caller adds to BitCount.
void Sha256Transform(Sha256Context& ctx, const std::uint8_t block[kSha256BlockSize])
{
    sha256::CompressBlocks(ctx.State, block, 1);
}

void Sha256Update(Sha256Context& ctx, const void* data, std::size_t len)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Tops up a partial buffer first. Example: with 60 buffered and len 10, 4 bytes fill and
    // compress the buffer, then 6 bytes are buffered.
    if (ctx.BufferedBytes > 0) {
        const std::size_t room = kSha256BlockSize - ctx.BufferedBytes;
        const std::size_t take = len < room ? len : room;
        std::memcpy(ctx.Buffer + ctx.BufferedBytes, p, take);
        ctx.BufferedBytes += static_cast<std::uint32_t>(take);
        p += take;
        len -= take;
        // Input too short to fill the buffer ends the call here, with BitCount unchanged.
        if (ctx.BufferedBytes < kSha256BlockSize)
            return;
        Sha256Transform(ctx, ctx.Buffer);
        ctx.BitCount += 8 * kSha256BlockSize;
        ctx.BufferedBytes = 0;
    }
    // Whole blocks are compressed straight from the caller's memory without copying.
    const std::size_t blocks = len / kSha256BlockSize;
    sha256::CompressBlocks(ctx.State, p, blocks);
    // Counted in 64 bits, so large inputs do not wrap the length.
    ctx.BitCount += std::uint64_t(blocks) * 8 * kSha256BlockSize;
    p += blocks * kSha256BlockSize;
    len -= blocks * kSha256BlockSize;
    if (len > 0) {
        std::memcpy(ctx.Buffer, p, len);
        ctx.BufferedBytes = static_cast<std::uint32_t>(len);
    }
}

void Sha256Final(Sha256Context& ctx, std::uint8_t digest[kSha256DigestSize])
{
    const std::uint64_t totalBits = ctx.BitCount + 8 * std::uint64_t(ctx.BufferedBytes);
    std::uint32_t used = ctx.BufferedBytes;
    // BufferedBytes is always below 64 after Update, so this index is in range. Example: 56
    // buffered bytes make used 57, which needs a second block.
    ctx.Buffer[used++] = 0x80;
    // The 8 length bytes need their own block when fewer than 8 remain.
    if (used > kSha256BlockSize - 8) {
        std::memset(ctx.Buffer + used, 0, kSha256BlockSize - used);
        Sha256Transform(ctx, ctx.Buffer);
        used = 0;
    }
    std::memset(ctx.Buffer + used, 0, kSha256BlockSize - 8 - used);
    bytes::StoreBigEndian64(ctx.Buffer + kSha256BlockSize - 8, totalBits);
    Sha256Transform(ctx, ctx.Buffer);
    // The state is now final; Sha256Init must run before ctx hashes anything else.
    ctx.BitCount = totalBits;
    ctx.BufferedBytes = 0;
    for (int i = 0; i < 8; ++i)
        bytes::StoreBigEndian32(digest + 4 * i, ctx.State[i]);
}

} // namespace crypto
