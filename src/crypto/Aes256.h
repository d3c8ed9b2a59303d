#pragma once
// AES-256 encryption (FIPS 197) and counter mode (SP 800-38A). Only the
// encryption direction exists: counter mode uses it both ways.
#include <cstddef>
#include <cstdint>

namespace crypto {

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kAesBlockSize = 16;

struct Aes256KeySchedule {
    std::uint32_t Words[60]; // round-key words, read big-endian from the key
    std::uint32_t Rounds;    // always 14
};

void Aes256ExpandKey(Aes256KeySchedule& schedule, const std::uint8_t key[kAes256KeySize]);
void Aes256EncryptBlock(const Aes256KeySchedule& schedule, const std::uint8_t in[kAesBlockSize],
                        std::uint8_t out[kAesBlockSize]);

// XORs data in place with the keystream of the counter block. Bytes 0..11 of
// the block stay fixed; bytes 12..15 are a big-endian block counter that
// wraps from FFFFFFFF to 0 without carrying into byte 11. The caller's block
// is not changed.
void AesCtrXor(const Aes256KeySchedule& schedule, const std::uint8_t counterBlock[kAesBlockSize],
               std::uint8_t* data, std::size_t len);

} // namespace crypto
