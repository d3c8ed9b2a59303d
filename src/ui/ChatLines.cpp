#include "ui/ChatLines.h"

#include "platform/Clock.h"

#include <ctime>

namespace {
// Where the label is: between the first " [" and the first "]:", when that
// lies after it.
bool LineLabelAt(const QString& line, qsizetype& from, qsizetype& to)
{
    const qsizetype a = line.indexOf(QStringLiteral(" ["));
    const qsizetype b = line.indexOf(QStringLiteral("]:"));
    if (a < 0 || b <= a)
        return false;
    from = a + 2;
    to = b;
    return true;
}

bool LineLabel(const QString& line, QString& label)
{
    qsizetype from = 0;
    qsizetype to = 0;
    if (!LineLabelAt(line, from, to))
        return false;
    label = line.mid(from, to - from);
    return true;
}

// The private-text marker where a line of that form has it: right after the
// stamp. Anywhere else it is part of what someone wrote.
constexpr qsizetype kStampLength = 19;
const QString& PrivateMarker()
{
    static const QString marker = QStringLiteral(" (You to ");
    return marker;
}
bool IsPrivateTextLine(const QString& line)
{
    return QStringView(line).mid(kStampLength).startsWith(PrivateMarker());
}

// First strong isolate .. pop directional isolate: a piece of text that keeps
// its own direction and leaves the order of the text around it alone.
QString Isolated(QStringView text)
{
    return QChar(0x2068) + text.toString() + QChar(0x2069);
}

bool ReadNumber(const QString& line, qsizetype from, int digits, int& value)
{
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const QChar c = line.at(from + i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + (c.unicode() - u'0');
    }
    return true;
}
} // namespace

ChatLineKind ChatLineColorKind(const QString& line)
{
    if (IsPrivateTextLine(line))
        return ChatLineKind::Own;
    QString label;
    if (LineLabel(line, label)) {
        if (label.compare(QStringLiteral("system"), Qt::CaseInsensitive) == 0)
            return ChatLineKind::System;
        // Peers pick their own nicknames; only this node's own label is ours.
        if (label == QLatin1String(kOwnLabel))
            return ChatLineKind::Own;
        return ChatLineKind::Other;
    }
    if (line.contains(QStringLiteral("[system]")))
        return ChatLineKind::System;
    return ChatLineKind::Plain;
}

QColor ChatLineColor(const QString& line, const QColor& windowText)
{
    switch (ChatLineColorKind(line)) {
    case ChatLineKind::Own:
        return QColor(0, 100, 0);
    case ChatLineKind::System:
        return QColor(64, 64, 64);
    case ChatLineKind::Other:
        return QColor(0, 0, 139);
    case ChatLineKind::Plain:
        break;
    }
    return windowText;
}

bool LineBelongsToPeer(const QString& nickname, const QString& line)
{
    if (nickname.isEmpty())
        return false;
    if (line.contains(QStringLiteral("(You to ") + nickname + QLatin1Char(')')))
        return true;
    QString label;
    if (LineLabel(line, label) && label == nickname)
        return true;
    if (!line.contains(QStringLiteral("[system]:")) && !line.contains(QStringLiteral("[file]"))
        && !line.contains(QStringLiteral("[fileport]")))
        return false;
    return line.contains(QStringLiteral(" to ") + nickname) || line.contains(QStringLiteral(" from ") + nickname);
}

QString UtcLineToLocal(const QString& line)
{
    if (line.size() < 19 || line.at(4) != QLatin1Char('-') || line.at(7) != QLatin1Char('-')
        || line.at(10) != QLatin1Char(' ') || line.at(13) != QLatin1Char(':') || line.at(16) != QLatin1Char(':'))
        return line;
    int year, month, day, hour, minute, second;
    if (!ReadNumber(line, 0, 4, year) || !ReadNumber(line, 5, 2, month) || !ReadNumber(line, 8, 2, day)
        || !ReadNumber(line, 11, 2, hour) || !ReadNumber(line, 14, 2, minute) || !ReadNumber(line, 17, 2, second))
        return line;
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return line;
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    const std::time_t seconds = timegm(&utc);
    if (utc.tm_mday != day) // 31 April and the like do not exist
        return line;
    const platform::DateTime local = platform::LocalFromUnixNs(static_cast<std::int64_t>(seconds) * 1000000000LL);
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", local.year, local.month, local.day, local.hour,
                             local.minute, local.second)
           + line.mid(19);
}

QString ChatLineShownText(const QString& line)
{
    const QString local = UtcLineToLocal(line);
    const auto isBreak = [](QChar c) { return c == QLatin1Char('\r') || c == QLatin1Char('\n'); };
    qsizetype headerEnd = 0;
    while (headerEnd < local.size() && !isBreak(local.at(headerEnd)))
        ++headerEnd;
    // The name in the header: a label, or the peer a private text went to.
    qsizetype nameFrom = -1;
    qsizetype nameTo = -1;
    if (IsPrivateTextLine(local)) {
        nameFrom = kStampLength + PrivateMarker().size();
        nameTo = local.indexOf(QStringLiteral("):"), nameFrom);
    } else {
        LineLabelAt(local, nameFrom, nameTo);
    }
    QString shown;
    if (nameFrom >= 0 && nameTo > nameFrom && nameTo + 2 <= headerEnd)
        shown = local.left(nameFrom) + Isolated(QStringView(local).mid(nameFrom, nameTo - nameFrom))
                + local.mid(nameTo, headerEnd - nameTo);
    else
        shown = local.left(headerEnd);
    // Each line of the text in the direction it was written in.
    qsizetype at = headerEnd;
    while (at < local.size()) {
        if (isBreak(local.at(at))) {
            shown += local.at(at++);
            continue;
        }
        qsizetype end = at;
        while (end < local.size() && !isBreak(local.at(end)))
            ++end;
        shown += Isolated(QStringView(local).mid(at, end - at));
        at = end;
    }
    return shown;
}
