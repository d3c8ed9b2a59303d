#pragma once
// The process-wide key set derived from the shared pass phrase. Every node
// with the same pass phrase derives the same keys and key id.
#include <cstddef>
#include <cstdint>

namespace crypto {

// A key set derived from a pass phrase but not yet in force. Wiped when it
// goes out of scope.
class DerivedKeySet {
public:
    DerivedKeySet() = default;
    ~DerivedKeySet();
    DerivedKeySet(const DerivedKeySet&) = delete;
    DerivedKeySet& operator=(const DerivedKeySet&) = delete;
    bool Ready() const { return FReady; }

private:
    friend bool DeriveKeySet(const char*, std::size_t, DerivedKeySet&);
    friend void InstallKeySet(const DerivedKeySet&);
    bool FReady = false;
    std::uint32_t FKeyId = 0;
    std::uint8_t FEncryptionKey[32] = {};
    std::uint8_t FMacKey[32] = {};
    // Salted digest of the pass phrase the keys came from (the derivation's own
    // first step), so the set can say whose keys it holds without keeping the phrase.
    std::uint8_t FPhraseDigest[32] = {};
};

bool IsCryptoKeyReady();

// Wipes both keys; afterwards nothing seals or opens.
void ClearCryptoKeys();

// False, with the key set untouched, for a missing or empty pass phrase.
// Otherwise derives the new set without holding the lock (200,000 PBKDF2
// iterations on the calling thread) and then replaces the old one in a single
// step, so there is no moment without keys while the pass phrase changes.
bool DeriveCryptoKeys(const char* passPhrase, std::size_t length);

// The derivation alone: fills out and leaves the keys in force as they are.
// False for a missing or empty pass phrase.
bool DeriveKeySet(const char* passPhrase, std::size_t length, DerivedKeySet& out);
// Puts a derived set in force in one step; a set that is not ready clears the keys.
void InstallKeySet(const DerivedKeySet& keys);

// True when keys are ready and were derived from exactly this pass phrase:
// the one answer to "is a new derivation needed".
bool CryptoKeysBelongTo(const char* passPhrase, std::size_t length);

// How many derivations this process has run (each costs 200,000 rounds).
std::uint64_t CryptoKeyDerivationCount();

} // namespace crypto
