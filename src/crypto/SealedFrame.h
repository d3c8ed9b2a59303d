#pragma once
// Sealed frames: AES-256-CTR, then a truncated HMAC-SHA-256 tag over header
// and ciphertext. Layout (numbers little-endian):
//   0  4  version bytes 01 01 01 0C (a reader needs only bit 0 of byte 1)
//   4  4  key id of the sealing context
//   8  8  nonce of the sealing context
//  16  4  sequence number
//  20  n  ciphertext
//  20+n 16 tag
// Keystream counter block: bytes 8..19 followed by a big-endian block counter from 0.
#include <cstddef>
#include <cstdint>

namespace crypto {

struct SealedFrame {
    static constexpr std::size_t kKeyIdOffset = 4;
    static constexpr std::size_t kNonceOffset = 8;
    static constexpr std::size_t kNonceSize = 8;
    static constexpr std::size_t kSeqOffset = 16;
    static constexpr std::size_t kHeaderSize = 20;
    static constexpr std::size_t kTagSize = 16;
    // A frame is always this much longer than its plain text.
    static constexpr std::size_t kOverhead = kHeaderSize + kTagSize;
};
static_assert(SealedFrame::kOverhead == 36);
static_assert(SealedFrame::kNonceOffset + SealedFrame::kNonceSize == SealedFrame::kSeqOffset);

// One per text message, file transfer or resend batch; never reused.
struct SealContext {
    std::uint8_t Nonce[SealedFrame::kNonceSize];
    std::uint32_t KeyId; // key id when the context was made, 0 if no keys were ready
};

void InitSealContext(SealContext& context);

// True when a frame of plainLength + 36 bytes was written and its length
// stored; false otherwise, with outLength 0. Fails as well when the key set
// has changed since the context was made.
bool SealFrame(const SealContext& context, std::uint32_t seq, const std::uint8_t* plain,
               std::size_t plainLength, std::uint8_t* out, std::size_t outCapacity,
               std::size_t& outLength);

// True when the frame passed every check and its plain text was written;
// false otherwise, with outLength 0. The frame's sequence number must equal
// expectedSeq (its index in the message or transfer); the nonce is checked
// only when expectedNonce is given.
bool OpenFrame(const std::uint8_t* frame, std::size_t frameLength, std::uint8_t* out,
               std::size_t outCapacity, std::size_t& outLength, const std::uint8_t* expectedNonce,
               std::uint32_t expectedSeq);

} // namespace crypto
