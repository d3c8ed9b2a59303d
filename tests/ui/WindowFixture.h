#pragma once
// The surroundings of a real main window in a test: a fresh node folder, the
// executable's one QApplication, message boxes collected instead of shown,
// and everything a window leaves behind (hooks, the sending socket, posted
// messages, the process-wide tables, a pending quit) cleared after each test.
#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/SettingsFile.h"
#include "net/SendSocket.h"
#include "support/NodeFolderFixture.h"
#include "support/QtApplication.h"
#include "ui/Dialogs.h"
#include "ModalSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>
#include <QStringList>

namespace uitest {

// A node folder and the one QApplication, for tests of widgets.
class WidgetFixture : public testsupport::NodeFolderFixture {
protected:
    static void SetUpTestSuite() { testsupport::EnsureApplication(); }
    // A test that ends the application with no loop running leaves a quit
    // pending, and every later modal loop would return at once: it fails
    // here, in the test that left it, and the next test starts clean.
    void TearDown() override
    {
        if (QuitPending()) {
            ADD_FAILURE() << "a quit is still pending; the test must end with uitest::ClearPendingQuit()";
            ClearPendingQuit();
        }
        NodeFolderFixture::TearDown();
    }
};

class WindowFixture : public WidgetFixture {
protected:
    static constexpr double kOwnUid = 123456789.0;

    void SetUp() override
    {
        NodeFolderFixture::SetUp();
        // The window makes the transfer locks itself, as it does at a real start.
        FreeTransferLocks();
        g_AppClosing.store(0);
        SetMessageBoxHook([this](const QString& text) { FMessages.append(text); });
    }
    void TearDown() override
    {
        SetMessageBoxHook(nullptr);
        SetConfirmHook(nullptr);
        CloseSendSocket();
        QCoreApplication::removePostedEvents(nullptr);
        WidgetFixture::TearDown();
        InitUnit1Globals();
    }

    // The defaults with this node's UID and nickname; downloads go to <node folder>/downloads.
    AppSettingsRecord NodeSettings(const QString& nick) const
    {
        AppSettingsRecord settings;
        SetDefaultAppSettings(settings);
        settings.Uid = kOwnUid;
        SetFieldText(settings.NickName, nick);
        SetFieldText(settings.DownloadFolder, DownloadFolder());
        return settings;
    }
    QString DownloadFolder() const { return QString::fromStdString(FFolder) + QStringLiteral("downloads"); }
    void WriteSettingsFile(const AppSettingsRecord& settings) const
    {
        WriteBytes("AppSettings.dat", EncodeAppSettings(settings));
    }

    QStringList FMessages;
};

} // namespace uitest
