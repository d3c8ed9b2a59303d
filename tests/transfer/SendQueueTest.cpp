#include "SendTestSupport.h"

#include "net/NetGlobals.h"
#include "transfer/SendQueue.h"
#include "transfer/TransferGlobals.h"

using namespace sendtest;

namespace {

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

const SendPeer kAnn{1.0, "Ann"};
const SendPeer kBob{2.0, "Bob"};
const SendPeer kCy{3.0, "Cy"};

class SendQueueRules : public testsupport::NodeFolderFixture {
protected:
    void SetUp() override
    {
        NodeFolderFixture::SetUp();
        testsupport::EnsureCoreApplication();
        FSink = std::make_unique<testsupport::MessageSink>();
        Form1.store(FSink.get());
        g_AppClosing.store(0);
        g_RunningSenders = 0;
    }
    void TearDown() override
    {
        g_AppClosing.store(0);
        Form1.store(nullptr);
        FSink->Drain();
        FSink.reset();
        NodeFolderFixture::TearDown();
    }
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
        while (SendNextQueuedIn(FQueue, FMultiFileBatch, FStart) == QueueNext::Started)
            ++n;
        return n;
    }

    QStringList FFiles;
    SendPeerList FPeers, FTargets;
    bool FToAll = false;
    QString FFile;
    SendQueueFields FQueue{FFiles, FPeers, FTargets, FToAll, FFile};
    bool FMultiFileBatch = false;
    std::vector<Started> FStarted;
    QueuedSenderStart FStart = [this](const QString& p, const SendPeer& peer, bool pause) {
        FStarted.push_back({p, peer, pause});
    };
    std::unique_ptr<testsupport::MessageSink> FSink;
};

TEST_F(SendQueueRules, TwoFilesToThreeChosenPeersStartSixSendersInOrder)
{
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/f1", "/f2"}, {kAnn, kBob, kCy}, false, FMultiFileBatch, FStart),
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
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/f1", "/f2"}, {}, true, FMultiFileBatch, FStart), QueueStart::Started);
    ASSERT_EQ(SendNextQueuedIn(FQueue, FMultiFileBatch, FStart), QueueNext::Started);
    Peer(1.0, "Ann", false); // went away while the first file was out
    RunBatch();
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

    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/f1", "/f2"}, {}, true, FMultiFileBatch, FStart), QueueStart::Started);
    RunBatch();
    const std::vector<Started> batch = {{"/f1", twin, true}, {"/f1", otherTwin, true}, {"/f1", ann, true},
                                        {"/f2", twin, true}, {"/f2", otherTwin, true}, {"/f2", ann, true}};
    EXPECT_EQ(FStarted, batch);

    FStarted.clear();
    FMultiFileBatch = false;
    ASSERT_TRUE(SendFileToAllActiveIn(FQueue, "/one", FMultiFileBatch, FStart));
    RunBatch();
    const std::vector<Started> one = {{"/one", twin, false}, {"/one", otherTwin, false}, {"/one", ann, false}};
    EXPECT_EQ(FStarted, one);
}

TEST_F(SendQueueRules, OnlyABatchOfSeveralFilesPausesAfterEachFile)
{
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/only"}, {kAnn}, false, FMultiFileBatch, FStart), QueueStart::Started);
    RunBatch();
    ASSERT_EQ(FStarted.size(), 1u);
    EXPECT_FALSE(FStarted[0].pause);
}

TEST_F(SendQueueRules, FilesWithoutTargetsAreSkipped)
{
    Peer(1.0, "Ann", false);
    EXPECT_EQ(StartSendingFilesIn(FQueue, {}, {kAnn}, false, FMultiFileBatch, FStart), QueueStart::NoFiles);
    EXPECT_EQ(StartSendingFilesIn(FQueue, {"/f1", "/f2"}, {}, true, FMultiFileBatch, FStart), QueueStart::NoTargets);
    EXPECT_TRUE(FFiles.isEmpty());
    EXPECT_EQ(StartSendingFilesIn(FQueue, {"/f1"}, {}, false, FMultiFileBatch, FStart), QueueStart::NoTargets);
    EXPECT_FALSE(SendFileToAllActiveIn(FQueue, "/f1", FMultiFileBatch, FStart));
    EXPECT_TRUE(FStarted.empty());
}

TEST_F(SendQueueRules, ANewBatchReplacesTheOldOne)
{
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/old1", "/old2"}, {kAnn, kBob}, false, FMultiFileBatch, FStart),
              QueueStart::Started);
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/new"}, {kCy}, false, FMultiFileBatch, FStart), QueueStart::Started);
    RunBatch();
    const std::vector<Started> expected = {{"/old1", kAnn, true}, {"/new", kCy, false}};
    EXPECT_EQ(FStarted, expected);
}

TEST_F(SendQueueRules, OneFileToAllActiveGoesThroughTheQueue)
{
    Peer(1.0, "Ann", true);
    Peer(2.0, "Bob", true);
    EXPECT_TRUE(SendFileToAllActiveIn(FQueue, "/f", FMultiFileBatch, FStart));
    RunBatch();
    const std::vector<Started> expected = {{"/f", kAnn, false}, {"/f", kBob, false}};
    EXPECT_EQ(FStarted, expected);
}

TEST_F(SendQueueRules, ClosingStartsNothingAndEmptiesTheQueue)
{
    ASSERT_EQ(StartSendingFilesIn(FQueue, {"/f1", "/f2"}, {kAnn, kBob}, false, FMultiFileBatch, FStart),
              QueueStart::Started);
    g_AppClosing.store(1);
    EXPECT_EQ(SendNextQueuedIn(FQueue, FMultiFileBatch, FStart), QueueNext::Closing);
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
            if (row.recorded)
                g_SendContexts[1.0] = SendContext{};
        }
        FSink->Messages.clear();
        PostSendButtonsState();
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
    QStringList files;
    SendPeerList peers, targets;
    bool toAll = false;
    QString file;
    SendQueueFields queue{files, peers, targets, toAll, file};
    bool multi = false;
    const QueuedSenderStart start = [this](const QString& p, const SendPeer& peer, bool pause) {
        ASSERT_TRUE(
            TFileSenderThread::Start(p, peer, FSink.get(), WM_GENERAL_PROGRESS, peer.Nick, WM_SEND_NEXT, pause, -1));
        ASSERT_TRUE(platform::LiveWorkers::WaitForZero(60000));
    };
    ASSERT_EQ(StartSendingFilesIn(queue, {gone, kept}, {Bob()}, false, multi, start), QueueStart::Started);
    EXPECT_EQ(FSink->Count(WM_SEND_NEXT), 1u);
    ASSERT_EQ(SendNextQueuedIn(queue, multi, start), QueueNext::Started);
    EXPECT_EQ(FSink->Count(WM_SEND_NEXT), 2u);
    EXPECT_EQ(SendNextQueuedIn(queue, multi, start), QueueNext::BatchOver);
    EXPECT_EQ(Received().size(), 3u);
    EXPECT_EQ(Texts(WM_LOG_LINE).front(), QStringLiteral("Cannot open file for sending: ") + gone);
}

} // namespace
