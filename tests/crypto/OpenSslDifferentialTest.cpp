// Our primitives against OpenSSL over many lengths and update splits, on both code paths.
#include "CryptoTestSupport.h"

#include "crypto/Aes256.h"
#include "crypto/HmacSha256.h"
#include "crypto/Pbkdf2.h"
#include "crypto/Sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <memory>

using namespace cryptotest;

namespace {

// Computes the reference digest with OpenSSL's one-shot SHA256 over the whole message. Every
// SHA-256 result from our code in this file is compared against it.
Bytes OpenSslSha256(const Bytes& m)
{
    Bytes d(32);
    SHA256(m.data(), m.size(), d.data());
    return d;
}

// Computes the reference HMAC-SHA-256. HMAC takes the key length as an int, hence the cast. len
// receives the MAC size, which for SHA-256 is the 32 bytes already allocated, so it is not read
// afterwards.
Bytes OpenSslHmac(const Bytes& key, const Bytes& m)
{
    Bytes mac(32);
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), m.data(), m.size(), mac.data(), &len);
    return mac;
}

// Runs an OpenSSL cipher with padding off, so the output is as long as the input: one block for
// ECB, any length for CTR. An empty iv is passed as null, which is what the ECB caller sends.
Bytes OpenSslCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    // The deleter frees the cipher context on every path out of the function.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
    // With padding on, the final call would append a padding block for ECB. Turning it off keeps
    // the output length equal to the input length.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The 16 spare bytes leave room for anything Final writes after Update. The resize below trims
    // the buffer to len + tail, the bytes actually produced.
    Bytes out(in.size() + 16);
    int len = 0, tail = 0;
    EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail);
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

// Feeds the message in random pieces, some of them empty.
template <typename Update>
void FeedInPieces(const Bytes& m, ByteSource& source, Update update)
{
    std::size_t at = 0;
    while (at < m.size()) {
        // A piece is empty when Below(3) returns 0, one time in three. Otherwise it is 1 to
        // min(remaining, 150) bytes. For example, with 40 bytes left, 1 + Below(40) gives 1..40,
        // so a piece never runs past the end. An empty message makes no update calls at all.
        const std::size_t piece = source.Below(3) == 0 ? 0 : 1 + source.Below(m.size() - at < 150 ? m.size() - at : 150);
        update(m.data() + at, piece);
        at += piece;
    }
}

// Produces the same digest as OpenSslSha256 should, but through Init, Update and Final with random
// splits. The splits are drawn from the caller's source, so a given seed repeats them exactly.
Bytes OurSha256InPieces(const Bytes& m, ByteSource& source)
{
    crypto::Sha256Context ctx;
    crypto::Sha256Init(ctx);
    FeedInPieces(m, source, [&](const std::uint8_t* p, std::size_t n) { crypto::Sha256Update(ctx, p, n); });
    Bytes d(32);
    crypto::Sha256Final(ctx, d.data());
    return d;
}

// The empty subclass gives the suite its name. BothCodePaths::SetUp switches the fast paths on or
// off for each parameter.
class OpenSslDifferential : public BothCodePaths {};
QVN_BOTH_CODE_PATHS(OpenSslDifferential);

TEST_P(OpenSslDifferential, Sha256AroundThePaddingBoundary)
{
    struct Row {
        const char* proves;
        std::size_t length;
    };
    // SHA-256 appends 0x80 and an 8-byte length, then pads to 64-byte blocks. So 55 bytes is the
    // longest message whose padding fits one block (55 + 1 + 8 = 64).
    const Row rows[] = {
        {"55 bytes: padding and length fit one block", 55},
        {"56 bytes: the length moves to a second block", 56},
        {"63 bytes: one byte of room for 0x80", 63},
        {"64 bytes: a full block, padding alone in the next", 64},
        {"65 bytes: one byte into the second block", 65},
    };
    ByteSource source(55);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        const Bytes m = source.Take(row.length);
        crypto::Sha256Context ctx;
        crypto::Sha256Init(ctx);
        crypto::Sha256Update(ctx, m.data(), m.size());
        Bytes d(32);
        crypto::Sha256Final(ctx, d.data());
        EXPECT_EQ(ToHex(d), ToHex(OpenSslSha256(m)));
    }
}

TEST_P(OpenSslDifferential, Sha256EveryLengthUpTo2000InRandomPieces)
{
    ByteSource source(1);
    // Lengths 0 to 2000 cross about thirty block boundaries. The source supplies both the messages
    // and their splits, so each message depends on the draws before it but stays the same every
    // run. ASSERT stops at the first failing length.
    for (std::size_t n = 0; n <= 2000; ++n) {
        const Bytes m = source.Take(n);
        ASSERT_EQ(ToHex(OurSha256InPieces(m, source)), ToHex(OpenSslSha256(m))) << "length " << n;
    }
}

TEST_P(OpenSslDifferential, Sha256SplitAtEveryOffset)
{
    ByteSource source(2);
    const Bytes m = source.Take(300);
    const std::string expected = ToHex(OpenSslSha256(m));
    // split runs from 0 to 300 inclusive, so the first and the last iteration each pass one empty
    // update.
    for (std::size_t split = 0; split <= m.size(); ++split) {
        crypto::Sha256Context ctx;
        crypto::Sha256Init(ctx);
        crypto::Sha256Update(ctx, m.data(), split);
        crypto::Sha256Update(ctx, m.data() + split, m.size() - split);
        Bytes d(32);
        crypto::Sha256Final(ctx, d.data());
        ASSERT_EQ(ToHex(d), expected) << "split at " << split;
    }
}

TEST_P(OpenSslDifferential, Sha256LargeMessages)
{
    ByteSource source(3);
    // 65536 bytes is a whole number of blocks. 2^20 + 13 leaves a 13-byte tail, and 3000017 leaves
    // a 17-byte tail. Each size is checked both split into pieces and in a single update.
    for (std::size_t n : {std::size_t(1) << 16, (std::size_t(1) << 20) + 13, std::size_t(3000017)}) {
        const Bytes m = source.Take(n);
        EXPECT_EQ(ToHex(OurSha256InPieces(m, source)), ToHex(OpenSslSha256(m))) << "length " << n;
        crypto::Sha256Context ctx;
        crypto::Sha256Init(ctx);
        crypto::Sha256Update(ctx, m.data(), m.size());
        Bytes d(32);
        crypto::Sha256Final(ctx, d.data());
        EXPECT_EQ(ToHex(d), ToHex(OpenSslSha256(m))) << "length " << n << " in one update";
    }
}

TEST_P(OpenSslDifferential, HmacKeyAndMessageLengthsInRandomPieces)
{
    ByteSource source(4);
    // Key lengths 0 to 200 cross the 64-byte block size, beyond which HMAC hashes the key first.
    // Each key comes with a message of 0 to 1999 bytes.
    for (std::size_t keyLen = 0; keyLen <= 200; ++keyLen) {
        const Bytes key = source.Take(keyLen);
        const Bytes m = source.Take(source.Below(2000));
        crypto::HmacSha256Context ctx;
        crypto::HmacSha256Init(ctx, key.data(), key.size());
        FeedInPieces(m, source, [&](const std::uint8_t* p, std::size_t n) { crypto::HmacSha256Update(ctx, p, n); });
        Bytes mac(32);
        crypto::HmacSha256Final(ctx, mac.data());
        ASSERT_EQ(ToHex(mac), ToHex(OpenSslHmac(key, m))) << "key " << keyLen << " message " << m.size();
    }
}

TEST_P(OpenSslDifferential, Pbkdf2AgainstPkcs5)
{
    struct Row {
        const char* proves;
        std::size_t passwordLen;
        std::size_t saltLen;
        std::uint32_t iterations;
        std::size_t outLen;
    };
    const Row rows[] = {
        {"empty password", 0, 16, 10, 32},
        {"password longer than a block is hashed", 100, 16, 10, 64},
        {"odd output length over three blocks", 16, 16, 7, 77},
        {"one block", 16, 16, 1000, 32},
        {"two blocks run side by side", 16, 16, 1000, 64},
        {"three blocks: a pair and a single", 5, 3, 1000, 96},
        {"long salt crosses a block", 8, 70, 2, 40},
    };
    ByteSource source(5);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        const Bytes password = source.Take(row.passwordLen);
        const Bytes salt = source.Take(row.saltLen);
        Bytes ours(row.outLen), theirs(row.outLen);
        // Our PBKDF2 and OpenSSL's PKCS5_PBKDF2_HMAC receive the same password, salt and count.
        // OpenSSL's int parameters force the casts, which the small row values fit.
        crypto::Pbkdf2HmacSha256(password.data(), password.size(), salt.data(), salt.size(), row.iterations,
                                 ours.data(), ours.size());
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          salt.data(), static_cast<int>(salt.size()), static_cast<int>(row.iterations),
                          EVP_sha256(), static_cast<int>(theirs.size()), theirs.data());
        EXPECT_EQ(ToHex(ours), ToHex(theirs));
    }
}

TEST_P(OpenSslDifferential, Aes256BlockAgainstEcb)
{
    ByteSource source(6);
    // A single block in ECB mode with no IV is plain block encryption, so 200 random key and block
    // pairs check Aes256EncryptBlock directly.
    for (int i = 0; i < 200; ++i) {
        const Bytes key = source.Take(32);
        const Bytes block = source.Take(16);
        crypto::Aes256KeySchedule schedule;
        crypto::Aes256ExpandKey(schedule, key.data());
        Bytes ours(16);
        crypto::Aes256EncryptBlock(schedule, block.data(), ours.data());
        ASSERT_EQ(ToHex(ours), ToHex(OpenSslCipher(EVP_aes_256_ecb(), key, {}, block))) << "case " << i;
    }
}

TEST_P(OpenSslDifferential, AesCtrEveryLengthUpTo2000WhereNoWrapOccurs)
{
    // OpenSSL carries a counter overflow into byte 11; ours does not. Below the
    // wrap the two layouts agree, so counters here start well below it.
    ByteSource source(7);
    for (std::size_t n = 0; n <= 2000; ++n) {
        const Bytes key = source.Take(32);
        Bytes counter = source.Take(16);
        // Clearing the top bit of byte 12 keeps the big-endian counter word (bytes 12-15) at or
        // below 0x7FFFFFFF. At most 126 blocks (2000 bytes) are then added, which cannot reach the
        // wrap.
        counter[12] &= 0x7F;
        const Bytes plain = source.Take(n);
        crypto::Aes256KeySchedule schedule;
        crypto::Aes256ExpandKey(schedule, key.data());
        Bytes ours = plain;
        // AesCtrXor encrypts in place, so ours starts as a copy of plain.
        crypto::AesCtrXor(schedule, counter.data(), ours.data(), ours.size());
        ASSERT_EQ(ToHex(ours), ToHex(OpenSslCipher(EVP_aes_256_ctr(), key, counter, plain))) << "length " << n;
    }
}

TEST_P(OpenSslDifferential, AesCtrLargeBuffer)
{
    ByteSource source(8);
    const Bytes key = source.Take(32);
    // The counter word starts at zero. The 2^20 + 7 bytes need 65537 blocks, the last one partial,
    // which stays far below the wrap.
    const Bytes counter = FromHex("0102030405060708090a0b0c00000000");
    const Bytes plain = source.Take((std::size_t(1) << 20) + 7);
    crypto::Aes256KeySchedule schedule;
    crypto::Aes256ExpandKey(schedule, key.data());
    Bytes ours = plain;
    crypto::AesCtrXor(schedule, counter.data(), ours.data(), ours.size());
    EXPECT_EQ(ours, OpenSslCipher(EVP_aes_256_ctr(), key, counter, plain));
}

} // namespace
