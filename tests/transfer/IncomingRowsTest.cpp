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
        IncomingTransfer saving = IncomingRow(30, QStringLiteral("c.txt"), QStringLiteral("dave"), 1, 1, 1);
        saving.Saving = true;
        g_ReceivedTransfers[TableKey(30)] = saving;
        IncomingTransfer failed = IncomingRow(31, QStringLiteral("d.txt"), QStringLiteral("dave"), 1, 1, 1);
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

// What the window hands over waits for a receiver's sweep while one runs,
// and is done at once, and published, when none does; the last receiver to
// end runs what is left.
TEST_F(IncomingRowsTest, HandedWorkRunsOnTheReceiverOrAtOnce)
{
    int ran = 0;
    HandToReceiver([&] { ++ran; });
    EXPECT_EQ(ran, 1);

    AttachReceiverWork();
    HandToReceiver([&] {
        ++ran;
        CriticalSectionGuard guard(g_IncomingLock);
        g_ReceivedTransfers[TableKey(9)] = IncomingRow(9, QStringLiteral("restored.txt"), QStringLiteral("dave"), 1, 1, 1);
    });
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(RunHandedWork());
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(RunHandedWork());

    HandToReceiver([&] { ++ran; });
    DetachReceiverWork();
    EXPECT_EQ(ran, 3);
    EXPECT_EQ(PublishedIncomingRows()->Received.size(), 1u) << "the receiver's end publishes what it ran";
    HandToReceiver([&] { ++ran; });
    EXPECT_EQ(ran, 4);
}

} // namespace
