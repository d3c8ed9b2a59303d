/*
 * Checks a trimmed nickname against the nickname rule, first its length against kNickNameMinLength
 * and then each character against an ASCII whitelist. It also supplies the user-facing texts for
 * the two ways the check can fail.
 */
#include "core/NickNames.h"

bool IsNickNameChar(QChar c)
{
    // Raw code-unit ranges, so non-ASCII letters such as 'é' fail even though Qt counts them as
    // letters.
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u' ' || u == u'-'
           || u == u'_';
}

bool HasOnlyNickNameChars(const QString& text)
{
    for (const QChar c : text)
        if (!IsNickNameChar(c))
            return false;
    return true;
}

NickNameCheck CheckNickName(const QString& trimmed)
{
    if (trimmed.size() < kNickNameMinLength)
        return NickNameCheck::TooShort;
    return HasOnlyNickNameChars(trimmed) ? NickNameCheck::Accepted : NickNameCheck::RefusedCharacter;
}

QString NickNameTooShortText()
{
    return QStringLiteral("Please enter a valid nickname (3 - 30 characters: A-Z, a-z, 0-9, space, '-' or '_').");
}

QString NickNameCharacterText()
{
    return QStringLiteral("Only letters, numbers, spaces, '-' and '_' are allowed.");
}
