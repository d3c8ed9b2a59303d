/*
 * Tests the first-run nickname window: which nicknames it accepts, trims or cuts, how saving keeps
 * or replaces the UID, what happens when the save fails, its texts and colours, the notice that
 * opens the product page, showing it modally, and a whole first start of the main window. The
 * fixture sends message boxes and URL opens into FMessages and FOpened instead of the screen and
 * browser. It resets the settings to defaults with UID 424242 before each test. TearDown removes
 * both hooks before resetting the shared globals, so no later test reports into a finished
 * fixture.
 */
#include "Contrast.h"
#include "ModalSupport.h"
#include "WindowFixture.h"
#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/SettingsFile.h"
#include "platform/ScratchFolders.h"
#include "ui/Dialogs.h"
#include "ui/HelpDialog.h"
#include "net/SendSocket.h"
#include "net/UdpReceiverThread.h"
#include "platform/Workers.h"
#include "ui/TForm1.h"
#include "ui/WelcomeForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <limits>
#include <sys/mount.h>

namespace {

class WelcomeWindow : public uitest::WidgetFixture {
protected:
    void SetUp() override
    {
        NodeFolderFixture::SetUp();
        // Message boxes are collected rather than shown, so checks compare exact texts and no
        // dialog blocks.
        SetMessageBoxHook([this](const QString& text) { FMessages.append(text); });
        // The hook returns FOpenSucceeds, so a test chooses whether opening the browser works.
        SetOpenUrlHook([this](const QUrl& url) {
            FOpened.append(url);
            return FOpenSucceeds;
        });
        CriticalSectionGuard guard(g_SettingsLock);
        SetDefaultAppSettings(g_AppSettings);
        // 424242 is a valid UID, so the first UID row expects it to be kept.
        g_AppSettings.Uid = 424242.0;
    }
    void TearDown() override
    {
        SetMessageBoxHook(nullptr);
        SetOpenUrlHook(nullptr);
        WidgetFixture::TearDown();
        // The shared globals are reset after the fixture teardown, undoing settings that the tests
        // changed.
        InitUnit1Globals();
    }
    // Types the nickname and presses OK; true when the window accepted it.
    bool Confirm(TWelcomeForm& form, const QString& nick)
    {
        // Clears earlier messages, so only those from this press are compared.
        FMessages.clear();
        form.EditNicName->setText(nick);
        QTest::mouseClick(form.ButtonOK, Qt::LeftButton);
        return form.result() == QDialog::Accepted;
    }
    bool StoredSettings(AppSettingsRecord& stored) const
    {
        // Returns false when the file is missing or does not decode; rows remove it first, so
        // false means nothing was saved.
        return DecodeAppSettings(ReadBytes("AppSettings.dat"), stored);
    }

    QStringList FMessages;
    QList<QUrl> FOpened;
    bool FOpenSucceeds = true;
};

TEST_F(WelcomeWindow, NickNamesAcceptedAndRefused)
{
    const QString tooShort
        = QStringLiteral("Please enter a valid nickname (3 - 30 characters: A-Z, a-z, 0-9, space, '-' or '_').");
    const QString refused = QStringLiteral("Only letters, numbers, spaces, '-' and '_' are allowed.");
    struct Row {
        const char* proves;
        QString typed;
        QString message; // empty: accepted
        QString stored;
    };
    // "  ab  " is trimmed to two characters and refused as too short. Thirty-one Qs are cut to
    // thirty and accepted, not refused.
    const Row rows[] = {
        {"empty is refused", QString(), tooShort, {}},
        {"two letters inside blanks are too short", QStringLiteral("  ab  "), tooShort, {}},
        {"an accented letter is refused", QStringLiteral("Jos\u00E9"), refused, {}},
        {"an exclamation mark is refused", QStringLiteral("hey!"), refused, {}},
        {"a dot is refused", QStringLiteral("a.b.c"), refused, {}},
        {"a letter, a space and a letter", QStringLiteral("a b"), {}, QStringLiteral("a b")},
        {"hyphen and underscore though the prompt omits them", QStringLiteral("x-y_z"), {}, QStringLiteral("x-y_z")},
        {"thirty-one characters are cut to thirty", QString(31, QLatin1Char('Q')), {}, QString(30, QLatin1Char('Q'))},
        {"blanks around are trimmed", QStringLiteral("\t Node 1 "), {}, QStringLiteral("Node 1")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        // Each row starts without a settings file, so a refused row can prove that nothing was
        // written.
        QFile::remove(QString::fromStdString(Path("AppSettings.dat")));
        TWelcomeForm form(nullptr);
        const bool accepted = Confirm(form, row.typed);
        AppSettingsRecord stored;
        if (row.message.isEmpty()) {
            EXPECT_TRUE(accepted);
            EXPECT_TRUE(FMessages.isEmpty());
            ASSERT_TRUE(StoredSettings(stored));
            EXPECT_EQ(FieldText(stored.NickName), row.stored);
        } else {
            EXPECT_FALSE(accepted);
            EXPECT_EQ(FMessages, QStringList{row.message});
            EXPECT_FALSE(StoredSettings(stored)); // nothing saved
        }
    }
}

TEST_F(WelcomeWindow, KeepsAUidInRangeAndReplacesOthers)
{
    struct Row {
        const char* proves;
        double uid;
        bool kept;
    };
    // 2147483647 is 2^31-1, the largest UID kept; 2^31 and anything not above zero are replaced.
    const Row rows[] = {
        {"a UID made at start-up stays", 424242.0, true},
        {"the largest UID stays", 2147483647.0, true},
        {"UID 0 gets a new one", 0.0, false},
        {"a negative UID gets a new one", -5.0, false},
        {"a UID beyond 2^31-1 gets a new one", 2147483648.0, false},
        {"NaN gets a new one", std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        {
            CriticalSectionGuard guard(g_SettingsLock);
            g_AppSettings.Uid = row.uid;
        }
        TWelcomeForm form(nullptr);
        ASSERT_TRUE(Confirm(form, QStringLiteral("Alice")));
        AppSettingsRecord stored;
        ASSERT_TRUE(StoredSettings(stored));
        if (row.kept)
            EXPECT_EQ(stored.Uid, row.uid);
        else
            EXPECT_TRUE(IsValidUid(stored.Uid)) << stored.Uid;
        // The stored UID must equal the in-memory one, so the window also updates g_AppSettings.
        EXPECT_EQ(stored.Uid, g_AppSettings.Uid);
    }
}

TEST_F(WelcomeWindow, FailedSaveKeepsTheWindowOpen)
{
    platformtest::ScratchMount scratch;
    const std::string folder = FFolder + "ro";
    // The data folder is pointed at a fresh scratch mount named ro; the test is skipped where that
    // mount cannot be made.
    QVN_MOUNT_OR_SKIP(scratch, folder, "size=1m", true);
    platform::DataFolderChoice choice{folder + "/", true};
    platform::ResetDataFolderForTest(&choice);
    {
        CriticalSectionGuard guard(g_SettingsLock);
        g_AppSettings.Uid = 0.0;
    }
    TWelcomeForm form(nullptr);
    EXPECT_FALSE(Confirm(form, QStringLiteral("Bob")));
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Failed to save nickname / UID.")});
    // Although the save failed, the in-memory settings already hold the new nickname and a valid
    // UID, and the window stays open.
    EXPECT_EQ(FieldText(g_AppSettings.NickName), QStringLiteral("Bob"));
    EXPECT_TRUE(IsValidUid(g_AppSettings.Uid));
    // The unmount comes after the checks; it is still reached on failure because EXPECT does not
    // return.
    umount2(folder.c_str(), MNT_DETACH);
}

TEST_F(WelcomeWindow, TextsOfTheWindow)
{
    TWelcomeForm form(nullptr);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Quilvane Node"));
    EXPECT_EQ(form.size(), QSize(573, 346));
    EXPECT_EQ(form.Label1->text(), QStringLiteral("Welcome to Quilvane Node"));
    EXPECT_EQ(form.LabelPrompt->text(),
              QStringLiteral("Come up with and enter your UNIQUE but SIMPLE online nickname. Only Latin letters, "
                             "numbers, and spaces are allowed! (Maximum 15 characters)"));
    EXPECT_EQ(form.Label2->text(),
              QStringLiteral("N.B.: If you use a firewall or antivirus software, add permission for the program to "
                             "perform network activity \non ports 57161-57163 and 57297-57299."));
    // The notice is three lines; the last is built from ProductPageUrl, so it follows wherever the
    // page points.
    const QStringList notice = form.Label3->text().split(QLatin1Char('\n'));
    ASSERT_EQ(notice.size(), 3);
    EXPECT_EQ(notice[0], QStringLiteral("By continuing to use this program, I confirm that "));
    EXPECT_EQ(notice[1], QStringLiteral("I have read and agree to the EULA, Legal Documents, and Privacy Policy "));
    EXPECT_EQ(notice[2], QStringLiteral("(see ") + AddressWithoutScheme(ProductPageUrl()) + QStringLiteral(")."));
    EXPECT_TRUE(form.EditNicName->text().isEmpty());
    EXPECT_EQ(form.ButtonOK->text(), QStringLiteral("OK"));
}

TEST_F(WelcomeWindow, ProductPageDefaultsToTheShippedDocumentation)
{
    const QUrl url = ProductPageUrl();
    // By default the page is docs/index.html beside the executable. AddressWithoutScheme gives a
    // plain path for a file URL, and host plus path for https.
    EXPECT_EQ(url, QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QStringLiteral("/docs/index.html")));
    EXPECT_EQ(AddressWithoutScheme(url), QCoreApplication::applicationDirPath() + QStringLiteral("/docs/index.html"));
    EXPECT_EQ(AddressWithoutScheme(QUrl(QStringLiteral("https://example.org/node"))), QStringLiteral("example.org/node"));
}

TEST_F(WelcomeWindow, NoticeClicksOpenTheProductPage)
{
    struct Row {
        const char* proves;
        bool doubleClick;
        bool opens;
        int expectedOpens;
        QStringList messages;
    };
    // A click followed by a double click opens the page twice. When the browser fails, the one
    // attempt is followed by one message.
    const Row rows[] = {
        {"a click opens the page once", false, true, 1, {}},
        {"a double click opens it twice", true, true, 2, {}},
        {"no browser is reported", false, false, 1,
         {QStringLiteral("Unable to open web browser. Please check your default browser settings.")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        FOpened.clear();
        FMessages.clear();
        FOpenSucceeds = row.opens;
        TWelcomeForm form(nullptr);
        const QPoint centre = form.Label3->rect().center();
        if (row.doubleClick) {
            QTest::mouseClick(form.Label3, Qt::LeftButton, Qt::NoModifier, centre);
            QTest::mouseDClick(form.Label3, Qt::LeftButton, Qt::NoModifier, centre);
        } else {
            QTest::mouseClick(form.Label3, Qt::LeftButton, Qt::NoModifier, centre);
        }
        EXPECT_EQ(FOpened.size(), row.expectedOpens);
        for (const QUrl& url : FOpened)
            EXPECT_EQ(url, ProductPageUrl());
        EXPECT_EQ(FMessages, row.messages);
    }
}

TEST_F(WelcomeWindow, ShownModallyItAnswersWhetherOKClosedIt)
{
    struct Row {
        const char* proves;
        bool pressOK;
        bool result;
    };
    const Row rows[] = {
        {"OK with a good nickname", true, true},
        {"closed by the system menu", false, false},
    };
    // The hook is cleared so that ShowWelcomeForm shows the real window.
    SetWelcomeFormHook(nullptr); // the real window, whatever an earlier test left
    uitest::ClearPendingQuit();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        // The timer's context is scope, so a lambda that never fired is dropped at the end of its
        // row.
        QObject scope; // a timer that did not fire goes with the row
        // The zero timer fires inside the modal loop, where the window is the active modal widget.
        QTimer::singleShot(0, &scope, [&row] {
            auto* form = qobject_cast<TWelcomeForm*>(QApplication::activeModalWidget());
            ASSERT_NE(form, nullptr);
            if (row.pressOK) {
                QTest::keyClicks(form->EditNicName, QStringLiteral("Carol"));
                QTest::mouseClick(form->ButtonOK, Qt::LeftButton);
            } else {
                form->close();
            }
        });
        EXPECT_EQ(ShowWelcomeForm(nullptr), row.result);
    }
    // Carol survives the second row: closing without OK leaves the saved nickname as it was.
    EXPECT_EQ(FieldText(g_AppSettings.NickName), QStringLiteral("Carol"));
}

TEST_F(WelcomeWindow, FirstStartTakesTheNicknameAndStartsTheNode)
{
    // No settings file: start-up makes the UID, then asks for the nickname.
    const QByteArray savedXdg = qgetenv("XDG_DATA_HOME");
    // An empty XDG folder means no settings file is found, so start-up goes down the first-run
    // path.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(FFolder + "xdg"));
    FreeTransferLocks();
    g_AppClosing.store(0);
    SetWelcomeFormHook(nullptr);
    uitest::ClearPendingQuit();
    QObject scope;
    double uidWhenAsked = 0.0;
    QTimer::singleShot(0, &scope, [&uidWhenAsked] {
        auto* form = qobject_cast<TWelcomeForm*>(QApplication::activeModalWidget());
        ASSERT_NE(form, nullptr);
        // The UID is captured while the window asks, which proves that start-up made it before the
        // prompt.
        uidWhenAsked = g_AppSettings.Uid;
        QTest::keyClicks(form->EditNicName, QStringLiteral("First Node"));
        QTest::mouseClick(form->ButtonOK, Qt::LeftButton);
    });
    // CreateMainWindow runs the modal welcome window, which the timer above answers.
    auto window = std::unique_ptr<TForm1>(TForm1::CreateMainWindow());
    EXPECT_FALSE(window->TerminateRequested());
    ASSERT_NE(window->ReceiverThread(), nullptr);
    AppSettingsRecord stored;
    ASSERT_TRUE(StoredSettings(stored));
    EXPECT_EQ(FieldText(stored.NickName), QStringLiteral("First Node"));
    EXPECT_TRUE(IsValidUid(stored.Uid));
    EXPECT_EQ(stored.Uid, uidWhenAsked); // the UID made at start-up is kept
    EXPECT_EQ(window->EditNicName->text(), QStringLiteral("First Node"));
    window.reset();
    // Destroying the main window must leave no live workers; the send socket and posted events are
    // then cleared for later tests.
    EXPECT_EQ(platform::LiveWorkers::Count(), 0);
    CloseSendSocket();
    QCoreApplication::removePostedEvents(nullptr);
    if (savedXdg.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", savedXdg);
}

// The firewall warning keeps its purple band, in a light violet that reads
// on it (blue-violet on purple did not).
TEST_F(WelcomeWindow, FirewallWarningReadsOnItsPurpleBand)
{
    uitest::UseProgramLook();
    TWelcomeForm form(nullptr);
    const QLabel* warning = form.Label2;
    EXPECT_TRUE(warning->text().startsWith(QStringLiteral("N.B.: ")));
    const QColor background = uitest::DrawnBackground(warning);
    EXPECT_EQ(background, QColor(0x80, 0x00, 0x80)) << "the purple band stays";
    const QColor text = warning->palette().color(warning->foregroundRole());
    EXPECT_EQ(text, QColor(0xE6, 0xCC, 0xFF));
    // Besides the exact colour, the contrast against the band must be at least 4.5, with blue and
    // red both above green.
    EXPECT_GE(uitest::ContrastRatio(text, background), 4.5) << text.name().toStdString();
    EXPECT_GT(text.blue(), text.green()) << "still a violet";
    EXPECT_GT(text.red(), text.green());
}

TEST_F(WelcomeWindow, Screenshot)
{
    // Runs only when a screenshot folder is set; otherwise it is skipped.
    if (uitest::ScreenshotFolder().isEmpty())
        GTEST_SKIP() << "QVN_SCREENSHOT_DIR is not set";
    uitest::UseProgramLook();
    TWelcomeForm form(nullptr);
    form.show();
    EXPECT_TRUE(uitest::SaveGrab(&form, QStringLiteral("welcome-window.png")));
}

} // namespace
