#pragma once
// The stored pass-phrase field of the settings file: a fixed, keyless
// byte-wise mask that keeps the pass phrase from being read at a glance in the
// file. It protects nothing beyond that.
#include <cstddef>
#include <cstdint>

namespace crypto {

// Both the in-memory pass phrase (at most 16 characters and NUL) and the
// stored field are 17 bytes.
inline constexpr std::size_t kPassPhraseFieldSize = 17;

void ScramblePassPhrase(const char* passPhrase, std::uint8_t* field);
void UnscramblePassPhrase(const std::uint8_t* field, char* passPhrase);
// True when the field holds a pass phrase in the clear, as older versions wrote it.
bool IsPlainPassPhrase(const std::uint8_t* field);

} // namespace crypto
