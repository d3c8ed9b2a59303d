/*
 * Seals and opens frames with the process key set. SealFrame writes the header, encrypts the plain
 * text in AES-256-CTR mode and appends the first 16 bytes of an HMAC-SHA-256 over header and
 * ciphertext. OpenFrame checks version, key id, sequence number, optional nonce and length,
 * verifies the tag, and only then decrypts. Each call takes one KeySetCopy, so a key change cannot
 * mix two key sets within one frame. The SealContext comes from InitSealContext and carries the
 * key id that was current at that moment.
 */
#include "crypto/SealedFrame.h"

#include "crypto/Aes256.h"
#include "crypto/ByteOrder.h"
#include "crypto/HmacSha256.h"
#include "crypto/KeySet.h"
#include "crypto/SecureMemory.h"
#include "crypto/Sha256.h"
#include "crypto/SystemServices.h"

#include <cstring>

namespace crypto {
namespace {

// Written as the first four bytes; OpenFrame requires bytes 0, 2 and 3 to match but only bit 0 of
// byte 1.
constexpr std::uint8_t kVersion[4] = {0x01, 0x01, 0x01, 0x0C};

// Nonce and sequence number as stored, then a block counter from 0.
void MakeCounterBlock(const std::uint8_t* frame, std::uint8_t counter[kAesBlockSize])
{
    // Copies 12 bytes at once, the 8-byte nonce and the 4-byte sequence number, which lie next to
    // each other. For sequence 3 the block is the nonce, 03 00 00 00, then the big-endian counter
    // 00 00 00 00.
    std::memcpy(counter, frame + SealedFrame::kNonceOffset, SealedFrame::kNonceSize + 4);
    bytes::StoreBigEndian32(counter + 12, 0);
}

// The schedule is expanded for every call and wiped afterwards, so no expanded key outlives the
// call.
void XorKeystream(const KeySetCopy& keys, const std::uint8_t counter[kAesBlockSize], std::uint8_t* data,
                  std::size_t n)
{
    Aes256KeySchedule schedule;
    Aes256ExpandKey(schedule, keys.EncryptionKey);
    AesCtrXor(schedule, counter, data, n);
    SecureWipe(&schedule, sizeof schedule);
}

// Produces the full 32-byte tag; both callers use only its first 16 bytes.
void ComputeMac(const KeySetCopy& keys, const std::uint8_t* data, std::size_t len,
                std::uint8_t mac[kHmacSha256Size])
{
    HmacSha256Context hmac;
    HmacSha256Init(hmac, keys.MacKey, sizeof keys.MacKey);
    HmacSha256Update(hmac, data, len);
    HmacSha256Final(hmac, mac);
    SecureWipe(&hmac, sizeof hmac);
}

} // namespace

void InitSealContext(SealContext& context)
{
    // The id is captured here, so SealFrame refuses this context once the keys have been replaced
    // or cleared.
    context.KeyId = CurrentKeyId();
    // A successful random fill ends the function; otherwise the nonce comes from a hash of the
    // performance counter.
    if (SystemRandomBytes(context.Nonce, sizeof context.Nonce))
        return;
    // The random source failed: fall back to the hashed counter rather than not sealing.
    std::uint8_t counter[8];
    bytes::StoreLittleEndian64(counter, static_cast<std::uint64_t>(PerformanceCounterValue()));
    std::uint8_t digest[kSha256DigestSize];
    Sha256Context sha;
    Sha256Init(sha);
    Sha256Update(sha, counter, sizeof counter);
    Sha256Final(sha, digest);
    std::memcpy(context.Nonce, digest, sizeof context.Nonce);
}

bool SealFrame(const SealContext& context, std::uint32_t seq, const std::uint8_t* plain,
               std::size_t plainLength, std::uint8_t* out, std::size_t outCapacity,
               std::size_t& outLength)
{
    // Zeroed first so that every false return leaves outLength at 0.
    outLength = 0;
    if (outCapacity < SealedFrame::kOverhead || out == nullptr || plain == nullptr)
        return false;
    const KeySetCopy keys;
    if (!keys.Ready)
        return false;
    // A context from before a key change would carry a key id no reader accepts.
    if (context.KeyId == 0 || context.KeyId != keys.KeyId)
        return false;

    std::memcpy(out, kVersion, sizeof kVersion);
    bytes::StoreLittleEndian32(out + SealedFrame::kKeyIdOffset, context.KeyId);
    std::memcpy(out + SealedFrame::kNonceOffset, context.Nonce, SealedFrame::kNonceSize);
    bytes::StoreLittleEndian32(out + SealedFrame::kSeqOffset, seq);
    // outCapacity is already known to be at least 36, so the subtraction cannot wrap.
    if (plainLength > outCapacity - SealedFrame::kOverhead)
        return false;

    std::uint8_t counter[kAesBlockSize];
    MakeCounterBlock(out, counter);
    // memmove permits plain to overlap the ciphertext area of out.
    std::memmove(out + SealedFrame::kHeaderSize, plain, plainLength);
    XorKeystream(keys, counter, out + SealedFrame::kHeaderSize, plainLength);

    // For 100 plain bytes, the tag covers bytes 0..119, occupies 120..135, and the frame is 136
    // bytes long.
    const std::size_t macked = SealedFrame::kHeaderSize + plainLength;
    std::uint8_t mac[kHmacSha256Size];
    ComputeMac(keys, out, macked, mac);
    std::memcpy(out + macked, mac, SealedFrame::kTagSize);
    SecureWipe(mac, sizeof mac);
    SecureWipe(counter, sizeof counter);

    outLength = plainLength + SealedFrame::kOverhead;
    return true;
}

bool OpenFrame(const std::uint8_t* frame, std::size_t frameLength, std::uint8_t* out,
               std::size_t outCapacity, std::size_t& outLength, const std::uint8_t* expectedNonce,
               std::uint32_t expectedSeq)
{
    outLength = 0;
    if (frameLength < SealedFrame::kOverhead || out == nullptr || frame == nullptr)
        return false;
    const KeySetCopy keys;
    if (!keys.Ready)
        return false;
    // Field checks run before any MAC work, so a malformed frame is rejected cheaply.
    if (frame[0] != kVersion[0] || (frame[1] & 0x01) == 0 || frame[2] != kVersion[2] || frame[3] != kVersion[3])
        return false;
    const std::uint32_t keyId = bytes::LoadLittleEndian32(frame + SealedFrame::kKeyIdOffset);
    // Id 0 is refused on either side, since it marks a context or key set that had no keys.
    if (keyId != keys.KeyId || keyId == 0 || keys.KeyId == 0)
        return false;
    // A frame replayed under another index would otherwise open as that part or chunk.
    if (bytes::LoadLittleEndian32(frame + SealedFrame::kSeqOffset) != expectedSeq)
        return false;
    if (expectedNonce != nullptr &&
        std::memcmp(frame + SealedFrame::kNonceOffset, expectedNonce, SealedFrame::kNonceSize) != 0)
        return false;
    // frameLength is at least 36 here, so n cannot wrap.
    const std::size_t n = frameLength - SealedFrame::kOverhead;
    if (n > outCapacity)
        return false;

    const std::size_t macked = frameLength - SealedFrame::kTagSize;
    std::uint8_t mac[kHmacSha256Size];
    ComputeMac(keys, frame, macked, mac);
    // The computed tag is wiped before the result is acted on, so no early return skips the wipe.
    const int differs = ConstantTimeDiffers(mac, frame + macked, SealedFrame::kTagSize);
    SecureWipe(mac, sizeof mac);
    // No plain text is written unless the tag matched.
    if (differs)
        return false;

    // The counter block is taken before the copy, which may overlap the frame.
    std::uint8_t counter[kAesBlockSize];
    MakeCounterBlock(frame, counter);
    std::memmove(out, frame + SealedFrame::kHeaderSize, n);
    XorKeystream(keys, counter, out, n);
    SecureWipe(counter, sizeof counter);

    // The whole ciphertext region is written only after every check has passed.
    outLength = n;
    return true;
}

} // namespace crypto
