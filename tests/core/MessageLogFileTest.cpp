#include "core/Globals.h"
#include "core/MessageLogFile.h"
#include "platform/Clock.h"
#include "support/FakeClock.h"
#include "support/NodeFolderFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

std::deque<QString> Lines(std::initializer_list<const char*> texts)
{
    std::deque<QString> lines;
    for (const char* t : texts)
        lines.push_back(QString::fromUtf8(t));
    return lines;
}

const QByteArray kBom("\xEF\xBB\xBF", 3);

TEST(MessageLogFormat, EncodesBomAndEscapedLines)
{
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

TEST(MessageLogFormat, StampIsZeroPadded)
{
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
    for (const Step& step : steps) {
        clock.setUnixTimeNs(step.unixNs);
        EXPECT_EQ(ChatTimeStampNow(), QString::fromLatin1(step.stamp)) << step.name;
        EXPECT_EQ(ChatTimeStampNow(), ChatTimeStamp(platform::UtcNow())) << step.name;
    }
}

class MessageLogStore : public testsupport::NodeFolderFixture {
protected:
    void SetUp() override
    {
        NodeFolderFixture::SetUp();
        ResetMessageLogLoadForTest();
    }
    void TearDown() override
    {
        ResetMessageLogLoadForTest();
        NodeFolderFixture::TearDown();
    }
    std::deque<QString> Log()
    {
        CriticalSectionGuard guard(g_MessageLogLock);
        return g_MessageLog;
    }
};

TEST_F(MessageLogStore, AddChatLineKeepsTheNewestFifty)
{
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
    EXPECT_EQ(loaded[1], QStringLiteral("2024-01-01 00:00:01 (You to Bob):\r\nx\r\ny\r\n"));
}

TEST_F(MessageLogStore, AStartThatEndedBeforeTheLoadNeverEmptiesTheFile)
{
    const QByteArray existing = kBom + "kept\r\n";
    WriteBytes("MessageLog.txt", existing);
    EXPECT_FALSE(SaveMessageLog());
    EXPECT_EQ(ReadBytes("MessageLog.txt"), existing);
}

TEST_F(MessageLogStore, WithoutAFileAnUnloadedLogMayBeSaved)
{
    AddChatLine(QStringLiteral("first"));
    EXPECT_TRUE(SaveMessageLog());
    EXPECT_EQ(ReadBytes("MessageLog.txt"), kBom + "first\r\n");
}

TEST_F(MessageLogStore, AFileThatCannotBeReadIsNeverReplaced)
{
    // A folder in the file's place reads as an error, like a file without permission.
    std::filesystem::create_directory(Path("MessageLog.txt"));
    EXPECT_FALSE(LoadMessageLog());
    AddChatLine(QStringLiteral("new"));
    EXPECT_FALSE(SaveMessageLog());
    EXPECT_TRUE(std::filesystem::is_directory(Path("MessageLog.txt")));
}

TEST_F(MessageLogStore, ALoadedLogReplacesTheFileWhole)
{
    WriteBytes("MessageLog.txt", kBom + "old\r\n");
    ASSERT_TRUE(LoadMessageLog());
    AddChatLine(QStringLiteral("new"));
    ASSERT_TRUE(SaveMessageLog());
    EXPECT_EQ(ReadBytes("MessageLog.txt"), kBom + "old\r\nnew\r\n");
}

} // namespace
