/*
 * Implements AES-256 key expansion, single-block encryption and counter-mode XOR in portable
 * byte-wise code, and hands each call to the AES-NI versions when fast::UseAes allows.
 * Aes256ExpandKey must fill the schedule first. Both entry points then read its 60 words, four for
 * each of the 15 round keys. The portable path keeps a local column-major state, runs an initial
 * key add, 13 full rounds and a last round without MixColumns, and wipes its local copies before
 * returning.
 */
#include "crypto/Aes256.h"

#include "crypto/ByteOrder.h"
#include "crypto/FastPaths.h"
#include "crypto/SecureMemory.h"

#include <cstring>

namespace crypto {
namespace {

// With 14 rounds the schedule needs 4 × 15 = 60 words.
constexpr std::uint32_t kRounds = 14;

constexpr std::uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Round constants of the seven expansion steps that use one.
constexpr std::uint8_t kRcon[8] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};

// Used only by the key expansion.
inline std::uint32_t SubWord(std::uint32_t w)
{
    return (std::uint32_t(kSbox[w >> 24]) << 24) | (std::uint32_t(kSbox[(w >> 16) & 0xff]) << 16) |
           (std::uint32_t(kSbox[(w >> 8) & 0xff]) << 8) | std::uint32_t(kSbox[w & 0xff]);
}

// Doubling in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, without a branch.
inline std::uint8_t Double(std::uint8_t x)
{
    // -(x >> 7) is 0 or all ones, so 0x1B is XORed only when the top bit was set: Double(0x80) is
    // 0x100 ^ 0x1B truncated to 0x1B.
    return static_cast<std::uint8_t>((x << 1) ^ (0x1B & -(x >> 7)));
}

// The state is column-major, state[4c + r], and row 0 takes word c's most significant byte,
// matching the big-endian key load.
void AddRoundKey(std::uint8_t state[16], const std::uint32_t* words)
{
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            state[4 * c + r] ^= static_cast<std::uint8_t>(words[c] >> (24 - 8 * r));
}

void SubBytesShiftRows(std::uint8_t state[16])
{
    std::uint8_t shifted[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            shifted[4 * c + r] = kSbox[state[4 * ((c + r) % 4) + r]];
    std::memcpy(state, shifted, sizeof shifted);
}

void MixColumns(std::uint8_t state[16])
{
    for (int c = 0; c < 4; ++c) {
        std::uint8_t* col = state + 4 * c;
        // The column is copied first because it is overwritten in place.
        const std::uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        const std::uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        // b_i = a_i ^ all ^ 2 * (a_i ^ a_(i+1)), the usual factoring of the matrix.
        col[0] = a0 ^ all ^ Double(a0 ^ a1);
        col[1] = a1 ^ all ^ Double(a1 ^ a2);
        col[2] = a2 ^ all ^ Double(a2 ^ a3);
        col[3] = a3 ^ all ^ Double(a3 ^ a0);
    }
}

void EncryptBlockPortable(const Aes256KeySchedule& schedule, const std::uint8_t in[16], std::uint8_t out[16])
{
    std::uint8_t state[16];
    std::memcpy(state, in, sizeof state);
    AddRoundKey(state, schedule.Words);
    // Rounds 1 to 13 are full rounds.
    for (std::uint32_t round = 1; round < kRounds; ++round) {
        SubBytesShiftRows(state);
        MixColumns(state);
        AddRoundKey(state, schedule.Words + 4 * round);
    }
    // The last round has no MixColumns.
    SubBytesShiftRows(state);
    AddRoundKey(state, schedule.Words + 4 * kRounds);
    std::memcpy(out, state, sizeof state);
    SecureWipe(state, sizeof state);
}

void CtrXorPortable(const Aes256KeySchedule& schedule, const std::uint8_t counterBlock[16],
                    std::uint8_t* data, std::size_t len)
{
    std::uint8_t counter[16];
    std::uint8_t keystream[16];
    std::memcpy(counter, counterBlock, sizeof counter);
    // Only the last four bytes count up; bytes 0 to 11 keep the caller's values.
    std::uint32_t blockCounter = bytes::LoadBigEndian32(counter + 12);
    while (len > 0) {
        EncryptBlockPortable(schedule, counter, keystream);
        // The tail uses the leading keystream bytes: 20 bytes are handled as 16 and then 4.
        const std::size_t piece = len < 16 ? len : 16;
        for (std::size_t i = 0; i < piece; ++i)
            data[i] ^= keystream[i];
        data += piece;
        len -= piece;
        // 32-bit arithmetic: FFFFFFFF + 1 wraps to 0 and leaves byte 11 alone.
        bytes::StoreBigEndian32(counter + 12, ++blockCounter);
    }
    SecureWipe(counter, sizeof counter);
    SecureWipe(keystream, sizeof keystream);
}

} // namespace

void Aes256ExpandKey(Aes256KeySchedule& schedule, const std::uint8_t key[kAes256KeySize])
{
    std::uint32_t* w = schedule.Words;
    // The first eight words are the key itself, read big-endian.
    for (int i = 0; i < 8; ++i)
        w[i] = bytes::LoadBigEndian32(key + 4 * i);
    for (int i = 8; i < 60; ++i) {
        std::uint32_t temp = w[i - 1];
        // Every eighth word is rotated, substituted and XORed with kRcon[i / 8]; i / 8 runs from 1
        // to 7.
        if (i % 8 == 0)
            temp = SubWord((temp << 8) | (temp >> 24)) ^ (std::uint32_t(kRcon[i / 8]) << 24);
        else if (i % 8 == 4)
            temp = SubWord(temp);
        w[i] = w[i - 8] ^ temp;
    }
    schedule.Rounds = kRounds;
}

void Aes256EncryptBlock(const Aes256KeySchedule& schedule, const std::uint8_t in[kAesBlockSize],
                        std::uint8_t out[kAesBlockSize])
{
    // The path is chosen on each call, so SetFastPathsEnabled applies from the next call on; both
    // paths give the same output.
    if (fast::UseAes())
        fast::Aes256EncryptBlockAesNi(schedule, in, out);
    else
        EncryptBlockPortable(schedule, in, out);
}

void AesCtrXor(const Aes256KeySchedule& schedule, const std::uint8_t counterBlock[kAesBlockSize],
               std::uint8_t* data, std::size_t len)
{
    // An empty input returns before the fast path is entered.
    if (len == 0)
        return;
    if (fast::UseAes())
        fast::AesCtrXorAesNi(schedule, counterBlock, data, len);
    else
        CtrXorPortable(schedule, counterBlock, data, len);
}

} // namespace crypto
