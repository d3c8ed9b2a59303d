// The files grid: rows and cell texts from the transfer tables, cheap
// refreshes, the progress timer, the drawn cells and the button clicks.
#include "WindowFixture.h"
#include "core/Globals.h"
#include "support/FakeClock.h"
#include "support/TransferTables.h"
#include "transfer/IncomingRows.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"
#include "ui/Dialogs.h"
#include "ui/TForm1.h"
#include "ui/VoiceRecorder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using testsupport::AddIncoming;
using testsupport::AddReceived;
using testsupport::AddSending;
using testsupport::AddSent;
using testsupport::ClearTransferTables;

// A voice player that records what it is asked to play; with PlayError set
// it refuses with that reason.
class RecordingPlayer : public VoicePlayer {
public:
    // Every request is recorded, even a refused one, so a test can check both what the window
    // asked for and how it handled the refusal; an empty PlayError means success.
    bool Play(const QString& path, QString& error) override
    {
        Played.append(path);
        error = PlayError;
        return PlayError.isEmpty();
    }
    void Stop() override {}
    // Always reports the device as not open.
    bool Open() const override { return false; }
    QStringList Played;
    QString PlayError;
};

// The window with the desktop and the voice player replaced by recorders.
class RecordingForm : public TForm1 {
public:
    // Hands the recording player to the window when it is built, so every Play the window issues
    // lands in Played.
    RecordingForm() { SetVoiceDevices(nullptr, Player); }
    // Collects the URL instead of passing it on, so clicks can be checked without launching
    // anything.
    void OpenWithDesktop(const QUrl& url) override { Opened.append(url); }
    QList<QUrl> Opened;
    std::shared_ptr<RecordingPlayer> Player = std::make_shared<RecordingPlayer>();
    // These references point into Player, so Player must stay declared before them: members are
    // initialised in declaration order, and binding them earlier would read an unset pointer.
    QStringList& Played = Player->Played;
    QString& PlayError = Player->PlayError;
};

class FilesGrid : public uitest::WindowFixture {
protected:
    // The tick the fake clock reports as now; the tests give send start ticks as offsets from it,
    // in milliseconds.
    static constexpr std::uint32_t kNow = 5000000;

    void SetUp() override
    {
        WindowFixture::SetUp();
        // The fake clock is installed before the window exists, and TearDown removes the window
        // before the clock, so the window never reads the tick outside the fake clock's scope.
        FClockScope = std::make_unique<testsupport::FakeClock::Installed>(FClock);
        FDownloads = DownloadFolder();
        // Creates FILES and FILES/VOICE so that Touch can write test files into either.
        QDir().mkpath(FDownloads + QStringLiteral("/FILES/VOICE"));
        // A nickname that start-up refuses: the window is whole, no worker runs.
        AppSettingsRecord settings = NodeSettings(QStringLiteral("stop!"));
        settings.Discovery = 0;
        // The settings file is written before FormCreate, which reads it.
        WriteSettingsFile(settings);
        FForm = std::make_unique<RecordingForm>();
        FForm->FormCreate();
        // Anything start-up reported is dropped, so a test can expect FMessages to hold only what
        // its own steps produced.
        FMessages.clear();
    }
    void TearDown() override
    {
        FForm.reset();
        FClockScope.reset();
        WindowFixture::TearDown();
    }

    QTableWidget* Grid() const { return FForm->StringGridFiles; }
    // Columns 1 to 6 of a data row.
    QStringList Row(int row) const
    {
        QStringList cells;
        for (int column = 1; column <= 6; ++column) {
            const QTableWidgetItem* item = Grid()->item(row, column);
            // A missing item reads as an empty string, so an absent cell and a blank one compare
            // equal.
            cells.append(item ? item->text() : QString());
        }
        return cells;
    }
    void Click(int row, int column)
    {
        const QRect cell = Grid()->visualRect(Grid()->model()->index(row, column));
        // Clicks the centre of the cell's visible rectangle, sending the press through the
        // viewport just as a user click would.
        QTest::mouseClick(Grid()->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    }
    QImage DrawCell(int row, int column, int width = 160) const
    {
        QImage image(width, 24, QImage::Format_RGB32);
        // The blue fill stays wherever the draw routine paints nothing, so two cells that draw
        // nothing give identical images.
        image.fill(Qt::blue);
        QPainter painter(&image);
        // The draw routine takes the column first, then the row, and is given row + 1: data row 0
        // is drawn as row 1.
        FForm->StringGridFilesDrawCell(&painter, image.rect(), column, row + 1, false);
        painter.end();
        return image;
    }
    void Touch(const QString& relative) const
    {
        QFile file(FDownloads + QStringLiteral("/FILES/") + relative);
        // ASSERT_TRUE in a void helper only leaves the helper; the calling test goes on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }

    testsupport::FakeClock FClock{kNow};
    std::unique_ptr<testsupport::FakeClock::Installed> FClockScope;
    std::unique_ptr<RecordingForm> FForm;
    QString FDownloads;
};

TEST_F(FilesGrid, RowsShowEachTransferStateNewestFirst)
{
    // 12582912 bytes is 12 MiB. Just started, the estimate is 1%, and 1% of 10 chunks rounds down
    // to 0, so the row shows 0/10 and 0%.
    AddSending(20, QStringLiteral("fresh.bin"), QStringLiteral("bob"), 12582912, 10, kNow);
    // Two seconds in, the estimate is 50%; 50% of 3 chunks is 1.5, rounded down to 1, and the
    // percent is then taken from 1/3, giving 33%.
    AddSending(19, QStringLiteral("half.bin"), QStringLiteral("bob"), 12582912, 3, kNow - 2000);
    // Ten seconds would be well past the whole file, so the estimate stops at 99%; 9.9 of 10
    // chunks rounds down to 9, shown as 90%.
    AddSending(18, QStringLiteral("long.bin"), QStringLiteral("bob"), 12582912, 10, kNow - 10000);
    AddSending(17, QStringLiteral("empty.bin"), QStringLiteral("bob"), 0, 4, kNow - 2000);
    AddSending(16, QStringLiteral("confirmed.bin"), QStringLiteral("bob"), 100, 1, kNow - 100, true);
    // Same id as the confirmed send above; the expectations list the file once, with the sent
    // table's time.
    AddSent(16, QStringLiteral("confirmed.bin"), QStringLiteral("bob"), 1, QStringLiteral("2024-05-06 07:08:09"));
    AddIncoming(15, QStringLiteral("part.iso"), QStringLiteral("carol"), 8, 3);
    AddIncoming(14, QStringLiteral("allin.iso"), QString(), 5, 5);
    AddReceived(13, QStringLiteral("photo.jpg"), QStringLiteral("dave"), QStringLiteral("2024-01-02 03:04:05"));
    AddReceived(12, QStringLiteral("rec20240101_10_00_00.wav"), QStringLiteral("dave"));
    AddReceived(11, QStringLiteral("<b>bold</b> & <i>x</i>.txt"), QStringLiteral("<font color=red>eve</font>"));
    AddReceived(10, QStringLiteral("saving.bin"), QStringLiteral("dave"), QString(), true);
    AddReceived(9, QStringLiteral("unsaved.bin"), QStringLiteral("dave"), QString(), false, true);
    // The CR and LF give two replacement characters and the U+2028 one, as does the tab in the
    // peer name.
    AddReceived(8, QStringLiteral("a\r\nb\u2028.txt"), QStringLiteral("e\tve"));
    AddSent(6, QStringLiteral("c\x7f.txt"), QStringLiteral("f\nay"), 1, QString());
    FClock.setTick(kNow);
    FForm->UpdateFilesGrid();

    struct Expected {
        const char* proves;
        QStringList cells; // Date/Time, Peer, File Name, Progress, %, Status
    } rows[] = {
        {"a send just started is estimated at 1%, rounded down to no chunk",
         {"", "> bob", "fresh.bin", "0/10", "0%", "Sending..."}},
        {"2 s of 12 MiB is 50%, shown through the rounded chunk count",
         {"", "> bob", "half.bin", "1/3", "33%", "Sending..."}},
        {"a send past its estimate stays at 99% until its receipt",
         {"", "> bob", "long.bin", "9/10", "90%", "Sending..."}},
        {"an empty send shows no progress", {"", "> bob", "empty.bin", "0/4", "0%", "Sending..."}},
        {"a confirmed send is listed once, from the sent files",
         {"2024-05-06 07:08:09", "> bob", "confirmed.bin", "1/1", "100%", "Sent"}},
        {"a partial arrival", {"", "< carol", "part.iso", "3/8", "37%", "Arriving..."}},
        {"an arrival with every chunk is complete, an empty sender is '?'",
         {"", "< ?", "allin.iso", "5/5", "100%", "Complete"}},
        {"a received file carries its reception time",
         {"2024-01-02 03:04:05", "< dave", "photo.jpg", "1/1", "100%", "Complete"}},
        {"a received voice message", {"", "< dave", "rec20240101_10_00_00.wav", "1/1", "100%", "Complete"}},
        {"peer text stays as it came",
         {"", "< <font color=red>eve</font>", "<b>bold</b> & <i>x</i>.txt", "1/1", "100%", "Complete"}},
        {"a file still being saved is not complete yet", {"", "< dave", "saving.bin", "1/1", "100%", "Arriving..."}},
        {"a file whose saving failed never reads as complete",
         {"", "< dave", "unsaved.bin", "1/1", "100%", "Failed"}},
        {"control characters in received names are shown replaced",
         {"", "< e\uFFFDve", "a\uFFFD\uFFFDb\uFFFD.txt", "1/1", "100%", "Complete"}},
        {"and in sent ones", {"", "> f\uFFFDay", "c\uFFFD.txt", "1/1", "100%", "Sent"}},
    };
    // Asserted first, so the loop below never indexes past the table.
    ASSERT_EQ(Grid()->rowCount(), static_cast<int>(std::size(rows)));
    for (int r = 0; r < Grid()->rowCount(); ++r) {
        // Names the row being checked in any failure message.
        SCOPED_TRACE(rows[r].proves);
        EXPECT_EQ(Row(r), rows[r].cells);
    }
}

// However many files arrive, the grid lists the newest the table keeps, and
// a file still being saved.
TEST_F(FilesGrid, ListsNoMoreReceivedFilesThanTheTableKeeps)
{
    // A key above every id the loop uses, so the file still being saved sorts newest and takes row
    // 0.
    constexpr double kSaving = 100000.0;
    {
        // The receiving tables are written directly here, so the same lock the receiver uses is
        // held.
        CriticalSectionGuard guard(g_IncomingLock);
        KeepReceivedTransfer(testsupport::TableKey(kSaving),
                             FinishedFileOf(testsupport::IncomingRow(kSaving, QStringLiteral("saving.bin"),
                                                                     QStringLiteral("bob"), 1, 1, 1)));
        // kept + 20 finished files f0 to f(kept+19), plus the saving one: kept + 21 entries in
        // all.
        for (int i = 0; i < int(kReceivedTransfersKept) + 20; ++i) {
            FinishedFile saved = FinishedFileOf(
                testsupport::IncomingRow(i, QStringLiteral("f%1").arg(i), QStringLiteral("bob"), 1, 1, 1));
            // Only the first entry is still saving; the others count as finished.
            saved.Saving = false;
            KeepReceivedTransfer(testsupport::TableKey(i), saved);
        }
    }
    // The tables were edited directly, so their rows are published before the grid reads them.
    PublishIncomingRows();
    FForm->UpdateFilesGrid();
    // kept rows: saving.bin plus the kept - 1 newest finished files, f21 to f(kept+19); f0 to f20
    // are gone although saving.bin was added first.
    ASSERT_EQ(Grid()->rowCount(), int(kReceivedTransfersKept));
    EXPECT_EQ(Row(0), (QStringList{"", "< bob", "saving.bin", "1/1", "100%", "Arriving..."}));
    EXPECT_EQ(Grid()->item(1, 3)->text(), QStringLiteral("f%1").arg(int(kReceivedTransfersKept) + 19));
    EXPECT_EQ(Grid()->item(int(kReceivedTransfersKept) - 1, 3)->text(), QStringLiteral("f21"));
}

TEST_F(FilesGrid, WrapOfTheTickCountKeepsTheEstimate)
{
    FClock.setTick(1000);
    // The start tick is 2^32 - 1000; now is 1000, so the unsigned difference is 1000 + 1000 = 2000
    // ms, the same 50% as half.bin, giving 5/10.
    AddSending(1, QStringLiteral("wrap.bin"), QStringLiteral("bob"), 12582912, 10, 0xFFFFFFFFu - 999);
    FForm->UpdateFilesGrid();
    EXPECT_EQ(Row(0), (QStringList{"", "> bob", "wrap.bin", "5/10", "50%", "Sending..."}));
}

TEST_F(FilesGrid, EqualFileIdsListArrivingReceivedSendingSent)
{
    // Added in the opposite order of the expected listing, so the order comes from the transfer
    // state, not from insertion.
    AddSent(7, QStringLiteral("d"), QStringLiteral("me"), 1, QString());
    AddSending(7, QStringLiteral("c"), QStringLiteral("me"), 10, 1, kNow);
    AddReceived(7, QStringLiteral("b"), QStringLiteral("me"));
    AddIncoming(7, QStringLiteral("a"), QStringLiteral("me"), 2, 1);
    FForm->UpdateFilesGrid();
    ASSERT_EQ(Grid()->rowCount(), 4);
    QStringList names;
    for (int r = 0; r < 4; ++r)
        names.append(Grid()->item(r, 3)->text());
    EXPECT_EQ(names, (QStringList{"a", "b", "c", "d"}));
}

TEST_F(FilesGrid, SizesAtTheTransferLimitNeedSixtyFourBits)
{
    // 55 * 2^30 bytes, beyond what 32 bits can hold.
    const std::uint64_t size = 59055800320ull; // 55 GB
    const std::uint32_t total = transfer::TotalChunksFor(size, false);
    // 9,400 s at 3 MiB/s is a little over half of 55 GB.
    FClock.setTick(kNow);
    // kNow is 5,000,000, so this start tick wraps below zero in 32-bit arithmetic; the elapsed
    // time still comes out at 9,400,000 ms through the unsigned difference.
    AddSending(2, QStringLiteral("big.img"), QStringLiteral("bob"), size, total, kNow - 9400000);
    // Rounded down from 45% of the chunks; whenever that drops a fraction, done * 100 / total
    // falls just under 45, which the grid shows as 44%.
    const std::uint32_t done = static_cast<std::uint32_t>(std::uint64_t(total) * 45 / 100);
    AddIncoming(1, QStringLiteral("big.img"), QStringLiteral("bob"), total, done);
    FForm->UpdateFilesGrid();
    ASSERT_EQ(Grid()->rowCount(), 2);
    // The expected count and percent are worked out in 64 bits, as total * 100 alone can pass 32
    // bits.
    const std::uint64_t sentChunks = std::uint64_t(total) * 50 / 100;
    EXPECT_EQ(Grid()->item(0, 4)->text(), QString::number(sentChunks) + "/" + QString::number(total));
    EXPECT_EQ(Grid()->item(0, 5)->text(), QStringLiteral("%1%").arg(sentChunks * 100 / total));
    EXPECT_EQ(Grid()->item(1, 4)->text(), QString::number(done) + "/" + QString::number(total));
    EXPECT_EQ(Grid()->item(1, 5)->text(), QStringLiteral("44%"));
}

TEST_F(FilesGrid, NoTransfersShowsThePlaceholderThatNothingClicks)
{
    AddReceived(3, QStringLiteral("gone.txt"), QStringLiteral("dave"));
    FForm->UpdateFilesGrid();
    // The second refresh must drop the row built by the first.
    ClearTransferTables();
    FForm->UpdateFilesGrid();
    ASSERT_EQ(Grid()->rowCount(), 1);
    EXPECT_EQ(Grid()->item(0, 3)->text(), QStringLiteral("No transfers yet"));
    EXPECT_EQ(Grid()->item(0, 6)->text(), QStringLiteral("Placeholder"));
    // Only the name cell draws, and a click opens nothing.
    const QImage blank = DrawCell(0, 6);
    // The percent column and the status column both draw nothing, so their images match.
    EXPECT_EQ(blank, DrawCell(0, 4));
    EXPECT_NE(blank, DrawCell(0, 3));
    // Clicks every column, the two button columns included.
    for (int column = 0; column < 9; ++column)
        Click(0, column);
    EXPECT_TRUE(FForm->Opened.isEmpty());

    // Transfers replace the placeholder row.
    AddIncoming(4, QStringLiteral("new.txt"), QStringLiteral("carol"), 2, 1);
    FForm->UpdateFilesGrid();
    ASSERT_EQ(Grid()->rowCount(), 1);
    EXPECT_EQ(Row(0), (QStringList{"", "< carol", "new.txt", "1/2", "50%", "Arriving..."}));
}

TEST_F(FilesGrid, RefreshReusesRowsAndRewritesOnlyWhatChanged)
{
    // Ids 101 to 105 list newest first: f5, f4, f3, f2, f1 in rows 0 to 4.
    for (int i = 1; i <= 5; ++i)
        AddIncoming(100 + i, QStringLiteral("f%1").arg(i), QStringLiteral("carol"), 4, 1);
    FForm->UpdateFilesGrid();
    ASSERT_EQ(Grid()->rowCount(), 5);
    // The item pointers are kept so that reuse can be proved by identity, not by text.
    std::vector<QTableWidgetItem*> names;
    for (int r = 0; r < 5; ++r)
        names.push_back(Grid()->item(r, 3));

    QAbstractItemModel* model = Grid()->model();
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);

    // A refresh with no change in the tables must emit no model signal at all.
    FForm->UpdateFilesGrid();
    EXPECT_EQ(changed.count(), 0) << "nothing changed, nothing written";
    EXPECT_EQ(inserted.count() + removed.count(), 0);

    // A newer transfer goes in on top; the others keep their items.
    AddIncoming(200, QStringLiteral("top"), QStringLiteral("carol"), 4, 1);
    // One transfer finishes: same row, new texts.
    {
        CriticalSectionGuard guard(g_IncomingLock);
        // Removing the arrival and adding the received entry with the same id turns f3 from
        // arriving to complete in place.
        g_IncomingTransfers.erase(testsupport::TableKey(103));
    }
    AddReceived(103, QStringLiteral("f3"), QStringLiteral("carol"));
    // One goes away.
    {
        CriticalSectionGuard guard(g_IncomingLock);
        // 101 is f1, the bottom row, so after the refresh rows read top, f5, f4, f3, f2 and keep
        // four of the old items.
        g_IncomingTransfers.erase(testsupport::TableKey(101));
    }
    PublishIncomingRows();
    // Only this refresh's writes are counted.
    changed.clear();
    FForm->UpdateFilesGrid();
    ASSERT_EQ(Grid()->rowCount(), 5);
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(Grid()->item(0, 3)->text(), QStringLiteral("top"));
    for (int r = 1; r <= 4; ++r)
        EXPECT_EQ(Grid()->item(r, 3), names[static_cast<std::size_t>(r - 1)]) << "row " << r;
    EXPECT_EQ(Row(3), (QStringList{"", "< carol", "f3", "1/1", "100%", "Complete"}));
    // The finished row's progress, percent and status cells, and the new row's six.
    EXPECT_EQ(changed.count(), 3 + 6);
}

// The receiver holds the receiving tables' lock across file creation, chunk
// writes and free-space queries: a refresh of the grid never waits for it,
// and shows what the receiver last published.
TEST_F(FilesGrid, RefreshDoesNotWaitForTheReceiversLock)
{
    AddIncoming(5, QStringLiteral("slow-disk.bin"), QStringLiteral("carol"), 4, 1);
    std::promise<void> held;
    std::promise<void> release;
    std::thread receiver([&] {
        // Holds the lock for up to 30 s unless released; the test lets it go as soon as its timing
        // is done.
        CriticalSectionGuard guard(g_IncomingLock);
        held.set_value();
        release.get_future().wait_for(std::chrono::seconds(30));
    });
    // The timing starts only once the lock is surely held.
    held.get_future().wait();
    const auto started = std::chrono::steady_clock::now();
    // Both the refresh request and the rebuild run while the lock is held, and both count toward
    // the time limit.
    FForm->HandleFilesRefresh(1);
    FForm->UpdateFilesGrid();
    const auto took = std::chrono::steady_clock::now() - started;
    release.set_value();
    receiver.join();
    EXPECT_LT(took, std::chrono::seconds(10)) << "the grid waited for the receiver";
    ASSERT_EQ(Grid()->rowCount(), 1);
    // The arrival was published before the lock was taken, so the row shows it.
    EXPECT_EQ(Row(0), (QStringList{"", "< carol", "slow-disk.bin", "1/4", "25%", "Arriving..."}));
}

TEST_F(FilesGrid, ProgressTimerRunsWhileSendsExist)
{
    QTimer* timer = FForm->FileProgressTimer;
    // HandleFilesRefresh's argument starts the timer when 1; with 0 the timer runs only while a
    // send exists.
    FForm->HandleFilesRefresh(0);
    EXPECT_FALSE(timer->isActive()) << "nothing sent, nothing asked";
    FForm->HandleFilesRefresh(1);
    EXPECT_TRUE(timer->isActive()) << "a poster asked for it";
    FForm->HandleFilesRefresh(0);
    EXPECT_FALSE(timer->isActive());

    AddSending(5, QStringLiteral("s.bin"), QStringLiteral("bob"), 12582912, 10, kNow);
    FForm->HandleFilesRefresh(0);
    EXPECT_TRUE(timer->isActive()) << "a send exists";
    FClock.setTick(kNow + 2000);
    // At kNow + 2000 the 12 MiB send is estimated at 50%, so the tick rebuilds the row to 5/10.
    FForm->FileProgressTimerTimer();
    EXPECT_EQ(Grid()->item(0, 4)->text(), QStringLiteral("5/10")) << "the tick rebuilds";

    // The first tick without a send stops the timer and leaves the grid.
    {
        // The send table is cleared under its own lock, as the sender would.
        CriticalSectionGuard guard(g_SendLock);
        g_SendContexts.clear();
    }
    AddReceived(6, QStringLiteral("later.txt"), QStringLiteral("dave"));
    // With no send left, this tick stops the timer without rebuilding, so later.txt does not
    // appear.
    FForm->FileProgressTimerTimer();
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(Grid()->rowCount(), 1);
    EXPECT_EQ(Grid()->item(0, 3)->text(), QStringLiteral("s.bin"));

    // A closing window ignores both.
    FForm->MarkCloseRequestedForTest(true);
    // Neither starts the timer nor rebuilds the grid once closing is marked.
    FForm->HandleFilesRefresh(1);
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(Grid()->item(0, 3)->text(), QStringLiteral("s.bin"));
}

TEST_F(FilesGrid, ButtonsOpenReceivedFilesOnly)
{
    const QString files = FDownloads + QStringLiteral("/FILES/");
    Touch(QStringLiteral("doc.txt"));
    Touch(QStringLiteral("VOICE/rec1.wav"));
    Touch(QStringLiteral("REC2.WAV"));
    // A file named sent.wav exists on disk, so the sent row's inaction cannot come from a missing
    // file.
    Touch(QStringLiteral("sent.wav"));
    AddReceived(10, QStringLiteral("doc.txt"), QStringLiteral("dave"));
    AddReceived(9, QStringLiteral("rec1.wav"), QStringLiteral("dave"));
    AddReceived(8, QStringLiteral("REC2.WAV"), QStringLiteral("dave"));
    AddReceived(7, QStringLiteral("moved.txt"), QStringLiteral("dave"));
    AddReceived(6, QStringLiteral(".."), QStringLiteral("dave"));
    AddReceived(5, QStringLiteral("folder\\doc.txt"), QStringLiteral("dave"));
    AddSent(4, QStringLiteral("sent.wav"), QStringLiteral("bob"), 1, QString());
    // doc.txt exists on disk, yet the arriving row must still open nothing.
    AddIncoming(3, QStringLiteral("doc.txt"), QStringLiteral("carol"), 2, 1);
    FForm->UpdateFilesGrid();
    // Rows: doc.txt, rec1.wav, REC2.WAV, moved.txt, "..", folder\doc.txt, the sent file, the
    // arrival. Column 7 is Open or Play, column 8 Open Folder.
    ASSERT_EQ(Grid()->rowCount(), 8);

    struct Case {
        const char* proves;
        int row;
        int column;
        QList<QUrl> opened;
        QStringList played;
    } cases[] = {
        {"Open hands a received file to the desktop", 0, 7, {QUrl::fromLocalFile(files + "doc.txt")}, {}},
        {"Open Folder hands its folder to the desktop", 0, 8, {QUrl::fromLocalFile(FDownloads + "/FILES")}, {}},
        {"Play plays a voice message from FILES/VOICE", 1, 7, {}, {files + "VOICE/rec1.wav"}},
        {"a voice message's folder is FILES/VOICE", 1, 8, {QUrl::fromLocalFile(files + "VOICE")}, {}},
        {"an upper-case .WAV plays from FILES when not in FILES/VOICE", 2, 7, {}, {files + "REC2.WAV"}},
        {"a file moved away does nothing", 3, 7, {}, {}},
        {"its folder button does nothing either", 3, 8, {}, {}},
        {"a name that is no file name does nothing", 4, 8, {}, {}},
        {"a name with a folder part opens the bare name", 5, 7, {QUrl::fromLocalFile(files + "doc.txt")}, {}},
        {"a sent voice file does nothing", 6, 7, {}, {}},
        {"an arriving file does nothing", 7, 7, {}, {}},
        {"other columns do nothing", 0, 3, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proves);
        FForm->Opened.clear();
        FForm->Played.clear();
        Click(c.row, c.column);
        EXPECT_EQ(FForm->Opened, c.opened);
        EXPECT_EQ(FForm->Played, c.played);
    }
    // No click, including those that do nothing, shows a message.
    EXPECT_TRUE(FMessages.isEmpty());
}

TEST_F(FilesGrid, FailedPlaybackIsLoggedAndShown)
{
    Touch(QStringLiteral("VOICE/rec1.wav"));
    AddReceived(9, QStringLiteral("rec1.wav"), QStringLiteral("dave"));
    FForm->UpdateFilesGrid();
    // The recording player now refuses with this reason.
    FForm->PlayError = QStringLiteral("not a PCM WAV file");
    Click(0, 7);
    // The message box is checked at once; the log line is checked only after posted events are
    // delivered.
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Cannot play voice.\r\nnot a PCM WAV file")});
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(FForm->MemoLog->toPlainText().contains(QStringLiteral("VOICE play failed: not a PCM WAV file")));
}

TEST_F(FilesGrid, DrawnCellsFollowTheRow)
{
    Touch(QStringLiteral("VOICE/rec1.wav"));
    AddReceived(9, QStringLiteral("rec1.wav"), QStringLiteral("dave"));
    AddReceived(8, QStringLiteral("other.wav"), QStringLiteral("dave"));
    AddSent(7, QStringLiteral("sent.txt"), QString(), 1, QString()); // a peer with no nickname
    // 45 of 100 chunks: the arrival is 45% done.
    AddIncoming(6, QStringLiteral("part.bin"), QStringLiteral("carol"), 100, 45);
    FForm->UpdateFilesGrid();

    // The progress bar covers the left 45% of the cell.
    const QImage bar = DrawCell(3, 5, 200);
    EXPECT_EQ(bar.pixelColor(2, 2), QColor(166, 202, 240));
    EXPECT_EQ(bar.pixelColor(88, 2), QColor(166, 202, 240));
    EXPECT_EQ(bar.pixelColor(91, 2), QColor(Qt::white));

    // A received file's button is green; a sent file's is grey, and its
    // icon is the send arrow although its peer text is only "> ".
    EXPECT_EQ(DrawCell(0, 7).pixelColor(8, 8), QColor(192, 220, 192));
    EXPECT_EQ(DrawCell(2, 7).pixelColor(8, 8), QColor(240, 240, 240));
    auto inkOf = [this](int row) {
        // Draws the icon column 26 pixels wide and samples one point of its ink.
        const QImage icon = DrawCell(row, 0, 26);
        return icon.pixelColor(13, 16);
    };
    // Row 2 is the sent file with no peer name; row 3 is the arrival.
    EXPECT_EQ(inkOf(2), QColor(128, 128, 128));
    EXPECT_EQ(inkOf(3), QColor(192, 220, 192));

    // "Stop" only on the voice message that is playing.
    const QImage play = DrawCell(0, 7);
    const QImage otherPlay = DrawCell(1, 7);
    // Playing state is set directly, with an upper-case path, so the match must ignore case.
    FForm->FPlaying = true;
    FForm->FPlayingFile = FDownloads + QStringLiteral("/FILES/VOICE/REC1.WAV");
    EXPECT_NE(DrawCell(0, 7), play) << "the playing file shows Stop (case-insensitive path)";
    EXPECT_EQ(DrawCell(1, 7), otherPlay) << "another file still shows Play";
    // A .wav that has no copy in FILES/VOICE plays from FILES; its row is
    // known by name, with no look at the disk.
    FForm->FPlayingFile = FDownloads + QStringLiteral("/FILES/other.wav");
    EXPECT_EQ(DrawCell(0, 7), play);
    EXPECT_NE(DrawCell(1, 7), otherPlay);
    // Playing state is cleared before the window is torn down.
    FForm->FPlaying = false;
}

TEST_F(FilesGrid, MarkupInPeerTextIsDrawnAsText)
{
    AddReceived(2, QStringLiteral("<b>W</b>"), QStringLiteral("dave"));
    AddReceived(1, QStringLiteral("W"), QStringLiteral("dave"));
    FForm->UpdateFilesGrid();
    // Counts the pixel columns holding any pixel darker than mid-grey, a rough width of the drawn
    // ink.
    auto inkColumns = [](const QImage& image) {
        int columns = 0;
        for (int x = 0; x < image.width(); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                if (qGray(image.pixel(x, y)) < 128) {
                    ++columns;
                    break;
                }
            }
        }
        return columns;
    };
    // The tags are drawn as characters, so the cell holds far more ink than one W.
    EXPECT_GT(inkColumns(DrawCell(0, 3, 260)), 3 * inkColumns(DrawCell(1, 3, 260)));
}

} // namespace
