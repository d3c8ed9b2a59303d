// Screenshots of the main window for a person to look at: peers active and
// silent, a chat of group, private and system lines, and transfers at
// several stages in both directions; once with the grid, once with the peer
// panel open. Taken only when QVN_SCREENSHOT_DIR names a folder
// (scripts/screenshots-main.sh sets it).
#include "ModalSupport.h"
#include "PeerViewFixture.h"

#include "core/Globals.h"
#include "core/Identifiers.h"
#include "support/TransferTables.h"
#include "transfer/TransferGlobals.h"

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTimer>
#include <QTest>

namespace {

using testsupport::AddIncoming;
using testsupport::AddReceived;
using testsupport::AddSending;
using testsupport::AddSent;

class MainWindowScreenshot : public uitest::PeerViewFixture {
protected:
    static constexpr double kAliceUid = 1001.0;
    static constexpr double kBobUid = 1002.0;
    static constexpr double kCarolUid = 1003.0;

    void FillTables()
    {
        AddPeer(kOwnUid, QStringLiteral("stop!"), 57161, 100, true);
        AddPeer(kAliceUid, QStringLiteral("alice"), 57161, 800, true);
        AddPeer(kBobUid, QStringLiteral("bob"), 57162, 2500, true);
        AddPeer(kCarolUid, QStringLiteral("carol"), 57161, 60000, false);
        WriteKnownPeers({Known(1004.0, QStringLiteral("dave (known only)"), 0x0A4D000E, 57161)});

        {
            CriticalSectionGuard guard(g_MessageLogLock);
            g_MessageLog = {
                QStringLiteral("2026-03-02 09:14:05 [alice]:\r\nGood morning, everyone!\r\n"),
                QStringLiteral("2026-03-02 09:14:31 [(-- YOU --)]:\r\nMorning. The build is green again.\r\n"),
                QStringLiteral("2026-03-02 09:15:02 [bob]:\r\nThanks \u2014 sending the logs now.\r\n"),
                QStringLiteral("2026-03-02 09:15:40 (You to bob):\r\nCan you also send the trace?\r\n"),
                QStringLiteral("2026-03-02 09:15:58 [bob]:\r\nSure, a minute.\r\n"),
                QStringLiteral("2026-03-02 09:16:12 [system]:\r\nFile \"notes.txt\" from bob saved to /downloads/FILES/notes.txt\r\n"),
                QStringLiteral("2026-03-02 09:16:40 [system]:\r\nFile \"report.pdf\" sent to alice\r\n"),
                QStringLiteral("2026-03-02 09:17:03 [carol]:\r\n<b>not bold</b> &amp; two\r\nlines\r\n"),
            };
        }

        // Newest first in the grid: larger FileIDs are newer.
        AddIncoming(9000.0, QStringLiteral("trace.bin"), QStringLiteral("bob"), 100, 37, 30u << 20);
        const std::uint32_t now = platform::TickCount();
        AddSending(8900.0, QStringLiteral("build-log.tar.gz"), QStringLiteral("bob"), 12u << 20, 12, now - 2000);
        AddSending(8800.0, QStringLiteral("screenshot.png"), QStringLiteral("alice"), 600u << 10, 1, now);
        AddIncoming(8700.0, QStringLiteral("holiday photos.zip"), QStringLiteral("alice"), 1000, 910, 200u << 20);
        AddReceived(8600.0, QStringLiteral("notes.txt"), QStringLiteral("bob"), QStringLiteral("2026-03-02 09:16:12"), false,
                    false, 1200);
        AddSent(8500.0, QStringLiteral("report.pdf"), QStringLiteral("alice"), 3, QStringLiteral("2026-03-02 09:16:40"));
    }

    int GridRowOf(double uid) const
    {
        for (int row = 0; row < FForm->PeerGrid->rowCount(); ++row) {
            const QTableWidgetItem* item = FForm->PeerGrid->item(row, 0);
            if (item && item->text() == UidText(uid))
                return row;
        }
        return -1;
    }
};

TEST_F(MainWindowScreenshot, Screenshot)
{
    if (uitest::ScreenshotFolder().isEmpty())
        GTEST_SKIP() << "QVN_SCREENSHOT_DIR is not set";
    uitest::UseProgramLook();
    FillTables();
    FForm->UpdatePeerGrid();
    FForm->UpdateChatViews();
    FForm->UpdateFilesGrid();
    FForm->show();
    EXPECT_TRUE(uitest::SaveGrab(FForm.get(), QStringLiteral("main.png")));

    // The panel opens the way a person opens it: a press on bob's row.
    const int row = GridRowOf(kBobUid);
    ASSERT_GE(row, 0);
    const QRect cell = FForm->PeerGrid->visualRect(FForm->PeerGrid->model()->index(row, 1));
    QTest::mouseClick(FForm->PeerGrid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    ASSERT_TRUE(FForm->PanelPeer->isVisible());
    EXPECT_TRUE(uitest::SaveGrab(FForm.get(), QStringLiteral("main-peer-panel.png")));

    // The drag-over highlight, as the pointer resting over a target shows it:
    // the peer panel, then the group memo with text typed into it.
    FForm->StartUpFilesAndDrops();
    FForm->FDropPollTimer->stop(); // the highlight stays where the test puts it
    FForm->MemoInput->setPlainText(QStringLiteral("Typed while the pointer rests here: still readable."));
    FForm->MemoPeerInput->setPlainText(QStringLiteral("A private line for bob"));
    QCursor::setPos(FForm->LabelPeerUID->mapToGlobal(FForm->LabelPeerUID->rect().center()));
    FForm->DropPollTimerTimer();
    ASSERT_EQ(FForm->PanelPeer->palette().color(QPalette::Window), QApplication::palette().color(QPalette::ToolTipBase));
    EXPECT_TRUE(uitest::SaveGrab(FForm.get(), QStringLiteral("main-peer-panel-highlight.png")));
    FForm->BitBtn1Click();
    QCursor::setPos(FForm->MemoInput->viewport()->mapToGlobal(FForm->MemoInput->viewport()->rect().center()));
    FForm->DropPollTimerTimer();
    ASSERT_EQ(FForm->MemoInput->palette().color(QPalette::Base), QApplication::palette().color(QPalette::ToolTipBase));
    EXPECT_TRUE(uitest::SaveGrab(FForm.get(), QStringLiteral("main-highlight.png")));
    FForm->ResetDropHighlight();
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
}

} // namespace
