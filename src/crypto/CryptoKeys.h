#pragma once
// The process-wide key set derived from the shared pass phrase. Every node
// with the same pass phrase derives the same keys and key id.
#include <cstddef>

namespace crypto {

bool IsCryptoKeyReady();

// Wipes both keys; afterwards nothing seals or opens.
void ClearCryptoKeys();

// False, with the key set untouched, for a missing or empty pass phrase.
// Otherwise derives the new set without holding the lock (200,000 PBKDF2
// iterations on the calling thread) and then replaces the old one in a single
// step, so there is no moment without keys while the pass phrase changes.
bool DeriveCryptoKeys(const char* passPhrase, std::size_t length);

} // namespace crypto
