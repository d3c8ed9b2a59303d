#include "core/MessageLogFile.h"

#include "core/Globals.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/NativePath.h"
#include "platform/Workers.h"

#include <QStringDecoder>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {
// Set once the start has tried to load the file (read, missing or not
// readable); only then may a save replace what is on disk.
std::atomic<bool> g_MessageLogLoadTried{false};

const QByteArray kBom("\xEF\xBB\xBF", 3);

// Saves write one after another; the generation of the copy each one took
// under g_MessageLogLock orders them. A leaf lock: nothing is taken inside.
std::mutex g_MessageLogSaveLock;
std::uint64_t g_MessageLogCopies = 0;  // under g_MessageLogLock
std::uint64_t g_MessageLogWritten = 0; // under g_MessageLogSaveLock
std::function<void()> g_MessageLogSaveHook;

// Splits the file's bytes into lines as they come, piece by piece: the
// newest 50 lines, each cut to kMessageLogMaxLineBytes.
class MessageLogLines {
public:
    void Add(const char* data, std::size_t length)
    {
        if (FAtStart) {
            // The mark is taken off only when the file begins with all of it.
            const std::size_t need = std::min<std::size_t>(3 - FHead.size(), length);
            FHead.append(data, static_cast<qsizetype>(need));
            if (FHead.size() < 3 && FHead == kBom.left(FHead.size()))
                return;
            FAtStart = false;
            const QByteArray head = FHead == kBom ? QByteArray() : FHead;
            AddBody(head.constData(), static_cast<std::size_t>(head.size()));
            data += need;
            length -= need;
        }
        AddBody(data, length);
    }

    std::deque<QString> Finish()
    {
        if (FAtStart) {
            FAtStart = false;
            AddBody(FHead.constData(), static_cast<std::size_t>(FHead.size()));
        }
        if (!FLine.isEmpty() || FCut)
            EndLine();
        std::deque<QString> lines;
        // Only the one mark at the start is the file's; a mark after it is text.
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
        for (const QByteArray& raw : FNewest) {
            QString line = decoder(raw);
            line.replace(QStringLiteral("\\n"), QStringLiteral("\r\n"));
            lines.push_back(std::move(line));
        }
        return lines;
    }

private:
    void AddBody(const char* data, std::size_t length)
    {
        while (length > 0) {
            const char* end = static_cast<const char*>(std::memchr(data, '\n', length));
            const std::size_t piece = end ? static_cast<std::size_t>(end - data) : length;
            Keep(data, piece);
            if (!end)
                return;
            EndLine();
            data += piece + 1;
            length -= piece + 1;
        }
    }

    void Keep(const char* data, std::size_t length)
    {
        const std::size_t room = kMessageLogMaxLineBytes - static_cast<std::size_t>(FLine.size());
        if (length > room) {
            length = room;
            FCut = true;
        }
        FLine.append(data, static_cast<qsizetype>(length));
    }

    void EndLine()
    {
        if (FCut) {
            // Never end inside a character: a last sequence that is not
            // whole goes, lead byte and all.
            const qsizetype size = FLine.size();
            qsizetype continuation = 0;
            while (continuation < 3 && continuation < size
                   && (static_cast<unsigned char>(FLine[size - continuation - 1]) & 0xC0) == 0x80)
                ++continuation;
            if (continuation < size) {
                const unsigned char lead = static_cast<unsigned char>(FLine[size - continuation - 1]);
                const qsizetype whole = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
                if (whole > 1 && continuation + 1 < whole)
                    FLine.truncate(size - continuation - 1);
            }
        } else if (FLine.endsWith('\r')) {
            FLine.chop(1);
        }
        FCut = false;
        if (FLine.isEmpty())
            return;
        FNewest.push_back(std::move(FLine));
        FLine = QByteArray();
        while (FNewest.size() > static_cast<std::size_t>(kMessageLogLines))
            FNewest.pop_front();
    }

    bool FAtStart = true;
    QByteArray FHead;
    QByteArray FLine;
    bool FCut = false;
    std::deque<QByteArray> FNewest;
};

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
    MessageLogLines lines;
    lines.Add(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return lines.Finish();
}

namespace {
// The file's lines, read a piece at a time: memory stays bounded by the
// newest 50 cut lines however long a line of the file is. False with why
// when the file cannot be read.
bool ReadMessageLogFile(const std::string& path, std::deque<QString>& out, QString& why)
{
    const platform::FileDescriptor fd = platform::OpenRegularFileForRead(path);
    if (!fd.Valid()) {
        why = errno == EINVAL ? QStringLiteral("it is not a regular file") : QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const platform::FileIdentity identity = platform::IdentityOfDescriptor(fd.Get());
    if (!identity.ok) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (identity.size > kMaxMessageLogBytes) {
        why = QStringLiteral("it is larger than %1 bytes").arg(kMaxMessageLogBytes);
        return false;
    }
    constexpr std::size_t kPiece = 256u * 1024u;
    std::string piece(kPiece, '\0');
    MessageLogLines lines;
    for (std::uint64_t at = 0; at < identity.size;) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, identity.size - at));
        errno = 0;
        if (!platform::ReadAllAt(fd.Get(), at, piece.data(), take)) {
            why = errno != 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("it ended early");
            return false;
        }
        lines.Add(piece.data(), take);
        at += take;
    }
    out = lines.Finish();
    return true;
}
} // namespace

bool LoadMessageLog(QString* problem)
{
    // The file is read before the lock is taken; only the list is swapped under it.
    const std::string path = platform::NativePath(g_MessageLogPath);
    std::deque<QString> lines;
    QString why;
    const bool read = ReadMessageLogFile(path, lines, why);
    // A file that is there but cannot be read would otherwise stop the chat
    // history for good, run after run: the next save replaces it.
    const bool missing = !read && !platform::NameExists(path);
    if (problem != nullptr)
        *problem = read || missing ? QString()
                                   : QStringLiteral("MessageLog.txt could not be read (") + why
                                         + QStringLiteral("); it is replaced at the next save");
    CriticalSectionGuard guard(g_MessageLogLock);
    g_MessageLog = std::move(lines);
    g_MessageLogLoadTried.store(true);
    return read;
}

bool SaveMessageLog()
{
    const std::string path = platform::NativePath(g_MessageLogPath);
    if (!g_MessageLogLoadTried.load() && platform::NameExists(path))
        return false;
    std::deque<QString> copy;
    std::uint64_t generation = 0;
    {
        // Shared copies of the texts: nothing is written under this lock.
        CriticalSectionGuard guard(g_MessageLogLock);
        copy = g_MessageLog;
        generation = ++g_MessageLogCopies;
    }
    if (g_MessageLogSaveHook)
        g_MessageLogSaveHook();
    std::lock_guard<std::mutex> order(g_MessageLogSaveLock);
    if (generation < g_MessageLogWritten)
        return true; // a save of newer lines is on disk already
    // Saves queued behind one that waited for the disk (dozens of senders
    // each ending a file) are done by the first of them: it writes the newest
    // lines, and those behind it find them on disk.
    {
        CriticalSectionGuard guard(g_MessageLogLock);
        if (g_MessageLogCopies != generation) {
            copy = g_MessageLog;
            generation = ++g_MessageLogCopies;
        }
    }
    const QByteArray bytes = EncodeMessageLog(copy);
    if (!platform::AtomicReplaceFile(path, std::string_view(bytes.constData(), std::size_t(bytes.size()))))
        return false;
    g_MessageLogWritten = generation;
    return true;
}

namespace {
platform::CoalescingJob& MessageLogSaveJob()
{
    static auto* job = new platform::CoalescingJob([] { SaveMessageLog(); }); // outlives its helper
    return *job;
}
} // namespace

void SaveMessageLogInBackground()
{
    MessageLogSaveJob().Request();
}

bool WaitForMessageLogSaves(std::uint32_t limitMs)
{
    return MessageLogSaveJob().WaitIdle(limitMs);
}

void SetMessageLogSaveHookForTest(std::function<void()> hook)
{
    g_MessageLogSaveHook = std::move(hook);
}

void ResetMessageLogLoadForTest()
{
    g_MessageLogLoadTried.store(false);
}
