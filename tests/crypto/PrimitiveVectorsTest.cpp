// Published test vectors, run on both code paths.
#include "CryptoTestSupport.h"

#include "crypto/Aes256.h"
#include "crypto/HmacSha256.h"
#include "crypto/Pbkdf2.h"
#include "crypto/SecureMemory.h"
#include "crypto/Sha256.h"
#include "crypto/SystemServices.h"

#include <cstring>

using namespace cryptotest;

namespace {

// Hashes the message in a single update.
Bytes Sha256Of(const Bytes& message)
{
    crypto::Sha256Context ctx;
    crypto::Sha256Init(ctx);
    crypto::Sha256Update(ctx, message.data(), message.size());
    Bytes digest(crypto::kSha256DigestSize);
    crypto::Sha256Final(ctx, digest.data());
    return digest;
}

Bytes HmacOf(const Bytes& key, const Bytes& data)
{
    crypto::HmacSha256Context ctx;
    crypto::HmacSha256Init(ctx, key.data(), key.size());
    crypto::HmacSha256Update(ctx, data.data(), data.size());
    Bytes mac(crypto::kHmacSha256Size);
    crypto::HmacSha256Final(ctx, mac.data());
    return mac;
}

Bytes Pbkdf2Of(const std::string& password, const Bytes& salt, std::uint32_t iterations, std::size_t length)
{
    Bytes out(length);
    crypto::Pbkdf2HmacSha256(password.data(), password.size(), salt.data(), salt.size(), iterations,
                             out.data(), out.size());
    return out;
}

crypto::Aes256KeySchedule ScheduleOf(const Bytes& key)
{
    crypto::Aes256KeySchedule schedule;
    crypto::Aes256ExpandKey(schedule, key.data());
    return schedule;
}

// The empty subclass names the suite, and the macro below runs every TEST_P in it on both code
// paths.
class PrimitiveVectors : public BothCodePaths {};
QVN_BOTH_CODE_PATHS(PrimitiveVectors);

TEST_P(PrimitiveVectors, Sha256MatchesFips180Examples)
{
    struct Row {
        const char* proves;
        Bytes message;
        const char* digest;
    };
    // The 56-byte row leaves no room for the 0x80 and the 8-byte length, so it needs a second
    // block. The million-byte row drives the bulk block loop many times.
    const Row rows[] = {
        {"abc fits one block", FromText("abc"),
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"empty message is padding alone", {},
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"448-bit message pads into a second block",
         FromText("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"one million 'a' runs many bulk blocks", Bytes(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        EXPECT_EQ(ToHex(Sha256Of(row.message)), row.digest);
    }
}

TEST_P(PrimitiveVectors, Sha256TransformCompressesOneBlockOnTheState)
{
    // Final of "abc" equals Transform of its single hand-padded block.
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;
    crypto::Sha256Context ctx;
    crypto::Sha256Init(ctx);
    crypto::Sha256Transform(ctx, block);
    // These are the first and last four bytes of the "abc" digest checked in
    // Sha256MatchesFips180Examples.
    EXPECT_EQ(ctx.State[0], 0xba7816bfu);
    EXPECT_EQ(ctx.State[7], 0xf20015adu);
}

TEST_P(PrimitiveVectors, HmacSha256MatchesRfc4231)
{
    struct Row {
        const char* proves;
        Bytes key;
        Bytes data;
        const char* mac; // case 5 publishes only the first 128 bits
    };
    const std::string longKeyData =
        "This is a test using a larger than block-size key and a larger than block-size data. The key "
        "needs to be hashed before being used by the HMAC algorithm.";
    const Row rows[] = {
        {"case 1: short key", Bytes(20, 0x0b), FromText("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2: key shorter than the output", FromText("Jefe"), FromText("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3: 50 bytes of data", Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4: 25-byte key", FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 5: truncation to 128 bits", Bytes(20, 0x0c), FromText("Test With Truncation"),
         "a3b6167473100ee06e0c796c2955552b"},
        {"case 6: 131-byte key is hashed first", Bytes(131, 0xaa),
         FromText("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7: long key and long data", Bytes(131, 0xaa), FromText(longKeyData),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        const std::string expected = row.mac;
        // Our full MAC in hex is cut to the expected length: 32 hex characters for the truncated
        // case, 64 for all others.
        EXPECT_EQ(ToHex(HmacOf(row.key, row.data)).substr(0, expected.size()), expected);
    }
}

TEST_P(PrimitiveVectors, Pbkdf2MatchesRfc7914)
{
    struct Row {
        const char* proves;
        const char* password;
        const char* salt;
        std::uint32_t iterations;
        const char* derived;
    };
    const Row rows[] = {
        {"one iteration, two output blocks", "passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"80000 iterations, two output blocks", "Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        // Asking for 64 bytes gives two 32-byte PBKDF2 blocks, indices 1 and 2.
        EXPECT_EQ(ToHex(Pbkdf2Of(row.password, FromText(row.salt), row.iterations, 64)), row.derived);
    }
}

TEST_P(PrimitiveVectors, Pbkdf2SecondBlockStartsFromBlockIndexTwo)
{
    // salt followed by the big-endian 4-byte block index 2. With one iteration, the second output
    // block is exactly U1, the HMAC of this input under the password.
    Bytes saltAndIndex = FromText("salt");
    for (std::uint8_t b : {0, 0, 0, 2})
        saltAndIndex.push_back(b);
    const Bytes u1 = HmacOf(FromText("passwd"), saltAndIndex);
    const Bytes derived = Pbkdf2Of("passwd", FromText("salt"), 1, 64);
    EXPECT_EQ(ToHex(Bytes(derived.begin() + 32, derived.end())), ToHex(u1));
}

TEST_P(PrimitiveVectors, Pbkdf2OutputLengths)
{
    // The 96-byte output spans three blocks. Each shorter request must equal its prefix. For
    // example, 70 bytes is two full blocks plus the first 6 bytes of the third.
    const Bytes full = Pbkdf2Of("passwd", FromText("salt"), 3, 96);
    struct Row {
        const char* proves;
        std::size_t length;
    };
    const Row rows[] = {
        {"a cut first block is the start of the full one", 1},
        {"exactly one block", 32},
        {"one byte into the second block", 33},
        {"a cut third block", 70},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        EXPECT_EQ(ToHex(Pbkdf2Of("passwd", FromText("salt"), 3, row.length)), ToHex(Bytes(full.begin(), full.begin() + row.length)));
    }
    // Sentinel bytes show that a zero-length request writes nothing.
    std::uint8_t untouched[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    crypto::Pbkdf2HmacSha256("passwd", 6, "salt", 4, 3, untouched, 0);
    EXPECT_EQ(ToHex(untouched, 4), "eeeeeeee") << "a length of 0 writes nothing";
    EXPECT_EQ(ToHex(Pbkdf2Of("passwd", FromText("salt"), 0, 64)), ToHex(Pbkdf2Of("passwd", FromText("salt"), 1, 64)))
        << "a count of 0 computes U1 alone, as a count of 1 does";
}

TEST_P(PrimitiveVectors, Aes256MatchesFips197)
{
    // Appendix A.3: the last word of the expansion of the example key.
    const auto expanded = ScheduleOf(FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"));
    // AES-256 expands its key to 4 x (14 + 1) = 60 words, so index 59 is the last word.
    EXPECT_EQ(expanded.Words[59], 0x706c631eu);
    EXPECT_EQ(expanded.Rounds, 14u);

    // Appendix C.3.
    const auto schedule = ScheduleOf(FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    std::uint8_t cipher[16];
    crypto::Aes256EncryptBlock(schedule, plain.data(), cipher);
    EXPECT_EQ(ToHex(cipher, 16), "8ea2b7ca516745bfeafc49904b496089");
}

TEST_P(PrimitiveVectors, AesCtrMatchesSp800_38A)
{
    // F.5.5 CTR-AES256.Encrypt: four blocks, counter f0..ff counting in its last word.
    const auto schedule = ScheduleOf(FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"));
    // The counter's last word, fcfdfeff, carries within itself on the second block (to fcfdff00).
    // The keystream covers all four blocks.
    const Bytes counter = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    Bytes data = FromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    crypto::AesCtrXor(schedule, counter.data(), data.data(), data.size());
    EXPECT_EQ(ToHex(data),
              "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
              "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
}

// The first `length` keystream bytes, obtained by encrypting zeros.
Bytes Keystream(const crypto::Aes256KeySchedule& schedule, const Bytes& counter, std::size_t length)
{
    // XORing the keystream onto zeros yields the keystream itself.
    Bytes stream(length, 0);
    crypto::AesCtrXor(schedule, counter.data(), stream.data(), stream.size());
    return stream;
}

Bytes EncryptBlock(const crypto::Aes256KeySchedule& schedule, const Bytes& block)
{
    Bytes out(16);
    crypto::Aes256EncryptBlock(schedule, block.data(), out.data());
    return out;
}

TEST_P(PrimitiveVectors, AesCtrCounterWrapsWithoutCarryIntoByte11)
{
    const auto schedule = ScheduleOf(FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    // Byte 11 is FF too, so a carry out of the counter word would show.
    const Bytes counter = FromHex("a0a1a2a3a4a5a6a7a8a9aaFFFFFFFFFE");
    const Bytes original = counter;
    // Twelve blocks: wide enough for the eight-block stride of the fast path to cross the wrap.
    const Bytes stream = Keystream(schedule, counter, 12 * 16);
    // The counter is passed by pointer, so this checks that AesCtrXor works on its own copy.
    EXPECT_EQ(counter, original) << "the caller's counter block is unchanged";
    const char* const counterWords[] = {"FFFFFFFE", "FFFFFFFF", "00000000", "00000001", "00000002", "00000003",
                                        "00000004", "00000005", "00000006", "00000007", "00000008", "00000009"};
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(counterWords[i]);
        // Each expected block encrypts the unchanged 12-byte prefix, with byte 11 still FF,
        // followed by the counter word. This is what shows that no carry leaves the word at the
        // wrap.
        const Bytes expected = EncryptBlock(schedule, FromHex(std::string("a0a1a2a3a4a5a6a7a8a9aaFF") + counterWords[i]));
        EXPECT_EQ(ToHex(Bytes(stream.begin() + 16 * i, stream.begin() + 16 * i + 16)), ToHex(expected));
    }
}

TEST_P(PrimitiveVectors, AesCtrPiecesAndInverse)
{
    const auto schedule = ScheduleOf(FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"));
    const Bytes counter = FromHex("00112233445566778899aabb00000000");
    const Bytes stream = Keystream(schedule, counter, 17);
    // The first keystream block is E(counter), and byte 16 must be the first byte of E(counter +
    // 1).
    const Bytes first = EncryptBlock(schedule, counter);
    const Bytes second = EncryptBlock(schedule, FromHex("00112233445566778899aabb00000001"));
    EXPECT_EQ(ToHex(Bytes(stream.begin(), stream.begin() + 16)), ToHex(first));
    EXPECT_EQ(stream[16], second[0]) << "a 17-byte input uses a second counter value";

    ByteSource source(7);
    const Bytes plain = source.Take(1000);
    Bytes data = plain;
    crypto::AesCtrXor(schedule, counter.data(), data.data(), data.size());
    EXPECT_NE(data, plain);
    crypto::AesCtrXor(schedule, counter.data(), data.data(), data.size());
    EXPECT_EQ(data, plain) << "applying the same keystream twice restores the data";

    // A null pointer with zero length is passed. The test expects it to return without touching
    // memory, and it passes only if no crash occurs.
    crypto::AesCtrXor(schedule, counter.data(), nullptr, 0);
}

TEST(Helpers, ConstantTimeDiffers)
{
    struct Row {
        const char* proves;
        Bytes a;
        Bytes b;
        int expected;
    };
    const Row rows[] = {
        {"length 0 is equal", {}, {}, 0},
        {"equal strings", FromHex("00112233"), FromHex("00112233"), 0},
        {"only the last byte differs", FromHex("00112233"), FromHex("00112234"), 1},
        {"only the first byte differs", FromHex("80112233"), FromHex("00112233"), 1},
        {"every bit differs", FromHex("00000000"), FromHex("ffffffff"), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        // The expected values are exactly 0 for equal and 1 for differing, not just any nonzero
        // value.
        EXPECT_EQ(crypto::ConstantTimeDiffers(row.a.data(), row.b.data(), row.a.size()), row.expected);
    }
}

TEST(Helpers, SecureWipeZeroesExactlyTheRange)
{
    std::uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Wipes bytes 1 to 6. Bytes 0 and 7 keep their values, which shows the wipe does not overrun
    // in either direction.
    crypto::SecureWipe(buf + 1, 6);
    EXPECT_EQ(ToHex(buf, 8), "0100000000000008");
}

TEST(Helpers, SystemRandomBytesFillsLargeAndSmallRequests)
{
    // Two 1 MiB requests must succeed and differ. Their last 32 bytes must not be all zero, and a
    // null, zero-length request must still return true.
    Bytes a(1 << 20), b(1 << 20);
    ASSERT_TRUE(crypto::SystemRandomBytes(a.data(), a.size()));
    ASSERT_TRUE(crypto::SystemRandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_NE(std::memcmp(a.data() + a.size() - 32, Bytes(32, 0).data(), 32), 0) << "the tail of a large request is filled";
    EXPECT_TRUE(crypto::SystemRandomBytes(nullptr, 0));
}

} // namespace
