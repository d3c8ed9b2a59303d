/*
 * Tests the send queue's rules for what starts, waits, is refused, skipped or named at close. The
 * fixture keeps the queue's state in plain members bound into one SendQueueFields, and the start
 * callback only records each path, peer and pause flag, so tests read the queue and the start
 * order directly. StartSendingFilesIn or SendFileToAllActiveIn starts the first sender at once
 * when idle and otherwise joins the queue. RunBatch then calls SendNextQueuedIn once per finished
 * sender. To-all sends read the active peers registered in g_Peers. The last test starts real
 * sender threads to check that a file that cannot be opened still moves the batch on.
 */
#include "SendTestSupport.h"

#include "net/NetGlobals.h"
#include "transfer/SendQueue.h"
#include "transfer/TransferGlobals.h"

#include <algorithm>

using namespace sendtest;

namespace {

// One recorded start. The defaulted == lets whole vectors be compared, and PrintTo names the path,
// nick and UID when they differ.
struct Started {
    QString path;
    SendPeer peer;
    bool pause;
    friend bool operator==(const Started&, const Started&) = default;
    friend void PrintTo(const Started& s, std::ostream* os)
    {
        *os << s.path.toStdString() << " to " << s.peer.Nick.toStdString() << " (" << s.peer.Uid << ")"
            << (s.pause ? " pausing" : "");
    }
};

// The UIDs match those that Peer registers, so to-all starts built from g_Peers compare equal to
// these constants.
const SendPeer kAnn{1.0, "Ann"};
const SendPeer kBob{2.0, "Bob"};
const SendPeer kCy{3.0, "Cy"};

class SendQueueRules : public testsupport::NodeFolderFixture {
protected:
    void SetUp() override
    {
        NodeFolderFixture::SetUp();
        testsupport::EnsureCoreApplication();
        // Form1 points at the sink, so every message the queue or a sender posts lands in FSink.
        FSink = std::make_unique<testsupport::MessageSink>();
        Form1.store(FSink.get());
        // The globals are reset for each test, because the closing flag and the sender count
        // outlive a test.
        g_AppClosing.store(0);
        g_RunningSenders = 0;
    }
    void TearDown() override
    {
        g_AppClosing.store(0);
        // Form1 is cleared before the sink is drained and destroyed, so the global never points at
        // a freed sink.
        Form1.store(nullptr);
        FSink->Drain();
        FSink.reset();
        NodeFolderFixture::TearDown();
    }
    // This adds or overwrites the entry under g_PeersLock. Calling it again with the same UID only
    // flips Active, which is how tests make a peer go away mid-batch.
    static void Peer(double uid, const QString& nick, bool active)
    {
        PeerEntry entry;
        entry.Uid = uid;
        SetFieldText(entry.NickName, nick);
        entry.Active = active ? 1 : 0;
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers[uid] = entry;
    }
    // The window's WM_SEND_NEXT handling, once per finished sender.
    int RunBatch()
    {
        int n = 0;
        // The loop stops at the first result other than Started, such as BatchOver or Closing.
        // Names of skipped files build up in FSkipped over every call.
        while (SendNextQueuedIn(FQueue, FStart, &FSkipped) == QueueNext::Started)
            ++n;
        return n;
    }

    QueuedFileList FFiles;
    SendPeerList FPeers, FTargets;
    bool FToAll = false;
    QString FFile;
    bool FPause = false;
    bool FRunning = false;
    // FQueue holds references to the members above, so whatever the queue functions change shows
    // up in FFiles, FRunning and the others.
    SendQueueFields FQueue{FFiles, FPeers, FTargets, FToAll, FFile, FPause, FRunning};
    QStringList FSkipped;
    std::vector<Started> FStarted;
    // This records the start instead of starting a thread, so a start returns at once and nothing
    // finishes on its own.
    QueuedSenderStart FStart = [this](const QString& p, const SendPeer& peer, bool pause) {
        FStarted.push_back({p, peer, pause});
    };
    std::unique_ptr<testsupport::MessageSink> FSink;
};

TEST_F(SendQueueRules, TwoFilesToThreeChosenPeersStartSixSendersInOrder)
{
    // The first of the six senders starts inside StartSendingFilesIn, so RunBatch accounts for
    // only five. A batch of two files sets pause on every sender.
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/f1", "/f2"}, {kAnn, kBob, kCy}, false, FStart),
              QueueStart::Started);
    EXPECT_EQ(RunBatch(), 5);
    const std::vector<Started> expected = {
        {"/f1", kAnn, true}, {"/f1", kBob, true}, {"/f1", kCy, true},
        {"/f2", kAnn, true}, {"/f2", kBob, true}, {"/f2", kCy, true},
    };
    EXPECT_EQ(FStarted, expected);
    EXPECT_TRUE(FPeers.isEmpty());
    EXPECT_TRUE(FFiles.isEmpty());
}

TEST_F(SendQueueRules, ABatchToAllListsTheActivePeersAgainForEveryFile)
{
    Peer(1.0, "Ann", true);
    Peer(2.0, "Bob", true);
    Peer(3.0, "Cy", false);
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/f1", "/f2"}, {}, true, FStart), QueueStart::Started);
    // This starts /f1 to Bob, the second target listed for /f1. Both /f1 senders are out before
    // Ann goes inactive.
    ASSERT_EQ(SendNextQueuedIn(FQueue, FStart), QueueNext::Started);
    Peer(1.0, "Ann", false); // went away while the first file was out
    RunBatch();
    // Bob gets /f2 and Ann does not, because the active peers are listed again when each file's
    // turn comes, not once per batch.
    const std::vector<Started> expected = {{"/f1", kAnn, true}, {"/f1", kBob, true}, {"/f2", kBob, true}};
    EXPECT_EQ(FStarted, expected);
    EXPECT_FALSE(FToAll);
}

// Two people who chose one nickname are two receivers: every active entry
// gets each file once, a silent namesake none, whichever UID is lower.
TEST_F(SendQueueRules, ToAllReachesEveryActiveNamesakeOnce)
{
    const SendPeer silentTwin{1.0, "Twin"};
    const SendPeer twin{2.0, "Twin"};
    const SendPeer otherTwin{3.0, "Twin"};
    Peer(silentTwin.Uid, silentTwin.Nick, false);
    Peer(twin.Uid, twin.Nick, true);
    Peer(otherTwin.Uid, otherTwin.Nick, true);
    Peer(4.0, "Ann", true);
    const SendPeer ann{4.0, "Ann"};

    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/f1", "/f2"}, {}, true, FStart), QueueStart::Started);
    RunBatch();
    // Peers are told apart by UID, not nick: both active Twin entries get each file, and the
    // inactive one with the lowest UID gets none. Starts follow UID order, 2, 3, 4.
    const std::vector<Started> batch = {{"/f1", twin, true}, {"/f1", otherTwin, true}, {"/f1", ann, true},
                                        {"/f2", twin, true}, {"/f2", otherTwin, true}, {"/f2", ann, true}};
    EXPECT_EQ(FStarted, batch);

    FStarted.clear();
    ASSERT_EQ(SendFileToAllActiveIn(FQueue, "/one", FStart), QueueStart::Started);
    RunBatch();
    // A single file sent to all active peers does not pause.
    const std::vector<Started> one = {{"/one", twin, false}, {"/one", otherTwin, false}, {"/one", ann, false}};
    EXPECT_EQ(FStarted, one);
}

TEST_F(SendQueueRules, OnlyABatchOfSeveralFilesPausesAfterEachFile)
{
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/only"}, {kAnn}, false, FStart), QueueStart::Started);
    RunBatch();
    ASSERT_EQ(FStarted.size(), 1u);
    EXPECT_FALSE(FStarted[0].pause);
}

TEST_F(SendQueueRules, FilesWithoutTargetsAreSkipped)
{
    Peer(1.0, "Ann", false);
    // An empty file list is NoFiles before targets are looked at. A to-all pick that finds no
    // active peer is NoTargets and queues nothing.
    EXPECT_EQ(StartSendingFilesIn(FQueue, {}, {kAnn}, false, FStart), QueueStart::NoFiles);
    EXPECT_EQ(StartSendingFilesIn(FQueue, {"/f1", "/f2"}, {}, true, FStart), QueueStart::NoTargets);
    EXPECT_TRUE(FFiles.isEmpty());
    EXPECT_EQ(StartSendingFilesIn(FQueue, {"/f1"}, {}, false, FStart), QueueStart::NoTargets);
    EXPECT_EQ(SendFileToAllActiveIn(FQueue, "/f1", FStart), QueueStart::NoTargets);
    EXPECT_TRUE(FStarted.empty());
}

// What the person picks while files are being sent waits behind them, each
// file to the targets it was picked for, in the order picked.
TEST_F(SendQueueRules, PicksMadeWhileABatchRunsJoinItInTheOrderPicked)
{
    Peer(1.0, "Ann", true);
    Peer(2.0, "Bob", true);
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/all1", "/all2"}, {}, true, FStart), QueueStart::Started);
    // This starts /all1 to Bob, so two senders have been recorded before the picks below.
    ASSERT_EQ(SendNextQueuedIn(FQueue, FStart), QueueNext::Started); // /all1 went to Ann
    EXPECT_EQ(StartSendingFilesIn(FQueue, {"/drop"}, {kBob}, false, FStart), QueueStart::Joined);
    EXPECT_EQ(StartSendingFilesIn(FQueue, {"/more1", "/more2"}, {}, true, FStart), QueueStart::Joined);
    EXPECT_EQ(SendFileToAllActiveIn(FQueue, "/one", FStart), QueueStart::Joined);
    // Chosen targets go out in the order given and are not checked against g_Peers: Cy was never
    // registered, yet /two goes to Cy.
    EXPECT_EQ(StartSendingFilesIn(FQueue, {"/two"}, {kCy, kAnn}, false, FStart), QueueStart::Joined);
    EXPECT_EQ(FStarted.size(), 2u) << "a pick started a sender beside the one that runs";
    RunBatch();
    const std::vector<Started> expected = {
        {"/all1", kAnn, true},  {"/all1", kBob, true},  {"/all2", kAnn, true},  {"/all2", kBob, true},
        {"/drop", kBob, false}, {"/more1", kAnn, true}, {"/more1", kBob, true}, {"/more2", kAnn, true},
        {"/more2", kBob, true}, {"/one", kAnn, false},  {"/one", kBob, false},  {"/two", kCy, false},
        {"/two", kAnn, false},
    };
    EXPECT_EQ(FStarted, expected);
    // Once the queue is drained, running is cleared, so the next pick gets Started rather than
    // Joined.
    EXPECT_FALSE(FRunning);
    EXPECT_TRUE(FSkipped.isEmpty());
    // Idle again: the next pick starts at once.
    EXPECT_EQ(StartSendingFilesIn(FQueue, {"/later"}, {kAnn}, false, FStart), QueueStart::Started);
    EXPECT_TRUE(FRunning);
}

// At most kMaxQueuedFiles wait; a pick that would pass that is refused whole,
// and what waited goes on untouched.
TEST_F(SendQueueRules, APickThatWouldPassTheQueuesBoundIsRefusedWhole)
{
    const auto paths = [](qsizetype n, const QString& prefix) {
        QStringList list;
        list.reserve(n);
        for (qsizetype i = 0; i < n; ++i)
            list.append(prefix + QString::number(i));
        return list;
    };
    struct Row {
        const char* name;
        // The idle case differs in count: an accepted first pick starts one file at once, so one
        // fewer waits.
        qsizetype waiting; // files waiting behind a running one; -1: the queue is idle
        qsizetype picked;
        QueueStart result;
    };
    const Row rows[] = {
        {"a first pick of the bound", -1, kMaxQueuedFiles, QueueStart::Started},
        {"a first pick over the bound", -1, kMaxQueuedFiles + 1, QueueStart::Full},
        {"a join up to the bound", kMaxQueuedFiles - 1, 1, QueueStart::Joined},
        {"a join of many up to the bound", 1000, kMaxQueuedFiles - 1000, QueueStart::Joined},
        {"a join of two one over the bound", kMaxQueuedFiles - 1, 2, QueueStart::Full},
        {"a join one over the bound", kMaxQueuedFiles, 1, QueueStart::Full},
        {"a join of many one over", 1000, kMaxQueuedFiles - 999, QueueStart::Full},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Queue state is reset for each row, so the rows do not affect one another.
        FFiles.clear();
        FTargets.clear();
        FRunning = false;
        FStarted.clear();
        if (row.waiting >= 0) {
            ASSERT_EQ(StartSendingFilesIn(FQueue, {"/running"}, {kAnn}, false, FStart), QueueStart::Started);
            ASSERT_EQ(StartSendingFilesIn(FQueue, paths(row.waiting, "/waiting"), {kAnn}, false, FStart),
                      QueueStart::Joined);
            // The running file is not counted in FFiles. Only the files behind it are.
            ASSERT_EQ(FFiles.size(), row.waiting);
        }
        // The last waiting path is kept so a refused pick can be shown to leave the queue's tail
        // as it was.
        const QStringList before = FFiles.isEmpty() ? QStringList{} : QStringList{FFiles.back().Path};
        ASSERT_EQ(StartSendingFilesIn(FQueue, paths(row.picked, "/pick"), {kBob}, false, FStart), row.result);
        const qsizetype waiting = std::max<qsizetype>(row.waiting, 0);
        if (row.result == QueueStart::Full) {
            EXPECT_EQ(FFiles.size(), waiting);
            EXPECT_EQ(FFiles.isEmpty() ? QStringList{} : QStringList{FFiles.back().Path}, before);
            // A refused pick starts nothing. The only recorded start is /running's.
            EXPECT_EQ(FStarted.size(), row.waiting >= 0 ? 1u : 0u);
        } else {
            // For example, an idle first pick of the bound leaves 0 + bound − 1 waiting, and a
            // join of bound − 1000 behind 1000 waiting leaves exactly the bound.
            EXPECT_EQ(FFiles.size(), waiting + row.picked - (row.waiting >= 0 ? 0 : 1));
            EXPECT_LE(FFiles.size(), kMaxQueuedFiles);
            EXPECT_EQ(FFiles.back().Path, QStringLiteral("/pick") + QString::number(row.picked - 1));
            EXPECT_EQ(FFiles.back().Peers, SendPeerList{kBob});
        }
    }
    const QString box = QueueFullMessage({"/a", "/b"}, kMaxQueuedFiles);
    // The message counts the picked files, names the first, and prints the numbers with thousands
    // separators.
    EXPECT_EQ(box, QStringLiteral("The 2 file(s) picked (the first: /a) were not queued: 100,000 files already wait "
                                  "to be sent, and at most 100,000 may wait."));
}

// A file whose turn finds no active peer does not go, and the line says so.
TEST_F(SendQueueRules, FilesThatFindNoActivePeerAtTheirTurnAreNamed)
{
    Peer(1.0, "Ann", true);
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/f1", "/f2", "/f3"}, {}, true, FStart), QueueStart::Started);
    EXPECT_EQ(StartSendingFilesIn(FQueue, {"/drop"}, {kAnn}, false, FStart), QueueStart::Joined);
    Peer(1.0, "Ann", false);
    RunBatch();
    // /f2 and /f3 find no active peer and are skipped. /drop still goes to Ann, because chosen
    // targets are not checked for activity.
    const std::vector<Started> expected = {{"/f1", kAnn, true}, {"/drop", kAnn, false}};
    EXPECT_EQ(FStarted, expected);
    EXPECT_EQ(FSkipped, (QStringList{"/f2", "/f3"}));
    EXPECT_EQ(NotSentLine("No active peers", FSkipped), QStringLiteral("No active peers: 2 file(s) not sent: /f2, /f3"));
    QStringList many;
    for (int i = 0; i < 1012; ++i)
        many.append(QStringLiteral("/m%1").arg(i));
    // Only the first ten paths are listed, and the other 1,002 are given as a count. An empty list
    // gives an empty line rather than a zero count.
    EXPECT_EQ(NotSentLine("Closing", many), QStringLiteral("Closing: 1,012 file(s) not sent: /m0, /m1, /m2, /m3, /m4, "
                                                           "/m5, /m6, /m7, /m8, /m9 and 1,002 more"));
    EXPECT_EQ(NotSentLine("Closing", {}), QString());
}

TEST_F(SendQueueRules, OneFileToAllActiveGoesThroughTheQueue)
{
    Peer(1.0, "Ann", true);
    Peer(2.0, "Bob", true);
    EXPECT_EQ(SendFileToAllActiveIn(FQueue, "/f", FStart), QueueStart::Started);
    RunBatch();
    const std::vector<Started> expected = {{"/f", kAnn, false}, {"/f", kBob, false}};
    EXPECT_EQ(FStarted, expected);
}

// The close names what had not gone: the current file while targets of it
// remain, then every file that waited, in the order picked.
TEST_F(SendQueueRules, TheCloseNamesWhatTheQueueStillHeld)
{
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/f1", "/f2"}, {kAnn, kBob}, false, FStart), QueueStart::Started);
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/drop"}, {kCy}, false, FStart), QueueStart::Joined);
    // /f1 is named because Bob, its second target, had not been started yet. Then come /f2 and
    // /drop in the order picked.
    EXPECT_EQ(EmptyQueueAtClose(FQueue), (QStringList{"/f1", "/f2", "/drop"}));
    EXPECT_FALSE(QueueHoldsWork(FQueue));
    // The pick joins rather than starts, so emptying the queue at close leaves the running flag
    // set.
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/g1", "/g2"}, {kAnn}, false, FStart), QueueStart::Joined);
    ASSERT_EQ(SendNextQueuedIn(FQueue, FStart), QueueNext::Started); // /g1 went to its one target
    // /g1 has already started to its only target, so only /g2 is left to name. A second call finds
    // nothing.
    EXPECT_EQ(EmptyQueueAtClose(FQueue), QStringList{"/g2"});
    EXPECT_TRUE(EmptyQueueAtClose(FQueue).isEmpty());
}

TEST_F(SendQueueRules, ClosingStartsNothingAndEmptiesTheQueue)
{
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/f1", "/f2"}, {kAnn, kBob}, false, FStart),
              QueueStart::Started);
    g_AppClosing.store(1);
    // While closing, no further sender starts. The one recorded start is the sender started by the
    // pick, and the targets, files and peers are all cleared.
    EXPECT_EQ(SendNextQueuedIn(FQueue, FStart), QueueNext::Closing);
    EXPECT_EQ(FStarted.size(), 1u);
    EXPECT_TRUE(FTargets.isEmpty());
    EXPECT_TRUE(FFiles.isEmpty());
    EXPECT_TRUE(FPeers.isEmpty());
}

TEST_F(SendQueueRules, SendButtonsAreEnabledUnlessASenderRunsWithARecordedSend)
{
    struct Row {
        const char* name;
        std::int32_t running;
        bool recorded;
        std::intptr_t enabled;
    };
    const Row rows[] = {
        {"idle", 0, false, 1},
        {"idle with a recorded send", 0, true, 1},
        {"running before recording", 1, false, 1},
        {"running with a recorded send", 1, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            CriticalSectionGuard guard(g_SendLock);
            g_RunningSenders = row.running;
            g_SendContexts.clear();
            // The buttons are disabled only when a sender is counted as running and a send context
            // is recorded. Either one alone leaves them enabled.
            if (row.recorded)
                g_SendContexts[1.0] = SendContext{};
        }
        FSink->Messages.clear();
        PostSendButtonsState();
        // Each call posts exactly one WM_SEND_BUTTONS, and its wParam carries the enabled flag.
        ASSERT_EQ(FSink->Count(WM_SEND_BUTTONS), 1u);
        EXPECT_EQ(FSink->Messages.back().wParam, row.enabled);
    }
    g_RunningSenders = 0;
}

// A queued sender that cannot open its file still lets the batch go on.
class QueuedSender : public SendFixture {};

TEST_F(QueuedSender, AFileDeletedAfterItWasChosenStillPostsSendNext)
{
    const QString gone = QString::fromStdString(Path("deleted.txt"));
    const QString kept = WriteFile("kept.txt", FileBytes(100));
    QueuedFileList files;
    SendPeerList peers, targets;
    bool toAll = false;
    QString file;
    bool pause = false;
    bool running = false;
    SendQueueFields queue{files, peers, targets, toAll, file, pause, running};
    // Each start waits for every worker thread to finish, so WM_SEND_NEXT has been posted before
    // the queue is asked for the next file.
    const QueuedSenderStart start = [this](const QString& p, const SendPeer& peer, bool pause) {
        ASSERT_TRUE(
            TFileSenderThread::Start(p, peer, FSink.get(), WM_GENERAL_PROGRESS, peer.Nick, WM_SEND_NEXT, pause, -1));
        ASSERT_TRUE(platform::LiveWorkers::WaitForZero(60000));
    };
    ASSERT_EQ(StartSendingFilesIn(queue, {gone, kept}, {Bob()}, false, start), QueueStart::Started);
    // The sender for the deleted file fails to open it but still posts WM_SEND_NEXT, so the batch
    // can go on to kept.txt.
    EXPECT_EQ(FSink->Count(WM_SEND_NEXT), 1u);
    ASSERT_EQ(SendNextQueuedIn(queue, start), QueueNext::Started);
    EXPECT_EQ(FSink->Count(WM_SEND_NEXT), 2u);
    EXPECT_EQ(SendNextQueuedIn(queue, start), QueueNext::BatchOver);
    EXPECT_EQ(Received().size(), 3u);
    // The failed open is logged with the full path of the missing file.
    EXPECT_EQ(Texts(WM_LOG_LINE).front(), QStringLiteral("Cannot open file for sending: ") + gone);
}

} // namespace
