/*
 * Tests the help dialog that the main window's help button opens: the info text built from the
 * global settings, the dialog's size and layout, Copy All placing exactly that text on the
 * clipboard, the tutorials button opening its page on every press, and a copy handler with no memo
 * leaving the clipboard alone. The fixture fills the settings and swaps URL opening for a hook
 * that records into FOpened. WithDialog drives the modal dialog from a zero-delay timer that fires
 * inside the dialog's own event loop while the help-button click is still blocked.
 */
#include "PeerViewFixture.h"
#include "ModalSupport.h"
#include "ui/HelpDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

namespace {

using uitest::PeerViewFixture;

class HelpDialog : public PeerViewFixture {
protected:
    void SetUp() override
    {
        PeerViewFixture::SetUp();
        // Records each URL and reports success, so no browser is started.
        SetOpenUrlHook([this](const QUrl& url) {
            FOpened.append(url);
            return true;
        });
        SetSettings(QStringLiteral("Alice"), 123456789.0);
    }
    void TearDown() override
    {
        // The hook's lambda captures this, so it is cleared before the fixture goes away.
        SetOpenUrlHook(nullptr);
        PeerViewFixture::TearDown();
    }
    static void SetSettings(const QString& nick, double uid)
    {
        // Holds the settings lock while the fields change, as other readers of g_AppSettings
        // expect.
        CriticalSectionGuard guard(g_SettingsLock);
        g_AppSettings.VersionMajor = 1;
        g_AppSettings.VersionMinor = 1;
        // Version 1.1.12 shows as "ver.1.12": the major number is not part of the info text.
        g_AppSettings.VersionBuild = 12;
        SetFieldText(g_AppSettings.ProgramName, QStringLiteral("Quilvane Node"));
        SetFieldText(g_AppSettings.NickName, nick);
        g_AppSettings.Uid = uid;
    }
    // Presses the help button and runs `inside` on the open dialog; the test
    // closes it with its Close button afterwards.
    void WithDialog(const std::function<void(QDialog&)>& inside)
    {
        uitest::ClearPendingQuit();
        bool ran = false;
        // The lambda captures locals by reference, so a timer still pending must not outlive this
        // call.
        QObject scope; // a timer that did not fire goes with the call
        // A zero-delay timer fires on the next event-loop pass, which is the modal dialog's loop
        // once the click below has opened it.
        QTimer::singleShot(0, &scope, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            // ASSERT here returns only from the lambda. ran stays false, and the check after the
            // click reports it.
            ASSERT_NE(dialog, nullptr);
            inside(*dialog);
            ran = true;
            // Closing ends the dialog's modal loop, which lets the help-button click below return.
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("ButtonClose")), Qt::LeftButton);
        });
        QTest::mouseClick(FForm->BitBtnHelp, Qt::LeftButton);
        EXPECT_TRUE(ran);
    }
    static QString MemoText(QDialog& dialog)
    {
        return dialog.findChild<QPlainTextEdit*>(QStringLiteral("MemoInfo"))->toPlainText();
    }

    QList<QUrl> FOpened;
};

// BuildInfoText appends to the string it is given, so the "kept:" prefix must survive. Lines end
// in CRLF, and the UID is cut to a whole number: 77.75 shows as 77.
TEST_F(HelpDialog, InfoTextLines)
{
    struct Row {
        const char* proves;
        QString nick;
        double uid;
        QString expected;
    };
    const Row rows[] = {
        {"the first version byte is left out", QStringLiteral("Alice"), 123456789.0,
         QStringLiteral("Software: Quilvane Node: ver.1.12\r\nUID: 123456789\r\nNickName: Alice\r\n")},
        {"the largest UID", QStringLiteral("Bob_2"), 2147483647.0,
         QStringLiteral("Software: Quilvane Node: ver.1.12\r\nUID: 2147483647\r\nNickName: Bob_2\r\n")},
        {"a fraction is cut off", QStringLiteral("c d"), 77.75,
         QStringLiteral("Software: Quilvane Node: ver.1.12\r\nUID: 77\r\nNickName: c d\r\n")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        SetSettings(row.nick, row.uid);
        QString text = QStringLiteral("kept:");
        BuildInfoText(text);
        EXPECT_EQ(text, QStringLiteral("kept:") + row.expected);
    }
}

// The clipboard is set to "before" first, so a Copy All that did nothing would show up.
TEST_F(HelpDialog, DialogShowsTheSettingsOfTheMomentAndCopiesExactlyThreeLines)
{
    const QString first = QStringLiteral("Software: Quilvane Node: ver.1.12\r\nUID: 123456789\r\nNickName: Alice\r\n");
    WithDialog([&](QDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Info / Help / Support"));
        EXPECT_EQ(dialog.size(), QSize(720, 420));
        auto* memo = dialog.findChild<QPlainTextEdit*>(QStringLiteral("MemoInfo"));
        ASSERT_NE(memo, nullptr);
        EXPECT_TRUE(memo->isReadOnly());
        EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
        EXPECT_EQ(memo->geometry(), QRect(12, 12, 696, 200));
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("ButtonCopyAll")), Qt::LeftButton);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), first);
    });
    // Each press builds a new dialog from the settings as they are then.
    SetSettings(QStringLiteral("Renamed"), 99.0);
    WithDialog([&](QDialog& dialog) {
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("ButtonCopyAll")), Qt::LeftButton);
        EXPECT_EQ(QGuiApplication::clipboard()->text(),
                  QStringLiteral("Software: Quilvane Node: ver.1.12\r\nUID: 99\r\nNickName: Renamed\r\n"));
        EXPECT_TRUE(MemoText(dialog).contains(QStringLiteral("NickName: Renamed")));
    });
    // The dialog is gone once it closed.
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_NE(widget->objectName(), QStringLiteral("HelpDialog"));
}

// Two presses must open the page twice. The page is the local file docs/index.html beside the
// executable.
TEST_F(HelpDialog, TutorialsButtonOpensThePageEveryTime)
{
    WithDialog([&](QDialog& dialog) {
        auto* tutorials = dialog.findChild<QPushButton*>(QStringLiteral("ButtonTutorials"));
        ASSERT_NE(tutorials, nullptr);
        EXPECT_EQ(tutorials->text(), QStringLiteral("Tutorials and FAQ"));
        QTest::mouseClick(tutorials, Qt::LeftButton);
        QTest::mouseClick(tutorials, Qt::LeftButton);
    });
    EXPECT_EQ(FOpened, (QList<QUrl>{TutorialsPageUrl(), TutorialsPageUrl()}));
    EXPECT_EQ(TutorialsPageUrl(),
              QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QStringLiteral("/docs/index.html")));
}

// A handler built with null arguments, clicked with a null sender, must leave the clipboard text
// as it was.
TEST_F(HelpDialog, CopyWithoutAMemoDoesNothing)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    THelpHandlers handlers(nullptr, nullptr);
    handlers.CopyAllClick(nullptr);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
}

// Saves a picture of the dialog, in the program's own look, only when a screenshot folder is
// configured.
TEST_F(HelpDialog, Screenshot)
{
    if (uitest::ScreenshotFolder().isEmpty())
        GTEST_SKIP() << "QVN_SCREENSHOT_DIR is not set";
    uitest::UseProgramLook();
    WithDialog([](QDialog& dialog) { EXPECT_TRUE(uitest::SaveGrab(&dialog, QStringLiteral("help-dialog.png"))); });
}

} // namespace
