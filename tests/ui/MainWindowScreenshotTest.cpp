// Screenshots of the main window for a person to look at: peers active and
// silent, a chat of group, private and system lines, and transfers at
// several stages in both directions; once with the grid, once with the peer
// panel open. Taken only when QVN_SCREENSHOT_DIR names a folder
// (scripts/screenshots-main.sh sets it).
#include "ModalSupport.h"
#include "PeerViewFixture.h"

#include "core/Globals.h"
#include "core/Identifiers.h"
#include "transfer/TransferGlobals.h"

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTimer>
#include <QTest>

namespace {

class MainWindowScreenshot : public uitest::PeerViewFixture {
protected:
    static constexpr double kAliceUid = 1001.0;
    static constexpr double kBobUid = 1002.0;
    static constexpr double kCarolUid = 1003.0;

    static void AddIncoming(double id, const QString& name, const QString& nick, std::uint64_t size,
                            std::uint32_t total, std::uint32_t done)
    {
        IncomingTransfer transfer;
        transfer.FileID = id;
        transfer.FileName = name;
        transfer.SenderNick = nick;
        transfer.FileSize = size;
        transfer.TotalChunks = static_cast<std::int32_t>(total);
        transfer.ReceivedChunks.Reset(total);
        for (std::uint32_t i = 0; i < done; ++i)
            transfer.ReceivedChunks.Set(i);
        CriticalSectionGuard guard(g_IncomingLock);
        g_IncomingTransfers[id] = std::move(transfer);
    }
    static void AddReceived(double id, const QString& name, const QString& nick, std::uint64_t size, const QString& when)
    {
        IncomingTransfer transfer;
        transfer.FileID = id;
        transfer.FileName = name;
        transfer.SenderNick = nick;
        transfer.FileSize = size;
        transfer.TotalChunks = 1;
        transfer.ReceivedChunks.Reset(1);
        transfer.ReceivedChunks.Set(0);
        CriticalSectionGuard guard(g_IncomingLock);
        g_ReceivedTransfers[id] = std::move(transfer);
        g_ReceivedWhen[id] = when;
    }
    static void AddSending(double id, const QString& name, const QString& nick, std::uint64_t size,
                           std::uint32_t total, std::uint32_t ageMs)
    {
        SendContext context;
        context.FileID = id;
        context.FileName = name;
        context.PeerNick = nick;
        context.FileSize = size;
        context.TotalChunks = total;
        context.StartTick = platform::TickCount() - ageMs;
        CriticalSectionGuard guard(g_SendLock);
        g_SendContexts[id] = context;
    }
    static void AddSent(double id, const QString& name, const QString& nick, std::uint32_t total, const QString& date)
    {
        SentFileEntry entry;
        entry.FileID = id;
        entry.FileName = name;
        entry.PeerNick = nick;
        entry.TotalChunks = total;
        entry.DateText = date;
        CriticalSectionGuard guard(g_SentFilesLock);
        g_SentFiles.push_back(entry);
    }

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
        AddIncoming(9000.0, QStringLiteral("trace.bin"), QStringLiteral("bob"), 30u << 20, 100, 37);
        AddSending(8900.0, QStringLiteral("build-log.tar.gz"), QStringLiteral("bob"), 12u << 20, 12, 2000);
        AddSending(8800.0, QStringLiteral("screenshot.png"), QStringLiteral("alice"), 600u << 10, 1, 0);
        AddIncoming(8700.0, QStringLiteral("holiday photos.zip"), QStringLiteral("alice"), 200u << 20, 1000, 910);
        AddReceived(8600.0, QStringLiteral("notes.txt"), QStringLiteral("bob"), 1200, QStringLiteral("2026-03-02 09:16:12"));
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
