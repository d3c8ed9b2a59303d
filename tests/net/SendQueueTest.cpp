#include "HeldWire.h"
#include "PeerNetTestSupport.h"
#include "ReceiveTestSupport.h"

#include "core/WorkerMessages.h"
#include "net/OutboundDatagrams.h"
#include "net/SendSocket.h"
#include "net/TextMessages.h"
#include "platform/Workers.h"
#include "support/RowNames.h"

#include <thread>

namespace {

using sendtest::HeldWire;
using sendtest::WireDatagram;
using testsupport::PrintTo;

constexpr platform::Ipv4Endpoint kAnn{0x0A4D0001, 57161};
constexpr platform::Ipv4Endpoint kBob{0x0A4D0002, 57162};
constexpr platform::Ipv4Endpoint kCid{0x0A4D0003, 57163};
constexpr platform::Ipv4Endpoint kDee{0x0A4D0004, 57161};
const QString kFullLine = QStringLiteral("Send queue full: datagrams are refused until it drains");
const QString kHalfLine = QStringLiteral("Send queue half full: hellos are refused until it drains");
QString HelloCountLine(std::size_t bound)
{
    return QStringLiteral("Send queue holds ") + QString::number(bound)
           + QStringLiteral(" hellos: hellos to further addresses are refused until half of them have gone");
}

std::vector<std::uint8_t> Filled(std::size_t length, std::uint8_t value)
{
    return std::vector<std::uint8_t>(length, value);
}

DatagramPayload PayloadOf(const std::vector<std::uint8_t>& bytes)
{
    return MakeDatagramPayload(bytes.data(), bytes.size());
}

// Hears what the queue gave up.
class RecordingNotice : public GiveUpNotice {
public:
    explicit RecordingNotice(QString name = {}) : FName(std::move(name)) {}
    void GivenUp(const platform::Ipv4Endpoint& to, Why why) override
    {
        std::lock_guard<std::mutex> guard(FLock);
        FHeard.push_back({to, why});
    }
    QString CloseName() const override { return FName; }
    std::vector<std::pair<platform::Ipv4Endpoint, Why>> Heard(std::size_t count = 0)
    {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> guard(FLock);
                if (FHeard.size() >= count)
                    return FHeard;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> guard(FLock);
        return FHeard;
    }

private:
    const QString FName;
    std::mutex FLock;
    std::vector<std::pair<platform::Ipv4Endpoint, Why>> FHeard;
};

class SendQueue : public receivetest::ReceiveFixture {
protected:
    void TearDown() override
    {
        g_AppClosing.store(0);
        ReceiveFixture::TearDown();
    }
    std::size_t LinesOf(const QString& text)
    {
        std::size_t n = 0;
        for (const auto* r : Posted(WM_LOG_LINE))
            n += static_cast<TextPayload*>(r->payload.get())->Text == text;
        return n;
    }
    HeldWire wire; // outlives every queue of a test
};

TEST_F(SendQueue, HeldDatagramsGoOutInOrderOnceRoomComes)
{
    OutboundDatagrams queue(wire);
    const auto a = Filled(30, 0xA1), b = Filled(40, 0xB2), c = Filled(50, 0xC3);
    // The socket has no room: nothing waits, everything is taken in order.
    EXPECT_EQ(queue.Send(a.data(), a.size(), kAnn), SendResult::Queued);
    EXPECT_EQ(queue.Send(b.data(), b.size(), kBob), SendResult::Queued);
    EXPECT_EQ(queue.QueueParts({PayloadOf(c)}, MakeDatagramTargets({kAnn, kBob})), SendResult::Queued);
    const OutboundStats held = queue.Stats();
    EXPECT_EQ(held.Queued, 4u);
    const std::size_t cost = OutboundDatagrams::kEntryCost;
    const std::size_t addresses = sizeof(platform::Ipv4Endpoint);
    EXPECT_EQ(held.QueuedBytes, 30u + 40u + 50u + 4 * addresses + 3 * cost)
        << "a part shared by two targets counts once, its target list once";
    EXPECT_EQ(held.Accepted, 4u);
    EXPECT_EQ(held.Sent, 0u);

    wire.GiveRoom();
    const std::vector<WireDatagram> expected{{a, kAnn}, {b, kBob}, {c, kAnn}, {c, kBob}};
    EXPECT_EQ(wire.Sent(4), expected);
    ASSERT_TRUE(queue.Stop(10000));
    EXPECT_EQ(queue.Stats().Sent, 4u);
    EXPECT_EQ(queue.Stats().QueuedBytes, 0u);
}

// Texts, waves and receipts are served before every hello, whenever they
// came; at most one hello waits per address, a newer one in its place.
TEST_F(SendQueue, TextsGoBeforeHellosAndOneHelloWaitsPerAddress)
{
    OutboundDatagrams queue(wire);
    const auto hello1 = Filled(20, 0x01), hello2 = Filled(20, 0x02), text = Filled(30, 0x7E), wave = Filled(12, 0xF5);
    EXPECT_EQ(queue.SendHello(hello1.data(), hello1.size(), kAnn), SendResult::Queued);
    EXPECT_EQ(queue.SendHello(hello1.data(), hello1.size(), kBob), SendResult::Queued);
    // The next round: Ann's newer hello replaces the one that waits.
    EXPECT_EQ(queue.SendHello(hello2.data(), hello2.size(), kAnn), SendResult::Queued);
    EXPECT_EQ(queue.SendHello(hello2.data(), hello2.size(), kCid), SendResult::Queued);
    EXPECT_EQ(queue.Send(text.data(), text.size(), kDee), SendResult::Queued);
    EXPECT_EQ(queue.Send(wave.data(), wave.size(), kCid), SendResult::Queued);
    const OutboundStats held = queue.Stats();
    EXPECT_EQ(held.QueuedHellos, 3u);
    EXPECT_EQ(held.Replaced, 1u);
    EXPECT_EQ(held.Queued, 2u);

    wire.GiveRoom();
    const std::vector<WireDatagram> expected{
        {text, kDee}, {wave, kCid}, {hello2, kAnn}, {hello1, kBob}, {hello2, kCid}};
    EXPECT_EQ(wire.Sent(5), expected) << "texts first, then the hellos in the order their addresses came";
    ASSERT_TRUE(queue.Stop(10000));
    EXPECT_EQ(queue.Stats().QueuedBytes, 0u);
}

// A stream of texts, waves and receipts that never lets the queue empty
// still lets a waiting hello (a peer's question, which keeps us active
// there) go after a few of them; the texts keep their order.
TEST_F(SendQueue, AHelloWaitsBehindAFewTextsNotBehindAStreamOfThem)
{
    OutboundDatagrams queue(wire);
    constexpr std::size_t kBefore = OutboundDatagrams::kEntriesBeforeHello;
    const auto hello = Filled(20, 0x01);
    std::vector<std::vector<std::uint8_t>> texts;
    for (std::size_t i = 0; i < 3 * kBefore; ++i) {
        texts.push_back(Filled(30, std::uint8_t(0x40 + i)));
        ASSERT_EQ(queue.Send(texts.back().data(), texts.back().size(), kDee), SendResult::Queued);
    }
    ASSERT_EQ(queue.SendHello(hello.data(), hello.size(), kAnn), SendResult::Queued);
    ASSERT_EQ(queue.SendHello(hello.data(), hello.size(), kBob), SendResult::Queued);

    wire.GiveRoom();
    std::vector<WireDatagram> expected;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        expected.push_back({texts[i], kDee});
        if (i + 1 == kBefore)
            expected.push_back({hello, kAnn});
        if (i + 1 == 2 * kBefore)
            expected.push_back({hello, kBob});
    }
    EXPECT_EQ(wire.Sent(expected.size()), expected);
    ASSERT_TRUE(queue.Stop(10000));
}

// A group text to every peer the table can hold, each part for all of them
// once: taken whole on a link that has no room at the moment, and sent
// whole once the link is idle.
TEST_F(SendQueue, AGroupTextToAFullPeerTableIsTakenWhole)
{
    wire.KeepNothing();
    OutboundDatagrams queue(wire);
    std::vector<platform::Ipv4Endpoint> peers;
    for (std::uint32_t i = 0; i < 4096; ++i)
        peers.push_back({0x0A000000u + i, 57161});
    std::vector<DatagramPayload> parts;
    for (std::size_t i = 0; i < kChatMaxParts; ++i)
        parts.push_back(PayloadOf(Filled(kChatMaxDatagram, std::uint8_t(i))));
    const DatagramTargetList targets = MakeDatagramTargets(peers);
    ASSERT_EQ(queue.QueueParts(parts, targets), SendResult::Queued);
    const OutboundStats held = queue.Stats();
    EXPECT_EQ(held.Queued, kChatMaxParts * 4096);
    EXPECT_LT(held.QueuedBytes, queue.Bounds().Bytes / 16) << held.QueuedBytes;
    // A second one fits beside it, as texts typed one after the other do.
    ASSERT_EQ(queue.QueueParts(parts, MakeDatagramTargets(peers)), SendResult::Queued);

    wire.GiveRoom();
    EXPECT_EQ(wire.Count(2 * kChatMaxParts * 4096, std::chrono::seconds(60)), 2 * kChatMaxParts * 4096);
    ASSERT_TRUE(queue.Stop(10000));
    EXPECT_EQ(queue.Stats().QueuedBytes, 0u);
}

// What a hand-over came to: a queued datagram is not reported as sent.
struct ResultRow {
    const char* name;
    int room;            // the wire's room when the send is made
    int hardError;       // the wire's error, 0 for none
    std::size_t fill;    // datagrams queued before, in a queue of 4 entries
    bool closing;        // the node is closing and the thread has stopped
    SendResult expected;
    int error;           // LastSocketError() when refused
};
const ResultRow kResultRows[] = {
    {"idle_link_sent_within_the_call", HeldWire::kUnlimited, 0, 0, false, SendResult::Sent, 0},
    {"full_socket_queued", 0, 0, 0, false, SendResult::Queued, 0},
    {"behind_others_queued", HeldWire::kUnlimited, 0, 2, false, SendResult::Queued, 0},
    {"full_queue_refused", 0, 0, 4, false, SendResult::Refused, platform::WSAEWOULDBLOCK},
    {"hard_error_refused", HeldWire::kUnlimited, platform::WSAEHOSTUNREACH, 0, false, SendResult::Refused,
     platform::WSAEHOSTUNREACH},
    {"closing_refused", HeldWire::kUnlimited, 0, 0, true, SendResult::Refused, platform::WSAESHUTDOWN},
};

class SendQueueResult : public SendQueue, public testing::WithParamInterface<ResultRow> {};

TEST_P(SendQueueResult, SaysSentQueuedOrRefused)
{
    const ResultRow& row = GetParam();
    OutboundDatagrams::Limits limits;
    limits.Entries = 4;
    OutboundDatagrams queue(wire, limits);
    const auto bytes = Filled(16, 0x5A);
    for (std::size_t i = 0; i < row.fill; ++i)
        ASSERT_EQ(queue.Send(bytes.data(), bytes.size(), kAnn), SendResult::Queued);
    if (row.closing) {
        ASSERT_TRUE(queue.Stop(5000));
        g_AppClosing.store(1);
    }
    // Room only once the queue holds what the row wants.
    if (row.room != 0 && row.fill == 0)
        wire.GiveRoom(row.room);
    if (row.hardError != 0)
        wire.FailWith(row.hardError);
    EXPECT_EQ(queue.Send(bytes.data(), bytes.size(), kBob), row.expected);
    if (row.expected == SendResult::Refused) {
        EXPECT_EQ(platform::LastSocketError(), row.error);
    }
    wire.FailWith(0);
    wire.GiveRoom();
    ASSERT_TRUE(queue.Stop(10000));
}

INSTANTIATE_TEST_SUITE_P(Results, SendQueueResult, testing::ValuesIn(kResultRows), testsupport::RowName{});

struct BoundRow {
    const char* name;
    OutboundDatagrams::Limits limits;
    bool hellos;
    std::size_t length;       // of each payload
    std::size_t targets;      // targets sharing one part
    std::size_t acceptedSets; // how many such parts fit
    bool byCount = false;     // hellos refused for their count, not for bytes
};
constexpr std::size_t kCost = OutboundDatagrams::kEntryCost;
constexpr std::size_t kAddress = sizeof(platform::Ipv4Endpoint);
const BoundRow kBoundRows[] = {
    {"entry_bound", {8, 100000, 8192, 30000}, false, 10, 1, 8},
    {"byte_bound", {100, 3 * (30 + kAddress + kCost), 8192, 30000}, false, 30, 1, 3},
    {"a_part_for_many_targets_counts_once", {100, 60 + 10 * kAddress + kCost, 8192, 30000}, false, 60, 10, 1},
    {"hellos_get_half_the_bytes", {100, 4 * (30 + kCost), 8192, 30000}, true, 30, 1, 2},
    {"hellos_one_per_address_up_to_the_count", {100, 100000, 3, 30000}, true, 10, 1, 3, true},
};

class SendQueueBound : public SendQueue, public testing::WithParamInterface<BoundRow> {};

// A full queue refuses with WSAEWOULDBLOCK and says so once per stretch:
// the full queue and the half mark of hellos each with a line of its own.
TEST_P(SendQueueBound, AFullQueueRefusesAndSaysSoOnce)
{
    const BoundRow& row = GetParam();
    OutboundDatagrams queue(wire, row.limits);
    std::uint32_t next = 0;
    const auto fill = [&] {
        std::size_t sets = 0;
        for (;; ++sets) {
            const auto bytes = Filled(row.length, std::uint8_t(sets));
            const platform::Ipv4Endpoint to{0x0A000000u + next++, 57161};
            std::vector<platform::Ipv4Endpoint> targets(row.targets, to);
            const SendResult result = row.hellos ? queue.SendHello(PayloadOf(bytes), to)
                                                 : queue.QueueParts({PayloadOf(bytes)}, MakeDatagramTargets(targets));
            if (result == SendResult::Refused)
                break;
            EXPECT_EQ(result, SendResult::Queued);
        }
        return sets;
    };
    EXPECT_EQ(fill(), row.acceptedSets);
    EXPECT_EQ(platform::LastSocketError(), platform::WSAEWOULDBLOCK);
    EXPECT_EQ(queue.Stats().Queued + queue.Stats().QueuedHellos, row.acceptedSets * row.targets)
        << "nothing of a refused text stays";
    const QString line = !row.hellos ? kFullLine : row.byCount ? HelloCountLine(row.limits.Hellos) : kHalfLine;
    EXPECT_EQ(LinesOf(line), 1u) << "one line per stretch, not one per datagram";
    std::size_t lines = 0;
    for (const QString& other : {kFullLine, kHalfLine, HelloCountLine(row.limits.Hellos)})
        lines += LinesOf(other);
    EXPECT_EQ(lines, 1u) << "each refusal its own line";
    if (row.hellos) {
        // Refused hellos leave texts their room.
        const auto text = Filled(row.length, 0x7E);
        EXPECT_EQ(queue.Send(text.data(), text.size(), kAnn), SendResult::Queued);
    }

    // Once it has drained it takes as much again, and a new stretch is told.
    wire.GiveRoom();
    wire.Sent(row.acceptedSets * row.targets + (row.hellos ? 1 : 0));
    ASSERT_TRUE(queue.Stop(10000));
    wire.GiveRoom(0);
    EXPECT_EQ(fill(), row.acceptedSets);
    EXPECT_EQ(LinesOf(line), 2u);
    ASSERT_TRUE(queue.Stop(10000));
}

INSTANTIATE_TEST_SUITE_P(Bounds, SendQueueBound, testing::ValuesIn(kBoundRows), testsupport::RowName{});

// The count of waiting hellos at its bound drains one hello at a time: its
// line is said once per filling, again only once the count has come down
// to half the bound, not for every place that frees.
TEST_F(SendQueue, TheHelloCountLineIsSaidOncePerFilling)
{
    OutboundDatagrams::Limits limits;
    limits.Hellos = 4;
    OutboundDatagrams queue(wire, limits);
    const auto hello = Filled(20, 0x01);
    std::uint32_t next = 0;
    const auto fill = [&] {
        while (queue.SendHello(hello.data(), hello.size(), {0x0A000000u + next++, 57161}) == SendResult::Queued) {
        }
    };
    const auto waitUntilHeld = [&](std::size_t count) {
        for (int i = 0; i < 400 && queue.Stats().QueuedHellos > count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    const QString line = HelloCountLine(4);
    fill();
    EXPECT_EQ(LinesOf(line), 1u);
    EXPECT_EQ(LinesOf(kHalfLine), 0u) << "the queue's bytes are far from half";
    // One goes, one more comes, and the next is refused: the same filling.
    wire.GiveRoom(1);
    waitUntilHeld(3);
    fill();
    EXPECT_EQ(queue.Stats().QueuedHellos, 4u);
    EXPECT_EQ(LinesOf(line), 1u);
    // Down to half the bound: the next filling is told.
    wire.GiveRoom(2);
    waitUntilHeld(2);
    fill();
    EXPECT_EQ(LinesOf(line), 2u);
    wire.GiveRoom();
    ASSERT_TRUE(queue.Stop(10000));
}

// Nothing queued is given up in silence: whatever the reason, the notice of
// its hand-over hears of every datagram of it that did not go.
TEST_F(SendQueue, AGivenUpDatagramIsToldToItsNotice)
{
    OutboundDatagrams::Limits limits;
    limits.GiveUpMs = 100;
    OutboundDatagrams queue(wire, limits);
    const auto bytes = Filled(16, 0x11);
    using Why = GiveUpNotice::Why;

    // No room for the give-up time: every target of the part.
    const auto noRoom = std::make_shared<RecordingNotice>();
    ASSERT_EQ(queue.QueueParts({PayloadOf(bytes)}, MakeDatagramTargets({kAnn, kBob}), noRoom), SendResult::Queued);
    const auto heard = noRoom->Heard(2);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], std::make_pair(kAnn, Why::NoRoom));
    EXPECT_EQ(heard[1], std::make_pair(kBob, Why::NoRoom));
    EXPECT_EQ(queue.Stats().Dropped, 2u);

    // A hard error of the socket while it waited.
    const auto error = std::make_shared<RecordingNotice>();
    ASSERT_EQ(queue.Send(bytes.data(), bytes.size(), kCid, error), SendResult::Queued);
    wire.FailWith(platform::WSAENETUNREACH);
    ASSERT_EQ(error->Heard(1).size(), 1u);
    EXPECT_EQ(error->Heard()[0], std::make_pair(kCid, Why::Error));
    wire.FailWith(0);

    // Sent: nothing is heard.
    const auto sent = std::make_shared<RecordingNotice>();
    wire.GiveRoom(1);
    ASSERT_NE(queue.Send(bytes.data(), bytes.size(), kDee, sent), SendResult::Refused);
    wire.Sent(1);
    ASSERT_TRUE(queue.Stop(10000));
    EXPECT_TRUE(sent->Heard().empty());
}

// The close: what waits goes out while the deadline allows; what could not
// go is told (Why::Close) and named, each notice once; hellos are dropped
// untold.
TEST_F(SendQueue, TheCloseDrainsUntilItsDeadlineThenNamesWhatIsLeft)
{
    using Steady = std::chrono::steady_clock;
    OutboundDatagrams queue(wire);
    const auto bytes = Filled(16, 0x22);
    const auto first = std::make_shared<RecordingNotice>(QStringLiteral("first"));
    const auto second = std::make_shared<RecordingNotice>(QStringLiteral("second"));
    ASSERT_EQ(queue.Send(bytes.data(), bytes.size(), kAnn, first), SendResult::Queued);
    ASSERT_EQ(queue.QueueParts({PayloadOf(bytes), PayloadOf(bytes)}, MakeDatagramTargets({kBob, kCid}), second),
              SendResult::Queued);
    ASSERT_EQ(queue.SendHello(bytes.data(), bytes.size(), kDee), SendResult::Queued);
    // Room for the first two datagrams only, a moment after the drain began.
    std::thread room([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        wire.GiveRoom(2);
    });
    const auto began = Steady::now();
    const CloseDrainReport report = queue.DrainForClose(began + std::chrono::milliseconds(400), 1000);
    room.join();
    EXPECT_GE(Steady::now() - began, std::chrono::milliseconds(400)) << "it used its time";
    EXPECT_LT(Steady::now() - began, std::chrono::milliseconds(2000));
    EXPECT_EQ(wire.Sent().size(), 2u) << "the hello was dropped, not sent";
    EXPECT_EQ(report.Datagrams, 3u);
    EXPECT_EQ(report.Named, QStringList{QStringLiteral("second")});
    EXPECT_TRUE(first->Heard().empty());
    EXPECT_EQ(second->Heard().size(), 3u);
    EXPECT_EQ(queue.Stats().QueuedHellos, 0u);

    // A queue that drains in time ends at once and names nothing.
    OutboundDatagrams idle(wire);
    wire.GiveRoom();
    ASSERT_EQ(idle.Send(bytes.data(), bytes.size(), kAnn, first), SendResult::Sent);
    const auto idleBegan = Steady::now();
    EXPECT_TRUE(idle.DrainForClose(idleBegan + std::chrono::seconds(5), 1000).Named.isEmpty());
    EXPECT_LT(Steady::now() - idleBegan, std::chrono::milliseconds(1000));
}

TEST_F(SendQueue, StopEndsItsThreadWhileTheSocketTakesNothing)
{
    OutboundDatagrams queue(wire);
    const auto a = Filled(10, 0x0A);
    const auto notice = std::make_shared<RecordingNotice>();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(queue.Send(a.data(), a.size(), kAnn, notice), SendResult::Queued);
    ASSERT_TRUE(queue.Stop(5000));
    EXPECT_EQ(queue.Stats().Dropped, 3u);
    EXPECT_EQ(queue.Stats().Queued, 0u);
    EXPECT_EQ(notice->Heard().size(), 3u) << "given up at the stop, and told";

    // A later send starts it again, unless the node is closing.
    ASSERT_EQ(queue.Send(a.data(), a.size(), kAnn), SendResult::Queued);
    g_AppClosing.store(1);
    ASSERT_TRUE(queue.Stop(5000));
    EXPECT_EQ(queue.Send(a.data(), a.size(), kAnn), SendResult::Refused);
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
    EXPECT_EQ(SendOnSendSocket(&byte, 1, to), SendResult::Sent);
    EXPECT_TRUE(SendWholeOnSendSocket(&byte, 1, to));
    EXPECT_EQ(SendQueueStats().Accepted, before + 2) << "the window's thread hands over";
    std::thread marked([&] {
        const platform::WaitingSenderScope mayWait;
        EXPECT_EQ(SendOnSendSocket(&byte, 1, to), SendResult::Sent);
        EXPECT_TRUE(SendWholeOnSendSocket(&byte, 1, to));
    });
    marked.join();
    EXPECT_EQ(SendQueueStats().Accepted, before + 2) << "a file sender sends itself";
    EXPECT_EQ(peer.Collect(4).size(), 4u);

    // Longer than UDP carries: refused at once, as the socket would.
    const std::vector<std::uint8_t> huge(kMaxUdpPayload + 1);
    EXPECT_EQ(SendOnSendSocket(huge.data(), huge.size(), to), SendResult::Refused);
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
    EXPECT_EQ(SendOnSendSocket(bytes, sizeof bytes, to), SendResult::Queued);
    EXPECT_EQ(SendHelloOnSendSocket(bytes, sizeof bytes, to), SendResult::Queued);
    EXPECT_EQ(held.Stats().Queued, 1u);
    EXPECT_EQ(held.Stats().QueuedHellos, 1u);
    wire.GiveRoom();
    EXPECT_EQ(wire.Sent(2).size(), 2u);
    ASSERT_TRUE(held.Stop(10000));
}

} // namespace
