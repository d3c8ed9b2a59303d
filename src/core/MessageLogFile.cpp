#include "core/MessageLogFile.h"

#include "core/Globals.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/NativePath.h"

#include <QStringDecoder>
#include <atomic>

namespace {
// Fifty lines of the longest texts a peer can send fit many times over.
constexpr std::size_t kMaxMessageLogBytes = 64u * 1024u * 1024u;

// Set by a load that read the file or found none; only then may a save
// replace what is on disk.
std::atomic<bool> g_MessageLogLoaded{false};

const QByteArray kBom("\xEF\xBB\xBF", 3);

void TrimToNewest(std::deque<QString>& lines)
{
    while (lines.size() > static_cast<std::size_t>(kMessageLogLines))
        lines.pop_front();
}

QString Escape(QString line)
{
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\\n"));
    line.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    line.replace(QLatin1Char('\r'), QStringLiteral("\\n"));
    return line;
}
} // namespace

QString ChatTimeStamp(const platform::DateTime& when)
{
    // "%04d-%02d-%02d %02d:%02d:%02d" without printf: every received text makes one.
    char16_t text[19];
    auto put = [&text](int at, int digits, int value) {
        for (int i = digits - 1; i >= 0; --i) {
            text[at + i] = char16_t(u'0' + value % 10);
            value /= 10;
        }
    };
    const int year = when.year < 0 ? 0 : when.year % 10000;
    put(0, 4, year);
    text[4] = u'-';
    put(5, 2, when.month % 100);
    text[7] = u'-';
    put(8, 2, when.day % 100);
    text[10] = u' ';
    put(11, 2, when.hour % 100);
    text[13] = u':';
    put(14, 2, when.minute % 100);
    text[16] = u':';
    put(17, 2, when.second % 100);
    return QString(reinterpret_cast<const QChar*>(text), 19);
}

QString ChatTimeStampNow()
{
    // A burst of texts falls within one second: each thread makes the stamp
    // once per second and hands out shared copies of it.
    struct LastStamp {
        std::int64_t second = 0;
        QString text;
    };
    thread_local LastStamp last;
    const std::int64_t ns = platform::clock().unixTimeNs();
    const std::int64_t second = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
    if (last.text.isEmpty() || second != last.second) {
        last.text = ChatTimeStamp(platform::UtcFromUnixNs(ns));
        last.second = second;
    }
    return last.text;
}

void AddChatLine(const QString& line)
{
    CriticalSectionGuard guard(g_MessageLogLock);
    g_MessageLog.push_back(line);
    TrimToNewest(g_MessageLog);
}

QByteArray EncodeMessageLog(const std::deque<QString>& lines)
{
    QByteArray bytes = kBom;
    for (const QString& line : lines) {
        bytes += Escape(line).toUtf8();
        bytes += "\r\n";
    }
    return bytes;
}

std::deque<QString> ParseMessageLog(const QByteArray& bytes)
{
    std::deque<QString> lines;
    const QByteArray body = bytes.startsWith(kBom) ? bytes.mid(3) : bytes;
    // Only the one mark above is the file's; a second one is text of the first line.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    const QString text = decoder(body);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        QString line = text.mid(start, end - start);
        start = end + 1;
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        line.replace(QStringLiteral("\\n"), QStringLiteral("\r\n"));
        if (line.isEmpty())
            continue;
        lines.push_back(std::move(line));
        TrimToNewest(lines);
    }
    return lines;
}

bool LoadMessageLog()
{
    CriticalSectionGuard guard(g_MessageLogLock);
    g_MessageLog.clear();
    const std::string path = platform::NativePath(g_MessageLogPath);
    std::string bytes;
    if (!platform::ReadWholeFile(path, bytes, kMaxMessageLogBytes)) {
        // Nothing on disk means nothing to protect; a file that is there but
        // cannot be read stays as it is for this whole run.
        g_MessageLogLoaded.store(!platform::NameExists(path));
        return false;
    }
    g_MessageLog = ParseMessageLog(QByteArray::fromStdString(bytes));
    g_MessageLogLoaded.store(true);
    return true;
}

bool SaveMessageLog()
{
    CriticalSectionGuard guard(g_MessageLogLock);
    const std::string path = platform::NativePath(g_MessageLogPath);
    if (!g_MessageLogLoaded.load() && platform::NameExists(path))
        return false;
    const QByteArray bytes = EncodeMessageLog(g_MessageLog);
    return platform::AtomicReplaceFile(path, std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

void ResetMessageLogLoadForTest()
{
    g_MessageLogLoaded.store(false);
}
