// AES-256 with AES-NI. Same results as the byte-wise code; the round keys are
// the schedule's big-endian words put back into byte order.
#include "crypto/FastPaths.h"

#include "crypto/Aes256.h"
#include "crypto/ByteOrder.h"
#include "crypto/SecureMemory.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>

// Lets these functions use AES and SSE4.1 intrinsics without enabling them for the whole build;
// they are reached only after fast::UseAes has confirmed the instructions.
#define QVN_AES_TARGET __attribute__((target("aes,sse4.1")))
// Forces the helpers inline into the targeted functions that share their instruction set.
#define QVN_AES_INLINE __attribute__((target("aes,sse4.1"), always_inline)) inline

namespace crypto::fast {
namespace {

constexpr int kRounds = 14;

// The 15 round keys as registers, built on each call and wiped before return.
struct RoundKeys {
    __m128i Key[kRounds + 1];
};

QVN_AES_INLINE void LoadRoundKeys(const Aes256KeySchedule& schedule, RoundKeys& keys)
{
    const __m128i wordSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // Unaligned loads, since Words is only aligned as an array of 32-bit words.
    for (int r = 0; r <= kRounds; ++r)
        keys.Key[r] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule.Words + 4 * r)), wordSwap);
}

QVN_AES_INLINE __m128i EncryptOne(const RoundKeys& keys, __m128i block)
{
    // Same sequence as the portable path: key 0 XORed in, 13 aesenc rounds, then aesenclast for
    // the round without MixColumns.
    block = _mm_xor_si128(block, keys.Key[0]);
    for (int r = 1; r < kRounds; ++r)
        block = _mm_aesenc_si128(block, keys.Key[r]);
    return _mm_aesenclast_si128(block, keys.Key[kRounds]);
}

// Runs N blocks round by round so that their independent aesenc steps can overlap.
template <int N>
QVN_AES_INLINE void EncryptMany(const RoundKeys& keys, __m128i (&blocks)[N])
{
    for (int i = 0; i < N; ++i)
        blocks[i] = _mm_xor_si128(blocks[i], keys.Key[0]);
    for (int r = 1; r < kRounds; ++r)
        for (int i = 0; i < N; ++i)
            blocks[i] = _mm_aesenc_si128(blocks[i], keys.Key[r]);
    for (int i = 0; i < N; ++i)
        blocks[i] = _mm_aesenclast_si128(blocks[i], keys.Key[kRounds]);
}

// Counter block with bytes 12..15 replaced by the big-endian counter.
QVN_AES_INLINE __m128i CounterBlock(__m128i fixed, std::uint32_t counter)
{
    // Lane 3 holds bytes 12 to 15 in little-endian order, so the byte swap stores the counter
    // big-endian: 0x00000102 becomes bytes 00 00 01 02.
    return _mm_insert_epi32(fixed, static_cast<int>(__builtin_bswap32(counter)), 3);
}

} // namespace

QVN_AES_TARGET void Aes256EncryptBlockAesNi(const Aes256KeySchedule& schedule, const std::uint8_t in[16],
                                            std::uint8_t out[16])
{
    RoundKeys keys;
    LoadRoundKeys(schedule, keys);
    const __m128i block = EncryptOne(keys, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    SecureWipe(&keys, sizeof keys);
}

QVN_AES_TARGET void AesCtrXorAesNi(const Aes256KeySchedule& schedule, const std::uint8_t counterBlock[16],
                                   std::uint8_t* data, std::size_t len)
{
    // Eight blocks, 128 bytes, go through each pass.
    constexpr int kParallel = 8;
    RoundKeys keys;
    LoadRoundKeys(schedule, keys);
    const __m128i fixed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counterBlock));
    std::uint32_t counter = bytes::LoadBigEndian32(counterBlock + 12);

    while (len >= 16 * kParallel) {
        __m128i stream[kParallel];
        for (int i = 0; i < kParallel; ++i)
            stream[i] = CounterBlock(fixed, counter + static_cast<std::uint32_t>(i));
        EncryptMany(keys, stream);
        auto* p = reinterpret_cast<__m128i*>(data);
        for (int i = 0; i < kParallel; ++i)
            _mm_storeu_si128(p + i, _mm_xor_si128(_mm_loadu_si128(p + i), stream[i]));
        counter += kParallel;
        data += 16 * kParallel;
        len -= 16 * kParallel;
    }
    // The whole blocks left over go one at a time.
    while (len >= 16) {
        auto* p = reinterpret_cast<__m128i*>(data);
        const __m128i stream = EncryptOne(keys, CounterBlock(fixed, counter++));
        _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), stream));
        data += 16;
        len -= 16;
    }
    // For a partial tail, such as 5 bytes, only the first 5 keystream bytes are used; the counter
    // is not advanced because nothing follows.
    if (len > 0) {
        std::uint8_t keystream[16];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(keystream), EncryptOne(keys, CounterBlock(fixed, counter)));
        for (std::size_t i = 0; i < len; ++i)
            data[i] ^= keystream[i];
        SecureWipe(keystream, sizeof keystream);
    }
    SecureWipe(&keys, sizeof keys);
}

} // namespace crypto::fast

#else

namespace crypto::fast {
// Off x86 no CPU feature is detected, so UseAes reports false and Aes256.cpp does not pick these
// empty bodies.
void Aes256EncryptBlockAesNi(const Aes256KeySchedule&, const std::uint8_t*, std::uint8_t*) {}
void AesCtrXorAesNi(const Aes256KeySchedule&, const std::uint8_t*, std::uint8_t*, std::size_t) {}
} // namespace crypto::fast

#endif
