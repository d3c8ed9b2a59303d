/*
 * Tests the node's one global sending socket, which is reached through g_SendSocket and
 * g_WritePort. EnsureSendSocket opens it on the port stored in g_WritePort, and RebindSendSocket
 * moves it to a newly stored port. The tests check that a rebind keeps the descriptor number, that
 * a failed bind leaves -1, that the socket blocks with a bounded send timeout, and that a send
 * with no socket reports its own error code.
 */
#include "net/SendSocket.h"

#include "core/Globals.h"
#include "platform/UdpSocket.h"
#include "support/NodeFolderFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

// Closing in TearDown means each test starts without a socket, whatever the last test left behind.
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
    // The view only borrows the node's descriptor to read its bound port, so it is released before
    // it goes out of scope.
    platform::UdpSocket view = platform::UdpSocket::Adopt(g_SendSocket.load());
    EXPECT_EQ(view.LocalEndpoint().port, 47298);
    view.Release();

    // The old port is free again.
    platform::UdpSocket other;
    ASSERT_TRUE(other.Open());
    // This bind to the old port can only succeed if the rebind let go of it.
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
    // A failed rebind leaves no half-open socket: the global goes back to -1.
    EXPECT_EQ(g_SendSocket.load(), -1);
    // Once the port is free, the socket comes back.
    taken.Close();
    EXPECT_TRUE(RebindSendSocket());
    EXPECT_NE(g_SendSocket.load(), -1);
}

// The sending socket waits for room in its buffer (only the receiver's socket
// is non-blocking), boundedly, also after a port change.
TEST_F(SendSocket, WaitsForRoomBoundedlyAlsoAfterAPortChange)
{
    const auto expectWaiting = [] {
        const int fd = g_SendSocket.load();
        ASSERT_NE(fd, -1);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        timeval limit{};
        socklen_t length = sizeof limit;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &length), 0);
        // Converts the timeout to milliseconds, so 1 s and 500000 µs make 1500.
        EXPECT_EQ(limit.tv_sec * 1000 + limit.tv_usec / 1000, kSendSocketWaitMs);
    };
    g_WritePort.store(47297);
    ASSERT_TRUE(EnsureSendSocket());
    expectWaiting();
    g_WritePort.store(47298);
    ASSERT_TRUE(RebindSendSocket());
    expectWaiting();
}

TEST_F(SendSocket, WithNoSocketASendFailsWithItsOwnCode)
{
    CloseSendSocket();
    const std::uint8_t byte = 0x11;
    // A different code is set first, so the check after the send shows that the send wrote its own
    // code.
    platform::SetLastSocketError(platform::WSAEADDRINUSE);
    EXPECT_EQ(SendOnSendSocket(&byte, 1, {platform::kLoopbackAddress, 47400}), SendResult::Refused);
    EXPECT_EQ(platform::LastSocketError(), platform::WSAENOTSOCK);
    platform::SetLastSocketError(0);
    EXPECT_FALSE(SendWholeOnSendSocket(&byte, 1, {platform::kLoopbackAddress, 47400}));
    EXPECT_EQ(platform::LastSocketError(), platform::WSAENOTSOCK);
}

} // namespace
