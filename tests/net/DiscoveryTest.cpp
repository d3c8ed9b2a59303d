/*
 * Drives a TDiscoveryThread through an Environment in which Sleep records each duration and
 * advances a FakeClock, ListAdapters returns the fixture's adapter list and counts the calls, and
 * the socket factory hands out CapturingSocket objects. Those sockets write their opens, binds,
 * broadcast switches and sends straight back into fixture fields. A test therefore sets the
 * failure switches (sendSocketOpens, ownSocketsOpen, unbindableAddress, sharedRoom) first, calls
 * one thread method, and then reads sent, sleeps, binds and opens. The loopback tests use the
 * node's real send socket instead. The start-up tests run the thread on its own and call Terminate
 * from inside a Sleep or send hook.
 */
#include "net/DiscoveryThread.h"

#include "PeerNetTestSupport.h"
#include "core/KnownPeers.h"
#include "core/WorkerMessages.h"
#include "net/IdentityDatagrams.h"
#include "net/PeerTable.h"
#include "support/FakeClock.h"
#include "support/NodeFolderFixture.h"
#include "support/RowNames.h"
#include "support/QtCoreApplication.h"
#include "transfer/TransferGlobals.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace {

using testsupport::FakeClock;
using testsupport::PrintTo;

// Id of the socket returned by SharedSendSocket; the thread's own sockets start at 1 because
// NewSocket pre-increments ownSocketsMade.
constexpr int kSharedSendSocket = 0;

// One accepted datagram, holding the fake-clock tick when SendTo ran, a copy of its bytes, the
// destination and the id of the socket that sent it.
struct Sent {
    std::uint32_t tick;
    std::vector<std::uint8_t> bytes;
    platform::Ipv4Endpoint to;
    int socket; // kSharedSendSocket, else the thread's own in the order made (1, 2, ...)
};

// One Bind attempt, recorded even when it fails; the defaulted equality lets a test compare whole
// vectors of binds.
struct Bound {
    int socket;
    std::uint32_t address;
    std::uint16_t port;
    friend bool operator==(const Bound&, const Bound&) = default;
};

// A discovery thread whose sleeps move the fake clock and whose sockets and
// adapter queries are recorded.
class DiscoveryTest : public testsupport::NodeFolderFixture {
protected:
    // Records what the thread asks of a socket; what fails is up to the test.
    class CapturingSocket : public DiscoverySocket {
    public:
        // The id decides which fixture switch governs Open and whether SendTo counts against the
        // shared queue.
        CapturingSocket(DiscoveryTest& test, int id) : FTest(test), FId(id) {}
        // Each Open is counted per id. The shared socket opens per sendSocketOpens, and every own
        // socket opens per ownSocketsOpen.
        bool Open() override
        {
            ++FTest.opens[FId];
            return FId == kSharedSendSocket ? FTest.sendSocketOpens : FTest.ownSocketsOpen;
        }
        // Fails only when the address equals unbindableAddress, so a test can make one adapter's
        // socket unusable while the others still work.
        bool Bind(std::uint32_t address, std::uint16_t port) override
        {
            FTest.binds.push_back({FId, address, port});
            return address != FTest.unbindableAddress;
        }
        // Only switching broadcast on is recorded, and the call always succeeds.
        bool SetBroadcast(bool on) override
        {
            if (on)
                FTest.broadcastSockets.push_back(FId);
            return true;
        }
        // Only the shared socket is limited: from the sharedRoom-th accepted send onward it fails
        // with would-block and returns -1 without recording, so refused datagrams never appear in
        // sent.
        int SendTo(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& to) override
        {
            if (FId == kSharedSendSocket) {
                // The node's send queue, full from this many on.
                if (FTest.sharedSends >= FTest.sharedRoom) {
                    platform::SetLastSocketError(platform::WSAEWOULDBLOCK);
                    return -1;
                }
                ++FTest.sharedSends;
                // Runs before the datagram is pushed to sent, with the 1-based running count, so a
                // hook can stop the thread at an exact send.
                if (FTest.onSharedSend)
                    FTest.onSharedSend(FTest.sharedSends);
            }
            // The tick moves only through env.Sleep or clock.advance, so sends with no sleep
            // between them share one tick.
            FTest.sent.push_back({FTest.clock.tickCount(), std::vector<std::uint8_t>(data, data + length), to, FId});
            return int(length);
        }

    private:
        DiscoveryTest& FTest;
        int FId;
    };
    // NewSocket numbers own sockets 1, 2, ... in creation order. SharedSendSocket returns a new
    // object each time, all with id 0, so opens[0] counts how often the thread opened the shared
    // socket.
    class CapturingSockets : public DiscoverySocketFactory {
    public:
        explicit CapturingSockets(DiscoveryTest& test) : FTest(test) {}
        std::unique_ptr<DiscoverySocket> NewSocket() override
        {
            return std::make_unique<CapturingSocket>(FTest, ++FTest.ownSocketsMade);
        }
        std::unique_ptr<DiscoverySocket> SharedSendSocket() override
        {
            return std::make_unique<CapturingSocket>(FTest, kSharedSendSocket);
        }

    private:
        DiscoveryTest& FTest;
    };

    // Installs the fake clock before the thread can read a tick and points the main-window pointer
    // at the sink, so posted messages land in window. It also sets the base discovery sleep to 250
    // ms and clears the sender count and closing flag. The identity (UID 4242, nick Self, read
    // port 57162) is what the hello tests decode.
    void SetUp() override
    {
        NodeFolderFixture::SetUp();
        testsupport::EnsureCoreApplication();
        installed = std::make_unique<FakeClock::Installed>(clock);
        Form1.store(&window);
        g_DiscoverySleepMs = 250;
        g_RunningSenders = 0;
        g_AppClosing.store(0);
        peertest::SetIdentity(4242.0, QStringLiteral("Self"), 57162);
    }
    // Undoes SetUp in reverse: the window pointer is cleared, the send socket closed and pending
    // messages drained before the clock is uninstalled.
    void TearDown() override
    {
        Form1.store(nullptr);
        CloseSendSocket(); // a broadcast may have opened it
        window.Drain();
        installed.reset();
        NodeFolderFixture::TearDown();
    }
    // ListAdapters returns a copy of adapters at the time of each call, so a test may change the
    // list between sweeps. With captureSends false, Sockets stays unset and the thread sends
    // through the node's real socket, which the loopback tests need.
    TDiscoveryThread::Environment Recording(bool captureSends = true)
    {
        TDiscoveryThread::Environment env;
        env.Sleep = [this](std::uint32_t ms) {
            sleeps.push_back(ms);
            clock.advance(ms);
        };
        env.ListAdapters = [this] {
            ++adapterQueries;
            return adapters;
        };
        env.OutgoingTransfers = OutgoingTransfersExist;
        if (captureSends)
            env.Sockets = &sockets; // else the node's own
        return env;
    }
    // Inserts or overwrites the entry under g_PeersLock. It is marked active and last seen now, so
    // the liveness scan measures silence from this tick.
    void AddPeer(double uid, std::uint32_t ip, std::uint16_t port)
    {
        PeerEntry entry;
        entry.Uid = uid;
        entry.Addr = PeerAddressOf(ip, port);
        entry.LastSeenTick = clock.tickCount();
        entry.Active = 1;
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers[uid] = entry;
    }
    // Counts datagrams by destination address only, whatever the port or socket.
    std::size_t SentTo(std::uint32_t address) const
    {
        std::size_t n = 0;
        for (const Sent& s : sent)
            n += s.to.address == address;
        return n;
    }

    // The clock starts at 100000, which is why the expected tick values below start there.
    FakeClock clock{100000};
    std::unique_ptr<FakeClock::Installed> installed;
    testsupport::MessageSink window;
    std::vector<std::uint32_t> sleeps;
    std::vector<Sent> sent;
    std::vector<Bound> binds;
    std::map<int, int> opens; // per socket
    std::vector<int> broadcastSockets;
    int ownSocketsMade = 0;
    bool sendSocketOpens = true;
    bool ownSocketsOpen = true;
    std::uint32_t unbindableAddress = 0;
    CapturingSockets sockets{*this};
    std::vector<platform::AdapterAddress> adapters;
    std::atomic<int> adapterQueries{0};
    std::size_t sharedSends = 0;
    // SIZE_MAX means the shared queue never fills; tests lower it to make the queue refuse sends.
    std::size_t sharedRoom = SIZE_MAX;
    std::function<void(std::size_t)> onSharedSend;
};

// Checks IsPrivateIpv4 at the edges of each private range named in the row, and that a sweep
// targets six endpoints, two hosts on three ports, only for private addresses.
TEST(SweepTargetsTest, PrivateAddressesAndTheirTwoHosts)
{
    struct Row {
        const char* proves;
        std::uint32_t address;
        bool isPrivate;
    };
    const Row rows[] = {
        {"10/8", 0x0A4D0005u, true},
        {"172.16/12 low end", 0xAC100001u, true},
        {"172.20.5.7 in a /16", 0xAC140507u, true},
        {"172.31/12 high end", 0xAC1FFFFEu, true},
        {"172.15 is public", 0xAC0F0001u, false},
        {"172.32.0.5 is public", 0xAC200005u, false},
        {"192.168/16", 0xC0A80109u, true},
        {"192.169 is public", 0xC0A90001u, false},
        {"loopback", 0x7F000001u, false},
        {"public address", 0x08080808u, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(IsPrivateIpv4(row.address), row.isPrivate) << row.proves;
        EXPECT_EQ(SweepTargetsFor(row.address).size(), row.isPrivate ? 6u : 0u) << row.proves;
    }
    // Whatever the prefix length, only a.b.c.1 and a.b.c.254 on the three read ports.
    const std::vector<platform::Ipv4Endpoint> expected = {
        {0xAC140501u, 57161}, {0xAC140501u, 57162}, {0xAC140501u, 57163},
        {0xAC1405FEu, 57161}, {0xAC1405FEu, 57162}, {0xAC1405FEu, 57163},
    };
    // The order is host .1 on all three ports in ascending order, then host .254; a /16 address
    // still yields the hosts of its own /24.
    EXPECT_EQ(SweepTargetsFor(0xAC140507u), expected);
}

// The idle loop sleep grows by 50 ms per pass from 300 to a 1000 ms cap: pass 14 reaches 300 + 14
// × 50 = 1000, and later passes stay there. Any activity, an outgoing transfer or a peer entry,
// brings the sleep back to g_DiscoverySleepMs (250). Once the activity ends, the growth restarts
// at 300.
TEST_F(DiscoveryTest, IdleLoopSleepsLongerUntilSomeoneIsThere)
{
    TDiscoveryThread thread(Recording());
    std::vector<std::uint32_t> loopSleeps;
    for (int pass = 0; pass < 17; ++pass) {
        sleeps.clear();
        thread.RunDiscoveryPass();
        // Every pass starts with a 200 ms sleep before its loop sleep.
        ASSERT_EQ(sleeps.front(), 200u);
        loopSleeps.push_back(sleeps.back());
    }
    const std::vector<std::uint32_t> expected = {300, 350, 400, 450, 500, 550, 600, 650, 700,
                                                 750, 800, 850, 900, 950, 1000, 1000, 1000};
    EXPECT_EQ(loopSleeps, expected);

    {
        CriticalSectionGuard guard(g_SendLock);
        g_SendContexts[1.0] = SendContext{};
    }
    thread.RunDiscoveryPass();
    EXPECT_EQ(sleeps.back(), 250u) << "an outgoing transfer";
    {
        CriticalSectionGuard guard(g_SendLock);
        g_SendContexts.clear();
    }
    thread.RunDiscoveryPass();
    EXPECT_EQ(sleeps.back(), 300u);
    AddPeer(5.0, 0x0A000001u, 57161);
    {
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers[5.0].Active = 0; // inactive entries count too
    }
    thread.RunDiscoveryPass();
    EXPECT_EQ(sleeps.back(), 250u) << "a peer";
}

// With peers present a pass takes 200 + 250 = 450 ms, so 40 passes cover 18 s. The first
// announcement is at 100000. The next is at the first pass 7000 ms or more later: 7000 / 450 =
// 15.6, so pass 16, at 100000 + 16 × 450 = 107200. Pass 32 gives 114400.
TEST_F(DiscoveryTest, AnnouncesEverySevenSecondsToEveryPeer)
{
    AddPeer(5.0, 0x0A000001u, 57161);
    AddPeer(6.0, 0x0A000002u, 57163);
    TDiscoveryThread thread(Recording());
    for (int pass = 0; pass < 40; ++pass) // 450 ms each: 18 s
        thread.RunDiscoveryPass();
    std::vector<std::uint32_t> announceTicks;
    for (const Sent& s : sent) {
        // Sends to the second peer are counted separately, and the equal count shows that both
        // peers get every round.
        if (s.to != platform::Ipv4Endpoint{0x0A000001u, 57161})
            continue; // the sweep's broadcasts
        ASSERT_EQ(s.bytes.size(), kHelloPacketSize);
        EXPECT_EQ(s.bytes[0], 0xF7);
        announceTicks.push_back(s.tick);
    }
    EXPECT_EQ(SentTo(0x0A000002u), announceTicks.size());
    HelloInfo info;
    ASSERT_TRUE(ParseHelloPacket(sent[0].bytes.data(), sent[0].bytes.size(), info));
    // The first pass announces at once; then the first pass 7,000 ms or more later.
    EXPECT_EQ(announceTicks, (std::vector<std::uint32_t>{100000, 107200, 114400}));
    EXPECT_EQ(info.Uid, 4242.0);
    EXPECT_EQ(info.ReadPort, 57162);
}

// Start-up sleeps 500 and then 2000 ms before its first sweep, so LastSweepTick is 100000 + 2500.
// Later sweeps are found by watching adapterQueries change during a pass. Each must come at least
// 15 s after the previous one, and less than 1200 ms beyond that. 1200 ms is the longest idle
// pass: 200 plus the 1000 ms cap.
TEST_F(DiscoveryTest, SweepsEveryFifteenSecondsAfterTheFirst)
{
    TDiscoveryThread thread(Recording());
    thread.RunStartup();
    EXPECT_EQ(sleeps, (std::vector<std::uint32_t>{500, 2000}));
    EXPECT_EQ(adapterQueries.load(), 1);
    EXPECT_EQ(thread.LastSweepTick(), 102500u);

    std::vector<std::uint32_t> sweepTicks;
    for (int pass = 0; pass < 60 && sweepTicks.size() < 2; ++pass) {
        const int before = adapterQueries.load();
        const std::uint32_t passStart = clock.tickCount();
        thread.RunDiscoveryPass();
        if (adapterQueries.load() != before) {
            EXPECT_EQ(thread.LastSweepTick(), passStart) << "the tick at the start of the pass";
            sweepTicks.push_back(passStart);
        }
    }
    ASSERT_EQ(sweepTicks.size(), 2u);
    EXPECT_GE(sweepTicks[0] - 102500u, 15000u);
    EXPECT_LT(sweepTicks[0] - 102500u, 15000u + 1200u);
    EXPECT_GE(sweepTicks[1] - sweepTicks[0], 15000u);
    EXPECT_LT(sweepTicks[1] - sweepTicks[0], 15000u + 1200u);
}

// Three adapters, one of them public. The sweep first broadcasts to the three read ports, then
// sends six datagrams to each private adapter, giving 3 + 12. The public adapter gets neither
// datagrams nor a socket.
TEST_F(DiscoveryTest, SweepBroadcastsThenSweepsPrivateAdaptersOnly)
{
    adapters = {{"eth0", 0xAC140507u, 0xFFFF0000u},   // 172.20.5.7/16
                {"eth1", 0xAC200005u, 0xFFFFFF00u},   // 172.32.0.5: public
                {"wlan0", 0xC0A80109u, 0xFFFFFF00u}}; // 192.168.1.9
    TDiscoveryThread thread(Recording());
    thread.DiscoverySweep();
    ASSERT_EQ(sent.size(), 3u + 12u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sent[i].to, (platform::Ipv4Endpoint{platform::kBroadcastAddress, kDiscoveryReadPorts[i]}));
    EXPECT_EQ(SentTo(0xAC140501u), 3u);
    EXPECT_EQ(SentTo(0xAC1405FEu), 3u);
    EXPECT_EQ(SentTo(0xC0A80101u), 3u);
    EXPECT_EQ(SentTo(0xC0A801FEu), 3u);
    for (const Sent& s : sent) {
        HelloInfo info;
        ASSERT_TRUE(ParseHelloPacket(s.bytes.data(), s.bytes.size(), info));
        EXPECT_EQ(info.Type, 0xF6);
    }
    // One millisecond after each adapter datagram.
    EXPECT_EQ(sleeps, std::vector<std::uint32_t>(12, 1));

    // Broadcasts leave on the shared socket, switched to broadcast; each
    // private adapter gets a socket of its own bound to its address.
    EXPECT_EQ(opens[kSharedSendSocket], 1);
    EXPECT_EQ(broadcastSockets, std::vector<int>{kSharedSendSocket});
    EXPECT_EQ(ownSocketsMade, 2) << "none for the public adapter";
    // Each own socket is bound to its adapter's address with port 0.
    EXPECT_EQ(binds, (std::vector<Bound>{{1, 0xAC140507u, 0}, {2, 0xC0A80109u, 0}}));
    // Checks the socket of every datagram: broadcasts use the shared socket, and each adapter's
    // datagrams use the socket bound for that adapter (1 for eth0, 2 for wlan0).
    for (const Sent& s : sent) {
        const bool broadcast = s.to.address == platform::kBroadcastAddress;
        const bool eth0 = (s.to.address & 0xFFFFFF00u) == 0xAC140500u;
        EXPECT_EQ(s.socket, broadcast ? kSharedSendSocket : eth0 ? 1 : 2) << platform::Ipv4ToString(s.to.address);
    }
}

// A socket that cannot be had leaves out only what it would have sent.
TEST_F(DiscoveryTest, SweepGoesOnPastASocketThatCannotBeHad)
{
    adapters = {{"eth0", 0xAC140507u, 0xFFFF0000u}, {"wlan0", 0xC0A80109u, 0xFFFFFF00u}};
    struct Row {
        const char* proves;
        bool sendSocketOpens;
        bool ownSocketsOpen;
        std::uint32_t unbindableAddress;
        std::size_t broadcasts;
        std::size_t toEth0;
        std::size_t toWlan0;
    };
    const Row rows[] = {
        {"no send socket: no broadcast, adapters still swept", false, true, 0, 0, 6, 6},
        {"own sockets cannot be opened: broadcasts only", true, false, 0, 3, 0, 0},
        {"eth0's address cannot be bound: wlan0 still swept", true, true, 0xAC140507u, 3, 0, 6},
    };
    for (const Row& row : rows) {
        sendSocketOpens = row.sendSocketOpens;
        ownSocketsOpen = row.ownSocketsOpen;
        unbindableAddress = row.unbindableAddress;
        sent.clear();
        sleeps.clear();
        TDiscoveryThread thread(Recording());
        thread.DiscoverySweep();
        EXPECT_EQ(SentTo(platform::kBroadcastAddress), row.broadcasts) << row.proves;
        EXPECT_EQ(SentTo(0xAC140501u) + SentTo(0xAC1405FEu), row.toEth0) << row.proves;
        EXPECT_EQ(SentTo(0xC0A80101u) + SentTo(0xC0A801FEu), row.toWlan0) << row.proves;
        // No datagram is sent to a skipped adapter, so it adds no 1 ms sleeps either.
        EXPECT_EQ(sleeps.size(), row.toEth0 + row.toWlan0) << row.proves;
    }
}

// A send context or a running sender stops the adapter part of the sweep, and the adapter list is
// not even queried. The three broadcasts still go out, so the count is 3 rather than 3 + 6.
TEST_F(DiscoveryTest, NoAdapterSweepWhileAnOutgoingTransferExists)
{
    adapters = {{"eth0", 0x0A4D0005u, 0xFFFFFF00u}};
    TDiscoveryThread thread(Recording());
    struct Row {
        const char* proves;
        bool context;
        std::int32_t runningSenders;
        bool adapterSweep;
    };
    const Row rows[] = {
        {"a send context", true, 0, false},
        {"a running sender", false, 1, false},
        {"nothing outgoing", false, 0, true},
    };
    for (const Row& row : rows) {
        {
            CriticalSectionGuard guard(g_SendLock);
            g_SendContexts.clear();
            if (row.context)
                g_SendContexts[7.0] = SendContext{};
            g_RunningSenders = row.runningSenders;
        }
        sent.clear();
        adapterQueries = 0;
        thread.DiscoverySweep();
        EXPECT_EQ(adapterQueries.load(), row.adapterSweep ? 1 : 0) << row.proves;
        EXPECT_EQ(sent.size(), row.adapterSweep ? 9u : 3u) << row.proves;
        EXPECT_EQ(SentTo(platform::kBroadcastAddress), 3u) << row.proves;
    }
    // The rows leave globals set, so they are reset here for the tests that follow.
    CriticalSectionGuard guard(g_SendLock);
    g_SendContexts.clear();
    g_RunningSenders = 0;
}

// The peer is last seen at 100000. Pass k scans at 100200 + 450k, and 450k > 15800 first holds at
// k = 36, the 37th pass. That pass marks the peer inactive and posts one save. The extra pass
// posts no second save for an entry that is already inactive.
TEST_F(DiscoveryTest, LivenessScanOfAPassPostsSavePeersToTheMainWindow)
{
    AddPeer(5.0, 0x0A000001u, 57161);
    TDiscoveryThread thread(Recording());
    // Pass k scans at 100,200 + 450 k: the silence first exceeds 16,000 ms at k = 36.
    std::size_t passes = 0;
    while (window.Count(WM_SAVE_PEERS) == 0 && passes < 100) {
        thread.RunDiscoveryPass();
        ++passes;
    }
    EXPECT_EQ(passes, 37u);
    {
        CriticalSectionGuard guard(g_PeersLock);
        EXPECT_EQ(g_Peers[5.0].Active, 0);
    }
    thread.RunDiscoveryPass();
    EXPECT_EQ(window.Count(WM_SAVE_PEERS), 1u);
}

// The record file holds near twice and elsewhere once. Each record gets one compact ping followed
// by a 10 ms sleep. The receiver sees near's two pings, and the log line still counts all three
// sends, including the one to a port nobody listens on.
TEST_F(DiscoveryTest, DirectedPingsToRecordedPeersOverLoopback)
{
    peertest::LoopbackReceiver receiver(57161);
    ASSERT_TRUE(receiver.Ok());
    peertest::SendSocketScope socket;
    ASSERT_TRUE(socket.Ok());
    KnownPeerRecord near;
    near.Uid = 1.0;
    near.Address = platform::kLoopbackAddress;
    near.Port = 57161;
    KnownPeerRecord elsewhere = near;
    elsewhere.Uid = 2.0;
    elsewhere.Port = 57163; // nobody listens there: counted all the same
    const std::string file = EncodeKnownPeers({near, elsewhere, near});
    WriteBytes("KnownPeers.dat", QByteArray(file.data(), qsizetype(file.size())));

    // Sends go through the real send socket opened by SendSocketScope, so the datagrams reach the
    // loopback receiver.
    TDiscoveryThread thread(Recording(false));
    thread.PingRecordedPeers();
    EXPECT_EQ(sleeps, (std::vector<std::uint32_t>{10, 10, 10}));
    const auto got = receiver.Collect(2);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& datagram : got) {
        HelloInfo info;
        ASSERT_TRUE(ParseCompactHello(datagram.data(), datagram.size(), info));
        EXPECT_EQ(info.Type, 0xF6);
        EXPECT_EQ(info.Uid, 4242.0);
        EXPECT_EQ(FieldText(info.NickName), QStringLiteral("Self"));
    }
    window.Drain();
    QStringList lines;
    for (const auto& m : window.Messages)
        if (m.message == WM_LOG_LINE)
            lines << static_cast<TextPayload*>(m.payload.get())->Text;
    EXPECT_TRUE(lines.contains(QStringLiteral("Directed ping(s) sent to recorded peers: 3"))) << lines.join('|').toStdString();
}

// With no KnownPeers.dat there are no sends, no sleeps and no count line.
TEST_F(DiscoveryTest, NoRecordedPeersMeansNoPingsAndNoLine)
{
    TDiscoveryThread thread(Recording());
    thread.PingRecordedPeers();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(window.Count(WM_LOG_LINE), 0u);
}

// A full hello sent through the real socket to a peer table entry on loopback.
TEST_F(DiscoveryTest, AnnouncementArrivesOverLoopback)
{
    peertest::LoopbackReceiver receiver(57161);
    ASSERT_TRUE(receiver.Ok());
    peertest::SendSocketScope socket;
    ASSERT_TRUE(socket.Ok());
    AddPeer(9.0, platform::kLoopbackAddress, 57161);
    TDiscoveryThread thread(Recording(false));
    thread.UnicastHelloToPeers();
    const auto got = receiver.Collect(1);
    ASSERT_EQ(got.size(), 1u);
    HelloInfo info;
    ASSERT_TRUE(ParseHelloPacket(got[0].data(), got[0].size(), info));
    EXPECT_EQ(info.Type, 0xF7);
    EXPECT_EQ(info.Uid, 4242.0);
}

// A close soon after the start does not wait for the greeting of every
// remembered peer: the start-up phase stops at the next sleep or ping.
struct StartUpStopRow {
    const char* name;
    std::size_t records;   // in KnownPeers.dat
    int stopAtSleep;       // the sleep (0-based) during which Terminate() comes
    std::size_t pingsSent;
    std::vector<std::uint32_t> sleeps;
};
// The second row stops in the sleep after the 100th ping, so 100 of 5000 pings go out. The third
// row has no records, so sleep 1 is the 2000 ms wait and the stop comes before any sweep.
const StartUpStopRow kStartUpStopRows[] = {
    {"during_the_first_delay", 5000, 0, 0, {500}},
    {"during_the_pings_of_5000_records", 5000, 100, 100, {}},
    {"before_the_first_sweep", 0, 1, 0, {500, 2000}},
};

class DiscoveryStartUpStop : public DiscoveryTest, public testing::WithParamInterface<StartUpStopRow> {};

TEST_P(DiscoveryStartUpStop, TerminationStopsTheStartUpAtOnce)
{
    const StartUpStopRow& row = GetParam();
    if (row.records > 0) {
        std::vector<KnownPeerRecord> records(row.records);
        for (std::size_t i = 0; i < records.size(); ++i) {
            records[i].Uid = double(i + 1);
            records[i].Address = 0x0A4D0000u + std::uint32_t(i);
            records[i].Port = 57161;
        }
        const std::string file = EncodeKnownPeers(records);
        WriteBytes("KnownPeers.dat", QByteArray(file.data(), qsizetype(file.size())));
    }
    TDiscoveryThread* self = nullptr;
    TDiscoveryThread::Environment env = Recording();
    auto sleep = env.Sleep;
    int sleepCount = 0;
    // Terminates during the chosen sleep and still performs it, so the recorded sleeps include it.
    // self is captured by reference and filled in once the thread exists.
    env.Sleep = [&](std::uint32_t ms) {
        if (sleepCount++ == row.stopAtSleep)
            self->Terminate();
        sleep(ms);
    };
    TDiscoveryThread thread(env);
    self = &thread;
    ASSERT_TRUE(thread.Start());
    // WaitFor succeeding shows that the thread finished rather than pinging through all 5000
    // records.
    ASSERT_TRUE(thread.WaitFor(10000)) << "stops within its limit";
    EXPECT_EQ(sharedSends, row.pingsSent);
    EXPECT_EQ(adapterQueries.load(), 0) << "no sweep after the stop";
    // The ping count line is not posted when start-up was cut short.
    EXPECT_EQ(window.Count(WM_LOG_LINE), 0u) << "no count of pings that were not sent";
    if (!row.sleeps.empty())
        EXPECT_EQ(sleeps, row.sleeps);
    else
        EXPECT_EQ(sleeps.size(), std::size_t(row.stopAtSleep) + 1);
}

// RowName names each instance by its row's name.
INSTANTIATE_TEST_SUITE_P(StartUp, DiscoveryStartUpStop, testing::ValuesIn(kStartUpStopRows), testsupport::RowName{});

// 4096 peers and no adapters. The shared socket sees the start-up's three broadcasts, then the
// announcement's hellos. Terminating at send 103 and finding exactly 103 shows that the thread
// checks for a stop between hellos.
TEST_F(DiscoveryTest, AnnouncementToEveryEntryStopsBetweenDatagrams)
{
    for (std::uint32_t i = 0; i < 4096; ++i)
        AddPeer(double(i + 1), 0x0A4D0000u + i, 57161);
    TDiscoveryThread* self = nullptr;
    // The start-up's three broadcasts, then the first announcement: a close
    // comes after its 100th hello.
    onSharedSend = [&](std::size_t n) {
        if (n == 3 + 100)
            self->Terminate();
    };
    TDiscoveryThread thread(Recording());
    self = &thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.WaitFor(10000)) << "stops within its limit";
    EXPECT_EQ(sharedSends, 3u + 100u);
}

// A full send queue refuses hellos; the rest of the round goes out at the
// next pass instead of being lost until the next round 7 s later.
TEST_F(DiscoveryTest, HellosTheQueueRefusedGoOutAtTheNextPass)
{
    for (std::uint32_t i = 0; i < 10; ++i)
        AddPeer(double(i + 1), 0x0A4D0000u + i, 57161);
    TDiscoveryThread thread(Recording());
    sharedRoom = 4;
    thread.RunDiscoveryPass(); // the first pass announces
    EXPECT_EQ(thread.PendingHellos(), 6u);
    sharedRoom = SIZE_MAX;
    thread.RunDiscoveryPass(); // 450 ms later: no new round yet
    EXPECT_EQ(thread.PendingHellos(), 0u);
    std::map<std::uint32_t, int> perAddress;
    for (const Sent& s : sent)
        ++perAddress[s.to.address];
    ASSERT_EQ(perAddress.size(), 10u);
    for (const auto& [address, count] : perAddress)
        EXPECT_EQ(count, 1) << platform::Ipv4ToString(address);
}

// Each round starts after the last entry that got its hello, so that the
// entries at the end of the table do not miss theirs round after round
// while the send queue refuses the end of every round.
TEST_F(DiscoveryTest, ARoundStartsWhereTheLastOneStopped)
{
    for (std::uint32_t i = 0; i < 10; ++i)
        AddPeer(double(i + 1), 0x0A4D0000u + i, 57161);
    TDiscoveryThread thread(Recording());
    const auto addressesFrom = [&](std::size_t first) {
        std::vector<std::uint32_t> addresses;
        for (std::size_t i = first; i < sent.size(); ++i)
            addresses.push_back(sent[i].to.address - 0x0A4D0000u);
        return addresses;
    };
    sharedRoom = 4;
    thread.UnicastHelloToPeers();
    EXPECT_EQ(addressesFrom(0), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(thread.LastHelloUid(), 4.0);
    // The next round, with room for three more: UIDs 5 to 7, not 1 to 3.
    sharedRoom = 7;
    thread.UnicastHelloToPeers();
    EXPECT_EQ(addressesFrom(4), (std::vector<std::uint32_t>{4, 5, 6}));
    // With room for all: from UID 8 round to 7, each once.
    sharedRoom = SIZE_MAX;
    thread.UnicastHelloToPeers();
    // The third round starts after UID 7, wraps past the end of the table, and stops at UID 7, so
    // each of the ten entries gets one hello.
    EXPECT_EQ(addressesFrom(7), (std::vector<std::uint32_t>{7, 8, 9, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(thread.PendingHellos(), 0u);
}

} // namespace
