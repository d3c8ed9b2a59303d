#include "WindowFixture.h"
#include "core/Globals.h"
#include "ui/ChatLines.h"
#include "ui/TForm1.h"

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextEdit>
#include <cstdlib>
#include <ctime>

namespace {

TEST(ChatLines, ColourRules)
{
    struct Case {
        const char* line;
        ChatLineKind kind;
    } cases[] = {
        {"2026-01-01 10:00:00 [(-- YOU --)]: hello", ChatLineKind::Own},
        {"2026-01-01 10:00:00 (You to bob): hi bob", ChatLineKind::Own},
        {"2026-01-01 10:00:00 [SyStEm]: file arrived", ChatLineKind::System},
        {"2026-01-01 10:00:00 [bob]: hello", ChatLineKind::Other},
        {"2026-01-01 10:00:00 [system] transfer done", ChatLineKind::System},
        {"no label at all", ChatLineKind::Plain},
        {"]: before [ the label", ChatLineKind::Plain},
        {"2026-01-01 10:00:00 [you]: lower-case you is someone else", ChatLineKind::Other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChatLineColorKind(QString::fromUtf8(c.line)), c.kind) << c.line;
    EXPECT_EQ(ChatLineColor(QStringLiteral("x [bob]: y"), Qt::black), QColor(0, 0, 139));
    EXPECT_EQ(ChatLineColor(QStringLiteral("plain"), Qt::red), QColor(Qt::red));
}

TEST(ChatLines, WhichLinesBelongToAPeer)
{
    struct Case {
        const char* nick;
        const char* line;
        bool belongs;
    } cases[] = {
        {"bob", "2026-01-01 10:00:00 (You to bob): hi", true},
        {"bo", "2026-01-01 10:00:00 (You to bob): hi", false},
        {"bob", "2026-01-01 10:00:00 [bob]: hello", true},
        {"bob", "2026-01-01 10:00:00 [Bob]: hello", false},
        {"bob", "2026-01-01 10:00:00 [system]: sent a.txt to bob", true},
        {"bob", "2026-01-01 10:00:00 [system]: received a.txt from bob", true},
        {"bo", "2026-01-01 10:00:00 [system]: sent a.txt to bob", true},
        {"bob", "2026-01-01 10:00:00 [system]: sent a.txt to alice", false},
        {"bob", "2026-01-01 10:00:00 [alice]: talking to bob", false},
        {"", "2026-01-01 10:00:00 [bob]: hello", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LineBelongsToPeer(QString::fromUtf8(c.nick), QString::fromUtf8(c.line)), c.belongs)
            << c.nick << " / " << c.line;
}

class LocalTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        FOldTz = tz ? tz : "";
        FHadTz = tz != nullptr;
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override
    {
        if (FHadTz)
            setenv("TZ", FOldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string FOldTz;
    bool FHadTz = false;
};

TEST_F(LocalTime, StampsBecomeLocalTime)
{
    struct Case {
        const char* line;
        const char* shown;
    } cases[] = {
        {"2026-01-15 10:00:00 [bob]: hi", "2026-01-15 11:00:00 [bob]: hi"},
        {"2026-07-15 10:00:00 [bob]: summer", "2026-07-15 12:00:00 [bob]: summer"},
        {"2026-12-31 23:30:00", "2027-01-01 00:30:00"},
        {"2026-01-15 10:00:0", "2026-01-15 10:00:0"},
        {"older line without a stamp", "older line without a stamp"},
        {"2026-13-01 10:00:00 bad month", "2026-13-01 10:00:00 bad month"},
        {"2026-04-31 10:00:00 no such day", "2026-04-31 10:00:00 no such day"},
        {"2026/01/15 10:00:00 other separators", "2026/01/15 10:00:00 other separators"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UtcLineToLocal(QString::fromUtf8(c.line)), QString::fromUtf8(c.shown)) << c.line;
}

class ChatView : public uitest::WidgetFixture {};

TEST_F(ChatView, NewestFirstColouredAndNeverMarkup)
{
    g_MessageLog = {QStringLiteral("2026-01-01 10:00:00 [bob]: <b>not bold</b> &amp;"),
                    QStringLiteral("2026-01-01 10:00:01 [(-- YOU --)]: mine"),
                    QStringLiteral("2026-01-01 10:00:02 [system]: done")};
    TForm1 form;
    form.UpdateChatViews();
    QTextBlock block = form.Memo3->document()->firstBlock();
    ASSERT_TRUE(block.isValid());
    EXPECT_TRUE(block.text().endsWith(QStringLiteral("[system]: done")));
    EXPECT_EQ(block.begin().fragment().charFormat().foreground().color(), QColor(64, 64, 64));
    block = block.next();
    EXPECT_TRUE(block.text().endsWith(QStringLiteral("mine")));
    EXPECT_EQ(block.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    block = block.next();
    EXPECT_TRUE(block.text().endsWith(QStringLiteral("[bob]: <b>not bold</b> &amp;"))) << block.text().toStdString();
    EXPECT_EQ(block.begin().fragment().charFormat().fontWeight(), QFont::Bold);
    EXPECT_EQ(block.begin().fragment().charFormat().foreground().color(), QColor(0, 0, 139));
    EXPECT_EQ(form.Memo3->textCursor().position(), 0);

    g_MessageLog.clear();
    form.UpdateChatViews();
    EXPECT_TRUE(form.Memo3->toPlainText().trimmed().isEmpty());
}

} // namespace

namespace {
TEST_F(ChatView, ARefreshAfterTheCloseFreedTheLockShowsNothing)
{
    g_MessageLog = {QStringLiteral("2026-01-01 10:00:00 [bob]: hi")};
    TForm1 form;
    FreeMessageLogLock();
    form.UpdateChatViews();
    EXPECT_TRUE(form.Memo3->toPlainText().trimmed().isEmpty());
    InitUnit1Globals(); // makes the lock again for the tests after this one
}
} // namespace
