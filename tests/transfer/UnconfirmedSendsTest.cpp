/*
 * Checks SweepUnconfirmedSends. On a faked 32-bit tick clock, the sweep removes send contexts
 * whose last activity is more than 300,000 ticks old. It writes one system chat line for each
 * unconfirmed send it removes, saves the chat log once and then notifies the window. The fixture
 * points Form1 at a MessageSink so posted window messages can be counted, and the helpers touch
 * g_SendContexts only under g_SendLock. Each test installs a FakeClock for its own scope, seeds
 * contexts, sweeps and waits for the save, then checks the remaining keys, the chat log and the
 * messages.
 */
#include "SendTestSupport.h"

#include "core/MessageLogFile.h"

#include "support/FakeClock.h"
#include "transfer/TransferGlobals.h"
#include "transfer/UnconfirmedSends.h"

using namespace sendtest;

namespace {

class UnconfirmedSweep : public testsupport::NodeFolderFixture {
protected:
    void SetUp() override
    {
        NodeFolderFixture::SetUp();
        testsupport::EnsureCoreApplication();
        FSink = std::make_unique<testsupport::MessageSink>();
        // Window messages the sweep posts to Form1 land in the sink, where the tests count them.
        Form1.store(FSink.get());
        // No sender or resend run is active, so sweeps are not held back.
        g_RunningSenders = 0;
        ResetMessageLogLoadForTest();
    }
    void TearDown() override
    {
        // Form1 is cleared before the sink is drained and freed, so the global never points at a
        // destroyed sink.
        Form1.store(nullptr);
        FSink->Drain();
        FSink.reset();
        NodeFolderFixture::TearDown();
    }
    // A sweep and the chat-log save it left to its helper.
    static void SweepAndSave()
    {
        SweepUnconfirmedSends();
        // The test fails if the pending chat-log saves do not finish within the wait, so the log
        // and MessageLog.txt are final before any check.
        ASSERT_TRUE(WaitForMessageLogSaves(10000));
    }
    static void Record(double fileId, const QString& name, std::uint32_t lastActivity, bool confirmed)
    {
        // Only the fields the sweep reads are set; the nickname Bob is the one the expected chat
        // lines name.
        SendContext c;
        c.FileID = fileId;
        c.FileName = name;
        c.PeerNick = QStringLiteral("Bob");
        c.LastActivityTick = lastActivity;
        c.Confirmed = confirmed ? 1 : 0;
        CriticalSectionGuard guard(g_SendLock);
        // Contexts are keyed by FileID, so a second Record with the same id replaces the first.
        g_SendContexts[fileId] = c;
    }
    static std::vector<double> Keys()
    {
        CriticalSectionGuard guard(g_SendLock);
        // Keys come back in map order, which is ascending FileID.
        std::vector<double> keys;
        for (const auto& [key, context] : g_SendContexts)
            keys.push_back(key);
        return keys;
    }
    std::deque<QString> ChatLog()
    {
        CriticalSectionGuard guard(g_MessageLogLock);
        // The log is copied under the lock so the test reads a stable snapshot.
        return g_MessageLog;
    }

    std::unique_ptr<testsupport::MessageSink> FSink;
};

// Ages on unsigned 32-bit ticks, right across the wrap of the counter.
TEST_F(UnconfirmedSweep, DropsASendIdleForMoreThanFiveMinutes)
{
    struct Row {
        const char* name;
        std::uint32_t lastActivity;
        std::uint32_t now;
        bool dropped;
    };
    // On the wrap: 0xFFFFFF00 + 300000 wraps to 299,744, and 299,744 - 0xFFFFFF00 in unsigned
    // arithmetic is 300,000 again. In the last row, 4000 - 5000 wraps to 4,294,966,296, far past
    // the limit.
    const Row rows[] = {
        {"idle 300000 ms stays", 1000, 301000, false},
        {"idle 300001 ms goes", 1000, 301001, true},
        {"across the wrap, 300000 ms stays", 0xFFFFFF00u, 0xFFFFFF00u + 300000u, false},
        {"across the wrap, 300001 ms goes", 0xFFFFFF00u, 0xFFFFFF00u + 300001u, true},
        {"stamped after now is a long age", 5000, 4000, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::FakeClock clock(row.now);
        testsupport::FakeClock::Installed installed(clock);
        // The send is marked confirmed, so only its age decides; confirmed sends are removed too
        // once they are idle.
        Record(7.0, QStringLiteral("x"), row.lastActivity, true);
        SweepAndSave();
        EXPECT_EQ(Keys().empty(), row.dropped);
        CriticalSectionGuard guard(g_SendLock);
        // Cleared between rows so a kept context does not carry into the next row.
        g_SendContexts.clear();
    }
}

TEST_F(UnconfirmedSweep, UnconfirmedSendsLeaveAChatLineEachInFileIdOrder)
{
    // Now is 400,000: contexts stamped 1000 are 399,000 ticks old and go, while the one stamped
    // 399,000 is 1,000 ticks old and stays.
    testsupport::FakeClock clock(400000);
    testsupport::FakeClock::Installed installed(clock);
    // Recorded in the order 30, 10, 20, so the line order has to come from FileID rather than
    // insertion order.
    Record(30.0, QStringLiteral("c.txt"), 1000, false);
    Record(10.0, QStringLiteral("a.txt"), 1000, false);
    Record(20.0, QStringLiteral("b.txt"), 1000, false);
    // Old and confirmed: removed without any chat line.
    Record(15.0, QStringLiteral("confirmed.txt"), 1000, true);
    Record(40.0, QStringLiteral("recent.txt"), 399000, false);

    SweepAndSave();

    EXPECT_EQ(Keys(), std::vector<double>{40.0});
    const auto chat = ChatLog();
    // One line for each expired unconfirmed send, and none for the confirmed one.
    ASSERT_EQ(chat.size(), 3u);
    const char* names[] = {"a.txt", "b.txt", "c.txt"};
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(chat[i].endsWith(QStringLiteral(" [system]:\r\nFile \"") + QLatin1String(names[i])
                                     + QStringLiteral("\" to Bob reception not confirmed\r\n")))
            << chat[i].toStdString();
    // The lines are added and saved together, after g_SendLock: one refresh.
    EXPECT_EQ(FSink->Count(WM_CHAT_REFRESH), 1u);
    // The whole sweep posts one send-buttons message, and it is the last message posted, with
    // wParam 1.
    EXPECT_EQ(FSink->Count(WM_SEND_BUTTONS), 1u);
    EXPECT_EQ(FSink->Messages.back().wParam, 1);
}

// The files grid takes g_SendLock every half second: the sweep writes the
// chat log once for all its lines, with no lock held.
TEST_F(UnconfirmedSweep, ExpiredSendsAreSavedOnceAfterTheSendLockIsReleased)
{
    testsupport::FakeClock clock(400000);
    testsupport::FakeClock::Installed installed(clock);
    for (int i = 1; i <= 5; ++i)
        Record(double(i), QStringLiteral("f") + QString::number(i), 1000, false);
    // Filled by the save hook: how many locks the saving code holds, and how many lines the log
    // has at that moment.
    std::vector<int> heldLocks;
    std::vector<std::size_t> linesAtSave;
    // The hook runs at each chat-log save.
    SetMessageLogSaveHookForTest([&] {
        heldLocks.push_back(HeldLockCount());
        CriticalSectionGuard guard(g_MessageLogLock);
        linesAtSave.push_back(g_MessageLog.size());
    });
    SweepAndSave();
    // The hook is removed before the lambda's captures go out of scope.
    SetMessageLogSaveHookForTest({});
    // Exactly one save happened, with no lock held and all five lines already added.
    EXPECT_EQ(heldLocks, std::vector<int>{0});
    EXPECT_EQ(linesAtSave, std::vector<std::size_t>{5});
    EXPECT_TRUE(Keys().empty());
    // The file on disk parses back to the same lines as the log in memory.
    EXPECT_EQ(ParseMessageLog(ReadBytes("MessageLog.txt")), ChatLog());
}

TEST_F(UnconfirmedSweep, ASenderOrResendRunHoldsEverythingBack)
{
    // At 1,000,000 ticks the context is 999,000 ticks old, well past the limit.
    testsupport::FakeClock clock(1000000);
    testsupport::FakeClock::Installed installed(clock);
    Record(10.0, QStringLiteral("a.txt"), 1000, false);
    // With one sender running, the sweep must leave everything in place.
    g_RunningSenders = 1;
    SweepAndSave();
    EXPECT_EQ(Keys().size(), 1u);
    EXPECT_TRUE(ChatLog().empty());
    // Nothing changed, so no send-buttons message is posted either.
    EXPECT_EQ(FSink->Count(WM_SEND_BUTTONS), 0u);
    // Restored to zero here; SetUp also resets it for each test.
    g_RunningSenders = 0;
}

TEST_F(UnconfirmedSweep, EachNewLineDropsTheOldestOfFifty)
{
    // The chat log is first filled to its fifty-line cap.
    for (int i = 0; i < 50; ++i)
        AddChatLine(QStringLiteral("line ") + QString::number(i));
    testsupport::FakeClock clock(1000000);
    testsupport::FakeClock::Installed installed(clock);
    Record(10.0, QStringLiteral("a.txt"), 1000, false);
    Record(11.0, QStringLiteral("b.txt"), 1000, false);
    SweepAndSave();
    const auto chat = ChatLog();
    ASSERT_EQ(chat.size(), 50u);
    EXPECT_EQ(chat.front(), QStringLiteral("line 2"));
    EXPECT_TRUE(chat.back().contains(QStringLiteral("b.txt")));
}

} // namespace
