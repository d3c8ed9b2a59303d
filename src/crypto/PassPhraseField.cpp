#include "crypto/PassPhraseField.h"

#include "BuildSettings.h"

namespace crypto {
namespace {

constexpr std::size_t kMaskedBytes = 16;

constexpr std::uint8_t MaskByte(std::uint8_t start, std::size_t position)
{
    return static_cast<std::uint8_t>(start + position * BuildSettings::kPassMaskStep);
}

// The current form must keep the top bit of every masked 7-bit character set,
// so that its first byte tells it apart from the older form and from a plain field.
constexpr bool AllMaskBytesHaveTopBit(std::uint8_t start)
{
    for (std::size_t i = 0; i < kMaskedBytes; ++i)
        if ((MaskByte(start, i) & 0x80) == 0)
            return false;
    return true;
}
static_assert(AllMaskBytesHaveTopBit(BuildSettings::kPassMaskStart),
              "every mask byte of the current form needs its top bit set");
static_assert((BuildSettings::kPassMaskOldStart & 0x80) == 0,
              "the older form's start value has its top bit clear");

} // namespace

void ScramblePassPhrase(const char* passPhrase, std::uint8_t* field)
{
    std::size_t i = 0;
    for (; i < kMaskedBytes && passPhrase[i] != '\0'; ++i)
        field[i] = static_cast<std::uint8_t>(passPhrase[i]) ^ MaskByte(BuildSettings::kPassMaskStart, i);
    for (; i < kPassPhraseFieldSize; ++i)
        field[i] = 0;
}

void UnscramblePassPhrase(const std::uint8_t* field, char* passPhrase)
{
    if (field[0] == 0) {
        passPhrase[0] = '\0';
        return;
    }
    const std::uint8_t start =
        (field[0] & 0x80) != 0 ? BuildSettings::kPassMaskStart : BuildSettings::kPassMaskOldStart;
    std::size_t i = 0;
    for (; i < kMaskedBytes && field[i] != 0; ++i)
        passPhrase[i] = static_cast<char>(field[i] ^ MaskByte(start, i));
    for (; i < kPassPhraseFieldSize; ++i)
        passPhrase[i] = '\0';
}

bool IsPlainPassPhrase(const std::uint8_t* field)
{
    return field[0] >= 0x20 && field[0] <= 0x7E;
}

} // namespace crypto
