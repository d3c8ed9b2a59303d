/*
 * Tests dropping files onto the main window: each test aims a point, sends synthetic drag enter,
 * move and drop events to the widget Qt finds there, and checks which receivers the window hands
 * the files to and which messages it reports. It also checks the hint, the hover frame, the
 * override cursor and the highlights. DropForm records every hand-over in Sends and passes it on
 * to the real send queue only when Forward is set. The fixture rebuilds the window as a DropForm,
 * finishes its drop set-up with the poll timer stopped, and adds three peers, so tests call
 * DropPollTimerTimer themselves. TearDown undoes the highlight, the form's application event
 * filter, the override cursors and the cursor position.
 */
#include "net/NetGlobals.h"
#include "platform/Workers.h"
#include "transfer/FileSenderThread.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferLimits.h"
#include "ui/PeerViewFixture.h"
#include "Contrast.h"
#include "ModalSupport.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QDropEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using uitest::PeerViewFixture;

// UIDs in ascending order, so the grid, sorted by UID, shows alpha, bravo and charlie as data rows
// 0, 1 and 2.
constexpr double kAlphaUid = 7001.0;
constexpr double kBravoUid = 7002.0;
constexpr double kCharlieUid = 7003.0;

QPoint Centre(QWidget* widget)
{
    // Global screen point of the widget's centre; QApplication::widgetAt resolves it to this
    // widget or to a child that covers its centre.
    return widget->mapToGlobal(widget->rect().center());
}
// The middle of a data row of the peer grid (0 = first data row).
QPoint RowPoint(TForm1& form, int dataRow)
{
    QTableWidget* grid = form.PeerGrid;
    // visualRect is in viewport coordinates, so the mapping to the screen goes through the
    // viewport and not through the grid itself.
    return grid->viewport()->mapToGlobal(grid->visualRect(grid->model()->index(dataRow, 1)).center());
}
QPoint HeaderPoint(TForm1& form)
{
    QHeaderView* header = form.PeerGrid->horizontalHeader();
    // Five pixels inside column 1's header section, at half the header's height, so the point lies
    // on the header and not on a data row.
    return header->mapToGlobal(QPoint(header->sectionViewportPosition(1) + 5, header->height() / 2));
}

// One recorded hand-over: the files in the order passed, the named receivers, and whether the send
// goes to all.
struct DroppedSend {
    QStringList Files;
    SendPeerList Peers;
    bool ToAll = false;
};

// The window with the hand-over to the send queue recorded.
class DropForm : public uitest::CountingForm {
public:
    // The call is always recorded first, so tests that keep Forward off can check the receivers
    // without any queue or sender being involved.
    void SendDroppedFiles(const QStringList& files, const SendPeerList& peers, bool toAll) override
    {
        Sends.push_back({files, peers, toAll});
        if (Forward)
            TForm1::SendDroppedFiles(files, peers, toAll);
    }
    std::vector<DroppedSend> Sends;
    // Off by default: a drop then stops at the record and reaches no queue.
    bool Forward = false;
};

// What one synthetic drag saw. When no widget lies at the point, Receiver stays null and every
// other field keeps its default.
struct DragOutcome {
    QWidget* Receiver = nullptr;
    bool EnterAccepted = false;
    bool DropAccepted = false;
    Qt::DropAction DropAction = Qt::IgnoreAction;
};

class DropTargets : public PeerViewFixture {
protected:
    void SetUp() override
    {
        PeerViewFixture::SetUp();
        // The real cursor position is saved because several tests move it with QCursor::setPos;
        // TearDown puts it back.
        FCursorAtStart = QCursor::pos();
        // The same window class with the send seam.
        FForm.reset();
        auto form = std::make_unique<DropForm>();
        FDrop = form.get();
        FForm = std::move(form);
        FForm->FormCreate();
        // Messages raised while the window was being created are dropped, so each test sees only
        // what its drops report.
        FMessages.clear();
        CompleteDropSetUp();
        FForm->show();
        // Events are processed so the shown window has its geometry before any point is aimed.
        QCoreApplication::processEvents();

        // The fourth argument is how many milliseconds ago the peer was last heard: 16000 for
        // bravo and 15999 for charlie bracket the point where a row stops taking drops.
        AddPeer(kAlphaUid, QStringLiteral("<b>alpha</b>"), 47301, 0, true);
        AddPeer(kBravoUid, QStringLiteral("bravo"), 47302, 16000, false);
        AddPeer(kCharlieUid, QStringLiteral("charlie"), 47303, 15999, true);
        FForm->UpdatePeerGrid();
        // A fatal failure in SetUp keeps the test body from running, so no test works with a grid
        // of the wrong size.
        ASSERT_EQ(FForm->PeerGrid->rowCount(), 3);

        // Two small files of 10 and 20 bytes of 'x', so each drop has real, openable local files.
        FFileA = MakeFile("a.bin", 10);
        FFileB = MakeFile("b.bin", 20);
    }
    void TearDown() override
    {
        if (FForm) {
            // Restores any highlighted colours and fonts before the fixture's teardown runs.
            FForm->ResetDropHighlight();
            qApp->removeEventFilter(FForm.get());
        }
        // Qt keeps override cursors on a stack, and hover and drag both push a pointing hand;
        // every entry is popped so the next test starts with none.
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
        QCursor::setPos(FCursorAtStart);
        PeerViewFixture::TearDown();
    }

    // The fixture's start stops at the nickname check, before the drop
    // set-up; the start-up's own steps finish it. The tests drive the
    // tracker themselves, so its poll timer stays off.
    void CompleteDropSetUp()
    {
        // StartUpFilesAndDrops creates the poll timer. It is stopped right away so that only
        // explicit DropPollTimerTimer calls move the tracker.
        FForm->StartUpFilesAndDrops();
        ASSERT_NE(FForm->FDropPollTimer, nullptr);
        FForm->FDropPollTimer->stop();
    }

    QString MakeFile(const std::string& name, int size)
    {
        // WriteBytes and Path come from the fixture; the returned string is the full path of the
        // written file.
        WriteBytes(name, QByteArray(size, 'x'));
        return QString::fromStdString(Path(name));
    }


    static std::unique_ptr<QMimeData> Files(const QStringList& paths)
    {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        QString text;
        for (const QString& path : paths) {
            const QUrl url = path.contains(QStringLiteral("://")) ? QUrl(path) : QUrl::fromLocalFile(path);
            urls.append(url);
            // The text form lists each URL followed by a newline, so a memo that accepted it as
            // text would change EditTexts.
            text += url.toString() + QLatin1Char('\n');
        }
        data->setUrls(urls);
        // File managers offer the list as text too, which a memo would paste.
        data->setText(text);
        return data;
    }

    // Enter, move and drop at a screen point, each sent to the innermost
    // widget there (a grid's or memo's viewport), then the posted handling.
    DragOutcome DragAndDrop(const QPoint& global, const QMimeData& data, bool drop = true)
    {
        DragOutcome outcome;
        // The same hit test a real drag uses, so the receiver is the innermost widget, such as a
        // viewport.
        outcome.Receiver = QApplication::widgetAt(global);
        if (!outcome.Receiver)
            return outcome;
        const QPoint local = outcome.Receiver->mapFromGlobal(global);
        // Both copy and move are offered, so DropAction shows which of the two the window chose.
        const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
        QDragEnterEvent enter(local, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(outcome.Receiver, &enter);
        outcome.EnterAccepted = enter.isAccepted();
        QDragMoveEvent move(local, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(outcome.Receiver, &move);
        // With drop false the drag ends after the move and no leave follows, so the hint and the
        // highlights stay as the move left them for the caller to inspect.
        if (!drop)
            return outcome;
        QDropEvent dropEvent(QPointF(local), actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(outcome.Receiver, &dropEvent);
        outcome.DropAccepted = dropEvent.isAccepted();
        outcome.DropAction = dropEvent.dropAction();
        // Queued method calls the window posted to itself while handling the drop are run now, so
        // their sends and messages are visible when this returns.
        QCoreApplication::sendPostedEvents(FForm.get(), QEvent::MetaCall);
        return outcome;
    }
    void DragMoveTo(const QPoint& global, const QMimeData& data)
    {
        QWidget* receiver = QApplication::widgetAt(global);
        ASSERT_NE(receiver, nullptr);
        // A bare move offering copy only and with no enter first, used to test how the hint
        // follows the cursor during an ongoing drag.
        QDragMoveEvent move(receiver->mapFromGlobal(global), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(receiver, &move);
    }
    void OpenPanel(int dataRow)
    {
        QTableWidget* grid = FForm->PeerGrid;
        // PeerGridMouseDown takes a viewport-local point; the centre of column 0 of the row opens
        // that peer's panel.
        FForm->PeerGridMouseDown(grid->visualRect(grid->model()->index(dataRow, 0)).center());
        QCoreApplication::processEvents();
        ASSERT_FALSE(FForm->PanelPeer->isHidden());
    }
    // The window is larger than the offscreen screen: it is moved so that
    // the point of interest lies in the middle of the screen, where Qt's
    // hit test can find it.
    QPoint Aim(const std::function<QPoint(TForm1&)>& point)
    {
        const QPoint middle = QGuiApplication::primaryScreen()->geometry().center();
        // Moves the window by the gap between the screen's middle and the point. For example, a
        // middle of (640,400) and a point of (900,700) move the window by (-260,-300).
        FForm->move(FForm->pos() + (middle - point(*FForm)));
        QCoreApplication::processEvents();
        // The point is computed again because it depends on the window position that was just
        // changed.
        return point(*FForm);
    }
    QPoint Aim(QWidget* widget)
    {
        return Aim([widget](TForm1&) { return Centre(widget); });
    }
    QStringList EditTexts() const
    {
        // All five text edits of the window, compared before and after a drop to show that none
        // took the URL list as text.
        return {FForm->MemoInput->toPlainText(), FForm->MemoPeerInput->toPlainText(), FForm->Memo3->toPlainText(),
                FForm->PeerHistory->toPlainText(), FForm->MemoLog->toPlainText()};
    }

    // The data row of the peer grid under a screen point, shown or not; -1 for none.
    int PeerGridRowUnder(const QPoint& global) const
    {
        QWidget* viewport = FForm->PeerGrid->viewport();
        const QModelIndex index = FForm->PeerGrid->indexAt(viewport->mapFromGlobal(global));
        // Returns 1 for data row 0, matching the numbering FHoverPeerRow uses in the hint test. An
        // index outside the rows, such as the empty area or the header, gives -1. indexAt works
        // from geometry, so it answers for a hidden grid too.
        return index.isValid() ? index.row() + 1 : -1;
    }

    // Non-owning pointer to the DropForm that FForm owns; it stays valid while FForm holds that
    // window.
    DropForm* FDrop = nullptr;
    QPoint FCursorAtStart;
    QString FFileA;
    QString FFileB;
};

// Peer: one named receiver; All: a send to every active peer; Refused: no send and a message about
// the target.
enum class Receivers { Peer, All, Refused };

struct TargetCase {
    const char* Name;
    bool PanelOpen;
    bool WithOversizeFile; // three files, the middle one over the limit
    // Called again after Aim has moved the window, because the point depends on the layout and the
    // window position.
    std::function<QPoint(TForm1&)> Point;
    Receivers Expect;
    const char* Nick;
    // Stays 0 and Nick stays empty for cases that expect All or Refused.
    double Uid = 0.0;
};

TEST_F(DropTargets, EachPlaceOfTheWindowChoosesItsReceivers)
{
    // Grid rows in UID order: alpha (heard now), bravo (16000 ms), charlie (15999 ms).
    const TargetCase cases[] = {
        {"ActivePeerRowSendsToThatPeerInDropOrder", false, true, [](TForm1& f) { return RowPoint(f, 0); },
         Receivers::Peer, "<b>alpha</b>", kAlphaUid},
        {"RowSilentFor16000msIsRefused", false, false, [](TForm1& f) { return RowPoint(f, 1); }, Receivers::Refused,
         ""},
        {"RowHeard15999msAgoSendsToThatPeer", false, false, [](TForm1& f) { return RowPoint(f, 2); },
         Receivers::Peer, "charlie", kCharlieUid},
        {"GridHeaderIsRefused", false, false, HeaderPoint, Receivers::Refused, ""},
        {"EmptyGridAreaBelowTheRowsIsRefused", false, false,
         [](TForm1& f) {
             QWidget* viewport = f.PeerGrid->viewport();
             return viewport->mapToGlobal(QPoint(20, viewport->height() - 5));
         },
         Receivers::Refused, ""},
        {"FilesGridIsRefused", false, false, [](TForm1& f) { return Centre(f.StringGridFiles->viewport()); },
         Receivers::Refused, ""},
        {"GroupInputMemoGoesToAll", false, false, [](TForm1& f) { return Centre(f.MemoInput->viewport()); },
         Receivers::All, ""},
        {"FileAllButtonGoesToAll", false, false, [](TForm1& f) { return Centre(f.BitBtnFileAll); }, Receivers::All,
         ""},
        {"GroupChatViewGoesToAll", false, false, [](TForm1& f) { return Centre(f.Memo3->viewport()); },
         Receivers::All, ""},
        {"PeerPanelSendsToItsPeer", true, false, [](TForm1& f) { return Centre(f.PeerHistory->viewport()); },
         Receivers::Peer, "<b>alpha</b>", kAlphaUid},
        {"PeerPanelInputMemoSendsToItsPeer", true, false,
         [](TForm1& f) { return Centre(f.MemoPeerInput->viewport()); }, Receivers::Peer, "<b>alpha</b>", kAlphaUid},
    };
    // Qt's hit test lands on the grid's viewport, not on the grid.
    ASSERT_EQ(QApplication::widgetAt(Aim([](TForm1& f) { return RowPoint(f, 0); })), FForm->PeerGrid->viewport());
    // A file one byte over MaxTransferFileSize(), grown with ftruncate so none of its bytes are
    // written.
    const QString huge = QString::fromStdString(Path("huge.bin"));
    {
        const int fd = ::open(huge.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MaxTransferFileSize() + 1)), 0);
        ::close(fd);
    }
    // Each case clears the recorded sends and messages, so a failure shows only what that case
    // produced.
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FDrop->Sends.clear();
        FMessages.clear();
        // Either opens alpha's panel or, through BitBtn1Click, brings the grid back, since the
        // case before may have left the panel open.
        if (c.PanelOpen)
            OpenPanel(0);
        else
            FForm->BitBtn1Click();
        QCoreApplication::processEvents();
        // Aimed only after the panel or the grid is showing, because the layout decides where the
        // point lies.
        const QPoint point = Aim(c.Point);
        const QStringList textsBefore = EditTexts();
        const auto data = Files(c.WithOversizeFile ? QStringList{FFileA, huge, FFileB} : QStringList{FFileA});
        const DragOutcome outcome = DragAndDrop(point, *data);
        ASSERT_NE(outcome.Receiver, nullptr);
        EXPECT_TRUE(outcome.EnterAccepted);
        EXPECT_TRUE(outcome.DropAccepted);
        // A copy keeps the source from deleting the file after the drop.
        EXPECT_EQ(outcome.DropAction, Qt::CopyAction) << "a move would let the source delete the file";
        EXPECT_EQ(EditTexts(), textsBefore) << "no text edit took the file list as text";
        EXPECT_TRUE(FForm->FDropHint->isHidden()) << "a drop ends with the hint hidden";

        // The oversize file is left out and the rest keep their drop order: A, then B.
        const QStringList expectedFiles = c.WithOversizeFile ? QStringList{FFileA, FFileB} : QStringList{FFileA};
        QStringList expectedMessages;
        if (c.WithOversizeFile)
            expectedMessages.append(QStringLiteral("File exceeds the 55 GB limit."));
        switch (c.Expect) {
        case Receivers::Peer:
            ASSERT_EQ(FDrop->Sends.size(), 1u);
            EXPECT_EQ(FDrop->Sends[0].Files, expectedFiles);
            // The nick is compared exactly as stored, markup included, since the peer list carries
            // the raw nickname.
            EXPECT_EQ(FDrop->Sends[0].Peers, (SendPeerList{SendPeer{c.Uid, QString::fromUtf8(c.Nick)}}));
            EXPECT_FALSE(FDrop->Sends[0].ToAll);
            break;
        case Receivers::All:
            ASSERT_EQ(FDrop->Sends.size(), 1u);
            EXPECT_EQ(FDrop->Sends[0].Files, expectedFiles);
            EXPECT_TRUE(FDrop->Sends[0].Peers.isEmpty());
            EXPECT_TRUE(FDrop->Sends[0].ToAll);
            break;
        case Receivers::Refused:
            EXPECT_TRUE(FDrop->Sends.empty());
            // A refused place sends nothing and reports one target message, after any oversize
            // message.
            expectedMessages.append(QStringLiteral("Cannot determine a valid drop target."));
            break;
        }
        EXPECT_EQ(FMessages, expectedMessages);
    }
}

TEST_F(DropTargets, PeerPanelOfAPeerThatLeftTheTableIsRefusedAndItsHintSaysUnknown)
{
    OpenPanel(0);
    {
        CriticalSectionGuard guard(g_PeersLock);
        // The open panel now belongs to a UID that is no longer in g_Peers; the erase is done
        // under g_PeersLock like other access to that table.
        g_Peers.erase(kAlphaUid);
    }
    const auto data = Files({FFileA});
    const QPoint point = Aim(FForm->PeerHistory->viewport());
    // Hovering without dropping leaves the hint visible, so its text can be checked before the
    // real drop.
    DragAndDrop(point, *data, false);
    EXPECT_FALSE(FForm->FDropHint->isHidden());
    EXPECT_EQ(FForm->FDropHint->text(), QStringLiteral("Send file(s) to: unknown"));

    FMessages.clear();
    DragAndDrop(point, *data);
    EXPECT_TRUE(FDrop->Sends.empty());
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Cannot determine a valid drop target.")});
}

TEST_F(DropTargets, RefusedFilesAreLeftOutAndNothingElseFollows)
{
    const QString folder = QString::fromStdString(Path("folder"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString fifo = QString::fromStdString(Path("pipe"));
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);

    // Should the drop open the pipe for reading, this writer lets it go on
    // and the test fails instead of hanging.
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::atomic<bool> readerWasWaiting{false};
    std::thread watchdog([&]() {
        std::unique_lock<std::mutex> guard(lock);
        if (done.wait_for(guard, std::chrono::seconds(20), [&]() { return finished; }))
            return;
        // Set before the open, so a timeout counts as a failure even when the open itself fails.
        readerWasWaiting = true;
        const int fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    });

    struct Row {
        const char* Name;
        QStringList Files;
        QStringList Messages;
    };
    // A folder, a FIFO, a device node and a missing file each give one "Cannot open file."
    // message; all three together give three messages and still no target message.
    const Row rows[] = {
        {"Folder", {folder}, {QStringLiteral("Cannot open file.")}},
        {"Fifo", {fifo}, {QStringLiteral("Cannot open file.")}},
        {"DeviceNode", {QStringLiteral("/dev/null")}, {QStringLiteral("Cannot open file.")}},
        {"MissingFile", {QString::fromStdString(Path("missing.bin"))}, {QStringLiteral("Cannot open file.")}},
        {"AllThreeTogether", {folder, fifo, QStringLiteral("/dev/null")},
         {QStringLiteral("Cannot open file."), QStringLiteral("Cannot open file."), QStringLiteral("Cannot open file.")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        FMessages.clear();
        FDrop->Sends.clear();
        const auto data = Files(row.Files);
        // The group memo is a place that sends to all, so only the refusal of the files can stop
        // the send.
        DragAndDrop(Aim(FForm->MemoInput->viewport()), *data);
        EXPECT_EQ(FMessages, row.Messages) << "no target message follows when every file is refused";
        EXPECT_TRUE(FDrop->Sends.empty());
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock the watchdog waits with, so its predicate sees the change once it is
        // notified.
        finished = true;
    }
    done.notify_all();
    watchdog.join();
    EXPECT_FALSE(readerWasWaiting) << "the pipe was opened for reading";
    // No reader holds the pipe open either.
    errno = 0;
    // Under POSIX, a nonblocking open for writing of a FIFO with no reader fails with ENXIO, which
    // shows that no drop left the pipe open for reading.
    const int writer = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
    EXPECT_LT(writer, 0);
    EXPECT_EQ(errno, ENXIO);
    if (writer >= 0)
        ::close(writer);
}

TEST_F(DropTargets, OnlyLocalFilesAreTaken)
{
    const QPoint memo = Aim(FForm->MemoInput->viewport());
    const QString textBefore = FForm->MemoInput->toPlainText();

    const auto remote = Files({QStringLiteral("https://example.org/a.bin")});
    const DragOutcome refused = DragAndDrop(memo, *remote);
    // A drag that carries only a remote link is refused at enter, even though its text form would
    // fit the memo.
    EXPECT_FALSE(refused.EnterAccepted);
    EXPECT_FALSE(refused.DropAccepted);
    EXPECT_TRUE(FDrop->Sends.empty());
    EXPECT_TRUE(FMessages.isEmpty());
    EXPECT_EQ(FForm->MemoInput->toPlainText(), textBefore) << "a link is no file and no text for the memo here";

    const auto mixed = Files({QStringLiteral("https://example.org/a.bin"), FFileA});
    // In a mixed list only the local file is taken, and the link gives no message.
    DragAndDrop(memo, *mixed);
    ASSERT_EQ(FDrop->Sends.size(), 1u);
    EXPECT_EQ(FDrop->Sends[0].Files, QStringList{FFileA});
    EXPECT_TRUE(FMessages.isEmpty());
}

TEST_F(DropTargets, PlainTextStillDropsIntoAMemo)
{
    QMimeData data;
    data.setText(QStringLiteral("hello"));
    const QString before = FForm->MemoInput->toPlainText();
    const DragOutcome outcome = DragAndDrop(Aim(FForm->MemoInput->viewport()), data);
    EXPECT_TRUE(outcome.DropAccepted);
    EXPECT_TRUE(FDrop->Sends.empty());
    // "hello" is five characters, so the memo grows by exactly five and nothing else is inserted.
    EXPECT_EQ(FForm->MemoInput->toPlainText().size(), before.size() + 5);
    EXPECT_TRUE(FForm->MemoInput->toPlainText().contains(QStringLiteral("hello")));
}

TEST_F(DropTargets, DropToAllReachesTheSendQueue)
{
    // No peer flagged active: the queue itself reports that nobody receives.
    {
        CriticalSectionGuard guard(g_PeersLock);
        // Every peer is marked inactive under the peers lock, so a send to all finds no receiver.
        for (auto& entry : g_Peers)
            entry.second.Active = 0;
    }
    // Forwarding lets the real TForm1::SendDroppedFiles run, and it reports "No active peers"
    // itself.
    FDrop->Forward = true;
    const auto data = Files({FFileA});
    DragAndDrop(Aim(FForm->MemoInput->viewport()), *data);
    ASSERT_EQ(FDrop->Sends.size(), 1u);
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("No active peers to send the file(s).")});
    // With nobody to receive, nothing is queued.
    EXPECT_TRUE(FForm->FQueueFiles.isEmpty());
}

// A drop while the queue's files are being sent waits behind them for the
// peer it was dropped on; one that would pass the queue's bound is refused
// with a box, and what waited stays as it was.
TEST_F(DropTargets, ADropWhileQueuedFilesAreSentWaitsBehindThem)
{
    FDrop->Forward = true;
    // The flags and the file being sent make the queue look busy; no sender is actually running.
    FForm->FQueueRunning = true;
    FForm->FQueueFile = QStringLiteral("/being-sent.bin");
    FForm->FQueueFiles.append(QueuedFile{QStringLiteral("/waiting.bin"), {}, true, true});
    const auto data = Files({FFileA, FFileB});
    // Data row 2 is charlie, heard 15999 ms ago and still active.
    DragAndDrop(Aim([](TForm1& f) { return RowPoint(f, 2); }), *data); // charlie
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join('|').toStdString();
    // The waiting entry stays first and the two dropped files follow it in drop order, both for
    // charlie only.
    ASSERT_EQ(FForm->FQueueFiles.size(), 3);
    EXPECT_EQ(FForm->FQueueFiles[0].Path, QStringLiteral("/waiting.bin"));
    const SendPeerList charlie{SendPeer{kCharlieUid, QStringLiteral("charlie")}};
    for (int i : {1, 2}) {
        EXPECT_EQ(FForm->FQueueFiles[i].Path, (i == 1 ? FFileA : FFileB));
        EXPECT_EQ(FForm->FQueueFiles[i].Peers, charlie);
        EXPECT_FALSE(FForm->FQueueFiles[i].ToAll);
    }
    EXPECT_EQ(FForm->FQueueFile, QStringLiteral("/being-sent.bin"));
    // Turns are expected to stay at zero: the drop only queues and does not start a sender next to
    // the one already sending.
    EXPECT_EQ(CurrentSenderTurns().Running + CurrentSenderTurns().Waiting, 0u) << "a sender started beside the one out";

    // Fills the queue to kMaxQueuedFiles - 1 entries; the two dropped files would make
    // kMaxQueuedFiles + 1.
    while (FForm->FQueueFiles.size() < kMaxQueuedFiles - 1)
        FForm->FQueueFiles.append(QueuedFile{QStringLiteral("/filler.bin"), {}, true, true});
    FMessages.clear();
    DragAndDrop(Aim(FForm->MemoInput->viewport()), *data);
    // One box for the whole drop, naming both files and the current count; the queue keeps its
    // size and its last filler entry.
    EXPECT_EQ(FMessages, QStringList{QueueFullMessage({FFileA, FFileB}, kMaxQueuedFiles - 1)});
    EXPECT_EQ(FForm->FQueueFiles.size(), kMaxQueuedFiles - 1);
    EXPECT_EQ(FForm->FQueueFiles.back().Path, QStringLiteral("/filler.bin"));
    // Leaves the queue empty and not running before the window's teardown.
    FForm->FQueueFiles.clear();
    FForm->FQueueRunning = false;
}

// Two people who chose one nickname: a drop on either's row or panel goes to
// that entry, also when the other one (the first of the name) is silent,
// and through the queue to that entry's address.
TEST_F(DropTargets, ADropOnANamesakeGoesToThatEntry)
{
    constexpr double kFirstTwinUid = 7004.0;
    constexpr double kSecondTwinUid = 7005.0;
    const SendPeer firstTwin{kFirstTwinUid, QStringLiteral("Twin")};
    const SendPeer secondTwin{kSecondTwinUid, QStringLiteral("Twin")};
    // Grid rows 3 and 4, after alpha, bravo and charlie.
    const auto row = [](int dataRow) { return [dataRow](TForm1& f) { return RowPoint(f, dataRow); }; };
    struct Case {
        const char* Name;
        bool FirstSilent;
        int PanelRow; // -1: the grid shows
        std::function<QPoint(TForm1&)> Point;
        SendPeer Expect;
    };
    const Case cases[] = {
        {"FirstNamesakeRow", false, -1, row(3), firstTwin},
        {"SecondNamesakeRow", false, -1, row(4), secondTwin},
        {"SecondNamesakeRowWhileTheFirstIsSilent", true, -1, row(4), secondTwin},
        {"FirstNamesakePanel", false, 3, [](TForm1& f) { return Centre(f.PeerHistory->viewport()); }, firstTwin},
        {"SecondNamesakePanel", false, 4, [](TForm1& f) { return Centre(f.PeerHistory->viewport()); }, secondTwin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both twins are added again in each case. The row count checked below shows that
        // re-adding a UID does not add a row; only the first twin's silence changes.
        AddPeer(kFirstTwinUid, QStringLiteral("Twin"), 47304, c.FirstSilent ? 16000 : 0, !c.FirstSilent);
        AddPeer(kSecondTwinUid, QStringLiteral("Twin"), 47305, 0, true);
        FForm->UpdatePeerGrid();
        ASSERT_EQ(FForm->PeerGrid->rowCount(), 5);
        FDrop->Sends.clear();
        FMessages.clear();
        if (c.PanelRow >= 0)
            OpenPanel(c.PanelRow);
        else
            FForm->BitBtn1Click();
        QCoreApplication::processEvents();
        const auto data = Files({FFileA});
        DragAndDrop(Aim(c.Point), *data);
        ASSERT_EQ(FDrop->Sends.size(), 1u);
        // The receiver is matched by UID, so the same nickname never sends to the other entry.
        EXPECT_EQ(FDrop->Sends[0].Peers, SendPeerList{c.Expect});
        EXPECT_FALSE(FDrop->Sends[0].ToAll);
        EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join('|').toStdString();
    }

    // The whole way: the queue's sender records the send for the dropped-on
    // entry. The fixture's first window closed; this one sends.
    g_AppClosing.store(0);
    // From here the drop goes through the real queue and sender.
    FDrop->Forward = true;
    FDrop->Sends.clear();
    FForm->BitBtn1Click();
    QCoreApplication::processEvents();
    const auto data = Files({FFileA});
    DragAndDrop(Aim(row(4)), *data);
    ASSERT_EQ(FDrop->Sends.size(), 1u);
    // Waits up to 60000 ms for every worker to finish, then delivers what the workers posted back
    // to the window.
    ASSERT_TRUE(platform::LiveWorkers::WaitForZero(60000));
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join('|').toStdString();
    CriticalSectionGuard guard(g_SendLock);
    // Exactly one send context, read under g_SendLock, holding the second twin's UID and the
    // shared nickname.
    ASSERT_EQ(g_SendContexts.size(), 1u);
    EXPECT_EQ(g_SendContexts.begin()->second.PeerUid, kSecondTwinUid);
    EXPECT_EQ(g_SendContexts.begin()->second.PeerNick, QStringLiteral("Twin"));
}

TEST_F(DropTargets, WhileClosingADropIsIgnored)
{
    // With a close requested, the window turns the drop down.
    FForm->MarkCloseRequestedForTest(true);
    const auto data = Files({FFileA});
    const DragOutcome outcome = DragAndDrop(Aim([](TForm1& f) { return RowPoint(f, 0); }), *data);
    EXPECT_FALSE(outcome.DropAccepted);
    EXPECT_TRUE(FDrop->Sends.empty());
    EXPECT_TRUE(FMessages.isEmpty());
}

TEST_F(DropTargets, DragHintNamesTheReceiverAndFollowsTheCursor)
{
    const auto data = Files({FFileA});
    const QColor info = QApplication::palette().color(QPalette::ToolTipBase);
    struct HintCase {
        const char* Name;
        std::function<QPoint(TForm1&)> Point;
        const char* Hint; // empty: no hint
        int HoverRow;
        bool Memo;
        bool Button;
    };
    const HintCase cases[] = {
        {"ActivePeerRow", [](TForm1& f) { return RowPoint(f, 0); }, "Send file(s) to: <b>alpha</b>", 1, false, false},
        {"SilentPeerRowFramedWithoutHint", [](TForm1& f) { return RowPoint(f, 1); }, "", 2, false, false},
        {"GridHeader", HeaderPoint, "", -1, false, false},
        {"GroupMemo", [](TForm1& f) { return Centre(f.MemoInput->viewport()); }, "Send file(s) to: all active peers",
         -1, true, false},
        {"FileAllButton", [](TForm1& f) { return Centre(f.BitBtnFileAll); }, "Send file(s) to: all active peers", -1,
         false, true},
    };
    for (const HintCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const QPoint point = Aim(c.Point);
        DragAndDrop(point, *data, false);
        const QString hint = QString::fromUtf8(c.Hint);
        // The hint shows exactly when a receiver is named; a silent row is framed but gets no
        // hint.
        EXPECT_EQ(FForm->FDropHint->isHidden(), hint.isEmpty());
        if (!hint.isEmpty()) {
            EXPECT_EQ(FForm->FDropHint->text(), hint);
            // Plain text, so the markup in alpha's nickname shows literally and is not rendered.
            EXPECT_EQ(FForm->FDropHint->textFormat(), Qt::PlainText);
            // The hint sits 18 px right of and 20 px below the cursor point.
            EXPECT_EQ(FForm->FDropHint->geometry().topLeft(), point + QPoint(18, 20));
            const QFontMetrics metrics = FForm->FDropHint->fontMetrics();
            // Sized from the text: 12 px wider than its advance and 6 px taller than one line of
            // the font.
            EXPECT_EQ(FForm->FDropHint->width(), 12 + metrics.horizontalAdvance(hint));
            EXPECT_EQ(FForm->FDropHint->height(), 6 + metrics.height());
        }
        // FHoverPeerRow counts from 1: data row 0 gives 1, the silent row 1 gives 2, and places
        // off the rows give -1.
        EXPECT_EQ(FForm->FHoverPeerRow, c.HoverRow);
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
        // The memo base turns to the tooltip colour, and the button text turns bold, only while
        // that control is under the drag.
        EXPECT_EQ(FForm->MemoInput->palette().color(QPalette::Base) == info, c.Memo);
        EXPECT_EQ(FForm->BitBtnFileAll->font().bold(), c.Button);
    }

    // One pixel keeps the hint in place, two move it.
    const QPoint row = Aim([](TForm1& f) { return RowPoint(f, 0); });
    DragMoveTo(row, *data);
    // A move of (1,1) leaves the hint at the first position.
    DragMoveTo(row + QPoint(1, 1), *data);
    EXPECT_EQ(FForm->FDropHint->geometry().topLeft(), row + QPoint(18, 20));
    DragMoveTo(row + QPoint(2, 0), *data);
    // After the (2,0) move the top-left is row + (2,0) + (18,20), that is row + (20,20).
    EXPECT_EQ(FForm->FDropHint->geometry().topLeft(), row + QPoint(20, 20));

    // Leaving the drag hides the hint; the cursor outside the window ends it all.
    QWidget* receiver = QApplication::widgetAt(row);
    QDragLeaveEvent leave;
    // A leave goes to the widget under the point, just as the enter and the moves did.
    QApplication::sendEvent(receiver, &leave);
    EXPECT_TRUE(FForm->FDropHint->isHidden());
    const QPoint memoPoint = Aim(FForm->MemoInput->viewport());
    DragAndDrop(memoPoint, *data, false); // back in: enter, then move
    EXPECT_FALSE(FForm->FDropHint->isHidden());
    // The cursor is put outside every screen area, and one poll tick then ends the drag state: no
    // hint, no framed row, no override cursor, and the saved colour and font are back.
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight() + QPoint(50, 50));
    FForm->DropPollTimerTimer();
    EXPECT_TRUE(FForm->FDropHint->isHidden());
    EXPECT_EQ(FForm->FHoverPeerRow, -1);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(FForm->MemoInput->palette().color(QPalette::Base), FForm->FSavedMemoInputColor);
    EXPECT_EQ(FForm->BitBtnFileAll->font(), FForm->FSavedFileAllFontStyle);
}

TEST_F(DropTargets, HoverWithoutAButtonHighlightsButShowsNoHint)
{
    const QColor info = QApplication::palette().color(QPalette::ToolTipBase);
    QWidget* viewport = FForm->MemoInput->viewport();
    Aim(viewport);
    const QPoint local = viewport->rect().center();
    // A plain mouse move with no button down, as when the cursor merely passes over the memo.
    QMouseEvent move(QEvent::MouseMove, QPointF(local), QPointF(viewport->mapToGlobal(local)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    EXPECT_EQ(FForm->MemoInput->palette().color(QPalette::Base), info);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(FForm->FDropHint->isHidden());

    // The panel turns the tooltip colour under the cursor and back after.
    OpenPanel(0);
    // The poll tick reads the real cursor position, so the cursor is placed over the panel's UID
    // label before it runs.
    QCursor::setPos(Aim(FForm->LabelPeerUID));
    FForm->DropPollTimerTimer();
    EXPECT_EQ(FForm->PanelPeer->palette().color(QPalette::Window), info);
    // The group memo's highlight goes off once the cursor has left it.
    EXPECT_EQ(FForm->MemoInput->palette().color(QPalette::Base), FForm->FSavedMemoInputColor);
    EXPECT_TRUE(FForm->FDropHint->isHidden());

    // A hidden window returns to idle.
    FForm->hide();
    // A tick while the window is hidden restores the panel colour and pops the override cursor.
    FForm->DropPollTimerTimer();
    EXPECT_EQ(FForm->PanelPeer->palette().color(QPalette::Window), FForm->FSavedPanelPeerColor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// The settings panel takes Panel1's place; the peer grid (or the peer panel)
// keeps its geometry beneath it. Every place of the settings panel is "any
// other place of the window": all active peers, never a peer of a hidden
// row, and no hint that names a peer.
TEST_F(DropTargets, DropOnEachPlaceOfTheOpenSettingsPanelGoesToAllActivePeers)
{
    const auto data = Files({FFileA});
    // Runs once with the grid beneath the settings panel and once with the peer panel beneath.
    for (const bool panelBeneath : {false, true}) {
        SCOPED_TRACE(panelBeneath ? "peer panel beneath" : "peer grid beneath");
        if (panelBeneath)
            OpenPanel(0);
        else
            FForm->BitBtn1Click();
        FForm->BitBtnSettingsClick();
        ASSERT_FALSE(FForm->PanelSettings->isHidden());
        ASSERT_TRUE(FForm->Panel1->isHidden());
        // With the grid beneath, the peer panel must not count as open.
        ASSERT_FALSE(FForm->PeerPanelOpen() && !panelBeneath);

        std::vector<QWidget*> places{FForm->PanelSettings};
        // Places are the panel itself and every child visible within the window that has a
        // non-empty rectangle.
        for (QWidget* child : FForm->PanelSettings->findChildren<QWidget*>())
            if (child->isVisibleTo(FForm.get()) && !child->rect().isEmpty())
                places.push_back(child);
        int overHiddenRows = 0;
        for (QWidget* place : places) {
            SCOPED_TRACE(place->objectName().isEmpty() ? place->metaObject()->className()
                                                       : place->objectName().toStdString());
            // The panel's own surface is aimed at a corner that no control covers.
            const QPoint point = place == FForm->PanelSettings
                                     ? Aim([](TForm1& f) {
                                           // Three pixels in from the panel's bottom-right corner.
                                           return f.PanelSettings->mapToGlobal(
                                               QPoint(f.PanelSettings->width() - 3, f.PanelSettings->height() - 3));
                                       })
                                     : Aim(place);
            QWidget* hit = QApplication::widgetAt(point);
            // Skips a place whose point lands on another control; that control gets its own turn
            // as a place.
            if (hit != place && !place->isAncestorOf(hit))
                continue; // covered by a control of its own, which has its own turn
            ASSERT_TRUE(FForm->PanelSettings->isAncestorOf(hit) || hit == FForm->PanelSettings);
            const QRect hiddenGrid(FForm->PeerGrid->mapToGlobal(QPoint(0, 0)), FForm->PeerGrid->size());
            // Counts places that lie over a data row of the hidden grid (PeerGridRowUnder gives 1
            // or more).
            if (!panelBeneath && hiddenGrid.contains(point) && PeerGridRowUnder(point) >= 1)
                ++overHiddenRows;

            FDrop->Sends.clear();
            FMessages.clear();
            // Hovers first: no hidden row may be framed, and a hint, if shown, may only name all
            // active peers.
            DragAndDrop(point, *data, false);
            EXPECT_EQ(FForm->FHoverPeerRow, -1) << "no hidden row is framed";
            EXPECT_FALSE(!FForm->FDropHint->isHidden() && FForm->FDropHint->text() != QStringLiteral("Send file(s) to: all active peers"))
                << "the hint names " << FForm->FDropHint->text().toStdString();
            // Then the real drop, at the same point.
            const DragOutcome outcome = DragAndDrop(point, *data);
            EXPECT_TRUE(outcome.DropAccepted);
            ASSERT_EQ(FDrop->Sends.size(), 1u) << FMessages.join(QLatin1Char('|')).toStdString();
            EXPECT_TRUE(FDrop->Sends[0].ToAll);
            EXPECT_TRUE(FDrop->Sends[0].Peers.isEmpty());
            EXPECT_EQ(FDrop->Sends[0].Files, QStringList{FFileA});
            EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
        }
        if (!panelBeneath) {
            // Shows the run really covered points above hidden rows, so the all-peers result was
            // not only seen in empty areas.
            EXPECT_GT(overHiddenRows, 0) << "some places lie over rows of the hidden grid";
        }
        // A second click closes the settings panel and brings Panel1 back for the next run.
        FForm->BitBtnSettingsClick();
        ASSERT_FALSE(FForm->Panel1->isHidden());
    }
}

// The highlight puts the tooltip background under the control, and its text
// must stay readable in the palette actually in force while it is on.
TEST_F(DropTargets, HighlightKeepsTextReadable)
{
    // Least contrast ratio for normal text. For reference, white on black gives (1 + 0.05) / (0 +
    // 0.05) = 21.
    constexpr double kLeast = 4.5;
    uitest::UseProgramLook();
    const QColor info = QApplication::palette().color(QPalette::ToolTipBase);
    FForm->MemoInput->setPlainText(QStringLiteral("typed text"));
    OpenPanel(0);
    auto hover = [&](QWidget* widget) {
        const QPoint point = Aim(widget);
        // The tracker reads the real cursor position on each tick, so the cursor is moved to the
        // aimed point before the tick.
        QCursor::setPos(point);
        FForm->DropPollTimerTimer();
    };
    auto expectMemoReadable = [&](QPlainTextEdit* memo) {
        const QColor text = memo->palette().color(QPalette::Text);
        // The background is taken from the viewport's own background role, since the viewport is
        // what paints behind the memo's text.
        const QColor background = memo->viewport()->palette().color(memo->viewport()->backgroundRole());
        EXPECT_GE(uitest::ContrastRatio(text, background), kLeast)
            << memo->objectName().toStdString() << ": " << text.name().toStdString() << " on "
            << background.name().toStdString();
    };
    auto expectLabelsReadable = [&]() {
        for (QLabel* label : FForm->PanelPeer->findChildren<QLabel*>()) {
            // Hidden labels, labels without text and LabelPeerStatus are not checked.
            if (label->isHidden() || label->text().isEmpty() || label == FForm->LabelPeerStatus)
                continue;
            const QColor text = label->palette().color(label->foregroundRole());
            // Labels that do not fill their own background are measured against the colour of the
            // nearest ancestor that does.
            const QColor background = uitest::DrawnBackground(label);
            EXPECT_GE(uitest::ContrastRatio(text, background), kLeast)
                << label->objectName().toStdString() << ": " << text.name().toStdString() << " on "
                << background.name().toStdString();
        }
    };

    // The group memo under the cursor, as after a click to type.
    FForm->BitBtn1Click();
    hover(FForm->MemoInput->viewport());
    // An ASSERT, so the readability checks run only while the highlight is on.
    ASSERT_EQ(FForm->MemoInput->viewport()->palette().color(QPalette::Base), info) << "the highlight is on";
    expectMemoReadable(FForm->MemoInput);

    // The peer panel: its labels and its input memo.
    OpenPanel(0);
    ASSERT_FALSE(FForm->LabelPeerName->text().isEmpty());
    for (QWidget* place : std::initializer_list<QWidget*>{FForm->LabelPeerUID, FForm->MemoPeerInput->viewport()}) {
        hover(place);
        ASSERT_EQ(FForm->PanelPeer->palette().color(QPalette::Window), info) << "the highlight is on";
        expectLabelsReadable();
        expectMemoReadable(FForm->MemoPeerInput);
        // The name label does not fill its own background, so it is drawn on the panel's highlight
        // colour.
        EXPECT_EQ(uitest::DrawnBackground(FForm->LabelPeerName), info);
    }

    // Off again: the saved colours, text and background together.
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight() + QPoint(50, 50));
    FForm->DropPollTimerTimer();
    EXPECT_EQ(FForm->PanelPeer->palette().color(QPalette::Window), FForm->FSavedPanelPeerColor);
    EXPECT_EQ(FForm->PanelPeer->palette().color(QPalette::WindowText), FForm->FSavedPanelPeerTextColor);
    EXPECT_EQ(FForm->MemoInput->palette().color(QPalette::Base), FForm->FSavedMemoInputColor);
    EXPECT_EQ(FForm->MemoInput->palette().color(QPalette::Text), FForm->FSavedMemoInputTextColor);
    // The texts must still be readable once the saved colours are restored.
    expectLabelsReadable();
    expectMemoReadable(FForm->MemoInput);
    expectMemoReadable(FForm->MemoPeerInput);
}

} // namespace
