// What the X server shows as each window's title, read back from it: the
// main caption and the caption of every dialog a person can meet, exactly,
// with nothing appended by the platform. DesktopOnX11 starts Xvfb and runs
// the suites listed below in a process of their own on the xcb platform;
// alone (offscreen) the X11 suite skips.
#include "ModalSupport.h"
#include "PeerViewFixture.h"
#include "support/XvfbServer.h"
#include "ui/NodeApplication.h"
#include "ui/SettingsPanel.h"
#include "ui/WelcomeForm.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>

namespace {

using testsupport::ViewableTopLevelTitles;
using testsupport::XWindowTitle;

// The suites that DesktopOnX11 runs on the X server.
constexpr const char* kOnX11Suites = "WindowTitlesOnX11.*:DropTargets.DropOnEachPlaceOfTheOpenSettingsPanel*:"
                                     "DropTargets.HighlightKeepsTextReadable:WelcomeWindow.FirewallWarning*:MainWindowOnX11.*:"
                                     "ChatViewsOnX11.*:SendingOnX11.*:GroupTextOnX11.*:ReceiverRestart.WaitedPortChange*:"
                                     "QueuedSendsLabelOnX11.*";

TEST(DesktopOnX11, WindowTestsPassOnXvfb)
{
    testsupport::XvfbServer x;
    std::string error;
    ASSERT_TRUE(x.Start(error)) << error;
    int rc = -1;
    const std::string output = testsupport::RunAndCapture(
        {"/proc/self/exe", std::string("--gtest_filter=") + kOnX11Suites},
        {"DISPLAY=" + x.Display(), "QT_QPA_PLATFORM=xcb", "QVN_SCREENSHOT_DIR="}, &rc);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << "every suite ran on the X server:\n" << output;
}

std::string Titles(const std::vector<XWindowTitle>& windows)
{
    std::string text;
    for (const XWindowTitle& window : windows)
        text += "[" + window.Title + "] ";
    return text;
}

class WindowTitlesOnX11 : public uitest::PeerViewFixture {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "runs on Xvfb, inside DesktopOnX11.WindowTestsPassOnXvfb";
        FDisplay = qEnvironmentVariable("DISPLAY").toStdString();
        // The node's own application set-up, which decides how titles are made.
        PrepareNodeApplication(*qApp);
        PeerViewFixture::SetUp();
        FForm->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            return;
        PeerViewFixture::TearDown();
    }

    std::string MainCaption() const { return "Quilvane Node: 123456789 : stop!"; }

    // Waits on the event loop (so that Qt maps and names its windows) until
    // the server shows a window with that title; every viewable title then.
    std::vector<XWindowTitle> WaitForTitle(const std::string& title)
    {
        std::vector<XWindowTitle> windows;
        for (int attempt = 0; attempt < 200; ++attempt) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            windows = ViewableTopLevelTitles(FDisplay);
            for (const XWindowTitle& window : windows)
                if (window.Title == title)
                    return windows;
        }
        return windows;
    }

    // Opens a modal window with open(), reads the titles while it shows, and
    // closes it; the titles seen while it showed.
    std::vector<XWindowTitle> TitlesWhileModal(const std::string& title, const std::function<void()>& open)
    {
        std::vector<XWindowTitle> seen;
        QTimer::singleShot(0, qApp, [&] {
            seen = WaitForTitle(title);
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
        });
        open();
        return seen;
    }

    void ExpectExactly(const std::vector<XWindowTitle>& windows, std::vector<std::string> wanted)
    {
        std::vector<std::string> titles;
        for (const XWindowTitle& window : windows)
            titles.push_back(window.Title);
        std::sort(titles.begin(), titles.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(titles, wanted) << Titles(windows);
    }

    std::string FDisplay;
};

TEST_F(WindowTitlesOnX11, MainWindowAndEveryDialogShowTheirOwnTitles)
{
    ExpectExactly(WaitForTitle(MainCaption()), {MainCaption()});

    SetMessageBoxHook(nullptr);
    SetConfirmHook(nullptr);
    struct DialogCase {
        const char* Name;
        std::string Title;
        std::function<void()> Open;
    };
    AddPeer(6001.0, QStringLiteral("sleepy"), 47361, 30000, false);
    FForm->UpdatePeerGrid();
    const DialogCase dialogs[] = {
        {"MessageBox", "Quilvane Node",
         [this] { ShowMessage(FForm.get(), QStringLiteral("Cannot determine a valid drop target.")); }},
        {"PeerInactiveFromTheGrid", "Peer Inactive",
         [this] {
             QTableWidget* grid = FForm->PeerGrid;
             FForm->PeerGridMouseDown(grid->visualRect(grid->model()->index(0, 0)).center());
         }},
        {"PeerInactiveFromTheFileButton", "Peer Inactive",
         [this] {
             ShowWarning(FForm.get(),
                         QStringLiteral("The selected peer is not active.\nPlease wait until it is online before sending files."),
                         QStringLiteral("Peer Inactive"));
         }},
        {"RestartQuestion", "Quilvane Node",
         [this] { AskYesNo(FForm.get(), QStringLiteral("Restart listener now?")); }},
        {"HelpDialog", "Info / Help / Support", [this] { FForm->BitBtnHelpClick(); }},
        {"WelcomeWindow", "Quilvane Node",
         [this] {
             TWelcomeForm welcome(FForm.get());
             welcome.exec();
         }},
        {"FolderPicker", "Select Default Download Folder", [this] { FForm->BitBtnChangeDownloadFolderClick(); }},
    };
    for (const DialogCase& dialog : dialogs) {
        SCOPED_TRACE(dialog.Name);
        ExpectExactly(TitlesWhileModal(dialog.Title, dialog.Open), {MainCaption(), dialog.Title});
    }
    // The caption is the Part's text again after the settings panel's OK.
    SetMessageBoxHook([this](const QString& text) { FMessages.append(text); });
    SetConfirmHook([](const QString&) { return true; });
    FForm->EditNicName->setText(QStringLiteral("Grace"));
    FForm->EditDownloadFolder->setText(QString::fromStdString(FFolder));
    FForm->BitBtnSettingsClick();
    QTest::mouseClick(FForm->BitBtnApply, Qt::LeftButton);
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
    ExpectExactly(WaitForTitle("Quilvane Node: 123456789 : Grace"), {"Quilvane Node: 123456789 : Grace"});
}

} // namespace
