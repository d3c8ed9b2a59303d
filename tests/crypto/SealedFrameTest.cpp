// Keys and sealed frames, checked against an independent construction of the
// same format with OpenSSL (the "other node"), on both code paths.
#include "CryptoTestSupport.h"

#include "BuildSettings.h"
#include "crypto/CryptoKeys.h"
#include "crypto/SealedFrame.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

using namespace cryptotest;
using crypto::SealedFrame;

namespace {

const std::string kPassA = "correct horse";
const std::string kPassB = "battery staple16";

struct ReferenceKeys {
    Bytes Encryption;
    Bytes Mac;
    std::uint32_t KeyId = 0;
};

std::uint32_t LoadLe32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void StoreLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The derivation written out with OpenSSL, cached per pass phrase.
const ReferenceKeys& Reference(const std::string& pass)
{
    // The map lives for the whole test run, so each pass phrase pays for the 200000 PBKDF2
    // iterations only once. The returned reference stays valid because std::map never moves an
    // element when later ones are added.
    static std::map<std::string, ReferenceKeys> cache;
    auto found = cache.find(pass);
    if (found != cache.end())
        return found->second;
    // The PBKDF2 salt is the first 16 bytes of SHA-256 over this prefix followed by the pass
    // phrase. The pass phrase itself is the PBKDF2 password.
    const std::string preInput = "QX-KDR-w7-pepr" + pass;
    std::uint8_t pre[32];
    SHA256(reinterpret_cast<const std::uint8_t*>(preInput.data()), preInput.size(), pre);
    std::uint8_t derived[64];
    // PBKDF2-HMAC-SHA256 gives 64 bytes. The first 32 become the AES-256 key and the last 32 the
    // HMAC key.
    PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), pre, 16, 200000, EVP_sha256(), 64, derived);
    ReferenceKeys keys;
    keys.Encryption.assign(derived, derived + 32);
    keys.Mac.assign(derived + 32, derived + 64);
    // The key id is hashed from the 8-byte label and the MAC key only. Two pass phrases that yield
    // the same MAC key would therefore share a key id.
    Bytes idInput(BuildSettings::kKeyIdLabel, BuildSettings::kKeyIdLabel + 8);
    idInput.insert(idInput.end(), keys.Mac.begin(), keys.Mac.end());
    std::uint8_t id[32];
    SHA256(idInput.data(), idInput.size(), id);
    // Only the first 4 digest bytes are kept, read little-endian, which is the same order the
    // frame stores them in.
    keys.KeyId = LoadLe32(id);
    return cache.emplace(pass, keys).first->second;
}

Bytes ReferenceTag(const ReferenceKeys& keys, const std::uint8_t* data, std::size_t len)
{
    std::uint8_t mac[32];
    unsigned macLen = 0;
    // The full HMAC-SHA256 is 32 bytes; only the first kTagSize bytes go into a frame.
    HMAC(EVP_sha256(), keys.Mac.data(), 32, data, len, mac, &macLen);
    return Bytes(mac, mac + SealedFrame::kTagSize);
}

Bytes ReferenceCtr(const ReferenceKeys& keys, const std::uint8_t* nonceAndSeq, const Bytes& in)
{
    // The 12 bytes of nonce and sequence number fill the front of the IV, and the last 4 bytes
    // start at zero. AES-CTR counts the whole 16-byte block up big-endian, so a 17-byte text uses
    // counter values 0 and 1.
    std::uint8_t iv[16] = {};
    std::memcpy(iv, nonceAndSeq, 12);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, keys.Encryption.data(), iv);
    Bytes out(in.size());
    int len = 0;
    // CTR mode needs no padding, so one update writes exactly in.size() bytes and no final call is
    // needed.
    EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size()));
    return out;
}

// Recomputes the tag over whatever the header now says.
void Retag(const ReferenceKeys& keys, Bytes& frame)
{
    // The tag covers every byte before it, header and ciphertext alike. A 40-byte text in a
    // 76-byte frame has its first 60 bytes covered.
    const std::size_t macked = frame.size() - SealedFrame::kTagSize;
    const Bytes tag = ReferenceTag(keys, frame.data(), macked);
    std::copy(tag.begin(), tag.end(), frame.begin() + static_cast<std::ptrdiff_t>(macked));
}

// A frame as another node with the same pass phrase seals it.
Bytes ReferenceSeal(const ReferenceKeys& keys, const Bytes& nonce, std::uint32_t seq, const Bytes& plain,
                    std::uint8_t versionByte1 = 0x01)
{
    // The four fixed leading bytes, followed by a zeroed slot for the key id. versionByte1 lets a
    // test write a different byte 1 that the opener must still accept.
    Bytes frame = {0x01, versionByte1, 0x01, 0x0C, 0, 0, 0, 0};
    StoreLe32(frame.data() + 4, keys.KeyId);
    frame.insert(frame.end(), nonce.begin(), nonce.end());
    // The header ends after the sequence number. Resizing pads the header out to kHeaderSize
    // whatever length the nonce vector has.
    frame.resize(SealedFrame::kHeaderSize);
    StoreLe32(frame.data() + SealedFrame::kSeqOffset, seq);
    // The keystream starts at kNonceOffset, so the nonce and the sequence number just stored both
    // feed the counter block.
    const Bytes cipher = ReferenceCtr(keys, frame.data() + SealedFrame::kNonceOffset, plain);
    frame.insert(frame.end(), cipher.begin(), cipher.end());
    // Room for the tag is made first, so Retag can compute it over everything before the last
    // kTagSize bytes.
    frame.resize(frame.size() + SealedFrame::kTagSize);
    Retag(keys, frame);
    return frame;
}

void Derive(const std::string& pass)
{
    // ASSERT_TRUE in a void helper ends only this helper on failure. The calling test carries on.
    ASSERT_TRUE(crypto::DeriveCryptoKeys(pass.data(), pass.size()));
}

std::optional<Bytes> Seal(const crypto::SealContext& context, std::uint32_t seq, const Bytes& plain,
                          std::size_t capacity)
{
    Bytes out(capacity);
    // Any value other than 0 works here. It lets the check below see that a failed seal really
    // resets the length.
    std::size_t outLength = 99999;
    // An empty vector may hand out a null pointer, which means "no plain text".
    const std::uint8_t none = 0;
    // The pointer is never null here, so the null case is tested only where SealedFrameTest passes
    // nullptr on purpose.
    const std::uint8_t* text = plain.empty() ? &none : plain.data();
    const bool sealed = crypto::SealFrame(context, seq, text, plain.size(), out.data(), out.size(), outLength);
    if (!sealed) {
        EXPECT_EQ(outLength, 0u) << "a failed seal reports length 0";
        return std::nullopt;
    }
    out.resize(outLength);
    return out;
}

// One call to OpenFrame with every argument a mutation may change. ExpectedNonce left empty passes
// a null pointer, which skips the nonce check.
struct OpenAttempt {
    Bytes Frame;
    std::size_t Capacity = 0;
    std::uint32_t ExpectedSeq = 0;
    std::optional<Bytes> ExpectedNonce;
    bool NullFrame = false;
    bool NullOut = false;
};

std::optional<Bytes> Open(const OpenAttempt& a)
{
    // The buffer is one byte larger than the capacity reported. A wrong length cannot overrun the
    // vector, and Capacity 0 still gives a valid pointer.
    Bytes out(a.Capacity + 1); // never a null pointer from an empty vector
    std::size_t outLength = 99999;
    const bool opened = crypto::OpenFrame(a.NullFrame ? nullptr : a.Frame.data(), a.Frame.size(),
                                          a.NullOut ? nullptr : out.data(), a.Capacity, outLength,
                                          a.ExpectedNonce ? a.ExpectedNonce->data() : nullptr, a.ExpectedSeq);
    if (!opened) {
        EXPECT_EQ(outLength, 0u) << "a failed open reports length 0";
        return std::nullopt;
    }
    out.resize(outLength);
    return out;
}

std::optional<Bytes> Open(const Bytes& frame, std::uint32_t seq)
{
    // 36 is the header plus tag overhead, so the capacity is exactly the plain text length. A
    // frame shorter than 36 bytes gets capacity 0.
    return Open(OpenAttempt{frame, frame.size() >= 36 ? frame.size() - 36 : 0, seq, std::nullopt});
}

crypto::SealContext NewContext()
{
    // InitSealContext gives the context its nonce and the key id current at that moment. Later key
    // changes do not update it.
    crypto::SealContext context;
    crypto::InitSealContext(context);
    return context;
}

// Keys for pass phrase A are derived on the fast path (the derivation itself
// is covered by the PBKDF2 vectors); sealing and opening then run on the path under test.
class SealedFrames : public BothCodePaths {
protected:
    void SetUp() override
    {
        // Derivation is forced onto the fast path before BothCodePaths::SetUp selects the path
        // under test.
        crypto::SetFastPathsEnabled(true);
        Derive(kPassA);
        BothCodePaths::SetUp();
    }
    void TearDown() override
    {
        BothCodePaths::TearDown();
        // Keys are cleared after the base teardown, so each test starts with no key set.
        crypto::ClearCryptoKeys();
    }
};
QVN_BOTH_CODE_PATHS(SealedFrames);

TEST_P(SealedFrames, RoundTripAtTheCallersSizes)
{
    struct Row {
        const char* proves;
        std::size_t plainLength;
        std::size_t capacity;
    };
    // Each capacity is the text plus 36 except the 16-byte row, which has room to spare. For
    // example, 464 + 36 = 500 and 1134 + 36 = 1170.
    const Row rows[] = {
        {"an empty text seals to 36 bytes", 0, 36},
        {"one byte", 1, 37},
        {"one block exactly", 16, 60},
        {"a second counter block", 17, 60},
        {"a text part fills its 500-byte capacity", 464, 500},
        {"a first chunk fills 1060", 1024, 1060},
        {"a later chunk fills 1170", 1134, 1170},
    };
    ByteSource source(11);
    const crypto::SealContext context = NewContext();
    const ReferenceKeys& keys = Reference(kPassA);
    // Each row uses the next sequence number, so the header check at byte 16 sees a value that
    // changes from row to row.
    std::uint32_t seq = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        const Bytes plain = source.Take(row.plainLength);
        const auto frame = Seal(context, seq, plain, row.capacity);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->size(), row.plainLength + 36);
        // Byte 3 is 0x0c, matching the "byte 3 is not 12" mutation below.
        EXPECT_EQ(ToHex(frame->data(), 4), "0101010c");
        EXPECT_EQ(LoadLe32(frame->data() + 4), keys.KeyId) << "key id as the other node derives it";
        // Bytes 8 to 15 are the context's nonce unchanged. Bytes 16 to 19 are the little-endian
        // sequence number.
        EXPECT_EQ(ToHex(frame->data() + 8, 8), ToHex(context.Nonce, 8));
        EXPECT_EQ(LoadLe32(frame->data() + 16), seq);

        // The other node checks our tag and decrypts with its own code.
        const std::size_t macked = frame->size() - 16;
        EXPECT_EQ(ToHex(ReferenceTag(keys, frame->data(), macked)), ToHex(frame->data() + macked, 16));
        // The ciphertext lies between the 20-byte header and the 16-byte tag.
        const Bytes cipher(frame->begin() + 20, frame->begin() + static_cast<std::ptrdiff_t>(macked));
        EXPECT_EQ(ReferenceCtr(keys, frame->data() + 8, cipher), plain);

        const auto opened = Open(*frame, seq);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
        ++seq;
    }
}

TEST_P(SealedFrames, OpensWhatAnotherNodeWithTheSamePassPhraseSealed)
{
    const ReferenceKeys& keys = Reference(kPassA);
    const Bytes plain = FromText("hello from the other node");
    const Bytes nonce = FromHex("0011223344556677");
    // 0x03 also has bit 0 set. Accepting it shows the opener tests only that bit of byte 1.
    for (std::uint8_t byte1 : {0x01, 0x03}) {
        SCOPED_TRACE(byte1 == 0x01 ? "byte 1 as written" : "byte 1 is 0x03: only bit 0 is read");
        const auto opened = Open(ReferenceSeal(keys, nonce, 7, plain, byte1), 7);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
    const auto withNonce = Open(OpenAttempt{ReferenceSeal(keys, nonce, 7, plain), plain.size(), 7, nonce});
    ASSERT_TRUE(withNonce) << "a matching expected nonce opens";
    EXPECT_EQ(*withNonce, plain);
    // Capacity larger than the text is accepted. Only a capacity smaller than the text is refused.
    EXPECT_TRUE(Open(OpenAttempt{ReferenceSeal(keys, nonce, 7, plain), plain.size() + 100, 7, std::nullopt}))
        << "a larger output buffer opens";
}

TEST_P(SealedFrames, EveryMutationFailsToOpen)
{
    const ReferenceKeys& keys = Reference(kPassA);
    const Bytes plain = FromText("forty bytes of plain text for mutations");
    const std::uint32_t seq = 5;
    const crypto::SealContext context = NewContext();
    const auto sealed = Seal(context, seq, plain, 200);
    ASSERT_TRUE(sealed);
    const OpenAttempt intact{*sealed, plain.size(), seq, std::nullopt};
    // Without this baseline, a broken Open would make every mutation below pass trivially.
    ASSERT_TRUE(Open(intact)) << "the unmutated frame opens, so every failure below is the mutation's";

    struct Mutation {
        std::string proves;
        std::function<void(OpenAttempt&)> apply;
        // Without a retag, any header change is caught by the tag alone. With it, the header check
        // itself must reject the frame.
        bool retag; // give the mutated header a valid tag, so the check itself must catch it
    };
    std::vector<Mutation> mutations;
    // Flipping bit 0 and then bit 7 of each byte covers the header, the ciphertext and the tag
    // itself.
    for (std::size_t i = 0; i < sealed->size(); ++i)
        for (std::uint8_t bit : {0x01, 0x80})
            mutations.push_back({"byte " + std::to_string(i) + " xor " + std::to_string(bit),
                                 [i, bit](OpenAttempt& a) { a.Frame[i] ^= bit; }, false});
    // Each named case keeps the tag matching the bytes, or changes only the arguments or the
    // length. Rejecting it therefore rests on the header, index, nonce, size or null checks.
    const std::vector<Mutation> named = {
        {"byte 0 is not 1", [](OpenAttempt& a) { a.Frame[0] = 0x02; }, true},
        {"byte 1 with bit 0 clear", [](OpenAttempt& a) { a.Frame[1] = 0x02; }, true},
        {"byte 1 is 0", [](OpenAttempt& a) { a.Frame[1] = 0x00; }, true},
        {"byte 2 is not 1", [](OpenAttempt& a) { a.Frame[2] = 0x00; }, true},
        {"byte 3 is not 12", [](OpenAttempt& a) { a.Frame[3] = 0x0D; }, true},
        {"key id 0", [](OpenAttempt& a) { StoreLe32(a.Frame.data() + 4, 0); }, true},
        {"key id of another pass phrase", [](OpenAttempt& a) { StoreLe32(a.Frame.data() + 4, Reference(kPassB).KeyId); }, true},
        {"frame carries another sequence number", [](OpenAttempt& a) { StoreLe32(a.Frame.data() + 16, 6); }, true},
        {"opened under another index", [](OpenAttempt& a) { a.ExpectedSeq = 4; }, false},
        {"expected nonce differs", [](OpenAttempt& a) { a.ExpectedNonce = FromHex("0000000000000000"); }, false},
        {"output capacity one byte short", [](OpenAttempt& a) { a.Capacity -= 1; }, false},
        {"output capacity 0", [](OpenAttempt& a) { a.Capacity = 0; }, false},
        {"frame cut by one byte", [](OpenAttempt& a) { a.Frame.pop_back(); }, false},
        {"frame one byte longer", [](OpenAttempt& a) { a.Frame.push_back(0); a.Capacity += 1; }, false},
        {"frame of 35 bytes", [](OpenAttempt& a) { a.Frame.resize(35); }, false},
        {"frame of 0 bytes", [](OpenAttempt& a) { a.Frame.clear(); }, false},
        {"header and tag only, ciphertext dropped", [](OpenAttempt& a) { a.Frame.erase(a.Frame.begin() + 20, a.Frame.end() - 16); }, false},
        {"missing frame", [](OpenAttempt& a) { a.NullFrame = true; }, false},
        {"missing output buffer", [](OpenAttempt& a) { a.NullOut = true; }, false},
    };
    mutations.insert(mutations.end(), named.begin(), named.end());

    for (const Mutation& m : mutations) {
        SCOPED_TRACE(m.proves);
        // Each mutation starts from a fresh copy, so no change carries over to the next one.
        OpenAttempt attempt = intact;
        m.apply(attempt);
        if (m.retag)
            Retag(keys, attempt.Frame);
        EXPECT_FALSE(Open(attempt));
    }
}

TEST_P(SealedFrames, SealFailsWithoutRoomOrInput)
{
    const crypto::SealContext context = NewContext();
    Bytes out(600);
    const Bytes text(464, 'x');
    struct Row {
        const char* proves;
        const std::uint8_t* plain;
        std::size_t plainLength;
        std::uint8_t* out;
        std::size_t capacity;
    };
    const Row rows[] = {
        {"capacity 35 is below a frame's overhead", text.data(), 0, out.data(), 35},
        {"a 464-byte part does not fit in 499", text.data(), 464, out.data(), 499},
        {"missing plain text", nullptr, 0, out.data(), 500},
        {"missing output buffer", text.data(), 10, nullptr, 500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        std::size_t outLength = 99999;
        EXPECT_FALSE(crypto::SealFrame(context, 0, row.plain, row.plainLength, row.out, row.capacity, outLength));
        EXPECT_EQ(outLength, 0u);
    }
}

TEST_P(SealedFrames, FrameOfOneKeySetNeverOpensWithAnother)
{
    const Bytes plain = FromText("sealed under A");
    // The context is made under pass phrase A, so frameA carries A's key id.
    const auto frameA = Seal(NewContext(), 0, plain, 100);
    ASSERT_TRUE(frameA);
    Derive(kPassB);
    EXPECT_FALSE(Open(*frameA, 0));
    const auto frameB = Seal(NewContext(), 0, plain, 100);
    ASSERT_TRUE(frameB);
    EXPECT_EQ(LoadLe32(frameB->data() + 4), Reference(kPassB).KeyId);
    Derive(kPassA);
    EXPECT_FALSE(Open(*frameB, 0));
    // Deriving A again rebuilds the same keys, so the earlier frame opens once more.
    EXPECT_TRUE(Open(*frameA, 0)) << "the same pass phrase gives the same keys again";
}

TEST_P(SealedFrames, ContextFromBeforeAKeyChangeFailsToSeal)
{
    const crypto::SealContext beforeChange = NewContext();
    Derive(kPassB);
    // The context still holds A's key id while B is now current, so the seal is refused rather
    // than mixing key sets.
    EXPECT_FALSE(Seal(beforeChange, 0, FromText("late"), 100));
    EXPECT_TRUE(Seal(NewContext(), 0, FromText("fresh"), 100));

    crypto::ClearCryptoKeys();
    const crypto::SealContext withoutKeys = NewContext();
    // With no keys loaded the context's key id is 0. A context with key id 0 stays unusable even
    // after keys come back.
    EXPECT_EQ(withoutKeys.KeyId, 0u);
    Derive(kPassA);
    EXPECT_FALSE(Seal(withoutKeys, 0, FromText("no key id"), 100));
}

TEST_P(SealedFrames, AfterClearingNothingSealsOrOpens)
{
    const crypto::SealContext context = NewContext();
    const auto frame = Seal(context, 0, FromText("before"), 100);
    ASSERT_TRUE(frame);
    crypto::ClearCryptoKeys();
    EXPECT_FALSE(crypto::IsCryptoKeyReady());
    // A context made while keys were present is refused too once they are cleared.
    EXPECT_FALSE(Seal(context, 0, FromText("after"), 100));
    EXPECT_FALSE(Seal(NewContext(), 0, FromText("after"), 100));
    EXPECT_FALSE(Open(*frame, 0));
}

TEST_P(SealedFrames, MissingOrEmptyPassPhraseLeavesTheKeySetAlone)
{
    const auto frame = Seal(NewContext(), 0, FromText("still A"), 100);
    ASSERT_TRUE(frame);
    // A null pass phrase and a zero length are both refused. The key set already in place stays in
    // use.
    EXPECT_FALSE(crypto::DeriveCryptoKeys(nullptr, 5));
    EXPECT_FALSE(crypto::DeriveCryptoKeys(kPassB.data(), 0));
    EXPECT_TRUE(crypto::IsCryptoKeyReady());
    EXPECT_TRUE(Open(*frame, 0));

    crypto::ClearCryptoKeys();
    EXPECT_FALSE(crypto::DeriveCryptoKeys(kPassB.data(), 0));
    EXPECT_FALSE(crypto::IsCryptoKeyReady()) << "a refused derivation does not make keys ready";
}

TEST_P(SealedFrames, EachContextHasItsOwnNonce)
{
    const crypto::SealContext first = NewContext();
    const crypto::SealContext second = NewContext();
    // Two contexts get different nonces. Equal text under sequence number 0 must then give
    // different ciphertext.
    EXPECT_NE(ToHex(first.Nonce, 8), ToHex(second.Nonce, 8));
    EXPECT_EQ(first.KeyId, Reference(kPassA).KeyId);
    const Bytes text = FromText("same text");
    const auto a = Seal(first, 0, text, 100);
    const auto b = Seal(second, 0, text, 100);
    ASSERT_TRUE(a && b);
    EXPECT_NE(ToHex(Bytes(a->begin() + 20, a->end() - 16)), ToHex(Bytes(b->begin() + 20, b->end() - 16)));
}

TEST_P(SealedFrames, SequenceNumberFeedsTheKeystream)
{
    const crypto::SealContext context = NewContext();
    // The text is all zero bytes, so the ciphertext equals the keystream. A difference between the
    // two frames shows that the sequence number changes it.
    const Bytes text(32, 0);
    const auto part0 = Seal(context, 0, text, 100);
    const auto part1 = Seal(context, 1, text, 100);
    ASSERT_TRUE(part0 && part1);
    EXPECT_NE(ToHex(Bytes(part0->begin() + 20, part0->end() - 16)), ToHex(Bytes(part1->begin() + 20, part1->end() - 16)));
}

// A frame sealed while the main thread changes pass phrases is whole under one
// key set: its key id, keystream and tag all belong to A or all to B.
TEST_P(SealedFrames, SealingDuringAKeyChangeUsesOneCompleteKeySet)
{
    std::atomic<bool> stop{false};
    // Only the sealer thread writes this vector. The main thread reads it only after join.
    std::vector<Bytes> frames;
    const Bytes plain = FromText("sealed while the keys change");
    std::thread sealer([&] {
        while (!stop.load()) {
            crypto::SealContext context;
            crypto::InitSealContext(context);
            Bytes out(200);
            std::size_t outLength = 0;
            if (crypto::SealFrame(context, 3, plain.data(), plain.size(), out.data(), out.size(), outLength)) {
                out.resize(outLength);
                frames.push_back(out);
            }
        }
    });
    // The current path setting is saved, the changes are made on the fast path, and the setting is
    // restored afterwards.
    const bool fast = crypto::FastPathsEnabled();
    crypto::SetFastPathsEnabled(true);
    for (const std::string& pass : {kPassB, kPassA, kPassB})
        Derive(pass);
    crypto::SetFastPathsEnabled(fast);
    stop = true;
    sealer.join();

    ASSERT_FALSE(frames.empty());
    for (const Bytes& frame : frames) {
        const std::uint32_t keyId = LoadLe32(frame.data() + 4);
        // Any id other than A's is checked against B. A frame carrying neither id fails at the
        // assertion below.
        const ReferenceKeys& keys = keyId == Reference(kPassA).KeyId ? Reference(kPassA) : Reference(kPassB);
        ASSERT_EQ(keyId, keys.KeyId);
        const std::size_t macked = frame.size() - 16;
        // Tag and keystream are both checked against the keys named by the frame's own key id. A
        // frame mixing parts from A and B fails one of these checks.
        ASSERT_EQ(ToHex(ReferenceTag(keys, frame.data(), macked)), ToHex(frame.data() + macked, 16));
        const Bytes cipher(frame.begin() + 20, frame.begin() + static_cast<std::ptrdiff_t>(macked));
        ASSERT_EQ(ReferenceCtr(keys, frame.data() + 8, cipher), plain);
    }
}

} // namespace
