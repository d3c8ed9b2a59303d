// The nickname rule: a table of what passes and what is refused, each row
// named for the boundary it sits on.
#include "core/NickNames.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// A row gives the text, the expected CheckNickName result, and what HasOnlyNickNameChars says
// about the same text.
struct NickCase {
    const char* name;
    std::u16string_view text;
    NickNameCheck expected;
    bool onlyNickChars; // what the start-up check of a stored nickname says
};

// Lets gtest print a failing row by its name instead of its raw bytes.
void PrintTo(const NickCase& row, std::ostream* os) { *os << row.name; }

// Length under three is judged first: "!!" is TooShort, not RefusedCharacter. Only A–Z, a–z, 0–9,
// space, hyphen and underscore pass. Each refused row sits just outside one range, such as '@'
// before 'A'. An empty text still counts as having only nickname characters.
const NickCase kCases[] = {
    {"EmptyIsTooShort", u""sv, NickNameCheck::TooShort, true},
    {"TwoIsTooShort", u"ab"sv, NickNameCheck::TooShort, true},
    {"TwoRefusedCharactersAreStillTooShort", u"!!"sv, NickNameCheck::TooShort, false},
    {"ThreeIsEnough", u"abc"sv, NickNameCheck::Accepted, true},
    {"EveryKindOfAllowedCharacter", u"Az09 -_"sv, NickNameCheck::Accepted, true},
    {"LengthIsNotCappedHere", u"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"sv, NickNameCheck::Accepted, true},
    {"CharacterBeforeUpperA", u"ab@"sv, NickNameCheck::RefusedCharacter, false},
    {"CharacterAfterUpperZ", u"ab["sv, NickNameCheck::RefusedCharacter, false},
    {"CharacterBeforeLowerA", u"ab`"sv, NickNameCheck::RefusedCharacter, false},
    {"CharacterAfterLowerZ", u"ab{"sv, NickNameCheck::RefusedCharacter, false},
    {"CharacterBeforeZero", u"ab/"sv, NickNameCheck::RefusedCharacter, false},
    {"CharacterAfterNine", u"ab:"sv, NickNameCheck::RefusedCharacter, false},
    {"DotIsRefused", u"a.b"sv, NickNameCheck::RefusedCharacter, false},
    {"TabIsRefused", u"a\tb"sv, NickNameCheck::RefusedCharacter, false},
    {"NulIsRefused", u"ab\0c"sv, NickNameCheck::RefusedCharacter, false},
    {"AccentedLetterIsRefused", u"Ren\u00E9e"sv, NickNameCheck::RefusedCharacter, false},
    {"FullWidthLetterIsRefused", u"ab\uFF21"sv, NickNameCheck::RefusedCharacter, false},
    {"SurrogatePairIsRefused", u"ab\U0001F600"sv, NickNameCheck::RefusedCharacter, false},
};

class NickNames : public ::testing::TestWithParam<NickCase> {};

TEST_P(NickNames, AreJudgedByLengthThenByCharacter)
{
    const NickCase& row = GetParam();
    // The view carries its own length, so the embedded NUL in "ab\0c" reaches the check instead of
    // ending the text.
    const QString text = QString::fromStdU16String(std::u16string(row.text));
    EXPECT_EQ(CheckNickName(text), row.expected);
    EXPECT_EQ(HasOnlyNickNameChars(text), row.onlyNickChars);
}

// The name generator turns each row's name into the test name, so a failure names the boundary it
// sits on.
INSTANTIATE_TEST_SUITE_P(Cases, NickNames, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NickCase>& info) { return std::string(info.param.name); });

} // namespace
