/*
 * Checks the main window's form as TForm1Form builds it, against tables of expected values: each
 * control's name, class and uniqueness, which controls start hidden or disabled, the grids'
 * headers and widths, the radio groups' captions and items, the timers, plain-text handling of
 * peer text, the status memo's first line and the fit on a 1280 by 800 screen. Each test walks a
 * vector of Row structs under SCOPED_TRACE, so a failure names its row. RadioGroupBehaviour tests
 * TRadioGroup alone with three items. The CyanNight test applies the style and then measures the
 * contrast of palette colour pairs through Luminance and Contrast. Every fixture and test first
 * makes sure a QApplication exists, because no widget can be built without one.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/QtApplication.h"
#include "ui/CyanNight.h"
#include "ui/TForm1Form.h"
#include "ui/TRadioGroup.h"

// Qt never finalises fontconfig, whose caches then look leaked at exit. Weak, so
// that another test file of this executable may carry the same hook.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

using testsupport::EnsureApplication;

// Google Test builds a new fixture for each test, so each test gets its own untouched form, and
// showing it in one test does not affect the others.
class FormDescription : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, and so before any fixture builds its form.
    static void SetUpTestSuite() { ASSERT_NE(EnsureApplication(), nullptr); }
    TForm1Form form;
};

// Each row pairs an object name and a class name with the member pointer the form exposes, so a
// renamed, retyped or unparented control fails on its own row.
TEST_F(FormDescription, EveryControlIsItsMemberAndFoundByItsName)
{
    struct Row {
        const char* name;
        const char* qtClass;
        QObject* member;
    };
    // A const reference, so that building the table only reads the members.
    const TForm1Form& f = form;
    const std::vector<Row> rows = {
        { "Panel1", "QFrame", f.Panel1 },
        { "PeerGrid", "QTableWidget", f.PeerGrid },
        { "LabelDiscoveryStatus", "QLabel", f.LabelDiscoveryStatus },
        { "CleanPeerListButton", "QPushButton", f.CleanPeerListButton },
        { "PanelPeer", "QFrame", f.PanelPeer },
        { "LabelPeerName", "QLabel", f.LabelPeerName },
        { "LabelPeerStatus", "QLabel", f.LabelPeerStatus },
        { "LabelPeerIPPort", "QLabel", f.LabelPeerIPPort },
        { "LabelPeerUID", "QLabel", f.LabelPeerUID },
        { "BitBtn1", "QPushButton", f.BitBtn1 },
        { "PeerHistory", "QTextEdit", f.PeerHistory },
        { "MemoPeerInput", "QPlainTextEdit", f.MemoPeerInput },
        { "ButtonPeerSend", "QPushButton", f.ButtonPeerSend },
        { "ButtonPeerSendFile", "QPushButton", f.ButtonPeerSendFile },
        { "ButtonPeerRecordVoice", "QPushButton", f.ButtonPeerRecordVoice },
        { "LabelPeerProgress", "QLabel", f.LabelPeerProgress },
        { "PanelSettings", "QFrame", f.PanelSettings },
        { "LabelProgramName", "QLabel", f.LabelProgramName },
        { "LabelVersion", "QLabel", f.LabelVersion },
        { "LabelUID", "QLabel", f.LabelUID },
        { "EditNicName", "QLineEdit", f.EditNicName },
        { "EditDownloadFolder", "QLineEdit", f.EditDownloadFolder },
        { "BitBtnChangeDownloadFolder", "QPushButton", f.BitBtnChangeDownloadFolder },
        { "RadioReadPort", "TRadioGroup", f.RadioReadPort },
        { "RadioWritePort", "TRadioGroup", f.RadioWritePort },
        { "RadioSendSpeed", "TRadioGroup", f.RadioSendSpeed },
        { "Label2", "QLabel", f.Label2 },
        { "CheckDeepWork", "QCheckBox", f.CheckDeepWork },
        { "CheckAutoPlayVoice", "QCheckBox", f.CheckAutoPlayVoice },
        { "CheckEnableDiscovery", "QCheckBox", f.CheckEnableDiscovery },
        { "CheckEncrypt", "QCheckBox", f.CheckEncrypt },
        { "EditPassPhrase", "QLineEdit", f.EditPassPhrase },
        { "Label3", "QLabel", f.Label3 },
        { "Label1", "QLabel", f.Label1 },
        { "BitBtnApply", "QPushButton", f.BitBtnApply },
        { "BitBtnCancel", "QPushButton", f.BitBtnCancel },
        { "MemoLog", "QPlainTextEdit", f.MemoLog },
        { "LabelGroupChat", "QLabel", f.LabelGroupChat },
        { "BitBtnHelp", "QPushButton", f.BitBtnHelp },
        { "BitBtnSettings", "QPushButton", f.BitBtnSettings },
        { "Memo3", "QTextEdit", f.Memo3 },
        { "MemoInput", "QPlainTextEdit", f.MemoInput },
        { "BitBtnSendAll", "QPushButton", f.BitBtnSendAll },
        { "BitBtnFileAll", "QPushButton", f.BitBtnFileAll },
        { "ButtonGroupRecordVoice", "QPushButton", f.ButtonGroupRecordVoice },
        { "LabelGeneralFileProgress", "QLabel", f.LabelGeneralFileProgress },
        { "StringGridFiles", "QTableWidget", f.StringGridFiles },
        { "PeerUpdateTimer", "QTimer", f.PeerUpdateTimer },
        { "FileProgressTimer", "QTimer", f.FileProgressTimer },
        { "TimerDiscoveryAnim", "QTimer", f.TimerDiscoveryAnim },
        { "OpenDialog1", "TOpenDialog", f.OpenDialog1 },
        { "TrayIcon1", "QSystemTrayIcon", f.TrayIcon1 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // ASSERT ends the whole test at the first null member, because the checks below would
        // dereference it.
        ASSERT_NE(row.member, nullptr);
        EXPECT_EQ(row.member->objectName(), QLatin1String(row.name));
        // inherits() walks the meta-object chain by class name, so a subclass of the listed class
        // also passes. On failure the actual class name is printed.
        EXPECT_TRUE(row.member->inherits(row.qtClass)) << row.member->metaObject()->className();
        // findChildren searches the whole tree under the form. A count of exactly one proves that
        // the name is unique and that the member really is parented into the window.
        const QList<QObject*> found = form.findChildren<QObject*>(QLatin1String(row.name));
        ASSERT_EQ(found.size(), 1) << "the name must be unique in the window";
        EXPECT_EQ(found.front(), row.member);
    }
}

// The form is never shown here, so isVisible would be false for every widget. isHidden tells apart
// the widgets that were explicitly hidden.
TEST_F(FormDescription, StartVisibilityAndEnabledState)
{
    struct Row {
        const char* what;
        QWidget* widget;
        bool hidden;
        bool enabled;
    };
    const std::vector<Row> rows = {
        { "peer grid shows at start", form.PeerGrid, false, true },
        { "peer panel waits for a peer click", form.PanelPeer, true, true },
        { "settings panel waits for its button", form.PanelSettings, true, true },
        { "queued-send progress shows only while sending", form.LabelGeneralFileProgress, true, true },
        { "peer progress shows from the first progress", form.LabelPeerProgress, true, true },
        { "pass phrase follows the unticked Encrypt", form.EditPassPhrase, false, false },
        { "status label already lives in the peer panel", form.LabelPeerStatus, false, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.widget->isHidden(), row.hidden);
        EXPECT_EQ(row.widget->isEnabled(), row.enabled);
    }
    // With its own hidden flag false in the table, the status label appears as soon as its panel
    // is shown.
    EXPECT_EQ(form.LabelPeerStatus->parentWidget(), form.PanelPeer);
    // An unticked box matches the disabled pass-phrase row above.
    EXPECT_FALSE(form.CheckEncrypt->isChecked());
}

// Both grids must start with the listed header texts and pixel widths, a hidden row header, no
// cell editing and a single data row.
TEST_F(FormDescription, GridsCarryTheirHeadersWidthsAndOneDataRow)
{
    struct Row {
        const char* what;
        QTableWidget* grid;
        QStringList headers;
        std::vector<int> widths;
    };
    const std::vector<Row> rows = {
        { "peer grid", form.PeerGrid, { "Peer UID", "Peer NicName", "Peer IP:Port", "Active" }, { 110, 170, 170, 70 } },
        { "files grid", form.StringGridFiles,
            { "", "Date/Time", "Peer", "File Name", "Progress", "%", "Status", "Open", "Open Folder" },
            { 26, 150, 130, 260, 130, 60, 100, 90, 150 } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // ASSERT keeps the column loop below inside the headers list. Each table row gives as many
        // widths as headers: 4 for the peer grid and 9 for the files grid.
        ASSERT_EQ(row.grid->columnCount(), row.headers.size());
        // Qt's header is the fixed row, so one data row here is a row count of 2 there.
        EXPECT_EQ(row.grid->rowCount(), 1);
        // isVisibleTo(grid) asks whether the header would show once the grid does. The grid itself
        // is not on screen.
        EXPECT_FALSE(row.grid->verticalHeader()->isVisibleTo(row.grid));
        // NoEditTriggers means no double-click or key press turns a cell into an editor.
        EXPECT_EQ(row.grid->editTriggers(), QAbstractItemView::NoEditTriggers);
        for (int column = 0; column < row.grid->columnCount(); ++column) {
            const QTableWidgetItem* header = row.grid->horizontalHeaderItem(column);
            // horizontalHeaderItem gives null for a column whose header item was never set, and
            // the next line dereferences it.
            ASSERT_NE(header, nullptr) << column;
            EXPECT_EQ(header->text(), row.headers[column]) << column;
            EXPECT_EQ(row.grid->columnWidth(column), row.widths[size_t(column)]) << column;
        }
    }
}

// Each group must carry its caption and exact item texts, with nothing chosen at start.
TEST_F(FormDescription, RadioGroupsListThePortsAndSpeedsWithNothingChosen)
{
    struct Row {
        TRadioGroup* group;
        QString caption;
        QStringList items;
    };
    const std::vector<Row> rows = {
        { form.RadioReadPort, "Read Port", { "57161", "57162", "57163" } },
        { form.RadioWritePort, "Write Port", { "57297", "57298", "57299" } },
        // The trailing blanks of "2 " and "4 " and the blank before the colon are the captions as they are.
        { form.RadioSendSpeed, "Send Speed",
            { "1: Slowest (Wi-Fi safe, old PC)", "2 ", "3 : Balanced", "4 ", "5: Fastest (may lose on old PC)" } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.group->objectName().toStdString());
        EXPECT_EQ(row.group->title(), row.caption);
        EXPECT_EQ(row.group->Items(), row.items);
        // An ItemIndex of -1 means that no item is chosen (see SetItemIndexSelectsOrClears).
        EXPECT_EQ(row.group->ItemIndex(), -1);
    }
}

// Only the peer timer may run straight after construction. All three timers repeat, at 2000, 500
// and 400 ms.
TEST_F(FormDescription, TimersHaveTheirIntervalsAndOnlyThePeerTimerRuns)
{
    struct Row {
        QTimer* timer;
        int interval;
        bool active;
    };
    const std::vector<Row> rows = {
        { form.PeerUpdateTimer, 2000, true },
        { form.FileProgressTimer, 500, false },
        { form.TimerDiscoveryAnim, 400, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.timer->objectName().toStdString());
        EXPECT_EQ(row.timer->interval(), row.interval);
        // The other two timers are built but left stopped.
        EXPECT_EQ(row.timer->isActive(), row.active);
        EXPECT_FALSE(row.timer->isSingleShot());
    }
}

// Labels show nicknames and other peer text. Qt::PlainText makes something like "<b>x</b>" appear
// literally, where AutoText would render it as markup.
TEST_F(FormDescription, PeerTextCannotTurnIntoMarkup)
{
    const QList<QLabel*> labels = form.findChildren<QLabel*>();
    // Guards against an empty list, which would let the loop below pass without checking anything.
    ASSERT_FALSE(labels.isEmpty());
    for (const QLabel* label : labels) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
    // Both chat pages must be read-only, refuse rich text that is pasted or dropped, and never
    // wrap lines.
    for (const QTextEdit* view : { form.Memo3, form.PeerHistory }) {
        SCOPED_TRACE(view->objectName().toStdString());
        EXPECT_TRUE(view->isReadOnly());
        EXPECT_FALSE(view->acceptRichText());
        EXPECT_EQ(view->lineWrapMode(), QTextEdit::NoWrap);
    }
    // Password echo mode keeps the pass phrase from showing on screen.
    EXPECT_EQ(form.EditPassPhrase->echoMode(), QLineEdit::Password);
}

// The memo's starting text is its own object name, on one line with no trailing newline, so
// blockCount is 1.
TEST_F(FormDescription, StatusMemoStartsWithItsOwnNameAsTheOnlyLine)
{
    EXPECT_EQ(form.MemoLog->toPlainText(), QStringLiteral("MemoLog"));
    EXPECT_EQ(form.MemoLog->blockCount(), 1);
}

// show() followed by processEvents lets the window settle its geometry before it is measured.
TEST_F(FormDescription, FitsASmallScreenWithEveryFilesColumnInView)
{
    form.show();
    QCoreApplication::processEvents();
    const QRect frame = form.frameGeometry();
    // frameGeometry includes the window frame, so this bounds the whole window within a 1280-pixel
    // screen.
    EXPECT_LE(frame.width(), 1280);
    // 40 pixels are kept for the title bar and desktop panel, so the client height may be at most
    // 760.
    EXPECT_LE(form.height() + 40, 800) << "room for a title bar and a desktop panel";
    int columns = 0;
    for (int column = 0; column < form.StringGridFiles->columnCount(); ++column) {
        columns += form.StringGridFiles->columnWidth(column);
    }
    // The files columns sum to 26+150+130+260+130+60+100+90+150 = 1096 pixels, and the viewport
    // must be at least that wide for no column to scroll out of view.
    EXPECT_LE(columns, form.StringGridFiles->viewport()->width());
    int peerColumns = 0;
    for (int column = 0; column < form.PeerGrid->columnCount(); ++column) {
        peerColumns += form.PeerGrid->columnWidth(column);
    }
    // The peer columns sum to 110+170+170+70 = 520 pixels.
    EXPECT_LE(peerColumns, form.PeerGrid->viewport()->width());
}

// A standalone group captioned "Caption" with items a, b and c, rebuilt for each test.
class RadioGroupBehaviour : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NE(EnsureApplication(), nullptr); }
    void SetUp() override
    {
        // The item buttons take their names from this one, so button 1 is named "Group_1".
        group.setObjectName(QStringLiteral("Group"));
        for (const char* item : { "a", "b", "c" }) {
            group.AddItem(QString::fromLatin1(item));
        }
    }
    TRadioGroup group { QStringLiteral("Caption") };
};

// Each row first sets its starting index and asserts that it took hold, so no row depends on what
// the previous row left behind. Then it sets the tested value and counts the checked buttons: none
// after a clear, exactly one otherwise.
TEST_F(RadioGroupBehaviour, SetItemIndexSelectsOrClears)
{
    struct Row {
        const char* what;
        int before;
        int set;
        int after;
    };
    const std::vector<Row> rows = {
        { "selects an item", -1, 1, 1 },
        { "moves the choice", 0, 2, 2 },
        { "-1 clears a chosen item", 2, -1, -1 },
        { "past the last item clears", 1, 3, -1 },
        { "below -1 clears", 0, -5, -1 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        group.SetItemIndex(row.before);
        ASSERT_EQ(group.ItemIndex(), row.before);
        group.SetItemIndex(row.set);
        EXPECT_EQ(group.ItemIndex(), row.after);
        int checked = 0;
        for (int i = 0; i < group.Count(); ++i) {
            checked += group.Button(i)->isChecked() ? 1 : 0;
        }
        EXPECT_EQ(checked, row.after < 0 ? 0 : 1);
    }
    // Still exclusive after a clear: one pick leaves one item chosen.
    group.Button(0)->click();
    // The table's last row left nothing chosen, so the first click chose button 0 in an empty
    // group. This click must uncheck button 0.
    group.Button(1)->click();
    EXPECT_EQ(group.ItemIndex(), 1);
    EXPECT_FALSE(group.Button(0)->isChecked());
}

// QSignalSpy counts emissions of Clicked. Two programmatic changes, a select and then a clear,
// must emit nothing, and one button click must emit exactly once.
TEST_F(RadioGroupBehaviour, ClickedOnlyForAUserPick)
{
    QSignalSpy clicked(&group, &TRadioGroup::Clicked);
    group.SetItemIndex(2);
    group.SetItemIndex(-1);
    EXPECT_EQ(clicked.count(), 0);
    group.Button(1)->click();
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(group.ItemIndex(), 1);
    EXPECT_EQ(group.Button(1)->objectName(), QStringLiteral("Group_1"));
}

// Relative luminance in the WCAG form: each sRGB channel is linearised, then weighted. For white,
// each channel gives ((1+0.055)/1.055)^2.4 = 1, and the weights sum to 1.0. For black the result
// is 0.
double Luminance(const QColor& color)
{
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

// Takes max and min, so the argument order does not matter. The result runs from 1 (equal colours)
// to 21: white on black gives (1+0.05)/(0+0.05) = 21.
double Contrast(const QColor& a, const QColor& b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Applies the night style to the application, checks that it is Fusion, then requires a contrast
// of at least 4.5 for each text and background pair.
TEST(CyanNight, FusionWithReadableTextEverywhere)
{
    QApplication* app = EnsureApplication();
    ASSERT_NE(app, nullptr);
    ApplyCyanNightStyle(*app);
    // Lowercased so that the check does not hang on how the style spells its name.
    EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));

    // Built after the style is applied, so its widgets start with the styled palette.
    TForm1Form form;
    struct Row {
        const char* what;
        QPalette palette;
        QPalette::ColorGroup group;
        QPalette::ColorRole foreground;
        QPalette::ColorRole background;
    };
    // Copied after ApplyCyanNightStyle, so these rows see the styled colours.
    const QPalette app_palette = QApplication::palette();
    const std::vector<Row> rows = {
        { "window text", app_palette, QPalette::Active, QPalette::WindowText, QPalette::Window },
        { "edit text", app_palette, QPalette::Active, QPalette::Text, QPalette::Base },
        { "button text", app_palette, QPalette::Active, QPalette::ButtonText, QPalette::Button },
        { "selection", app_palette, QPalette::Active, QPalette::HighlightedText, QPalette::Highlight },
        { "selection without focus", app_palette, QPalette::Inactive, QPalette::HighlightedText, QPalette::Highlight },
        { "tool tip", app_palette, QPalette::Active, QPalette::ToolTipText, QPalette::ToolTipBase },
        { "group chat page", form.Memo3->palette(), QPalette::Active, QPalette::Text, QPalette::Base },
        { "peer chat page", form.PeerHistory->palette(), QPalette::Active, QPalette::Text, QPalette::Base },
        { "files grid cells", form.StringGridFiles->palette(), QPalette::Active, QPalette::Text, QPalette::Base },
        { "files grid header", form.StringGridFiles->horizontalHeader()->palette(), QPalette::Active,
            QPalette::ButtonText, QPalette::Button },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_GE(
            Contrast(row.palette.color(row.group, row.foreground), row.palette.color(row.group, row.background)), 4.5);
    }
    // The chat line colours (dark green, dark grey, dark blue) must stand out on the chat pages.
    for (const QColor& line : { QColor(0, 100, 0), QColor(64, 64, 64), QColor(0, 0, 139) }) {
        // Each chat page's own Base colour is used, since a widget palette may differ from the
        // application's.
        EXPECT_GE(Contrast(line, form.Memo3->palette().color(QPalette::Base)), 4.5) << line.name().toStdString();
        EXPECT_GE(Contrast(line, form.PeerHistory->palette().color(QPalette::Base)), 4.5) << line.name().toStdString();
    }
}

} // namespace
