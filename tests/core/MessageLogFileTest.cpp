/*
 * Tests the chat message log in two layers. The first is the byte format: UTF-8 with a leading
 * BOM, CR LF after each line, and line breaks inside a line written as backslash-n. Parsing keeps
 * the newest fifty lines and cuts an overlong line at a character boundary. The second layer is
 * the store on g_MessageLog, built from AddChatLine, SaveMessageLog and LoadMessageLog. Tests show
 * that a save refuses to overwrite an existing file the log has not loaded, and that it replaces a
 * file that could not be read. Concurrent saves write with no critical section held and never put
 * older lines over a newer save.
 */
#include "core/Globals.h"
#include "core/MessageLogFile.h"
#include "platform/Clock.h"
#include "support/FakeClock.h"
#include "support/NodeFolderFixture.h"

#include <gtest/gtest.h>

#include "core/Locks.h"
#include "net/TextMessages.h"

#include <QStringDecoder>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Builds the deque type that EncodeMessageLog takes and ParseMessageLog returns, from UTF-8
// literals.
std::deque<QString> Lines(std::initializer_list<const char*> texts)
{
    std::deque<QString> lines;
    for (const char* t : texts)
        lines.push_back(QString::fromUtf8(t));
    return lines;
}

// The three UTF-8 bytes of U+FEFF. An encoded log always starts with them, and an empty log is
// these bytes alone.
const QByteArray kBom("\xEF\xBB\xBF", 3);

TEST(MessageLogFormat, EncodesBomAndEscapedLines)
{
    // CR LF, a lone LF and a lone CR inside a line each become the two characters backslash and n.
    // For example, "x\ny\rz" is written as x\ny\nz, followed by CR LF.
    struct Case {
        const char* name;
        std::deque<QString> lines;
        QByteArray bytes;
    } cases[] = {
        {"three plain lines", Lines({"a", "b", "c"}), kBom + "a\r\nb\r\nc\r\n"},
        {"system line keeps its breaks as backslash-n",
         Lines({"2024-01-02 03:04:05 [system]:\r\nFile sent\r\n"}),
         kBom + "2024-01-02 03:04:05 [system]:\\nFile sent\\n\r\n"},
        {"lone LF and lone CR", Lines({"x\ny\rz"}), kBom + "x\\ny\\nz\r\n"},
        {"empty log is the BOM alone", {}, kBom},
        {"non-BMP text as UTF-8", Lines({"\xF0\x9F\x98\x80"}), kBom + "\xF0\x9F\x98\x80\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EncodeMessageLog(c.lines), c.bytes) << c.name;
}

TEST(MessageLogFormat, ParsesWhatTheFileMayHold)
{
    // Backslash-n always turns back into CR LF, even where the text held a real backslash followed
    // by n: "C:\new" loads as "C:", CR LF, "ew". Empty lines are dropped. Only the first three
    // bytes can be a BOM. Only one CR is removed before LF.
    struct Case {
        const char* name;
        QByteArray bytes;
        std::deque<QString> lines;
    } cases[] = {
        {"saved form", kBom + "a\r\nb\r\nc\r\n", Lines({"a", "b", "c"})},
        {"backslash-n becomes CR LF", kBom + "s [system]:\\nFile\\n\r\n", Lines({"s [system]:\r\nFile\r\n"})},
        {"text that held a backslash and n", kBom + "see C:\\new\r\n", Lines({"see C:\r\new"})},
        {"no BOM", "a\r\nb\r\n", Lines({"a", "b"})},
        {"LF-only line ends", kBom + "a\nb\n", Lines({"a", "b"})},
        {"last line without line end", kBom + "a\r\nb", Lines({"a", "b"})},
        {"empty lines skipped", kBom + "\r\n\r\na\r\n\n\r\nb\r\n", Lines({"a", "b"})},
        {"empty file", "", {}},
        {"BOM only", kBom, {}},
        {"one byte, no BOM", "x", Lines({"x"})},
        {"two bytes of a BOM are text", "\xEF\xBB", Lines({"\xEF\xBF\xBD\xEF\xBF\xBD"})},
        {"a second BOM is text of the first line", kBom + kBom + "a\r\n", {QChar(0xFEFF) + QStringLiteral("a")}},
        {"a BOM after a line break is text", "\n\xEF\xBB\xBF", {QString(QChar(0xFEFF))}},
        {"only one CR is taken off", kBom + "a\r\r\n", Lines({"a\r"})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseMessageLog(c.bytes), c.lines) << c.name;
}

TEST(MessageLogFormat, InvalidUtf8IsReplacedAndTheLoadGoesOn)
{
    // The 0xFF byte becomes U+FFFD inside its own line, and the following line still loads.
    const std::deque<QString> lines = ParseMessageLog(kBom + "a\xFF" "b\r\nc\r\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], QString::fromUtf8("a\xEF\xBF\xBD" "b"));
    EXPECT_EQ(lines[1], QStringLiteral("c"));
}

TEST(MessageLogFormat, KeepsTheNewestFiftyLines)
{
    QByteArray bytes = kBom;
    for (int i = 1; i <= 80; ++i)
        bytes += "line " + QByteArray::number(i) + "\r\n";
    const std::deque<QString> lines = ParseMessageLog(bytes);
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines.front(), QStringLiteral("line 31"));
    EXPECT_EQ(lines.back(), QStringLiteral("line 80"));
}

// The longest line the node writes: a received text of the most parts, every
// byte of it invalid UTF-8 (each comes back as a 3-byte U+FFFD), from a peer
// with the longest nickname.
QString LongestNodeLine()
{
    // Every 0xFF byte decodes to U+FFFD, which is three UTF-8 bytes. The thirty CJK characters are
    // three bytes each too, so this line is at its longest once encoded.
    const QByteArray text(static_cast<qsizetype>(kChatMaxParts * kChatPlainPartSize), '\xFF');
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return QStringLiteral("2024-01-02 03:04:05 [") + QString(30, QChar(0x4E2D)) + QStringLiteral("]:\r\n")
           + QString(decode(text)) + QStringLiteral("\r\n");
}

TEST(MessageLogFormat, TheLongestLineTheNodeWritesComesBackWhole)
{
    const QString line = LongestNodeLine();
    const QByteArray bytes = EncodeMessageLog({line, QStringLiteral("after")});
    // The offset of the first CR LF, minus the three BOM bytes, is the first line's encoded
    // length, escapes included. It must fit the per-line limit, or parsing would cut it.
    ASSERT_LE(static_cast<std::size_t>(bytes.indexOf("\r\n")) - 3, kMessageLogMaxLineBytes);
    EXPECT_EQ(ParseMessageLog(bytes), (std::deque<QString>{line, QStringLiteral("after")}));
}

TEST(MessageLogFormat, ALongerLineIsCutAtACharacterBoundary)
{
    // Filler that puts the cut right after each byte of a 1- to 4-byte character.
    struct Row {
        const char* name;
        QByteArray character;
    } rows[] = {
        {"ASCII", "a"},
        {"two bytes", "\xC3\xA9"},
        {"three bytes", "\xE4\xB8\xAD"},
        {"four bytes", "\xF0\x9F\x98\x80"},
    };
    for (const Row& row : rows) {
        for (qsizetype inside = 1; inside <= row.character.size(); ++inside) {
            SCOPED_TRACE(std::string(row.name) + ", cut after byte " + std::to_string(inside));
            // The filler puts the limit right after byte `inside` of the character. When that is
            // the last byte, the character is kept. Otherwise, the whole character is dropped. For
            // a 3-byte character with inside = 2, only the x filler remains. The 100 trailing y
            // bytes are always cut.
            const qsizetype filler = static_cast<qsizetype>(kMessageLogMaxLineBytes) - inside;
            const QByteArray line = QByteArray(filler, 'x') + row.character + QByteArray(100, 'y');
            const std::deque<QString> lines = ParseMessageLog(kBom + "before\r\n" + line + "\r\nafter\r\n");
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[0], QStringLiteral("before"));
            EXPECT_EQ(lines[2], QStringLiteral("after"));
            const QByteArray kept = lines[1].toUtf8();
            const bool whole = inside == row.character.size();
            EXPECT_EQ(kept, QByteArray(filler, 'x') + (whole ? row.character : QByteArray()));
            EXPECT_FALSE(lines[1].contains(QChar::ReplacementCharacter));
        }
    }
}

TEST(MessageLogFormat, StampIsZeroPadded)
{
    // Each field below ten must come out with a leading zero.
    platform::DateTime when;
    when.year = 2024;
    when.month = 3;
    when.day = 7;
    when.hour = 4;
    when.minute = 5;
    when.second = 9;
    EXPECT_EQ(ChatTimeStamp(when), QStringLiteral("2024-03-07 04:05:09"));
}

TEST(MessageLogFormat, StampNowFollowsTheClockWhicheverWayItMoves)
{
    // Every move of the wall clock, forward and back and on either side of
    // 1970, shows in the next stamp; a move within the second does not.
    testsupport::FakeClock clock(0, 0);
    // While installed, the fake clock is the time that ChatTimeStampNow reads, as the
    // setUnixTimeNs steps below show.
    testsupport::FakeClock::Installed installed(clock);
    struct Step {
        const char* name;
        std::int64_t unixNs;
        const char* stamp;
    } steps[] = {
        {"the epoch", 0, "1970-01-01 00:00:00"},
        {"within the same second", 999999999, "1970-01-01 00:00:00"},
        {"the next second", 1000000000, "1970-01-01 00:00:01"},
        {"a day later", 86400LL * 1000000000LL + 5, "1970-01-02 00:00:00"},
        {"back to the epoch", 1, "1970-01-01 00:00:00"},
        {"a nanosecond before the epoch", -1, "1969-12-31 23:59:59"},
        {"a second before that", -1000000001, "1969-12-31 23:59:58"},
        {"2024", 1704067200LL * 1000000000LL + 500000000, "2024-01-01 00:00:00"},
    };
    // Stamps round down to the earlier second, also before 1970. One nanosecond before the epoch
    // is 23:59:59 of the previous day, not the epoch itself.
    for (const Step& step : steps) {
        clock.setUnixTimeNs(step.unixNs);
        EXPECT_EQ(ChatTimeStampNow(), QString::fromLatin1(step.stamp)) << step.name;
        // ChatTimeStampNow must agree with formatting platform::UtcNow() through ChatTimeStamp.
        EXPECT_EQ(ChatTimeStampNow(), ChatTimeStamp(platform::UtcNow())) << step.name;
    }
}

class MessageLogStore : public testsupport::NodeFolderFixture {
protected:
    void SetUp() override
    {
        NodeFolderFixture::SetUp();
        // The load state is reset before and after each test, so a load in one test cannot allow
        // or block a save in the next.
        ResetMessageLogLoadForTest();
    }
    void TearDown() override
    {
        ResetMessageLogLoadForTest();
        NodeFolderFixture::TearDown();
    }
    std::deque<QString> Log()
    {
        // Copies g_MessageLog under its lock, so the test never reads the deque while another
        // thread changes it.
        CriticalSectionGuard guard(g_MessageLogLock);
        return g_MessageLog;
    }
};

TEST_F(MessageLogStore, AddChatLineKeepsTheNewestFifty)
{
    // Fifty-one adds push out the first line, "1".
    for (int i = 1; i <= 51; ++i)
        AddChatLine(QString::number(i));
    const std::deque<QString> log = Log();
    ASSERT_EQ(log.size(), 50u);
    EXPECT_EQ(log.front(), QStringLiteral("2"));
    EXPECT_EQ(log.back(), QStringLiteral("51"));
}

TEST_F(MessageLogStore, SaveAndLoadRoundTrip)
{
    EXPECT_FALSE(LoadMessageLog()); // no file yet: nothing to protect
    const std::deque<QString> lines = Lines({"2024-01-01 00:00:00 [Bob]:\r\nhi\\there\r\n",
                                             "2024-01-01 00:00:01 (You to Bob):\r\nx\ny\r\n"});
    for (const QString& line : lines)
        AddChatLine(line);
    ASSERT_TRUE(SaveMessageLog());
    EXPECT_EQ(ReadBytes("MessageLog.txt"), EncodeMessageLog(lines));
    ASSERT_TRUE(LoadMessageLog());
    // The lone LF and the backslash-'t' pair survive; the lone LF comes back as CR LF.
    const std::deque<QString> loaded = Log();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0], lines[0]);
    // The lone LF was saved as backslash-n, so it loads back as CR LF and the line differs from
    // what was added.
    EXPECT_EQ(loaded[1], QStringLiteral("2024-01-01 00:00:01 (You to Bob):\r\nx\r\ny\r\n"));
}

TEST_F(MessageLogStore, AStartThatEndedBeforeTheLoadNeverEmptiesTheFile)
{
    const QByteArray existing = kBom + "kept\r\n";
    WriteBytes("MessageLog.txt", existing);
    // The log was never loaded and a file exists, so the save returns false and leaves the file's
    // bytes as they were.
    EXPECT_FALSE(SaveMessageLog());
    EXPECT_EQ(ReadBytes("MessageLog.txt"), existing);
}

TEST_F(MessageLogStore, WithoutAFileAnUnloadedLogMayBeSaved)
{
    // No file and no load: nothing is there to lose, so the first save writes the file.
    AddChatLine(QStringLiteral("first"));
    EXPECT_TRUE(SaveMessageLog());
    EXPECT_EQ(ReadBytes("MessageLog.txt"), kBom + "first\r\n");
}

// A file that cannot be loaded would stop the chat history for good, run
// after run: the next save replaces it, and the load says why it could not.
TEST_F(MessageLogStore, AFileThatCannotBeReadIsReplacedAtTheNextSave)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* why;
    } cases[] = {
        {"larger than the read limit",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF" << "kept?\r\n";
             // resize_file pads with zero bytes until the file is one byte over
             // kMaxMessageLogBytes.
             std::filesystem::resize_file(path, kMaxMessageLogBytes + 1);
         },
         "larger than 67108864 bytes"},
        {"a FIFO in its place", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "not a regular file"},
    };
    // Each case starts unloaded, with a file the load cannot read. The load must fail with a
    // message naming the file and the reason, and leave the log empty. The next save must replace
    // the file, and a later load must read it with an empty message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetMessageLogLoadForTest();
        std::filesystem::remove(Path("MessageLog.txt"));
        c.make(Path("MessageLog.txt"));
        QString problem;
        EXPECT_FALSE(LoadMessageLog(&problem));
        EXPECT_TRUE(problem.startsWith(QStringLiteral("MessageLog.txt could not be read ("))) << problem.toStdString();
        EXPECT_TRUE(problem.contains(QLatin1String(c.why))) << problem.toStdString();
        EXPECT_TRUE(problem.endsWith(QStringLiteral("; it is replaced at the next save"))) << problem.toStdString();
        EXPECT_TRUE(Log().empty());
        AddChatLine(QStringLiteral("new"));
        ASSERT_TRUE(SaveMessageLog());
        EXPECT_EQ(ReadBytes("MessageLog.txt"), kBom + "new\r\n");
        ASSERT_TRUE(LoadMessageLog(&problem)) << "the next start reads it again";
        EXPECT_TRUE(problem.isEmpty());
    }
}

TEST_F(MessageLogStore, AFileOfExactlyTheReadLimitIsLoaded)
{
    {
        std::ofstream file(Path("MessageLog.txt"), std::ios::binary);
        file << "\xEF\xBB\xBF" << "2024-01-01 00:00:00 [system]:\\nfirst\\n\r\n";
        file << std::string(1 << 20, 'x') << "\r\n";
    }
    // The file is cut or padded to exactly kMaxMessageLogBytes, which the load must still accept.
    std::filesystem::resize_file(Path("MessageLog.txt"), kMaxMessageLogBytes);
    QString problem;
    ASSERT_TRUE(LoadMessageLog(&problem));
    EXPECT_TRUE(problem.isEmpty());
    const std::deque<QString> log = Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front(), QStringLiteral("2024-01-01 00:00:00 [system]:\r\nfirst\r\n"));
}

TEST_F(MessageLogStore, AFolderInItsPlaceIsLeftAlone)
{
    std::filesystem::create_directory(Path("MessageLog.txt"));
    QString problem;
    // A folder cannot be loaded, and the save fails too because its rename cannot replace a
    // folder. The folder stays.
    EXPECT_FALSE(LoadMessageLog(&problem));
    EXPECT_FALSE(problem.isEmpty());
    AddChatLine(QStringLiteral("new"));
    EXPECT_FALSE(SaveMessageLog()) << "a file cannot be renamed over a folder";
    EXPECT_TRUE(std::filesystem::is_directory(Path("MessageLog.txt")));
}

TEST_F(MessageLogStore, ALoadedLogReplacesTheFileWhole)
{
    WriteBytes("MessageLog.txt", kBom + "old\r\n");
    ASSERT_TRUE(LoadMessageLog());
    AddChatLine(QStringLiteral("new"));
    // After a load, the save writes the loaded lines followed by the new ones.
    ASSERT_TRUE(SaveMessageLog());
    EXPECT_EQ(ReadBytes("MessageLog.txt"), kBom + "old\r\nnew\r\n");
}

// The peak of resident memory that fn adds, in KiB, measured in a child
// process of its own (its peak starts at what it inherits); -1 on failure.
long PeakGrowthKiB(const std::function<void()>& fn)
{
    // Reads the VmHWM value, in KiB, from /proc/self/status. stol skips the spaces after the tag
    // and stops at the unit. It returns -1 if the tag is absent.
    auto peak = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6));
        return -1L;
    };
    int result[2];
    if (::pipe(result) != 0)
        return -1;
    // In the child, the peak starts at what the parent had, so the difference counts only what fn
    // added. _exit skips the exit handlers and test teardown that the child copied from the
    // parent.
    const pid_t child = ::fork();
    if (child == 0) {
        const long before = peak();
        fn();
        const long growth = peak() - before;
        (void)!::write(result[1], &growth, sizeof growth);
        ::_exit(0);
    }
    ::close(result[1]);
    // The parent closed its write end, so if the child dies without writing, read returns short
    // and the result is -1.
    long growth = -1;
    if (child < 0 || ::read(result[0], &growth, sizeof growth) != sizeof growth)
        growth = -1;
    ::close(result[0]);
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    return growth;
}

TEST_F(MessageLogStore, ALineOf32MiBIsCutOnLoadWithinBoundedMemory)
{
    {
        // The middle line holds 32 MiB of z bytes between two short lines. The load must keep all
        // three lines, with the middle one cut to exactly kMessageLogMaxLineBytes of UTF-8.
        std::ofstream file(Path("MessageLog.txt"), std::ios::binary);
        file << "\xEF\xBB\xBF" << "2024-01-01 00:00:00 [system]:\\nbefore\\n\r\n";
        const std::string piece(1 << 20, 'z');
        file << "2024-01-01 00:00:01 [Eve]:\\n";
        for (int i = 0; i < 32; ++i)
            file << piece;
        file << "\r\n2024-01-01 00:00:02 [system]:\\nafter\\n\r\n";
    }
    ASSERT_GT(std::filesystem::file_size(Path("MessageLog.txt")), 32u << 20);

    ASSERT_TRUE(LoadMessageLog());
    const std::deque<QString> log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], QStringLiteral("2024-01-01 00:00:00 [system]:\r\nbefore\r\n"));
    EXPECT_TRUE(log[1].startsWith(QStringLiteral("2024-01-01 00:00:01 [Eve]:\r\nzzz")));
    EXPECT_EQ(static_cast<std::size_t>(log[1].toUtf8().size()), kMessageLogMaxLineBytes);
    EXPECT_EQ(log[2], QStringLiteral("2024-01-01 00:00:02 [system]:\r\nafter\r\n"));

    // Reading the whole file at once took its size and twice that again as
    // text; piece by piece the load holds little more than the cut line.
    const long growth = PeakGrowthKiB([] { LoadMessageLog(); });
    ASSERT_GE(growth, 0);
    // Growth under 16 MiB is less than the 32 MiB line itself, so the load must read the file in
    // pieces.
    EXPECT_LT(growth, 16 * 1024) << "KiB";
}

TEST_F(MessageLogStore, ASaveWritesWithNoLockHeldAndNeverOverAFreshSave)
{
    AddChatLine(QStringLiteral("first"));
    // The first save stops after it copied its lines; a second save of more
    // lines runs to the end meanwhile. The first, let go, must not put its
    // older lines back.
    std::mutex lock;
    std::condition_variable changed;
    bool firstCopied = false;
    bool releaseFirst = false;
    int calls = 0;
    std::vector<int> heldLocks;
    // The hook runs inside each save. It records HeldLockCount, and on the first call it signals,
    // then blocks until released. That holds the older save paused after it copied its lines.
    SetMessageLogSaveHookForTest([&] {
        std::unique_lock<std::mutex> guard(lock);
        heldLocks.push_back(HeldLockCount());
        if (++calls == 1) {
            firstCopied = true;
            changed.notify_all();
            changed.wait(guard, [&] { return releaseFirst; });
        }
    });
    std::thread older([] { EXPECT_TRUE(SaveMessageLog()); });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return firstCopied; });
    }
    // The list stays free for others while a save is under way.
    AddChatLine(QStringLiteral("second"));
    // This newer save runs to the end while the older one is blocked, and writes both lines.
    EXPECT_TRUE(SaveMessageLog());
    EXPECT_EQ(ReadBytes("MessageLog.txt"), kBom + "first\r\nsecond\r\n");
    {
        std::lock_guard<std::mutex> guard(lock);
        releaseFirst = true;
    }
    changed.notify_all();
    older.join();
    // The hook captures locals by reference, so it is cleared before they go out of scope.
    SetMessageLogSaveHookForTest({});
    EXPECT_EQ(ReadBytes("MessageLog.txt"), kBom + "first\r\nsecond\r\n");
    // Both saves reached the hook with no critical section held.
    EXPECT_EQ(heldLocks, (std::vector<int>{0, 0}));
}

// Senders that end files together save together; a save that finds another
// covering its lines returns, but only once they are on disk.
TEST_F(MessageLogStore, EverySaveOfManyAtOnceReturnsWithItsLineOnDisk)
{
    constexpr int kThreads = 8;
    // Eight senders with five lines each make forty lines, within the fifty kept, so the final
    // file must hold exactly forty CR LF.
    constexpr int kLinesEach = 5; // 40 lines: none pushed out by the newest fifty
    EXPECT_FALSE(LoadMessageLog()); // no file yet: saves may write it
    std::atomic<int> missing{0};
    {
        // jthreads join when the block ends, so the checks below run only after every sender is
        // done.
        std::vector<std::jthread> senders;
        for (int t = 0; t < kThreads; ++t)
            senders.emplace_back([&, t] {
                for (int i = 0; i < kLinesEach; ++i) {
                    const QString line = QStringLiteral("sender %1 line %2").arg(t).arg(i);
                    AddChatLine(line);
                    // A save counts only if it returns true and the file at that moment already
                    // holds this sender's own line.
                    if (!SaveMessageLog() || !ReadBytes("MessageLog.txt").contains(line.toUtf8() + "\r\n"))
                        ++missing;
                }
            });
    }
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(ReadBytes("MessageLog.txt").count("\r\n"), kThreads * kLinesEach);
}

} // namespace
