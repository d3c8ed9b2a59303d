// Sealing, opening and key derivation on the portable code, on the AES/SHA
// instructions, and with OpenSSL doing the same work (AES-256-CTR keyed per
// frame plus HMAC-SHA-256 over header and ciphertext). Prints medians.
#include "crypto/CodePaths.h"
#include "crypto/CryptoKeys.h"
#include "crypto/Pbkdf2.h"
#include "crypto/SealedFrame.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr std::size_t kChunk = 1134;
constexpr std::size_t kFrame = kChunk + crypto::SealedFrame::kOverhead;
constexpr int kFramesPerSample = 4000;
constexpr int kSamples = 15;

// Runs the work the given number of times, sorts the durations and returns the middle one. With an
// even count it takes the upper of the two middle values. With 15 samples it returns the 8th
// fastest.
double MedianSeconds(int samples, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double MegabytesPerSecond(const std::function<void()>& framesOfOneSample)
{
    const double seconds = MedianSeconds(kSamples, framesOfOneSample);
    return double(kChunk) * kFramesPerSample / seconds / 1e6;
}

// OpenSSL doing what one seal or open does: key the cipher and the MAC for the frame.
class OpenSslSealer {
public:
    // Both keys are copied in, and so are the cipher context, the MAC and its context, which last
    // as long as the object. Each Seal or Open reuses them.
    OpenSslSealer(const std::uint8_t* encKey, const std::uint8_t* macKey)
    {
        std::memcpy(FEncKey, encKey, 32);
        std::memcpy(FMacKey, macKey, 32);
        FCipher = EVP_CIPHER_CTX_new();
        FMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        FMacCtx = EVP_MAC_CTX_new(FMac);
        // The digest is set once; each frame then only re-keys the context.
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        EVP_MAC_CTX_set_params(FMacCtx, params);
    }
    ~OpenSslSealer()
    {
        EVP_MAC_CTX_free(FMacCtx);
        EVP_MAC_free(FMac);
        EVP_CIPHER_CTX_free(FCipher);
    }

    // Lays out the frame as a 20-byte header copied as given, then the ciphertext of n bytes, then
    // a 16-byte tag. The tag is computed over the header and the ciphertext together, which is why
    // the MAC runs only after Ctr has written the ciphertext.
    void Seal(const std::uint8_t* header, const std::uint8_t* plain, std::size_t n, std::uint8_t* frame, bool oneShotHmac)
    {
        std::memcpy(frame, header, 20);
        Ctr(frame + 8, plain, n, frame + 20);
        Mac(frame, 20 + n, frame + 20 + n, oneShotHmac);
    }

    // Checks before it decrypts: a frame whose tag does not match returns false with out
    // untouched. The ciphertext length is len - 36, the 20-byte header plus the 16-byte tag.
    bool Open(const std::uint8_t* frame, std::size_t len, std::uint8_t* out, bool oneShotHmac)
    {
        std::uint8_t tag[16];
        Mac(frame, len - 16, tag, oneShotHmac);
        // CRYPTO_memcmp takes the same time wherever the bytes differ, as a real open would. The
        // timing then matches what the compared code has to do.
        if (CRYPTO_memcmp(tag, frame + len - 16, 16) != 0)
            return false;
        Ctr(frame + 8, frame + 20, len - 36, out);
        return true;
    }

private:
    // The counter block is header bytes 8 to 19 followed by four zero bytes. The cipher and key
    // are set again on every call, which is the per-frame keying the comparison is meant to
    // include. The output length is not checked, since CTR mode writes n bytes at once.
    void Ctr(const std::uint8_t* nonceAndSeq, const std::uint8_t* in, std::size_t n, std::uint8_t* out)
    {
        std::uint8_t iv[16] = {};
        std::memcpy(iv, nonceAndSeq, 12);
        int len = 0;
        EVP_EncryptInit_ex(FCipher, EVP_aes_256_ctr(), nullptr, FEncKey, iv);
        EVP_EncryptUpdate(FCipher, out, &len, in, static_cast<int>(n));
    }

    // Both branches compute HMAC-SHA-256, and only the first 16 of its 32 bytes become the tag.
    // The one-shot HMAC() sets everything up on each call. The EVP_MAC branch only re-keys the
    // context that already has its digest set.
    void Mac(const std::uint8_t* data, std::size_t n, std::uint8_t* tag, bool oneShotHmac)
    {
        std::uint8_t mac[32];
        if (oneShotHmac) {
            unsigned macLen = 0;
            HMAC(EVP_sha256(), FMacKey, 32, data, n, mac, &macLen);
        } else {
            std::size_t macLen = 0;
            EVP_MAC_init(FMacCtx, FMacKey, 32, nullptr);
            EVP_MAC_update(FMacCtx, data, n);
            EVP_MAC_final(FMacCtx, mac, &macLen, sizeof mac);
        }
        std::memcpy(tag, mac, 16);
    }

    std::uint8_t FEncKey[32];
    std::uint8_t FMacKey[32];
    EVP_CIPHER_CTX* FCipher = nullptr;
    EVP_MAC* FMac = nullptr;
    EVP_MAC_CTX* FMacCtx = nullptr;
};

struct SealOpenFigures {
    double Seal;
    double Open;
};

SealOpenFigures OursAt(bool fast, const std::vector<std::uint8_t>& plain)
{
    crypto::SetFastPathsEnabled(fast);
    crypto::SealContext context;
    crypto::InitSealContext(context);
    std::vector<std::uint8_t> frame(kFrame), out(kChunk);
    std::size_t length = 0;
    const double seal = MegabytesPerSecond([&] {
        // Each frame is sealed with its loop index as the sequence number, so the sample seals
        // 4000 different frames.
        for (int i = 0; i < kFramesPerSample; ++i)
            crypto::SealFrame(context, static_cast<std::uint32_t>(i), plain.data(), kChunk, frame.data(), frame.size(), length);
    });
    // One frame is sealed untimed with sequence 1, and the open loop opens that same buffer 4000
    // times. The result is checked only after the timed loop.
    crypto::SealFrame(context, 1, plain.data(), kChunk, frame.data(), frame.size(), length);
    const double open = MegabytesPerSecond([&] {
        for (int i = 0; i < kFramesPerSample; ++i)
            crypto::OpenFrame(frame.data(), frame.size(), out.data(), out.size(), length, nullptr, 1);
    });
    if (length != kChunk || out != plain)
        std::printf("!! our frame did not open\n");
    crypto::SetFastPathsEnabled(true);
    return {seal, open};
}

SealOpenFigures OpenSslAt(bool oneShotHmac, const std::vector<std::uint8_t>& plain)
{
    // The keys are fixed test bytes, 0 to 31 for the cipher and 100 to 131 for the MAC. The header
    // is {1, 1, 1, 12} followed by zeros.
    std::uint8_t encKey[32], macKey[32], header[20] = {1, 1, 1, 12};
    for (int i = 0; i < 32; ++i) {
        encKey[i] = static_cast<std::uint8_t>(i);
        macKey[i] = static_cast<std::uint8_t>(100 + i);
    }
    OpenSslSealer sealer(encKey, macKey);
    std::vector<std::uint8_t> frame(kFrame), out(kChunk);
    const double seal = MegabytesPerSecond([&] {
        for (int i = 0; i < kFramesPerSample; ++i)
            sealer.Seal(header, plain.data(), kChunk, frame.data(), oneShotHmac);
    });
    bool opened = true;
    const double open = MegabytesPerSecond([&] {
        for (int i = 0; i < kFramesPerSample; ++i)
            opened = sealer.Open(frame.data(), frame.size(), out.data(), oneShotHmac) && opened;
    });
    if (!opened || out != plain)
        std::printf("!! OpenSSL frame did not open\n");
    return {seal, open};
}

double OurPbkdf2Ms(bool fast, std::size_t outLen, int samples)
{
    crypto::SetFastPathsEnabled(fast);
    std::uint8_t out[64];
    const double s = MedianSeconds(samples, [&] {
        // A 13-byte pass phrase and a 16-byte salt, with 200,000 iterations. A 64-byte output
        // needs two 32-byte SHA-256 blocks of PBKDF2, so it costs about twice as much as 32 bytes.
        crypto::Pbkdf2HmacSha256("correct horse", 13, "0123456789abcdef", 16, 200000, out, outLen);
    });
    crypto::SetFastPathsEnabled(true);
    return s * 1e3;
}

double OpenSslPbkdf2Ms(std::size_t outLen, int samples)
{
    std::uint8_t out[64];
    return MedianSeconds(samples, [&] {
        PKCS5_PBKDF2_HMAC("correct horse", 13, reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16, 200000,
                          EVP_sha256(), static_cast<int>(outLen), out);
    }) * 1e3;
}

} // namespace

int main()
{
    std::printf("CPU instructions: AES-NI %s, SHA extensions %s\n", crypto::CpuHasAesInstructions() ? "yes" : "no",
                crypto::CpuHasShaInstructions() ? "yes" : "no");
    std::printf("OpenSSL: %s\n\n", OpenSSL_version(OPENSSL_VERSION));

    const char pass[] = "correct horse";
    // Keys are derived from the pass phrase once, before any seal context is set up, and they are
    // cleared before the program exits.
    crypto::DeriveCryptoKeys(pass, sizeof pass - 1);
    std::vector<std::uint8_t> plain(kChunk);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i * 7);

    const SealOpenFigures fast = OursAt(true, plain);
    const SealOpenFigures portable = OursAt(false, plain);
    const SealOpenFigures evpMac = OpenSslAt(false, plain);
    const SealOpenFigures hmacOneShot = OpenSslAt(true, plain);
    // Our figures are compared against whichever OpenSSL variant was faster. For example, 800 MB/s
    // against a best of 1000 MB/s prints 0.80x, which just meets the goal.
    const double bestSeal = std::max(evpMac.Seal, hmacOneShot.Seal);
    const double bestOpen = std::max(evpMac.Open, hmacOneShot.Open);

    std::printf("1,134-byte chunks, MB/s of plain text (median of %d x %d frames)\n", kSamples, kFramesPerSample);
    std::printf("  %-40s %10s %10s\n", "", "seal", "open");
    std::printf("  %-40s %10.1f %10.1f\n", "ours, AES-NI + SHA extensions", fast.Seal, fast.Open);
    std::printf("  %-40s %10.1f %10.1f\n", "ours, portable", portable.Seal, portable.Open);
    std::printf("  %-40s %10.1f %10.1f\n", "OpenSSL EVP CTR + EVP_MAC HMAC", evpMac.Seal, evpMac.Open);
    std::printf("  %-40s %10.1f %10.1f\n", "OpenSSL EVP CTR + HMAC()", hmacOneShot.Seal, hmacOneShot.Open);
    std::printf("  %-40s %9.2fx %9.2fx   (goal >= 0.80x)\n", "ours fast / faster OpenSSL", fast.Seal / bestSeal,
                fast.Open / bestOpen);

    std::printf("\nPBKDF2-HMAC-SHA-256, 200,000 iterations, ms (median)\n");
    std::printf("  %-40s %10s %10s\n", "", "32 bytes", "64 bytes");
    const double ourFast32 = OurPbkdf2Ms(true, 32, 7), ourFast64 = OurPbkdf2Ms(true, 64, 7);
    const double ossl32 = OpenSslPbkdf2Ms(32, 7), ossl64 = OpenSslPbkdf2Ms(64, 7);
    std::printf("  %-40s %10.1f %10.1f\n", "ours, SHA extensions", ourFast32, ourFast64);
    // The portable runs take 3 samples, against 7 for the others, so their median is the second of
    // three.
    std::printf("  %-40s %10.1f %10.1f\n", "ours, portable", OurPbkdf2Ms(false, 32, 3), OurPbkdf2Ms(false, 64, 3));
    std::printf("  %-40s %10.1f %10.1f\n", "OpenSSL PKCS5_PBKDF2_HMAC", ossl32, ossl64);
    // Here the ratio is time over time, so a lower value is better. A result of 1.25x means we
    // take a quarter longer than OpenSSL.
    std::printf("  %-40s %9.2fx %9.2fx   (goal <= 1.25x)\n", "ours fast time / OpenSSL time", ourFast32 / ossl32,
                ourFast64 / ossl64);
    crypto::ClearCryptoKeys();
    return 0;
}
