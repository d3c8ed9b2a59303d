// The stored pass-phrase field: round trips, the forms an older version
// wrote, and telling a plain field from a scrambled one.
#include "CryptoTestSupport.h"

#include "BuildSettings.h"
#include "crypto/PassPhraseField.h"

#include <array>
#include <cstring>

using namespace cryptotest;

namespace {

using Field = std::array<std::uint8_t, crypto::kPassPhraseFieldSize>;
using Memory = std::array<char, crypto::kPassPhraseFieldSize>;

Memory InMemory(const std::string& text)
{
    // Value-initialised to zeros, so shorter text is NUL-terminated within the field. The text
    // must not be longer than the field.
    Memory m{};
    std::memcpy(m.data(), text.data(), text.size());
    return m;
}

Field Scrambled(const std::string& text)
{
    Field f;
    // Pre-filling with 0xEE makes the zero checks in LengthsAndTermination prove that the
    // scrambler writes zeros past the text, rather than leaving those bytes alone.
    f.fill(0xEE);
    crypto::ScramblePassPhrase(InMemory(text).data(), f.data());
    return f;
}

std::string Unscrambled(const Field& f)
{
    Memory m;
    // Filling with '#' exposes bytes the unscrambler leaves unwritten. Setting index 16 to NUL
    // ends the string even after sixteen characters, and the check afterwards shows the call left
    // that byte as NUL.
    m.fill('#');
    m[16] = '\0'; // the in-memory form always ends in NUL
    crypto::UnscramblePassPhrase(f.data(), m.data());
    EXPECT_EQ(m[16], '\0');
    return std::string(m.data());
}

bool DefaultMasks()
{
    // The expected bytes in KnownFieldsOfTheDefaultMasks hold only for these mask settings. The
    // test is skipped under any other values.
    return BuildSettings::kPassMaskStart == 0x9B && BuildSettings::kPassMaskOldStart == 0x31 &&
           BuildSettings::kPassMaskStep == 0x05;
}

TEST(PassPhraseField, EveryPrintableCharacterRoundTripsAtEveryPosition)
{
    // 16 positions times 95 printable characters, with 'k' as filler. Each case must round-trip,
    // must not look plain, and must show a scrambled byte different from the character at its
    // position.
    for (std::size_t position = 0; position < 16; ++position) {
        for (int c = 0x20; c <= 0x7E; ++c) {
            std::string text(16, 'k');
            text[position] = static_cast<char>(c);
            const Field f = Scrambled(text);
            ASSERT_EQ(Unscrambled(f), text) << "character " << c << " at " << position;
            ASSERT_FALSE(crypto::IsPlainPassPhrase(f.data()));
            ASSERT_NE(f[position], static_cast<std::uint8_t>(c)) << "no character stands in the clear";
        }
    }
}

TEST(PassPhraseField, LengthsAndTermination)
{
    struct Row {
        const char* proves;
        std::string text;
        std::size_t scrambledBytes;
    };
    // scrambledBytes is the index from which every byte must be zero. For "ab\0cd" only two bytes
    // are scrambled, and the expected text, cut at c_str(), is "ab".
    const Row rows[] = {
        {"an empty pass phrase is 17 zero bytes", "", 0},
        {"one character", "a", 1},
        {"sixteen characters fill the field but byte 16", "sixteen chars!!!", 16},
        {"scrambling stops at the first NUL", std::string("ab\0cd", 5), 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        const Field f = Scrambled(row.text);
        for (std::size_t i = row.scrambledBytes; i < f.size(); ++i)
            EXPECT_EQ(f[i], 0) << "byte " << i;
        EXPECT_EQ(Unscrambled(f), std::string(row.text.c_str()));
    }
}

TEST(PassPhraseField, UnscramblingStopsAtTheFirstZeroByte)
{
    Field f = Scrambled("abcdef");
    // Zeroing index 3 cuts the result to the first three characters.
    f[3] = 0;
    EXPECT_EQ(Unscrambled(f), "abc");
}

TEST(PassPhraseField, KnownFieldsOfTheDefaultMasks)
{
    if (!DefaultMasks())
        GTEST_SKIP() << "the mask build settings differ from the defaults";
    // Current form: start 0x9B, step 5, so "abc" masks with 9B A0 A5.
    EXPECT_EQ(ToHex(Scrambled("abc").data(), 17), "fac2c600000000000000000000000000" "00");
    // A field an older version scrambled: start 0x31, top bit clear.
    const Field older = {0x50, 0x54, 0x58};
    EXPECT_EQ(Unscrambled(older), "abc");
    // Worked example: 'a' (0x61) XOR 0x9B gives 0xFA, and 'b' (0x62) XOR 0xA0 gives 0xC2.
    // Aggregate initialisation zeros the remaining bytes.
    const Field current = {0xFA, 0xC2, 0xC6};
    EXPECT_EQ(Unscrambled(current), "abc");
    // An older field whose first byte is printable but whose second is not is
    // scrambled, not plain: "a0" masks to 50 06.
    const Field olderPrintableFirst = {0x50, 0x06};
    EXPECT_FALSE(crypto::IsPlainPassPhrase(olderPrintableFirst.data()));
    EXPECT_EQ(Unscrambled(olderPrintableFirst), "a0");
}

TEST(PassPhraseField, PlainFieldDetection)
{
    struct Row {
        const char* proves;
        Field field;
        bool plain;
    };
    // Taken together, the rows show that a field is plain only if it has at least one byte and
    // each byte before the first zero, within the first 16, lies between 0x20 and 0x7E.
    const Row rows[] = {
        {"a pass phrase in the clear", {'h', 'e', 'l', 'l', 'o'}, true},
        {"space is the lowest printable character", {0x20, 'x'}, true},
        {"tilde is the highest", {0x7E}, true},
        {"an empty field is not plain", {}, false},
        {"a control character", {0x1F, 'x'}, false},
        {"DEL", {0x7F}, false},
        {"the current scrambled form", Scrambled("hello"), false},
        {"a control character after printable ones", {'a', 'b', 0x06, 'c'}, false},
        {"a top-bit byte after printable ones", {'a', 0x9B}, false},
        {"DEL as the last byte before the zero", {'a', 'b', 'c', 0x7F}, false},
        {"sixteen printable bytes with no zero", Field{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                                                       'c', 'd', 'e', 'f'}, true},
        {"byte 16 is not examined", Field{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd',
                                          'e', 'f', 0xFF}, true},
        {"bytes behind the first zero are not examined", {'a', 'b', 0, 0x01, 0xFF}, true},
        {"a non-printable byte at position 15", Field{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                                                      'c', 'd', 'e', 0x80}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        EXPECT_EQ(crypto::IsPlainPassPhrase(row.field.data()), row.plain);
    }
}

} // namespace
