/*
 * Tests how chat-log lines are classified by colour, matched to a peer, moved from UTC stamps to
 * local time and wrapped in direction isolates, then how TForm1 draws them in Memo3 and in the
 * peer panel's PeerHistory. The pure functions are checked against tables; LocalTime pins TZ to a
 * fixed rule for its tests and restores it afterwards. The widget tests fill g_MessageLog, call
 * UpdateChatViews and read back text blocks, formats and glyph positions. The X11 subclass then
 * reads pixels from the screen to check that own lines sit on the right and that a right-to-left
 * nickname does not reorder its header.
 */
#include "PeerViewFixture.h"
#include "WindowFixture.h"
#include "core/Globals.h"
#include "ui/ChatLines.h"
#include "ui/TForm1.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <cstdlib>
#include <ctime>

namespace {

// What a person reads: the text without the invisible direction isolates.
QString Visible(QString text)
{
    // Both isolate characters are removed wherever they occur, so checks compare against the text
    // as stored.
    return text.remove(QChar(0x2068)).remove(QChar(0x2069));
}

TEST(ChatLines, ColourRules)
{
    // The own label must match exactly, system labels match in any letter case, and a private
    // marker counts only after a stamp.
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
        // Only this node's own label makes a line ours, not a nickname with YOU in it.
        {"2026-01-01 10:00:00 [YOUSSEF]:\r\nsalam\r\n", ChatLineKind::Other},
        {"2026-01-01 10:00:00 [YOUNG]:\r\nhey\r\n", ChatLineKind::Other},
        {"2026-01-01 10:00:00 [(-- you --)]:\r\nnot ours\r\n", ChatLineKind::Other},
        {"2026-01-01 10:00:00 [ (-- YOU --)]:\r\nnot ours\r\n", ChatLineKind::Other},
        {"2026-01-01 10:00:00 [(-- YOU --)]:\r\nours\r\n", ChatLineKind::Own},
        // The private marker counts only where a private text has it.
        {"2026-01-01 10:00:00 [bob]:\r\nI saw (You to carol): in my log\r\n", ChatLineKind::Other},
        {"(You to bob): an old line without a stamp", ChatLineKind::Plain},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChatLineColorKind(QString::fromUtf8(c.line)), c.kind) << c.line;
    // Other people's lines are dark blue (0, 0, 139); plain lines keep the colour passed in.
    EXPECT_EQ(ChatLineColor(QStringLiteral("x [bob]: y"), Qt::black), QColor(0, 0, 139));
    EXPECT_EQ(ChatLineColor(QStringLiteral("plain"), Qt::red), QColor(Qt::red));
}

TEST(ChatLines, WhichLinesBelongToAPeer)
{
    // A private line matches the nick exactly inside "(You to ...)", and a peer's own line matches
    // its label case-sensitively. A system line matches when the nick appears anywhere in it, so
    // "bo" matches a line about bob. An empty nick matches nothing.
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
        // Saves the current TZ, including whether it was set at all, so TearDown can restore it or
        // unset it.
        const char* tz = std::getenv("TZ");
        FOldTz = tz ? tz : "";
        FHadTz = tz != nullptr;
        // A POSIX TZ rule: one hour ahead of UTC in winter and two in summer, as the expected
        // stamps below show.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // tzset makes the C library reread TZ; without it, local-time conversion could keep the
        // previous zone.
        tzset();
    }
    void TearDown() override
    {
        if (FHadTz)
            setenv("TZ", FOldTz.c_str(), 1);
        else
            unsetenv("TZ");
        // Rereads TZ so later tests see the restored zone.
        tzset();
    }
    std::string FOldTz;
    bool FHadTz = false;
};

TEST_F(LocalTime, StampsBecomeLocalTime)
{
    // January gains one hour and July two, and 23:30 on 31 December rolls into the next year.
    // Stamps that are too short, out of range, for a day that does not exist, or that use other
    // separators are left as written.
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

TEST_F(LocalTime, ShownTextIsolatesTheNameAndEachLineOfText)
{
    // \u2068 .. \u2069: first strong isolate .. pop directional isolate.
    struct Case {
        // Each stamp moves one hour (winter). In the multi-line form, the name (in brackets or
        // after "You to") and each non-empty text line get their own isolate pair, and blank lines
        // get none. In the one-line form only the name is isolated, and an empty name gets
        // nothing.
        const char* line;
        const char* shown;
    } cases[] = {
        {"2026-12-17 06:54:05 [نيكو]:\r\nمرحبا\r\n", "2026-12-17 07:54:05 [\u2068نيكو\u2069]:\r\n\u2068مرحبا\u2069\r\n"},
        {"2026-12-17 06:54:05 (You to نيكو):\r\nhi\r\n\r\nbye\r\n",
         "2026-12-17 07:54:05 (You to \u2068نيكو\u2069):\r\n\u2068hi\u2069\r\n\r\n\u2068bye\u2069\r\n"},
        {"2026-12-17 06:54:05 [system]:\r\nFile \"a.txt\" sent to bob\r\n",
         "2026-12-17 07:54:05 [\u2068system\u2069]:\r\n\u2068File \"a.txt\" sent to bob\u2069\r\n"},
        {"2026-12-17 06:54:05 [bob]: one line", "2026-12-17 07:54:05 [\u2068bob\u2069]: one line"},
        // A header whose markers are not both in it keeps its text as written.
        {"2026-12-17 06:54:05 [bob\r\n]: text", "2026-12-17 07:54:05 [bob\r\n\u2068]: text\u2069"},
        {"older line without a stamp", "older line without a stamp"},
        {"2026-12-17 06:54:05 []:\r\n", "2026-12-17 07:54:05 []:\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChatLineShownText(QString::fromUtf8(c.line)), QString::fromUtf8(c.shown)) << c.line;
}

class ChatView : public uitest::WidgetFixture {};

TEST_F(ChatView, NewestFirstColouredAndNeverMarkup)
{
    // Stored oldest first; the view must show them newest first.
    g_MessageLog = {QStringLiteral("2026-01-01 10:00:00 [bob]: <b>not bold</b> &amp;"),
                    QStringLiteral("2026-01-01 10:00:01 [(-- YOU --)]: mine"),
                    QStringLiteral("2026-01-01 10:00:02 [system]: done")};
    TForm1 form;
    form.UpdateChatViews();
    // The first block is the newest line, the system one.
    QTextBlock block = form.Memo3->document()->firstBlock();
    ASSERT_TRUE(block.isValid());
    EXPECT_TRUE(Visible(block.text()).endsWith(QStringLiteral("[system]: done")));
    // System lines are drawn in grey (64, 64, 64).
    EXPECT_EQ(block.begin().fragment().charFormat().foreground().color(), QColor(64, 64, 64));
    block = block.next();
    EXPECT_TRUE(Visible(block.text()).endsWith(QStringLiteral("mine")));
    // Own lines are aligned right.
    EXPECT_EQ(block.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    block = block.next();
    // Markup and entities stay as literal text, so the line is not interpreted as HTML.
    EXPECT_TRUE(Visible(block.text()).endsWith(QStringLiteral("[bob]: <b>not bold</b> &amp;")))
        << block.text().toStdString();
    // Other people's lines start bold and dark blue.
    EXPECT_EQ(block.begin().fragment().charFormat().fontWeight(), QFont::Bold);
    EXPECT_EQ(block.begin().fragment().charFormat().foreground().color(), QColor(0, 0, 139));
    // The cursor sits at the top, on the newest line.
    EXPECT_EQ(form.Memo3->textCursor().position(), 0);

    g_MessageLog.clear();
    // An empty log empties the view instead of keeping the old lines.
    form.UpdateChatViews();
    EXPECT_TRUE(form.Memo3->toPlainText().trimmed().isEmpty());
}

} // namespace

namespace {
TEST_F(ChatView, ARefreshAfterTheCloseFreedTheLockShowsNothing)
{
    g_MessageLog = {QStringLiteral("2026-01-01 10:00:00 [bob]: hi")};
    TForm1 form;
    // With the lock freed, a refresh shows an empty view even though g_MessageLog still holds a
    // line.
    FreeMessageLogLock();
    form.UpdateChatViews();
    EXPECT_TRUE(form.Memo3->toPlainText().trimmed().isEmpty());
    InitUnit1Globals(); // makes the lock again for the tests after this one
}
} // namespace

namespace {

// The real window, shown before its chat views are first filled, with a
// peer whose nickname is written right to left.
class ChatViewsShown : public uitest::PeerViewFixture {
protected:
    static constexpr double kNikoUid = 7001.0;

    void SetUp() override
    {
        PeerViewFixture::SetUp();
        AddPeer(kNikoUid, Niko(), 47361, 100, true);
        // The grid has to list the peer before OpenNikosPanel clicks it.
        FForm->UpdatePeerGrid();
        CriticalSectionGuard guard(g_MessageLogLock);
        // Six lines: bob, the right-to-left peer, two nicknames that begin with YOU, this node's
        // own line and a private line to the peer.
        g_MessageLog = {
            QStringLiteral("2026-12-17 07:54:05 [bob]:\r\nhello\r\n"),
            QStringLiteral("2026-12-17 07:54:05 [") + Niko() + QStringLiteral("]:\r\n")
                + QString::fromUtf8("مرحبا") + QStringLiteral("\r\n"),
            QStringLiteral("2026-12-17 07:54:06 [YOUSSEF]:\r\nsalam\r\n"),
            QStringLiteral("2026-12-17 07:54:06 [YOUNG]:\r\nhey\r\n"),
            QStringLiteral("2026-12-17 07:54:07 [(-- YOU --)]:\r\nmine\r\n"),
            QStringLiteral("2026-12-17 07:54:08 (You to ") + Niko() + QStringLiteral("):\r\nto niko\r\n"),
        };
    }

    static QString Niko() { return QString::fromUtf8("نيكو"); }

    void ShowWindow()
    {
        FForm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
        // Pending events are processed so layout and painting settle before the first fill.
        QCoreApplication::processEvents();
    }
    void OpenNikosPanel()
    {
        QTableWidget* grid = FForm->PeerGrid;
        // Clicks the centre of the grid's first cell, which must open the peer panel.
        FForm->PeerGridMouseDown(grid->visualRect(grid->model()->index(0, 0)).center());
        ASSERT_FALSE(FForm->PanelPeer->isHidden());
    }

    static QTextBlock BlockWith(const QTextEdit* view, const QString& text)
    {
        // Matches on the visible text, so the display isolates do not break the search; an invalid
        // block means not found.
        for (QTextBlock block = view->document()->firstBlock(); block.isValid(); block = block.next())
            if (Visible(block.text()).contains(text))
                return block;
        return {};
    }
    // Where the view draws a character of a block, in viewport pixels.
    static qreal XOf(const QTextEdit* view, const QTextBlock& block, qsizetype at)
    {
        const QTextLayout* layout = block.layout();
        // The layout's x plus the cursor's x on the block's first line, minus the horizontal
        // scroll; only the first line is measured.
        return layout->position().x() + layout->lineAt(0).cursorToX(int(at)) - view->horizontalScrollBar()->value();
    }
    static qreal LeftOf(const QTextEdit* view, const QTextBlock& block)
    {
        // Takes the minimum over every cursor position, because in right-to-left runs the first
        // character is not the leftmost. block.length() counts the block separator, so length() -
        // 1 is the end of the text.
        qreal left = XOf(view, block, 0);
        for (qsizetype at = 1; at <= block.length() - 1; ++at)
            left = std::min(left, XOf(view, block, at));
        return left;
    }

    struct Placed {
        const char* Text; // a piece of a block's text
        bool Right;       // where its line goes: the person's own on the right
    };
    // Memo3 with every line, then the panel of the peer with the
    // right-to-left nickname: its private text and its group text.
    static std::vector<Placed> GroupView()
    {
        // Own lines and the private line to the peer go on the right. Every other line, including
        // the right-to-left greeting and the two YOU nicknames, goes on the left.
        return {{"[bob]:", false}, {"hello", false},  {"[YOUSSEF]:", false}, {"[YOUNG]:", false},
                {"salam", false},  {"[(-- YOU --)]:", true}, {"mine", true}, {"(You to ", true},
                {"to niko", true}, {"مرحبا", false}};
    }
    // The panel shows only the lines about the peer: the private text to it and its greeting in
    // the group.
    static std::vector<Placed> PanelView() { return {{"(You to ", true}, {"to niko", true}, {"مرحبا", false}}; }
};

TEST_F(ChatViewsShown, OwnLinesRightFromTheFirstFillAndEveryHeaderLeftToRight)
{
    // The window is shown first, so the first fill happens on a visible window.
    ShowWindow();
    const std::deque<QString> stored = g_MessageLog;
    FForm->UpdateChatViews();
    OpenNikosPanel();
    QCoreApplication::processEvents();
    for (QTextEdit* view : {FForm->Memo3, FForm->PeerHistory}) {
        SCOPED_TRACE(view->objectName().toStdString());
        // Right-placed blocks must start past the middle of the viewport, and left-placed ones
        // within 10 pixels of its left edge.
        const qreal middle = view->viewport()->width() / 2.0;
        for (const Placed& placed : view == FForm->Memo3 ? GroupView() : PanelView()) {
            const QTextBlock block = BlockWith(view, QString::fromUtf8(placed.Text));
            ASSERT_TRUE(block.isValid()) << placed.Text;
            if (placed.Right)
                EXPECT_GT(LeftOf(view, block), middle) << placed.Text;
            else
                EXPECT_LT(LeftOf(view, block), 10) << placed.Text;
            // Every block keeps left-to-right direction, even one with right-to-left text, so
            // alignment alone decides the side.
            EXPECT_EQ(block.blockFormat().layoutDirection(), Qt::LeftToRight) << placed.Text;
        }
        // The header of a line about the peer: stamp, then its name, then the colon.
        const QTextBlock header = BlockWith(view, Niko() + (view == FForm->Memo3 ? "]:" : "):"));
        ASSERT_TRUE(header.isValid());
        // In the 19-character stamp, index 0 is the date, 11 the first digit of the hour and 18
        // the last digit of the seconds; the name and the colon follow.
        const qsizetype name = header.text().indexOf(Niko());
        const qsizetype colon = header.text().lastIndexOf(QLatin1Char(':'));
        EXPECT_LT(XOf(view, header, 0), XOf(view, header, 11)) << "the date before the time";
        EXPECT_LT(XOf(view, header, 18), XOf(view, header, name)) << "the time before the name";
        EXPECT_LT(XOf(view, header, name), XOf(view, header, colon)) << "the name before the colon";
    }
    EXPECT_EQ(g_MessageLog, stored) << "the stored lines keep their text";
}

// The same as a person sees it on an X server: ink read back from the
// screen, with no resize between the window's showing and the first fill.
class ChatViewsOnX11 : public ChatViewsShown {
protected:
    void SetUp() override
    {
        // Skipped off xcb before any window is set up.
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "runs on Xvfb, inside DesktopOnX11.WindowTestsPassOnXvfb";
        ChatViewsShown::SetUp();
    }
    void TearDown() override
    {
        // SetUp skipped before the base set-up ran, so there is nothing to tear down.
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            return;
        ChatViewsShown::TearDown();
    }

    // The view's viewport as the X server holds it.
    QImage Screen(QTextEdit* view)
    {
        // Repaints at once and processes events so the grab sees the current text.
        view->viewport()->repaint();
        QCoreApplication::processEvents();
        QWidget* viewport = view->viewport();
        // The viewport's origin in window coordinates, because grabWindow takes the window's id
        // plus an offset.
        const QPoint at = viewport->mapTo(viewport->window(), QPoint(0, 0));
        return QGuiApplication::primaryScreen()
            ->grabWindow(viewport->window()->winId(), at.x(), at.y(), viewport->width(), viewport->height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }
    static bool Ink(QRgb pixel, const QColor& page)
    {
        // A pixel counts as ink when its red, green and blue differ from the page colour by more
        // than 150 in total, so faint edge pixels do not count.
        return std::abs(qRed(pixel) - page.red()) + std::abs(qGreen(pixel) - page.green())
                   + std::abs(qBlue(pixel) - page.blue())
               > 150;
    }
    // The pixel rows of a block's first line.
    static std::pair<int, int> Rows(const QTextEdit* view, const QTextBlock& block)
    {
        // The block's top in document coordinates minus the vertical scroll gives viewport rows;
        // the height is that of the first line.
        const QRectF box = view->document()->documentLayout()->blockBoundingRect(block);
        const int top = int(box.top()) - view->verticalScrollBar()->value();
        return {top, top + int(block.layout()->lineAt(0).height())};
    }
    // The leftmost column with ink in those rows; -1 when there is none.
    static int InkLeft(const QImage& image, std::pair<int, int> rows, const QColor& page)
    {
        int left = -1;
        // Rows are clipped to the image, and the x loop stops at the current best, so each row
        // only looks for ink further left.
        for (int y = std::max(rows.first, 0); y < std::min(rows.second, image.height()); ++y)
            for (int x = 0; x < image.width() && (left < 0 || x < left); ++x)
                if (Ink(image.pixel(x, y), page))
                    left = x;
        return left;
    }
};

TEST_F(ChatViewsOnX11, OwnLinesOnTheRightAndTheHeaderInOrder)
{
    ShowWindow();
    FForm->UpdateChatViews();
    OpenNikosPanel();
    for (QTextEdit* view : {FForm->Memo3, FForm->PeerHistory}) {
        SCOPED_TRACE(view->objectName().toStdString());
        const QColor page = view->viewport()->palette().color(view->viewport()->backgroundRole());
        QImage image;
        // Until the window's drawing has reached the server.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // Grabs again on each try, for up to 5000 ms, until the rows of the first block
                // show any ink.
                image = Screen(view);
                return InkLeft(image, Rows(view, view->document()->firstBlock()), page) >= 0;
            },
            5000));
        for (const Placed& placed : view == FForm->Memo3 ? GroupView() : PanelView()) {
            // The same placement rules as the layout test, measured in pixels of the grabbed
            // image.
            const int left = InkLeft(image, Rows(view, BlockWith(view, QString::fromUtf8(placed.Text))), page);
            ASSERT_GE(left, 0) << placed.Text << ": no ink";
            if (placed.Right)
                EXPECT_GT(left, image.width() / 2) << placed.Text << " of a " << image.width() << " px view";
            else
                EXPECT_LT(left, 10) << placed.Text;
        }
    }

    // Both headers carry the same stamp: drawn at the left of each and alike
    // pixel for pixel, when the name written right to left did not turn its
    // header around.
    QTextEdit* view = FForm->Memo3;
    const QColor page = view->viewport()->palette().color(QPalette::Base);
    const QImage image = Screen(view);
    const QTextBlock bob = BlockWith(view, QStringLiteral("[bob]:"));
    const QTextBlock niko = BlockWith(view, Niko() + "]:");
    const auto baseline = [&](const QTextBlock& block) {
        return Rows(view, block).first + int(block.layout()->lineAt(0).ascent());
    };
    // The ascent and descent of bob's first line frame the rows compared around each baseline.
    const int ascent = int(bob.layout()->lineAt(0).ascent());
    const int descent = int(bob.layout()->lineAt(0).descent());
    // The x just past the nineteenth character, where the stamp ends.
    const int stampEnd = int(XOf(view, bob, 19));
    int inked = 0;
    int differing = 0;
    // Compares the stamp area row by row at matching baselines; a pixel inked in one header but
    // not the other counts as a difference.
    for (int dy = -ascent; dy < descent; ++dy)
        for (int x = 0; x < stampEnd; ++x) {
            const QRgb a = image.pixel(x, baseline(bob) + dy);
            const QRgb b = image.pixel(x, baseline(niko) + dy);
            inked += Ink(a, page) ? 1 : 0;
            differing += Ink(a, page) != Ink(b, page) ? 1 : 0;
        }
    EXPECT_GT(inked, 100) << "the stamp is drawn";
    EXPECT_EQ(differing, 0) << "of " << inked << " inked pixels of the stamp";
}

} // namespace
