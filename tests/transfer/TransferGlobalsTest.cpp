#include "net/NetGlobals.h"
#include "support/NodeFolderFixture.h"
#include "transfer/TransferGlobals.h"

#include <gtest/gtest.h>

namespace {

using GlobalsReset = testsupport::NodeFolderFixture;

// The tables of net/ and transfer/ are emptied by the one start-up call, as
// core's own are.
TEST_F(GlobalsReset, InitUnit1GlobalsEmptiesTheTablesOfEveryLayer)
{
    g_ChatAssembly[1.0] = ChatAssembly{};
    g_Peers[2.0] = PeerEntry{};
    g_IncomingTransfers[3.0];
    g_ReceivedTransfers[4.0];
    g_SendContexts[5.0] = SendContext{};
    g_DecryptFailedIds.insert(6.0);
    g_SentFiles.push_back(SentFileEntry{});
    g_ReceivedWhen[7.0] = QStringLiteral("x");
    g_MessageLog.push_back(QStringLiteral("line"));

    InitUnit1Globals();

    EXPECT_TRUE(g_ChatAssembly.empty());
    EXPECT_TRUE(g_Peers.empty());
    EXPECT_TRUE(g_IncomingTransfers.empty());
    EXPECT_TRUE(g_ReceivedTransfers.empty());
    EXPECT_TRUE(g_SendContexts.empty());
    EXPECT_TRUE(g_DecryptFailedIds.empty());
    EXPECT_TRUE(g_SentFiles.empty());
    EXPECT_TRUE(g_ReceivedWhen.empty());
    EXPECT_TRUE(g_MessageLog.empty());
}

} // namespace
