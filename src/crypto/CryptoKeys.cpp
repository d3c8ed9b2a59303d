/*
 * Derives a 32-byte encryption key, a 32-byte MAC key and a 32-bit key id from a pass phrase, and
 * keeps one such set for the whole process behind a single mutex. The derivation hashes the salt
 * and phrase with SHA-256, uses the first 16 digest bytes as the PBKDF2 salt, and splits the
 * 64-byte PBKDF2 output into the two keys. DeriveKeySet does that slow work outside the lock, and
 * InstallKeySet then copies the result in under it. Readers either take a KeySetCopy snapshot or
 * ask for the key id or the ready flag.
 */
#include "crypto/CryptoKeys.h"

#include "BuildSettings.h"
#include "crypto/ByteOrder.h"
#include "crypto/KeySet.h"
#include "crypto/Pbkdf2.h"
#include "crypto/SecureMemory.h"
#include "crypto/Sha256.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace crypto {
namespace {

// Fixed inputs of the derivation, the same on every node; changing either
// splits the network into nodes that cannot open each other's frames.
constexpr const char (&kKeyDerivationSalt)[sizeof BuildSettings::kKeyDerivationPrefix] = BuildSettings::kKeyDerivationPrefix;
// sizeof counts the terminating NUL of the prefix string, so one is subtracted to hash only its
// characters.
constexpr std::size_t kKeyDerivationSaltSize = sizeof kKeyDerivationSalt - 1;
constexpr std::size_t kKeyIdLabelSize = sizeof BuildSettings::kKeyIdLabel - 1;
static_assert(kKeyDerivationSaltSize == 14);
static_assert(kKeyIdLabelSize == 8, "the key-id label is 8 bytes");

constexpr std::uint32_t kDerivationIterations = 200000;
// Only the first 16 of the 32 phrase-digest bytes serve as the PBKDF2 salt.
constexpr std::size_t kPbkdf2SaltSize = 16;
constexpr std::size_t kKeySize = 32;

// Guards the four values below; nothing else is locked while it is held.
std::mutex g_KeysLock;
// Nonzero only between an InstallKeySet of a ready set and the next ClearCryptoKeys.
std::uint8_t g_KeysReady = 0;
std::uint32_t g_KeyId = 0;
std::uint8_t g_EncryptionKey[kKeySize] = {};
std::uint8_t g_MacKey[kKeySize] = {};
std::uint8_t g_PhraseDigest[kSha256DigestSize] = {};

// Kept outside the mutex and counted with relaxed ordering, because it is only read as a tally.
std::atomic<std::uint64_t> g_Derivations{0};

// SHA-256 of the salt followed by the pass phrase: the first step of the
// derivation, and what tells which phrase a key set came from.
void PhraseDigest(const char* passPhrase, std::size_t length, std::uint8_t (&digest)[kSha256DigestSize])
{
    // The same digest is both the PBKDF2 salt source and the stored fingerprint that
    // CryptoKeysBelongTo compares against.
    Sha256Context sha;
    Sha256Init(sha);
    Sha256Update(sha, kKeyDerivationSalt, kKeyDerivationSaltSize);
    Sha256Update(sha, passPhrase, length);
    Sha256Final(sha, digest);
    SecureWipe(&sha, sizeof sha);
}

} // namespace

DerivedKeySet::~DerivedKeySet()
{
    SecureWipe(FEncryptionKey, sizeof FEncryptionKey);
    SecureWipe(FMacKey, sizeof FMacKey);
    SecureWipe(FPhraseDigest, sizeof FPhraseDigest);
}

KeySetCopy::KeySetCopy()
{
    // Copying all four values under one lock means Ready, KeyId and both keys always come from the
    // same installed set, even while another thread installs a new one.
    std::lock_guard<std::mutex> lock(g_KeysLock);
    Ready = g_KeysReady != 0;
    KeyId = g_KeyId;
    std::memcpy(EncryptionKey, g_EncryptionKey, sizeof EncryptionKey);
    std::memcpy(MacKey, g_MacKey, sizeof MacKey);
}

KeySetCopy::~KeySetCopy()
{
    SecureWipe(EncryptionKey, sizeof EncryptionKey);
    SecureWipe(MacKey, sizeof MacKey);
}

std::uint32_t CurrentKeyId()
{
    std::lock_guard<std::mutex> lock(g_KeysLock);
    // 0 stands for "no keys", and the sealing code refuses that id.
    return g_KeysReady ? g_KeyId : 0;
}

bool IsCryptoKeyReady()
{
    std::lock_guard<std::mutex> lock(g_KeysLock);
    return g_KeysReady != 0;
}

void ClearCryptoKeys()
{
    std::lock_guard<std::mutex> lock(g_KeysLock);
    SecureWipe(g_EncryptionKey, sizeof g_EncryptionKey);
    SecureWipe(g_MacKey, sizeof g_MacKey);
    SecureWipe(g_PhraseDigest, sizeof g_PhraseDigest);
    g_KeyId = 0;
    g_KeysReady = 0;
}

bool DeriveKeySet(const char* passPhrase, std::size_t length, DerivedKeySet& out)
{
    // Returns before touching out, so its FReady stays as it was.
    if (passPhrase == nullptr || length == 0)
        return false;

    std::uint8_t pre[kSha256DigestSize];
    PhraseDigest(passPhrase, length, pre);

    std::uint8_t derived[2 * kKeySize];
    // 64 bytes means two PBKDF2 output blocks; the first 32 bytes become the encryption key and
    // the second 32 the MAC key.
    Pbkdf2HmacSha256(passPhrase, length, pre, kPbkdf2SaltSize, kDerivationIterations, derived,
                     sizeof derived);
    g_Derivations.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(out.FEncryptionKey, derived, kKeySize);
    std::memcpy(out.FMacKey, derived + kKeySize, kKeySize);
    std::memcpy(out.FPhraseDigest, pre, sizeof pre);

    // The key id is the first four bytes of SHA-256(label followed by MAC key), read
    // little-endian, so it depends only on the phrase and every node derives the same id.
    std::uint8_t idDigest[kSha256DigestSize];
    Sha256Context sha;
    Sha256Init(sha);
    Sha256Update(sha, BuildSettings::kKeyIdLabel, kKeyIdLabelSize);
    Sha256Update(sha, out.FMacKey, kKeySize);
    Sha256Final(sha, idDigest);
    out.FKeyId = bytes::LoadLittleEndian32(idDigest);
    out.FReady = true;

    SecureWipe(pre, sizeof pre);
    SecureWipe(derived, sizeof derived);
    SecureWipe(idDigest, sizeof idDigest);
    SecureWipe(&sha, sizeof sha);
    return true;
}

void InstallKeySet(const DerivedKeySet& keys)
{
    // A set that never completed derivation wipes the keys in force rather than leaving the old
    // ones.
    if (!keys.FReady) {
        ClearCryptoKeys();
        return;
    }
    // The lock covers only the copies, so readers never see a half-written set.
    std::lock_guard<std::mutex> lock(g_KeysLock);
    std::memcpy(g_EncryptionKey, keys.FEncryptionKey, kKeySize);
    std::memcpy(g_MacKey, keys.FMacKey, kKeySize);
    std::memcpy(g_PhraseDigest, keys.FPhraseDigest, sizeof g_PhraseDigest);
    g_KeyId = keys.FKeyId;
    g_KeysReady = 1;
}

bool DeriveCryptoKeys(const char* passPhrase, std::size_t length)
{
    // The local set is wiped by its destructor on both return paths.
    DerivedKeySet keys;
    if (!DeriveKeySet(passPhrase, length, keys))
        return false;
    InstallKeySet(keys);
    return true;
}

bool CryptoKeysBelongTo(const char* passPhrase, std::size_t length)
{
    if (passPhrase == nullptr || length == 0)
        return false;
    std::uint8_t digest[kSha256DigestSize];
    // The expensive hash runs before the lock is taken; only the constant-time comparison happens
    // while it is held.
    PhraseDigest(passPhrase, length, digest);
    bool belong = false;
    {
        std::lock_guard<std::mutex> lock(g_KeysLock);
        belong = g_KeysReady != 0 && ConstantTimeDiffers(digest, g_PhraseDigest, sizeof digest) == 0;
    }
    SecureWipe(digest, sizeof digest);
    return belong;
}

std::uint64_t CryptoKeyDerivationCount()
{
    return g_Derivations.load(std::memory_order_relaxed);
}

} // namespace crypto
