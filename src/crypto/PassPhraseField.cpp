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
    // Every byte up to the first zero must be printable 7-bit text: an older
    // scrambled field can begin with a printable byte and still be scrambled.
    auto printable = [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; };
    if (!printable(field[0]))
        return false;
    for (std::size_t i = 1; i < kMaskedBytes; ++i) {
        if (field[i] == 0)
            return true;
        if (!printable(field[i]))
            return false;
    }
    return true;
}

} // namespace crypto
