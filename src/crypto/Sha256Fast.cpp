// SHA-256 with the x86 SHA extensions. Each function carries its own target
// attribute, so the library needs no global -m flags and runs on processors
// without them (the dispatcher never calls here then).
#include "crypto/FastPaths.h"

#include "crypto/Sha256Internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Only functions marked with these macros get the SHA and SSE4.1 instructions. The helpers are
// forced inline into the two entry points, which carry the same target.
#define QVN_SHA_TARGET __attribute__((target("sha,sse4.1")))
#define QVN_SHA_INLINE __attribute__((target("sha,sse4.1"), always_inline)) inline

namespace crypto::fast {
namespace {

// The instructions keep the eight words as ABEF and CDGH.
struct ShaState {
    __m128i Abef;
    __m128i Cdgh;
};

// Rearranges the words A..H, as stored in state[0..7], into the ABEF and CDGH registers the SHA
// instructions take. StateToWords undoes it.
QVN_SHA_INLINE ShaState LoadState(const std::uint32_t state[8])
{
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    dcba = _mm_shuffle_epi32(dcba, 0xB1);
    hgfe = _mm_shuffle_epi32(hgfe, 0x1B);
    return {_mm_alignr_epi8(dcba, hgfe, 8), _mm_blend_epi16(hgfe, dcba, 0xF0)};
}

// The state back as words in order: A..D in the first register, E..H in the second.
QVN_SHA_INLINE void StateToWords(const ShaState& s, __m128i& abcd, __m128i& efgh)
{
    const __m128i feba = _mm_shuffle_epi32(s.Abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(s.Cdgh, 0xB1);
    abcd = _mm_blend_epi16(feba, dchg, 0xF0);
    efgh = _mm_alignr_epi8(dchg, feba, 8);
}

// One compression; w0..w3 hold message words 0..15, first word in lane 0.
QVN_SHA_INLINE void Compress(ShaState& s, __m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    const ShaState saved = s;
    // w is a ring of four registers. From group 4 on, w[g & 3] holds the oldest four words and is
    // overwritten with the next four.
    __m128i w[4] = {w0, w1, w2, w3};
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        if (g >= 4) {
            // W[t..t+3] from W[t-16..t-1]: msg1 adds sigma0, the aligned pair adds W[t-7..t-4], msg2 adds sigma1.
            __m128i next = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
            next = _mm_add_epi32(next, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
            w[g & 3] = _mm_sha256msg2_epu32(next, w[(g + 3) & 3]);
        }
        // Each group adds round constants 4g..4g+3 to its four words and runs four rounds, so the
        // 16 groups make all 64 rounds.
        __m128i msg = _mm_add_epi32(
            w[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(sha256::kRoundConstants + 4 * g)));
        // sha256rnds2 does two rounds and returns the new ABEF, so after this call Cdgh holds
        // ABEF. The second call swaps them back.
        s.Cdgh = _mm_sha256rnds2_epu32(s.Cdgh, s.Abef, msg);
        // The instruction uses only the low two words of msg, so words t+2 and t+3 are moved down
        // for the second pair of rounds.
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s.Abef = _mm_sha256rnds2_epu32(s.Abef, s.Cdgh, msg);
    }
    // The state from before the 64 rounds is added back, which completes the compression.
    s.Abef = _mm_add_epi32(s.Abef, saved.Abef);
    s.Cdgh = _mm_add_epi32(s.Cdgh, saved.Cdgh);
}

} // namespace

// The state is converted to the register layout once before the blocks and back once after. With
// blocks 0 it is written back unchanged.
QVN_SHA_TARGET void Sha256BlocksShaNi(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks)
{
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    ShaState s = LoadState(state);
    for (; blocks > 0; --blocks, data += 64) {
        const auto* p = reinterpret_cast<const __m128i*>(data);
        Compress(s, _mm_shuffle_epi8(_mm_loadu_si128(p), byteSwap),
                 _mm_shuffle_epi8(_mm_loadu_si128(p + 1), byteSwap),
                 _mm_shuffle_epi8(_mm_loadu_si128(p + 2), byteSwap),
                 _mm_shuffle_epi8(_mm_loadu_si128(p + 3), byteSwap));
    }
    __m128i abcd, efgh;
    StateToWords(s, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

namespace {

// Advances each chain count times. Each step compresses u as a 32-byte message after one block
// from innerState, compresses that result likewise from outerState, and XORs the final result into
// t. The chains are independent and run side by side.
template <int Chains>
QVN_SHA_INLINE void IterateChains(const std::uint32_t innerState[8], const std::uint32_t outerState[8],
                                  std::uint32_t (*u)[8], std::uint32_t (*t)[8], std::uint32_t count)
{
    // Padding of a 32-byte message after one 64-byte block: 0x80, zeros, 768 bits.
    const __m128i padHigh = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
    // _mm_set_epi32 lists lanes from high to low, so padHigh puts 0x80000000 in message word 8 and
    // padLength puts 768 in word 15, with words 9..14 zero.
    const __m128i padLength = _mm_set_epi32(768, 0, 0, 0);
    const ShaState inner = LoadState(innerState);
    const ShaState outer = LoadState(outerState);
    // u and t stay in locals for all count steps and are stored only at the end. With count 0 they
    // are written back as loaded.
    __m128i uLow[Chains], uHigh[Chains], tLow[Chains], tHigh[Chains];
    for (int c = 0; c < Chains; ++c) {
        uLow[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u[c]));
        uHigh[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u[c] + 4));
        tLow[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t[c]));
        tHigh[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t[c] + 4));
    }
    for (std::uint32_t j = 0; j < count; ++j) {
        ShaState s[Chains];
        for (int c = 0; c < Chains; ++c) {
            s[c] = inner;
            Compress(s[c], uLow[c], uHigh[c], padHigh, padLength);
        }
        for (int c = 0; c < Chains; ++c) {
            // A digest, as state words A..H, already equals the big-endian reading of its bytes.
            // It therefore goes in as message words 0..7 with no byte shuffle.
            StateToWords(s[c], uLow[c], uHigh[c]);
            s[c] = outer;
            Compress(s[c], uLow[c], uHigh[c], padHigh, padLength);
        }
        for (int c = 0; c < Chains; ++c) {
            StateToWords(s[c], uLow[c], uHigh[c]);
            tLow[c] = _mm_xor_si128(tLow[c], uLow[c]);
            tHigh[c] = _mm_xor_si128(tHigh[c], uHigh[c]);
        }
    }
    for (int c = 0; c < Chains; ++c) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u[c]), uLow[c]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u[c] + 4), uHigh[c]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t[c]), tLow[c]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t[c] + 4), tHigh[c]);
    }
}

} // namespace

QVN_SHA_TARGET void Pbkdf2IterateShaNi(const std::uint32_t innerState[8], const std::uint32_t outerState[8],
                                       std::uint32_t (*u)[8], std::uint32_t (*t)[8], std::size_t chains,
                                       std::uint32_t count)
{
    // At most two chains are advanced per call: any chains value of 2 or more takes the two-chain
    // form, anything less the one-chain form.
    if (chains >= 2)
        IterateChains<2>(innerState, outerState, u, t, count);
    else
        IterateChains<1>(innerState, outerState, u, t, count);
}

} // namespace crypto::fast

#else

namespace crypto::fast {
// Off x86 both entry points have empty bodies and leave their outputs untouched.
void Sha256BlocksShaNi(std::uint32_t*, const std::uint8_t*, std::size_t) {}
void Pbkdf2IterateShaNi(const std::uint32_t*, const std::uint32_t*, std::uint32_t (*)[8],
                        std::uint32_t (*)[8], std::size_t, std::uint32_t) {}
} // namespace crypto::fast

#endif
