#pragma once
// SHA-256 as FIPS 180-4 defines it.
#include <cstddef>
#include <cstdint>

namespace crypto {

inline constexpr std::size_t kSha256DigestSize = 32;
inline constexpr std::size_t kSha256BlockSize = 64;

struct Sha256Context {
    std::uint32_t State[8];
    std::uint64_t BitCount;         // message bits already compressed
    std::uint8_t Buffer[kSha256BlockSize];
    std::uint32_t BufferedBytes;    // bytes waiting in Buffer
};

void Sha256Init(Sha256Context& ctx);
// len 0 is allowed; every full block is compressed at once.
void Sha256Update(Sha256Context& ctx, const void* data, std::size_t len);
// Pads, compresses and writes the digest. The context must be initialised
// again before it is used for another message.
void Sha256Final(Sha256Context& ctx, std::uint8_t digest[kSha256DigestSize]);
// The compression function on one block, words read big-endian.
void Sha256Transform(Sha256Context& ctx, const std::uint8_t block[kSha256BlockSize]);

} // namespace crypto
