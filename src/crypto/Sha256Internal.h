#pragma once
// Internal to the cryptography library: the compression function on state
// words, shared by SHA-256, HMAC and the PBKDF2 inner loop.
#include <cstddef>
#include <cstdint>

namespace crypto::sha256 {

extern const std::uint32_t kRoundConstants[64];

// Compression of one block already read as sixteen big-endian words.
void CompressWordsPortable(std::uint32_t state[8], const std::uint32_t words[16]);
// Compresses `blocks` consecutive 64-byte blocks, by the fastest path in force.
void CompressBlocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

} // namespace crypto::sha256
