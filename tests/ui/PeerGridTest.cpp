/*
 * Tests the main window's peer grid. They cover how UpdatePeerGrid merges live peers from g_Peers
 * with those in the known-peers file, when it rebuilds or leaves the grid alone, how
 * PeerGridDrawCell paints rows, what a click on a row opens, and what the clean button removes.
 * Each test runs on a PeerViewFixture window with a fake clock, so peer ages and the 5000 ms
 * redraw stamp are set by advancing FClock. Changes to g_Peers are made under g_PeersLock because
 * the window reads the same table. ClickRow and DarkestInkOf drive the grid and read its drawing
 * back as pixels.
 */
#include "net/NetGlobals.h"
#include "net/PeerNetTestSupport.h"
#include "net/PeerTable.h"
#include "platform/Workers.h"
#include "support/SaveFlushHold.h"
#include "ui/PeerViewFixture.h"

#include <QCheckBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

using uitest::PeerViewFixture;

class PeerGrid : public PeerViewFixture {
protected:
    // Clicks the centre of the nickname cell. visualRect gives viewport coordinates, so the click
    // goes to the viewport and not to the table widget.
    void ClickRow(int row)
    {
        QTableWidget* grid = FForm->PeerGrid;
        const QRect cell = grid->visualRect(grid->model()->index(row, 1));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    }
    // The darkest grey level of a data cell drawn by the window.
    int DarkestInkOf(int row, int column)
    {
        // The cell is drawn into a 160 by 24 image filled blue first. This image stands in for the
        // grid, so colours can be read without showing the window.
        QImage image(160, 24, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QPainter painter(&image);
        // PeerGridDrawCell counts rows from 1, so table row 0 is drawn as row 1; the hover test
        // below relies on the same numbering.
        FForm->PeerGridDrawCell(&painter, image.rect(), column, row + 1);
        painter.end();
        // Starts at 255 (white) and keeps the lowest qGray over every pixel, so the result lies in
        // 0..255 and a smaller number means darker ink.
        int darkest = 255;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                darkest = std::min(darkest, qGray(image.pixel(x, y)));
        return darkest;
    }
};

TEST_F(PeerGrid, RowsMergeLiveAndRememberedPeers)
{
    // live pairs a UID with how many ms ago it was heard; remembered lists the UIDs written to the
    // file; rows holds the expected UID, nickname, address and Yes/No cells of each grid row.
    struct Case {
        const char* name;
        std::vector<std::pair<double, std::uint32_t>> live; // UID, age in ms
        std::vector<double> remembered;
        std::vector<std::vector<const char*>> rows;
    } cases[] = {
        {"nothing to list leaves one blank row", {}, {}, {{"", "", "", ""}}},
        {"live peers missing from the file come first, by UID",
         {{300, 0}, {100, 15999}},
         {900},
         {{"100", "live100", "127.0.0.1:47100", "Yes"},
          {"300", "live300", "127.0.0.1:47300", "Yes"},
          {"900", "file900", "10.1.2.3:900", "No"}}},
        {"a peer silent for 16000 ms is not active", {{100, 16000}}, {}, {{"100", "live100", "127.0.0.1:47100", "No"}}},
        {"a live peer in the file keeps the file's place with live data",
         {{500, 10}, {100, 10}},
         {700, 500},
         {{"100", "live100", "127.0.0.1:47100", "Yes"},
          {"700", "file700", "10.1.2.3:700", "No"},
          {"500", "live500", "127.0.0.1:47500", "Yes"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Advancing 6000 ms moves past the 5000 ms stamp, so the previous case's grid never
        // survives into the next.
        FClock.advance(6000); // past the stamp, so every case rebuilds
        {
            CriticalSectionGuard guard(g_PeersLock);
            g_Peers.clear();
        }
        for (const auto& [uid, age] : c.live)
            AddPeer(uid, QStringLiteral("live%1").arg(uid), static_cast<std::uint16_t>(47000 + uid), age, true);
        std::vector<KnownPeerRecord> records;
        for (double uid : c.remembered)
            records.push_back(Known(uid, QStringLiteral("file%1").arg(uid), 0x0A010203, static_cast<std::uint16_t>(uid)));
        WriteKnownPeers(records);
        FForm->UpdatePeerGrid();

        // ASSERT rather than EXPECT, so a wrong row count ends the case before Row reads rows that
        // are not there.
        ASSERT_EQ(FForm->PeerGrid->rowCount(), static_cast<int>(c.rows.size()));
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            QStringList expected;
            for (const char* cell : c.rows[r])
                expected.append(QString::fromUtf8(cell));
            EXPECT_EQ(Row(static_cast<int>(r)), expected) << "row " << r;
        }
    }
}

// Row 0 is a live active peer and row 1 a remembered peer that is not live, so it reads "No".
// Active ink must be near black (below 60), while inactive ink must be a mid grey between 100 and
// 199.
TEST_F(PeerGrid, InactiveRowsAreGreyActiveRowsBlack)
{
    AddPeer(100, QStringLiteral("awake"), 47100, 0, true);
    WriteKnownPeers({Known(900, QStringLiteral("asleep"), 0x0A000001, 57161)});
    FForm->UpdatePeerGrid();
    ASSERT_EQ(Row(1)[3], QStringLiteral("No"));
    EXPECT_LT(DarkestInkOf(0, 1), 60);
    EXPECT_GE(DarkestInkOf(1, 1), 100);
    EXPECT_LT(DarkestInkOf(1, 1), 200);
}

// Each step moves FClock from the last rebuild's stamp. 5000 ms after it the grid is still the
// same, and one more ms rewrites it. A change in activity rewrites after only 10 ms, and a
// remembered peer missing from g_Peers forces a rebuild on every call.
TEST_F(PeerGrid, RedrawRuleKeepsTheGridUntilActivityChangesOrTheStampIsOld)
{
    AddPeer(100, QStringLiteral("before"), 47100, 0, true);
    FForm->UpdatePeerGrid();
    ASSERT_EQ(Row(0)[1], QStringLiteral("before"));

    // Same peers, same activity, within 5000 ms of the stamp: untouched.
    AddPeer(100, QStringLiteral("after"), 47100, 0, true);
    FClock.advance(5000);
    FForm->UpdatePeerGrid();
    EXPECT_EQ(Row(0)[1], QStringLiteral("before"));

    // Past 5000 ms: rewritten.
    FClock.advance(1);
    FForm->UpdatePeerGrid();
    EXPECT_EQ(Row(0)[1], QStringLiteral("after"));

    // A change of activity rewrites at once.
    AddPeer(100, QStringLiteral("silent"), 47100, 16000, true);
    FClock.advance(10);
    FForm->UpdatePeerGrid();
    EXPECT_EQ(Row(0), (QStringList{"100", "silent", "127.0.0.1:47100", "No"}));

    // A remembered peer that is not live makes every call rebuild.
    WriteKnownPeers({Known(900, QStringLiteral("one"), 0x0A000001, 1)});
    FClock.advance(6000);
    FForm->UpdatePeerGrid();
    WriteKnownPeers({Known(900, QStringLiteral("two"), 0x0A000001, 1)});
    FClock.advance(10);
    FForm->UpdatePeerGrid();
    EXPECT_EQ(Row(1)[1], QStringLiteral("two"));
}

// 200 live peers with UIDs 1001..1200 are listed by UID, so UID 1007 lands in row 6.
TEST_F(PeerGrid, TwoHundredPeersRefreshInPlace)
{
    for (int i = 1; i <= 200; ++i)
        AddPeer(1000 + i, QStringLiteral("peer%1").arg(i), static_cast<std::uint16_t>(40000 + i), 0, true);
    FForm->UpdatePeerGrid();
    ASSERT_EQ(FForm->PeerGrid->rowCount(), 200);
    // Keeps the address of each of the 800 cell items, so each later refresh can be checked to
    // reuse the same QTableWidgetItem objects and change only their text.
    std::vector<QTableWidgetItem*> items;
    for (int r = 0; r < 200; ++r)
        for (int c = 0; c < 4; ++c)
            items.push_back(FForm->PeerGrid->item(r, c));

    // Two passes, each past the stamp, show that reusing the items holds for more than one
    // rebuild.
    for (int pass = 0; pass < 2; ++pass) {
        FClock.advance(6000);
        for (int i = 1; i <= 200; ++i)
            AddPeer(1000 + i, QStringLiteral("peer%1").arg(i), static_cast<std::uint16_t>(40000 + i), 0, true);
        AddPeer(1007, QStringLiteral("renamed"), 40007, 0, true);
        FForm->UpdatePeerGrid();
        std::size_t k = 0;
        for (int r = 0; r < 200; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(FForm->PeerGrid->item(r, c), items[k++]) << r << "," << c;
        EXPECT_EQ(Row(6)[1], QStringLiteral("renamed"));
    }
}

// The nickname holds HTML markup. It must show as those exact characters, both in the grid and in
// a label set to Qt::PlainText.
TEST_F(PeerGrid, ClickOnAnActivePeerOpensThePanel)
{
    const QString markup = QStringLiteral("<b>bob</b> &amp;");
    AddPeer(424242, markup, 57162, 0, true);
    FForm->UpdatePeerGrid();
    ClickRow(0);

    EXPECT_TRUE(FForm->PeerGrid->isHidden());
    EXPECT_FALSE(FForm->PanelPeer->isHidden());
    // The panel's "Tag" property carries the peer's UID as a double; the Send File test below
    // checks the same property to tell two namesakes apart.
    EXPECT_EQ(FForm->PanelPeer->property("Tag").toDouble(), 424242.0);
    EXPECT_EQ(FForm->LabelPeerName->text(), markup);
    EXPECT_EQ(FForm->LabelPeerName->textFormat(), Qt::PlainText);
    EXPECT_EQ(Row(0)[1], markup);
    EXPECT_EQ(FForm->LabelPeerIPPort->text(), QStringLiteral("127.0.0.1:57162"));
    EXPECT_EQ(FForm->LabelPeerUID->text(), QStringLiteral("424242"));
    EXPECT_EQ(FForm->LabelPeerStatus->text(), QStringLiteral("Active"));
    EXPECT_EQ(FForm->LabelPeerStatus->palette().color(QPalette::Window), QColor(0, 128, 0));
    EXPECT_TRUE(FMessages.isEmpty());

    // The peer goes quiet: the refresh turns the label.
    {
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers[424242].Active = 0;
    }
    // Posting WM_PEERS_REFRESH and then running processEvents delivers the refresh the way a
    // worker would, and that refresh recolours the status label.
    PostToWindow(FForm.get(), WM_PEERS_REFRESH);
    QCoreApplication::processEvents();
    EXPECT_EQ(FForm->LabelPeerStatus->text(), QStringLiteral("INACTIVE"));
    EXPECT_EQ(FForm->LabelPeerStatus->palette().color(QPalette::Window), QColor(255, 0, 0));
    EXPECT_EQ(FForm->LabelPeerStatus->palette().color(QPalette::WindowText), QColor(255, 0, 255));

    // Close keeps the Tag and the labels.
    QTest::mouseClick(FForm->BitBtn1, Qt::LeftButton);
    EXPECT_FALSE(FForm->PeerGrid->isHidden());
    EXPECT_TRUE(FForm->PanelPeer->isHidden());
    EXPECT_EQ(FForm->PanelPeer->property("Tag").toDouble(), 424242.0);
    EXPECT_EQ(FForm->LabelPeerName->text(), markup);
}

// The file dialog answers with a fixed list.
class PickedFile : public TOpenDialog {
public:
    PickedFile(QWidget* owner, QString file) : TOpenDialog(owner), FPicked(std::move(file)) {}
    // Stands in for the file dialog: it sets the one chosen path as the dialog's files and returns
    // true, as a user who picked that file would.
    bool Execute() override
    {
        SetFiles({FPicked});
        return true;
    }

private:
    QString FPicked;
};

// Two people who chose one nickname: "Send File to Peer..." in the panel of
// either sends to that entry's address only, and the panel's active check is
// that entry's, whichever of the two the grid lists first.
TEST_F(PeerGrid, ThePanelOfEachNamesakeSendsToThatEntry)
{
    constexpr double kFirstUid = 515001.0;
    constexpr double kSecondUid = 515002.0;
    constexpr std::uint16_t kFirstPort = 47171;
    constexpr std::uint16_t kSecondPort = 47172;
    // Each receiver listens on its own loopback port, so datagrams show which of the two "Twin"
    // entries a send reached.
    peertest::LoopbackReceiver first(kFirstPort);
    peertest::LoopbackReceiver second(kSecondPort);
    ASSERT_TRUE(first.Ok() && second.Ok());
    WriteBytes("picked.bin", QByteArray(10, 'p'));
    const QString picked = QString::fromStdString(Path("picked.bin"));
    const QString inactiveBox
        = QStringLiteral("The selected peer is not active.\nPlease wait until it is online before sending files.");
    struct Case {
        const char* Name;
        int Row;             // the panel opened: 0 the first entry, 1 the second
        bool FirstGoesQuiet; // after the panel opened
        bool SecondGoesQuiet;
        bool ExpectFirst;
        bool ExpectSecond;
    };
    const Case cases[] = {
        {"FirstPanelSendsToTheFirst", 0, false, false, true, false},
        {"SecondPanelSendsToTheSecond", 1, false, false, false, true},
        {"SecondPanelSendsWhileTheFirstIsSilent", 1, true, false, false, true},
        {"FirstPanelRefusesWhileOnlyTheSecondIsActive", 0, true, false, false, false},
        {"SecondPanelRefusesWhileOnlyTheFirstIsActive", 1, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        AddPeer(kFirstUid, QStringLiteral("Twin"), kFirstPort, 0, true);
        AddPeer(kSecondUid, QStringLiteral("Twin"), kSecondPort, 0, true);
        // Closes any panel left open by the previous case, so the click lands on a visible grid.
        FForm->BitBtn1Click();
        FForm->UpdatePeerGrid();
        ClickRow(c.Row);
        ASSERT_EQ(FForm->PanelPeer->property("Tag").toDouble(), c.Row == 0 ? kFirstUid : kSecondUid);
        {
            CriticalSectionGuard guard(g_PeersLock);
            // Activity is set only after the panel has opened, so the send must check the panel's
            // own entry. Taking whichever entry the grid lists first would give the wrong answer.
            g_Peers[kFirstUid].Active = c.FirstGoesQuiet ? 0 : 1;
            g_Peers[kSecondUid].Active = c.SecondGoesQuiet ? 0 : 1;
        }
        FMessages.clear();
        FForm->OpenDialog1 = new PickedFile(FForm.get(), picked);
        FForm->ButtonPeerSendFileClick();
        // Waits up to 60000 ms for background send workers to finish, so the receivers have
        // everything before they are counted.
        ASSERT_TRUE(platform::LiveWorkers::WaitForZero(60000));
        // The send is refused only when neither receiver is expected to get anything; only then
        // must exactly one message box with inactiveBox's text appear.
        const bool refused = !c.ExpectFirst && !c.ExpectSecond;
        EXPECT_EQ(FMessages, refused ? QStringList{inactiveBox} : QStringList{});
        // A file of one chunk: its first chunk three times.
        EXPECT_EQ(first.Collect(c.ExpectFirst ? 3 : 0).size(), c.ExpectFirst ? 3u : 0u);
        EXPECT_EQ(second.Collect(c.ExpectSecond ? 3 : 0).size(), c.ExpectSecond ? 3u : 0u);
    }
}

// Each case writes a one-row grid by hand with the given UID text in column 0. Only a UID that
// names a live but inactive peer (100, added with active false) raises the warning. Any other
// text, whether unknown, blank, not a number, negative or NaN, opens nothing and stays silent.
TEST_F(PeerGrid, ClicksThatOpenNothing)
{
    struct Case {
        const char* name;
        const char* uidText;
        const char* message; // nullptr: no box
    } cases[] = {
        {"an inactive peer shows the warning", "100", "Selected peer is not ready.\r\nPlease wait until it is online."},
        {"a remembered peer that is not live", "900", nullptr},
        {"a blank row", "", nullptr},
        {"a UID text that is no number", "abc", nullptr},
        {"a negative number", "-5", nullptr},
        {"not a number", "nan", nullptr},
    };
    AddPeer(100, QStringLiteral("sleepy"), 47100, 0, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FMessages.clear();
        // Resetting to one row and replacing both items keeps text from the previous case out of
        // the cell that ClickRow hits.
        FForm->PeerGrid->setRowCount(1);
        FForm->PeerGrid->setItem(0, 0, new QTableWidgetItem(QString::fromUtf8(c.uidText)));
        FForm->PeerGrid->setItem(0, 1, new QTableWidgetItem(QStringLiteral("x")));
        ClickRow(0);
        EXPECT_FALSE(FForm->PeerGrid->isHidden());
        EXPECT_TRUE(FForm->PanelPeer->isHidden());
        EXPECT_EQ(FMessages, c.message ? QStringList{QString::fromUtf8(c.message)} : QStringList{});
    }
}

// With discovery on, the label shows and the timer runs. Each timeout adds a dot, and after three
// dots the count wraps to none, as the expected sequence ".", "..", "...", "", "." shows.
TEST_F(PeerGrid, DiscoveryAnimationFollowsTheCheckBox)
{
    FForm->CheckEnableDiscovery->setChecked(true);
    FForm->UpdatePeerGrid();
    EXPECT_FALSE(FForm->LabelDiscoveryStatus->isHidden());
    EXPECT_TRUE(FForm->TimerDiscoveryAnim->isActive());
    for (const char* dots : {".", "..", "...", "", "."}) {
        // Emits the timer's timeout signal directly instead of waiting for the interval.
        QMetaObject::invokeMethod(FForm->TimerDiscoveryAnim, "timeout");
        EXPECT_EQ(FForm->LabelDiscoveryStatus->text(),
                  QStringLiteral("\u2022 Searching for peers  ") + QString::fromUtf8(dots));
    }

    FForm->CheckEnableDiscovery->setChecked(false);
    FForm->UpdatePeerGrid();
    EXPECT_TRUE(FForm->LabelDiscoveryStatus->isHidden());
    EXPECT_FALSE(FForm->TimerDiscoveryAnim->isActive());
    const QString before = FForm->LabelDiscoveryStatus->text();
    // With discovery off, calling the timer handler directly must leave the label's text
    // unchanged.
    FForm->TimerDiscoveryAnimTimer();
    EXPECT_EQ(FForm->LabelDiscoveryStatus->text(), before);
}

TEST_F(PeerGrid, CleanPeerListAsksFirst)
{
    AddPeer(100, QStringLiteral("a"), 47100, 0, true);
    WriteKnownPeers({Known(900, QStringLiteral("b"), 0x0A000001, 1)});
    FForm->UpdatePeerGrid();

    // The confirm hook records the question and answers with FAnswerYes. With "no", the peer
    // table, the file and the log stay as they were.
    FAnswerYes = false;
    QTest::mouseClick(FForm->CleanPeerListButton, Qt::LeftButton);
    EXPECT_EQ(FQuestions, QStringList{QStringLiteral("Clear all known peers (RAM and file)?")});
    EXPECT_EQ(g_Peers.size(), 1u);
    EXPECT_TRUE(QFile::exists(KnownPeersPath()));
    EXPECT_NE(MemoLogLines().back(), QStringLiteral("Peer list cleaned."));

    FAnswerYes = true;
    QTest::mouseClick(FForm->CleanPeerListButton, Qt::LeftButton);
    EXPECT_TRUE(g_Peers.empty());
    EXPECT_FALSE(QFile::exists(KnownPeersPath()));
    EXPECT_EQ(MemoLogLines().back(), QStringLiteral("Peer list cleaned."));
    // After a clean, the grid holds one blank row, as it does with nothing to list.
    EXPECT_EQ(FForm->PeerGrid->rowCount(), 1);
    EXPECT_EQ(Row(0), (QStringList{"", "", "", ""}));
}

// A save of the list that stalls on the disk when the person cleans it
// would bring the file back when it ends: the clean removes it again then.
TEST_F(PeerGrid, CleanPeerListWhileASaveStallsLeavesNoFile)
{
    AddPeer(100, QStringLiteral("a"), 47100, 0, true);
    // The hold stalls the background save at its flush, and AwaitHeld returns once the save has
    // reached that point. The clean therefore runs while the save is still waiting to write the
    // file.
    testsupport::SaveFlushHold hold;
    SaveKnownPeersInBackground();
    ASSERT_TRUE(hold.AwaitHeld());
    FAnswerYes = true;
    QTest::mouseClick(FForm->CleanPeerListButton, Qt::LeftButton);
    EXPECT_TRUE(g_Peers.empty());
    EXPECT_FALSE(QFile::exists(KnownPeersPath()));
    // Releasing the hold lets the stalled save finish; the file must still be absent afterwards.
    hold.Release();
    ASSERT_TRUE(WaitForKnownPeersSaves(5000));
    EXPECT_FALSE(QFile::exists(KnownPeersPath()));

    // A peer seen after the clean is saved as before.
    AddPeer(200, QStringLiteral("b"), 47200, 0, true);
    SaveKnownPeersInBackground();
    ASSERT_TRUE(WaitForKnownPeersSaves(5000));
    std::vector<KnownPeerRecord> peers;
    ASSERT_TRUE(LoadKnownPeers(peers));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].Uid, 200.0);
}

TEST_F(PeerGrid, NothingIsDrawnWhileTheWindowCloses)
{
    AddPeer(100, QStringLiteral("a"), 47100, 0, true);
    FForm->UpdatePeerGrid();
    // With a close requested, PeerGridDrawCell paints nothing, so a sample pixel keeps the blue
    // fill. The flag is cleared again before the test ends.
    FForm->MarkCloseRequestedForTest(true);
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QPainter painter(&image);
    FForm->PeerGridDrawCell(&painter, image.rect(), 0, 1);
    painter.end();
    EXPECT_EQ(image.pixel(5, 5), QColor(Qt::blue).rgb());
    FForm->MarkCloseRequestedForTest(false);
}

TEST_F(PeerGrid, HoveredRowGetsADottedFrame)
{
    AddPeer(100, QStringLiteral("a"), 47100, 0, true);
    FForm->UpdatePeerGrid();
    // Draws row 1's last column with the given hover row and counts top-edge pixels that are not
    // white. More than 5 means the dotted frame is drawn, and 0 means it is not.
    auto frameGrey = [this](int hover) {
        FForm->FHoverPeerRow = hover;
        QImage image(40, 20, QImage::Format_RGB32);
        QPainter painter(&image);
        FForm->PeerGridDrawCell(&painter, image.rect(), 3, 1);
        painter.end();
        int marks = 0;
        for (int x = 0; x < image.width(); ++x)
            marks += image.pixel(x, 0) != QColor(Qt::white).rgb();
        return marks;
    };
    // No hover (-1) and a hover on another row (2) both draw no frame; only hovering the drawn row
    // 1 does.
    EXPECT_EQ(frameGrey(-1), 0);
    EXPECT_GT(frameGrey(1), 5);
    EXPECT_EQ(frameGrey(2), 0);
    FForm->FHoverPeerRow = -1;
}

} // namespace
