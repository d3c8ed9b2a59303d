#include "support/NodeFolderFixture.h"
#include "support/TransferTables.h"
#include "transfer/IncomingRows.h"
#include "transfer/TransferGlobals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using IncomingRowsTest = testsupport::NodeFolderFixture;
using testsupport::IncomingRow;
using testsupport::TableKey;

// A publication is a copy: what changes in the tables afterwards is not in
// it until the next one. Arriving rows carry their chunk counts, finished
// ones their saving state and reception time, both in table order.
TEST_F(IncomingRowsTest, APublicationCopiesBothTablesAsTheyWere)
{
    {
        CriticalSectionGuard guard(g_IncomingLock);
        g_IncomingTransfers[TableKey(20)] = IncomingRow(20, QStringLiteral("b.iso"), QString(), 8, 3, 8000);
        g_IncomingTransfers[TableKey(10)] = IncomingRow(10, QStringLiteral("a.iso"), QStringLiteral("carol"), 4, 4, 4000);
        FinishedFile saving = FinishedFileOf(IncomingRow(30, QStringLiteral("c.txt"), QStringLiteral("dave"), 1, 1, 1));
        g_ReceivedTransfers[TableKey(30)] = saving;
        FinishedFile failed = FinishedFileOf(IncomingRow(31, QStringLiteral("d.txt"), QStringLiteral("dave"), 1, 1, 1));
        failed.Saving = false;
        failed.SaveFailed = true;
        g_ReceivedTransfers[TableKey(31)] = failed;
        g_ReceivedWhen[TableKey(31)] = QStringLiteral("2024-01-02 03:04:05");
    }
    PublishIncomingRows();
    {
        CriticalSectionGuard guard(g_IncomingLock);
        g_IncomingTransfers.clear();
    }
    const std::shared_ptr<const IncomingRows> rows = PublishedIncomingRows();
    ASSERT_EQ(rows->Arriving.size(), 2u);
    EXPECT_EQ(rows->Arriving[0].FileID, 10);
    EXPECT_EQ(rows->Arriving[0].SenderNick, QStringLiteral("carol"));
    EXPECT_EQ(rows->Arriving[0].ChunksDone, 4);
    EXPECT_EQ(rows->Arriving[1].FileName, QStringLiteral("b.iso"));
    EXPECT_EQ(rows->Arriving[1].ChunksDone, 3);
    EXPECT_EQ(rows->Arriving[1].TotalChunks, 8);
    ASSERT_EQ(rows->Received.size(), 2u);
    EXPECT_TRUE(rows->Received[0].Saving);
    EXPECT_TRUE(rows->Received[0].DateText.isEmpty());
    EXPECT_TRUE(rows->Received[1].SaveFailed);
    EXPECT_EQ(rows->Received[1].DateText, QStringLiteral("2024-01-02 03:04:05"));
    EXPECT_EQ(rows->Received[1].ChunksDone, 1);

    PublishIncomingRows();
    EXPECT_TRUE(PublishedIncomingRows()->Arriving.empty());
    EXPECT_EQ(rows->Arriving.size(), 2u) << "a publication already taken stays as it was";
}

// More transfers in progress than a publication carries: the newest.
TEST_F(IncomingRowsTest, APublicationCarriesTheNewestTransfersInProgress)
{
    {
        CriticalSectionGuard guard(g_IncomingLock);
        for (std::size_t i = 0; i < kArrivingRowsPublished + 10; ++i)
            g_IncomingTransfers[TableKey(double(i))] = IncomingRow(double(i), QStringLiteral("f"), QString(), 2, 1, 2000);
    }
    PublishIncomingRows();
    const std::shared_ptr<const IncomingRows> rows = PublishedIncomingRows();
    ASSERT_EQ(rows->Arriving.size(), kArrivingRowsPublished);
    EXPECT_EQ(rows->Arriving.front().FileID, 10);
    EXPECT_EQ(rows->Arriving.back().FileID, double(kArrivingRowsPublished + 9));
}

// Reading the publication never waits for the tables' lock, which the
// receiver holds across its disk work.
TEST_F(IncomingRowsTest, ReadingThePublicationDoesNotWaitForTheTablesLock)
{
    testsupport::AddIncoming(5, QStringLiteral("held.bin"), QStringLiteral("carol"), 2, 1);
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        CriticalSectionGuard guard(g_IncomingLock);
        held.set_value();
        release.get_future().wait_for(std::chrono::seconds(30));
    });
    held.get_future().wait();
    const auto started = std::chrono::steady_clock::now();
    const std::size_t arriving = PublishedIncomingRows()->Arriving.size();
    const auto took = std::chrono::steady_clock::now() - started;
    release.set_value();
    holder.join();
    EXPECT_EQ(arriving, 1u);
    EXPECT_LT(took, std::chrono::seconds(10));
}

// What the window hands over is done at once while the tables' lock is
// free; while the receiver holds it, it waits for the receiver's sweep, and
// so does what comes after it, in order. The last receiver to end runs what
// is left; without one everything is done at once.
TEST_F(IncomingRowsTest, HandedWorkRunsAtOnceOrOnTheReceiverInOrder)
{
    std::vector<int> ran;
    HandToReceiver([&] { ran.push_back(1); });
    EXPECT_EQ(ran, (std::vector<int>{1}));

    AttachReceiverWork();
    HandToReceiver([&] {
        ran.push_back(2);
        CriticalSectionGuard guard(g_IncomingLock);
        g_ReceivedTransfers[TableKey(9)] =
            RestoredFinishedFile(9, QStringLiteral("restored.txt"), QStringLiteral("dave"), 1);
    });
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(PublishedIncomingRows()->Received.size(), 1u) << "done at once, and published";

    std::promise<void> held;
    std::promise<void> release;
    std::thread receiver([&] {
        CriticalSectionGuard guard(g_IncomingLock);
        held.set_value();
        release.get_future().wait_for(std::chrono::seconds(30));
    });
    held.get_future().wait();
    HandToReceiver([&] { ran.push_back(3); });
    release.set_value();
    receiver.join();
    HandToReceiver([&] { ran.push_back(4); });
    EXPECT_EQ(ran, (std::vector<int>{1, 2})) << "the lock was held, and then one waited";
    EXPECT_TRUE(RunHandedWork());
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(RunHandedWork());

    std::promise<void> heldAgain;
    std::promise<void> releaseAgain;
    receiver = std::thread([&] {
        CriticalSectionGuard guard(g_IncomingLock);
        heldAgain.set_value();
        releaseAgain.get_future().wait_for(std::chrono::seconds(30));
    });
    heldAgain.get_future().wait();
    HandToReceiver([&] { ran.push_back(5); });
    releaseAgain.set_value();
    receiver.join();
    EXPECT_EQ(ran.size(), 4u);
    DetachReceiverWork();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
    HandToReceiver([&] { ran.push_back(6); });
    EXPECT_EQ(ran.back(), 6);
}

} // namespace
