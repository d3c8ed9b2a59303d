#include "HeldWire.h"
#include "PeerNetTestSupport.h"
#include "ReceiveTestSupport.h"

#include "core/WorkerMessages.h"
#include "net/OutboundDatagrams.h"
#include "net/SendSocket.h"
#include "platform/Workers.h"
#include "support/RowNames.h"

#include <thread>

namespace {

using sendtest::HeldWire;
using sendtest::WireDatagram;
using testsupport::PrintTo;

constexpr platform::Ipv4Endpoint kAnn{0x0A4D0001, 57161};
constexpr platform::Ipv4Endpoint kBob{0x0A4D0002, 57162};
const QString kFullLine = QStringLiteral("Send queue full: datagrams are refused until it drains");

std::vector<std::uint8_t> Filled(std::size_t length, std::uint8_t value)
{
    return std::vector<std::uint8_t>(length, value);
}

class SendQueue : public receivetest::ReceiveFixture {
protected:
    void TearDown() override
    {
        g_AppClosing.store(0);
        ReceiveFixture::TearDown();
    }
    std::size_t FullLines()
    {
        std::size_t n = 0;
        for (const auto* r : Posted(WM_LOG_LINE))
            n += static_cast<TextPayload*>(r->payload.get())->Text == kFullLine;
        return n;
    }
    HeldWire wire; // outlives every queue of a test
};

TEST_F(SendQueue, HeldDatagramsGoOutInOrderOnceRoomComes)
{
    OutboundDatagrams queue(wire);
    const auto a = Filled(30, 0xA1), b = Filled(40, 0xB2), c = Filled(50, 0xC3);
    // The socket has no room: nothing waits, everything is taken in order.
    EXPECT_EQ(queue.Send(a.data(), a.size(), kAnn), 30);
    EXPECT_EQ(queue.Send(b.data(), b.size(), kBob), 40);
    const DatagramPayload shared = MakeDatagramPayload(c.data(), c.size());
    EXPECT_TRUE(queue.QueueAll({{shared, kAnn}, {shared, kBob}}));
    const OutboundStats held = queue.Stats();
    EXPECT_EQ(held.Queued, 4u);
    EXPECT_EQ(held.QueuedBytes, 30u + 40u + 50u) << "a payload shared by two targets counts once";
    EXPECT_EQ(held.Accepted, 4u);
    EXPECT_EQ(held.Sent, 0u);

    wire.GiveRoom();
    const std::vector<WireDatagram> expected{{a, kAnn}, {b, kBob}, {c, kAnn}, {c, kBob}};
    EXPECT_EQ(wire.Sent(4), expected);
    ASSERT_TRUE(queue.Stop(10000));
    EXPECT_EQ(queue.Stats().Sent, 4u);
    EXPECT_EQ(queue.Stats().QueuedBytes, 0u);
}

// With nothing waiting and room in the socket, a datagram goes out within the
// call, and a hard error of the socket is the caller's to see.
TEST_F(SendQueue, NothingWaitingMeansSentWithinTheCall)
{
    OutboundDatagrams queue(wire);
    wire.GiveRoom();
    const auto a = Filled(20, 0x01);
    EXPECT_EQ(queue.Send(a.data(), a.size(), kAnn), 20);
    EXPECT_EQ(wire.Sent().size(), 1u) << "no hop through the queue's thread";
    wire.FailWith(platform::WSAEHOSTUNREACH);
    EXPECT_EQ(queue.Send(a.data(), a.size(), kAnn), -1);
    EXPECT_EQ(platform::LastSocketError(), platform::WSAEHOSTUNREACH);
    EXPECT_EQ(queue.Stats().Accepted, 1u);
}

struct BoundRow {
    const char* name;
    OutboundDatagrams::Limits limits;
    OutboundDatagrams::Urgency urgency;
    std::size_t length;      // of each payload
    std::size_t targets;     // datagrams sharing one payload, queued all at once
    std::size_t acceptedSets; // how many such sets fit
};
using Urgency = OutboundDatagrams::Urgency;
const BoundRow kBoundRows[] = {
    {"datagram_bound", {8, 100000, 30000}, Urgency::Prompt, 10, 1, 8},
    {"byte_bound", {100, 100, 30000}, Urgency::Prompt, 30, 1, 3},
    {"hellos_get_half_the_datagrams", {8, 100000, 30000}, Urgency::Background, 10, 1, 4},
    {"hellos_get_half_the_bytes", {100, 100, 30000}, Urgency::Background, 30, 1, 1},
    {"a_shared_payload_counts_once", {100, 100, 30000}, Urgency::Prompt, 60, 10, 1},
    {"a_set_too_large_is_refused_whole", {8, 100000, 30000}, Urgency::Prompt, 10, 3, 2},
};

class SendQueueBound : public SendQueue, public testing::WithParamInterface<BoundRow> {};

TEST_P(SendQueueBound, AFullQueueRefusesWithWouldBlockAndSaysSoOnce)
{
    const BoundRow& row = GetParam();
    OutboundDatagrams queue(wire, row.limits);
    const auto fill = [&] {
        std::size_t sets = 0;
        for (;; ++sets) {
            const auto bytes = Filled(row.length, std::uint8_t(sets));
            const DatagramPayload payload = MakeDatagramPayload(bytes.data(), bytes.size());
            const std::vector<OutboundDatagram> set(row.targets, OutboundDatagram{payload, kAnn});
            if (!queue.QueueAll(set, row.urgency))
                break;
        }
        return sets;
    };
    EXPECT_EQ(fill(), row.acceptedSets);
    EXPECT_EQ(platform::LastSocketError(), platform::WSAEWOULDBLOCK);
    EXPECT_EQ(queue.Stats().Queued, row.acceptedSets * row.targets) << "nothing of a refused set stays";
    const auto one = Filled(row.length, 0xEE);
    if (row.urgency == Urgency::Prompt && row.targets == 1) {
        EXPECT_EQ(queue.Send(one.data(), one.size(), kBob, row.urgency), -1);
        EXPECT_EQ(platform::LastSocketError(), platform::WSAEWOULDBLOCK);
    }
    EXPECT_EQ(FullLines(), 1u) << "one line per stretch, not one per datagram";

    // Once it has drained it takes as much again, and a new stretch is told.
    wire.GiveRoom();
    wire.Sent(row.acceptedSets * row.targets);
    ASSERT_TRUE(queue.Stop(10000));
    wire.GiveRoom(0);
    EXPECT_EQ(fill(), row.acceptedSets);
    EXPECT_EQ(FullLines(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Bounds, SendQueueBound, testing::ValuesIn(kBoundRows), testsupport::RowName{});

TEST_F(SendQueue, StopEndsItsThreadWhileTheSocketTakesNothing)
{
    OutboundDatagrams queue(wire);
    const auto a = Filled(10, 0x0A);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(queue.Send(a.data(), a.size(), kAnn), 10);
    ASSERT_TRUE(queue.Stop(5000));
    EXPECT_EQ(queue.Stats().Dropped, 3u);
    EXPECT_EQ(queue.Stats().Queued, 0u);

    // A later send starts it again, unless the node is closing.
    ASSERT_EQ(queue.Send(a.data(), a.size(), kAnn), 10);
    g_AppClosing.store(1);
    // Closing: the thread no longer waits for room, the datagram is given up.
    for (int i = 0; i < 1000 && queue.Stats().Dropped < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(queue.Stats().Dropped, 4u);
    ASSERT_TRUE(queue.Stop(5000));
    EXPECT_EQ(queue.Send(a.data(), a.size(), kAnn), -1);
    EXPECT_EQ(platform::LastSocketError(), platform::WSAESHUTDOWN);
}

// The sending socket itself: only a waiting sender sends on it directly;
// every other thread hands its datagram to the queue, which never waits.
class SendSocketRouting : public SendQueue {
protected:
    void SetUp() override
    {
        SendQueue::SetUp();
        g_WritePort.store(47297);
        ASSERT_TRUE(EnsureSendSocket());
    }
    void TearDown() override
    {
        CloseSendSocket();
        SendQueue::TearDown();
    }
};

TEST_F(SendSocketRouting, OnlyAWaitingSenderSkipsTheQueue)
{
    peertest::LoopbackReceiver peer(47402);
    ASSERT_TRUE(peer.Ok());
    const platform::Ipv4Endpoint to{platform::kLoopbackAddress, 47402};
    const std::uint8_t byte = 0x42;
    const std::uint64_t before = SendQueueStats().Accepted;
    EXPECT_EQ(SendOnSendSocket(&byte, 1, to), 1);
    EXPECT_TRUE(SendWholeOnSendSocket(&byte, 1, to));
    EXPECT_EQ(SendQueueStats().Accepted, before + 2) << "the window's thread hands over";
    std::thread marked([&] {
        const platform::WaitingSenderScope mayWait;
        EXPECT_EQ(SendOnSendSocket(&byte, 1, to), 1);
        EXPECT_TRUE(SendWholeOnSendSocket(&byte, 1, to));
    });
    marked.join();
    EXPECT_EQ(SendQueueStats().Accepted, before + 2) << "a file sender sends itself";
    EXPECT_EQ(peer.Collect(4).size(), 4u);

    // Longer than UDP carries: refused at once, as the socket would.
    const std::vector<std::uint8_t> huge(kMaxUdpPayload + 1);
    EXPECT_EQ(SendOnSendSocket(huge.data(), huge.size(), to), -1);
    EXPECT_EQ(platform::LastSocketError(), platform::WSAEMSGSIZE);
}

// A full socket holds the queue, never the caller: with the queue's wire
// held, a send from the window's thread returns at once, and the datagram
// leaves when room comes.
TEST_F(SendSocketRouting, AFullSocketHoldsTheQueueNotTheCaller)
{
    OutboundDatagrams held(wire);
    UseSendQueue(&held);
    struct PutBack {
        ~PutBack() { UseSendQueue(nullptr); }
    } putBack;
    const std::uint8_t bytes[3] = {1, 2, 3};
    const platform::Ipv4Endpoint to{platform::kLoopbackAddress, 47402};
    EXPECT_EQ(SendOnSendSocket(bytes, sizeof bytes, to), 3);
    EXPECT_EQ(SendHelloOnSendSocket(bytes, sizeof bytes, to), 3);
    EXPECT_EQ(held.Stats().Queued, 2u);
    wire.GiveRoom();
    EXPECT_EQ(wire.Sent(2).size(), 2u);
    ASSERT_TRUE(held.Stop(10000));
}

} // namespace
