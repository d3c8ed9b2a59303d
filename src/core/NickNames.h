#pragma once
// The rule for nicknames, shared by the settings panel, the welcome window
// and the start-up check of the stored nickname.
#include <QString>

constexpr int kNickNameMinLength = 3;
constexpr int kNickNameMaxLength = 30; // longer nicknames are cut by the caller

// An ASCII letter or digit, a space, '-' or '_'.
bool IsNickNameChar(QChar c);
// Every character passes IsNickNameChar (an empty text does).
bool HasOnlyNickNameChars(const QString& text);

// A nickname after trimming: 3 or more characters, each a nickname character.
enum class NickNameCheck { Accepted, TooShort, RefusedCharacter };
NickNameCheck CheckNickName(const QString& trimmed);
QString NickNameTooShortText();
QString NickNameCharacterText();
