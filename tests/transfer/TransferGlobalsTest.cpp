#include "net/NetGlobals.h"
#include "support/NodeFolderFixture.h"
#include "transfer/TransferGlobals.h"

#include <gtest/gtest.h>

namespace {

// Keys of one sender's files.
TransferKey K(double id) { return TransferKey{0x7F000001u, id}; }

using GlobalsReset = testsupport::NodeFolderFixture;

// The tables of net/ and transfer/ are emptied by the one start-up call, as
// core's own are.
TEST_F(GlobalsReset, InitUnit1GlobalsEmptiesTheTablesOfEveryLayer)
{
    g_Peers[2.0] = PeerEntry{};
    g_IncomingTransfers[K(3.0)];
    g_ReceivedTransfers[K(4.0)];
    g_SendContexts[5.0] = SendContext{};
    g_DecryptFailedIds.insert(K(6.0));
    g_SentFiles.push_back(SentFileEntry{});
    g_ReceivedWhen[K(7.0)] = QStringLiteral("x");
    g_MessageLog.push_back(QStringLiteral("line"));

    InitUnit1Globals();

    EXPECT_TRUE(g_Peers.empty());
    EXPECT_TRUE(g_IncomingTransfers.empty());
    EXPECT_TRUE(g_ReceivedTransfers.empty());
    EXPECT_TRUE(g_SendContexts.empty());
    EXPECT_TRUE(g_DecryptFailedIds.empty());
    EXPECT_TRUE(g_SentFiles.empty());
    EXPECT_TRUE(g_ReceivedWhen.empty());
    EXPECT_TRUE(g_MessageLog.empty());
}

FinishedFile Finished(double id, bool saving = false)
{
    FinishedFile entry;
    entry.FileID = id;
    entry.TotalChunks = 1;
    entry.Saving = saving;
    return entry;
}

class ReceivedTable : public testsupport::NodeFolderFixture {
protected:
    // Completes a file the way the sweep does, with its reception time.
    static void Complete(double id, bool saving = false)
    {
        CriticalSectionGuard guard(g_IncomingLock);
        KeepReceivedTransfer(K(id), Finished(id, saving));
        if (!saving && g_ReceivedTransfers.count(K(id)) != 0)
            g_ReceivedWhen[K(id)] = QStringLiteral("t");
    }
};

// The newest N by arrival stay, whatever their FileIDs; a file being saved
// is never dropped; a dropped FileID is still known as received.
TEST_F(ReceivedTable, KeepsTheNewestArrivalsAndEveryFileBeingSaved)
{
    constexpr std::size_t kExtra = 7;
    constexpr double kFirst = 10000.0;
    Complete(kFirst + 1, true); // the oldest arrival, still being saved
    // Later arrivals have smaller FileIDs, so key order is not arrival order.
    for (std::size_t i = 0; i < kReceivedTransfersKept + kExtra; ++i)
        Complete(kFirst - double(i));
    CriticalSectionGuard guard(g_IncomingLock);
    ASSERT_EQ(g_ReceivedTransfers.size(), kReceivedTransfersKept);
    EXPECT_EQ(g_ReceivedWhen.size(), kReceivedTransfersKept - 1); // all but the one being saved
    EXPECT_EQ(g_ReceivedTransfers.count(K(kFirst + 1)), 1u);
    for (std::size_t i = 0; i < kReceivedTransfersKept + kExtra; ++i) {
        const double id = kFirst - double(i);
        const bool kept = i >= kExtra + 1; // the oldest kExtra + 1 went, for the one being saved
        EXPECT_EQ(g_ReceivedTransfers.count(K(id)), kept ? 1u : 0u) << i;
        EXPECT_EQ(g_ReceivedWhen.count(K(id)), kept ? 1u : 0u) << i;
        EXPECT_TRUE(IsReceivedTransfer(K(id))) << i;
        // The same FileID from another address is another file.
        EXPECT_FALSE(IsReceivedTransfer(TransferKey{0x7F000002u, id})) << i;
    }
    EXPECT_FALSE(IsReceivedTransfer(K(1.0)));
}

TEST_F(ReceivedTable, AFileCompletedAgainBecomesTheNewest)
{
    for (std::size_t i = 0; i < kReceivedTransfersKept; ++i)
        Complete(double(i + 1));
    Complete(1.0); // the oldest, again
    Complete(1e6);
    CriticalSectionGuard guard(g_IncomingLock);
    EXPECT_EQ(g_ReceivedTransfers.size(), kReceivedTransfersKept);
    EXPECT_EQ(g_ReceivedTransfers.count(K(1.0)), 1u);
    EXPECT_EQ(g_ReceivedTransfers.count(K(2.0)), 0u);
}

// Files of an earlier run are older than this run's, in the order restored.
TEST_F(ReceivedTable, RestoredFilesAreOlderThanThisRunsAndKeepTheirOrder)
{
    Complete(5.0);
    std::vector<std::pair<TransferKey, FinishedFile>> restored;
    for (std::size_t i = 0; i < kReceivedTransfersKept; ++i)
        restored.emplace_back(K(1e6 - double(i)), Finished(1e6 - double(i)));
    restored.emplace_back(K(5.0), Finished(5.0)); // already there: skipped
    {
        CriticalSectionGuard guard(g_IncomingLock);
        RestoreReceivedTransfers(restored);
        ASSERT_EQ(g_ReceivedTransfers.size(), kReceivedTransfersKept);
        EXPECT_EQ(g_ReceivedTransfers.count(K(5.0)), 1u);
        EXPECT_EQ(g_ReceivedTransfers.count(K(1e6)), 0u); // the first restored is the oldest
        EXPECT_EQ(g_ReceivedTransfers.count(K(1e6 - 1)), 1u);
    }
    Complete(1.0);
    CriticalSectionGuard guard(g_IncomingLock);
    EXPECT_EQ(g_ReceivedTransfers.count(K(1e6 - 1)), 0u);
    EXPECT_EQ(g_ReceivedTransfers.count(K(5.0)), 1u);
}

} // namespace
