#include "net/SendSocket.h"

#include "core/Globals.h"
#include "platform/UdpSocket.h"
#include "support/NodeFolderFixture.h"

#include <gtest/gtest.h>

namespace {

class SendSocket : public testsupport::NodeFolderFixture {
protected:
    void TearDown() override
    {
        CloseSendSocket();
        NodeFolderFixture::TearDown();
    }
};

TEST_F(SendSocket, APortChangeKeepsTheDescriptorNumber)
{
    g_WritePort.store(47297);
    ASSERT_TRUE(EnsureSendSocket());
    const int before = g_SendSocket.load();
    g_WritePort.store(47298);
    ASSERT_TRUE(RebindSendSocket());
    EXPECT_EQ(g_SendSocket.load(), before);
    platform::UdpSocket view = platform::UdpSocket::Adopt(g_SendSocket.load());
    EXPECT_EQ(view.LocalEndpoint().port, 47298);
    view.Release();

    // The old port is free again.
    platform::UdpSocket other;
    ASSERT_TRUE(other.Open());
    EXPECT_TRUE(other.Bind(0, 47297));
}

TEST_F(SendSocket, APortThatCannotBeBoundLeavesNoSocket)
{
    g_WritePort.store(47297);
    ASSERT_TRUE(EnsureSendSocket());
    platform::UdpSocket taken;
    ASSERT_TRUE(taken.Open());
    ASSERT_TRUE(taken.Bind(0, 47299));
    g_WritePort.store(47299);
    EXPECT_FALSE(RebindSendSocket());
    EXPECT_EQ(g_SendSocket.load(), -1);
    // Once the port is free, the socket comes back.
    taken.Close();
    EXPECT_TRUE(RebindSendSocket());
    EXPECT_NE(g_SendSocket.load(), -1);
}

} // namespace
