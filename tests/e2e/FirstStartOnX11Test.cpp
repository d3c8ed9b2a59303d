// The real node binary on a real X server (Xvfb, the xcb platform), in a
// network namespace of its own: what a person sees on a first start, read
// back from the X server, and typed in through it.
#include "core/AppSettings.h"
#include "core/Identifiers.h"
#include "core/SettingsFile.h"
#include "NodeProcess.h"
#include "support/NodeFiles.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::ViewableTopLevelTitles;
using testsupport::XWindowTitle;

std::string TitlesText(const std::vector<XWindowTitle>& windows)
{
    std::string text;
    for (const XWindowTitle& window : windows)
        text += "[" + window.Title + "] ";
    return text;
}

// The id of the one viewable window with exactly that title; empty when none.
std::string WindowTitled(const std::string& display, const std::string& title)
{
    for (const XWindowTitle& window : ViewableTopLevelTitles(display))
        if (window.Title == title)
            return window.Id;
    return {};
}

TEST(FirstStartOnX11, NicknameTypedIntoTheWelcomeWindowIsInTheMainCaption)
{
    testsupport::XvfbServer x;
    std::string error;
    ASSERT_TRUE(x.Start(error)) << error;
    e2e::Scratch scratch;
    ASSERT_TRUE(scratch.InstallNode());
    const std::string bin = scratch.Bin();
    const std::string home = scratch.Home();
    std::vector<std::string> env = e2e::NodeEnvironment(home, "xcb");
    env.push_back("DISPLAY=" + x.Display());
    const std::vector<std::string> xenv = {"DISPLAY=" + x.Display()};

    e2e::NodeProcess node;
    ASSERT_TRUE(node.Start({"unshare", "--net", "--", bin + "/QuilvaneNode"}, home, env));

    // The welcome window alone, captioned as its form says, nothing appended.
    std::string welcome;
    ASSERT_TRUE(e2e::WaitUntil([&] { return !(welcome = WindowTitled(x.Display(), "Quilvane Node")).empty(); }, 30s))
        << TitlesText(ViewableTopLevelTitles(x.Display()));
    const std::vector<XWindowTitle> atWelcome = ViewableTopLevelTitles(x.Display());
    ASSERT_EQ(atWelcome.size(), 1u) << TitlesText(atWelcome);

    // Typed through the X server, as a keyboard would; Enter presses OK.
    int rc = -1;
    testsupport::RunAndCapture({"xdotool", "windowfocus", "--sync", welcome}, xenv, &rc);
    ASSERT_EQ(rc, 0) << "xdotool is missing (scripts/deps.sh test installs it)";
    testsupport::RunAndCapture({"xdotool", "type", "--delay", "20", "Ada Lovelace"}, xenv, &rc);
    ASSERT_EQ(rc, 0);
    testsupport::RunAndCapture({"xdotool", "key", "Return"}, xenv, &rc);
    ASSERT_EQ(rc, 0);

    AppSettingsRecord stored;
    ASSERT_TRUE(e2e::WaitUntil(
        [&] { return DecodeAppSettings(ReadAll(bin + "/AppSettings.dat"), stored) && FieldText(stored.NickName) == QStringLiteral("Ada Lovelace"); },
        20s))
        << "the nickname typed was not stored";
    const std::string caption = "Quilvane Node: " + UidWholeText(stored.Uid).toStdString() + " : Ada Lovelace";
    ASSERT_TRUE(e2e::WaitUntil([&] { return !WindowTitled(x.Display(), caption).empty(); }, 20s))
        << "wanted [" << caption << "], the server shows " << TitlesText(ViewableTopLevelTitles(x.Display()));
    const std::vector<XWindowTitle> running = ViewableTopLevelTitles(x.Display());
    EXPECT_EQ(running.size(), 1u) << "only the main window: " << TitlesText(running);

    node.Signal(SIGTERM);
    EXPECT_EQ(node.WaitForExit(30s), 0);
}

} // namespace
