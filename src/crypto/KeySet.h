#pragma once
// Internal to the cryptography library: a private copy of the key set, taken
// under the keys lock and wiped when it goes out of scope.
#include <cstdint>

namespace crypto {

struct KeySetCopy {
    bool Ready = false;
    std::uint32_t KeyId = 0;
    std::uint8_t EncryptionKey[32] = {};
    std::uint8_t MacKey[32] = {};

    KeySetCopy();
    ~KeySetCopy();
    KeySetCopy(const KeySetCopy&) = delete;
    KeySetCopy& operator=(const KeySetCopy&) = delete;
};

// The current key id, or 0 when no keys are ready.
std::uint32_t CurrentKeyId();

} // namespace crypto
