#pragma once
// Internal to the cryptography library: the instruction-set versions of the
// hot loops and the test that selects them. Callers outside src/crypto use
// the public functions, which dispatch here.
#include <cstddef>
#include <cstdint>

namespace crypto {
struct Aes256KeySchedule;

namespace fast {

bool UseAes();
bool UseSha();

// Compresses `blocks` consecutive 64-byte blocks into the eight state words.
void Sha256BlocksShaNi(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

// The PBKDF2 inner loop for `chains` independent output blocks (1 or 2):
// `count` times U = HMAC(U) from the saved pad states, T ^= U. U and T are
// digests held as eight state words each.
void Pbkdf2IterateShaNi(const std::uint32_t innerState[8], const std::uint32_t outerState[8],
                        std::uint32_t (*u)[8], std::uint32_t (*t)[8], std::size_t chains,
                        std::uint32_t count);

void Aes256EncryptBlockAesNi(const Aes256KeySchedule& schedule, const std::uint8_t in[16],
                             std::uint8_t out[16]);
void AesCtrXorAesNi(const Aes256KeySchedule& schedule, const std::uint8_t counterBlock[16],
                    std::uint8_t* data, std::size_t len);

} // namespace fast
} // namespace crypto
