#include "crypto/CryptoKeys.h"

#include "BuildSettings.h"
#include "crypto/ByteOrder.h"
#include "crypto/KeySet.h"
#include "crypto/Pbkdf2.h"
#include "crypto/SecureMemory.h"
#include "crypto/Sha256.h"

#include <cstring>
#include <mutex>

namespace crypto {
namespace {

// Fixed inputs of the derivation, the same on every node; changing either
// splits the network into nodes that cannot open each other's frames.
constexpr const char (&kKeyDerivationSalt)[sizeof BuildSettings::kKeyDerivationPrefix] = BuildSettings::kKeyDerivationPrefix;
constexpr std::size_t kKeyDerivationSaltSize = sizeof kKeyDerivationSalt - 1;
constexpr std::size_t kKeyIdLabelSize = sizeof BuildSettings::kKeyIdLabel - 1;
static_assert(kKeyDerivationSaltSize == 14);
static_assert(kKeyIdLabelSize == 8, "the key-id label is 8 bytes");

constexpr std::uint32_t kDerivationIterations = 200000;
constexpr std::size_t kPbkdf2SaltSize = 16;
constexpr std::size_t kKeySize = 32;

// Guards the four values below; nothing else is locked while it is held.
std::mutex g_KeysLock;
std::uint8_t g_KeysReady = 0;
std::uint32_t g_KeyId = 0;
std::uint8_t g_EncryptionKey[kKeySize] = {};
std::uint8_t g_MacKey[kKeySize] = {};

} // namespace

KeySetCopy::KeySetCopy()
{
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
    g_KeyId = 0;
    g_KeysReady = 0;
}

bool DeriveCryptoKeys(const char* passPhrase, std::size_t length)
{
    if (passPhrase == nullptr || length == 0)
        return false;

    std::uint8_t pre[kSha256DigestSize];
    Sha256Context sha;
    Sha256Init(sha);
    Sha256Update(sha, kKeyDerivationSalt, kKeyDerivationSaltSize);
    Sha256Update(sha, passPhrase, length);
    Sha256Final(sha, pre);

    std::uint8_t derived[2 * kKeySize];
    Pbkdf2HmacSha256(passPhrase, length, pre, kPbkdf2SaltSize, kDerivationIterations, derived,
                     sizeof derived);
    const std::uint8_t* encryptionKey = derived;
    const std::uint8_t* macKey = derived + kKeySize;

    std::uint8_t idDigest[kSha256DigestSize];
    Sha256Init(sha);
    Sha256Update(sha, BuildSettings::kKeyIdLabel, kKeyIdLabelSize);
    Sha256Update(sha, macKey, kKeySize);
    Sha256Final(sha, idDigest);
    const std::uint32_t keyId = bytes::LoadLittleEndian32(idDigest);

    {
        std::lock_guard<std::mutex> lock(g_KeysLock);
        std::memcpy(g_EncryptionKey, encryptionKey, kKeySize);
        std::memcpy(g_MacKey, macKey, kKeySize);
        g_KeyId = keyId;
        g_KeysReady = 1;
    }
    SecureWipe(pre, sizeof pre);
    SecureWipe(derived, sizeof derived);
    SecureWipe(idDigest, sizeof idDigest);
    SecureWipe(&sha, sizeof sha);
    return true;
}

} // namespace crypto
