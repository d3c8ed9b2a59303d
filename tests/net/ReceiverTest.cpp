/*
 * Tests the receiver's timing rules and the running receiver thread. ReceiverCadence is driven
 * with explicit tick values and no thread. The peer-grid refresh throttle runs under a FakeClock.
 * ReceiverLoop starts the real thread on loopback port 47161 and sends it datagrams from a
 * separate UdpSocket. Results appear on another thread, so those tests poll with WaitUntil.
 * TearDown detaches the owner, terminates the thread and waits for it, then resets g_AppClosing
 * and the debug sink that some tests change.
 */
#include "ReceiveTestSupport.h"

#include "core/WorkerMessages.h"
#include "net/IdentityDatagrams.h"
#include "net/PeerTable.h"
#include "platform/Clock.h"
#include "platform/DebugSink.h"
#include "transfer/TransferGlobals.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace receivetest;

constexpr std::uint16_t kReadPort = 47161;

// A sweep is due once 50 ms have passed since the last one, and taking it moves that base: 1050 is
// due and 1099 is not. Across the wrap, 0x1F is 47 ms after 0xFFFFFFF0 and 0x22 is 50 ms after it.
TEST(ReceiverCadenceTest, SweepAfterABurstAtMostEveryFiftyMs)
{
    struct Step {
        std::uint32_t now;
        bool due;
    };
    struct Case {
        const char* name;
        std::uint32_t start;
        std::vector<Step> steps;
    } cases[] = {
        {"49 ms is too early, 50 is due", 1000, {{1049, false}, {1050, true}, {1099, false}, {1100, true}}},
        {"across the wrap of the tick count", 0xFFFFFFF0u, {{0x1Fu, false}, {0x22u, true}}},
    };
    for (const Case& c : cases) {
        ReceiverCadence cadence(c.start);
        for (const Step& s : c.steps)
            EXPECT_EQ(cadence.SweepDueAfterBurst(s.now), s.due) << c.name << " at " << s.now;
    }
}

// The last burst of a file's chunks may end just after a sweep: its sweep
// runs when the 50 ms are up, so the file is finished then, not a second on.
TEST(ReceiverCadenceTest, ASweepHeldBackAfterABurstIsDueWhenTheFiftyMsAreUp)
{
    // A sweep runs at 1100, so the burst ending at 1120 is too early and its sweep is held back.
    // HeldBackSweepDue turns true 50 ms after 1100 and returns true only once.
    ReceiverCadence cadence(1000);
    EXPECT_FALSE(cadence.HeldBackSweepDue(1100)) << "nothing was held back";
    EXPECT_TRUE(cadence.SweepDueAfterBurst(1100));
    EXPECT_FALSE(cadence.SweepDueAfterBurst(1120));
    EXPECT_FALSE(cadence.HeldBackSweepDue(1149));
    EXPECT_TRUE(cadence.HeldBackSweepDue(1150));
    EXPECT_FALSE(cadence.HeldBackSweepDue(1300)) << "the held-back sweep ran already";
}

TEST(ReceiverCadenceTest, OnceASecondMeansMoreThan1000Ms)
{
    // 0xFFFFFE00 is 512 ticks below the wrap, so the second check after RestartSeconds crosses
    // zero. Both rounds are due at +1001 and not at +1000.
    ReceiverCadence cadence(0xFFFFFE00u);
    EXPECT_FALSE(cadence.SecondPassDue(0xFFFFFE00u + 1000));
    EXPECT_TRUE(cadence.SecondPassDue(0xFFFFFE00u + 1001));
    cadence.RestartSeconds(0xFFFFFE00u + 1001);
    EXPECT_FALSE(cadence.SecondPassDue(0xFFFFFE00u + 2001));
    EXPECT_TRUE(cadence.SecondPassDue(0xFFFFFE00u + 2002));
}

TEST(ReceiverCadenceTest, WaitGrowsByTwoToFiftyAndDropsBackOnTraffic)
{
    ReceiverCadence cadence(0);
    // The first value is 2. Each timeout adds 2 until the wait reaches 50 after 24 timeouts, then
    // it stays at 50 for the rest of the 31 readings.
    std::vector<int> seen{cadence.WaitMs()};
    for (int i = 0; i < 30; ++i) {
        cadence.WaitTimedOut();
        seen.push_back(cadence.WaitMs());
    }
    std::vector<int> expected;
    for (int v = 2; v <= 50; v += 2)
        expected.push_back(v);
    expected.resize(31, 50);
    EXPECT_EQ(seen, expected);
    cadence.WaitSignalled();
    EXPECT_EQ(cadence.WaitMs(), 2);
}

class PeerGridRefresh : public ReceiveFixture {};

TEST_F(PeerGridRefresh, AtMostEvery250MsAndOnlyWithAnOwner)
{
    testsupport::FakeClock clock(100000);
    testsupport::FakeClock::Installed installed(clock);
    const struct {
        std::uint32_t advance;
        std::size_t posted;
    } steps[] = {{0, 1}, {249, 1}, {1, 2}, {100, 2}, {250, 3}};
    for (const auto& s : steps) {
        clock.advance(s.advance);
        FThread->RequestPeerGridRefresh();
        EXPECT_EQ(Posted(WM_PEERS_REFRESH).size(), s.posted) << "after +" << s.advance;
    }
    // With no owner form, a request posts nothing even after 1000 ms.
    FThread->SetOwnerForm(nullptr);
    clock.advance(1000);
    FThread->RequestPeerGridRefresh();
    EXPECT_EQ(Posted(WM_PEERS_REFRESH).size(), 3u);
}

// A running receiver on the loopback read port.
class ReceiverLoop : public ReceiveFixture {
protected:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        // Set before Start; StartAndWaitForBind checks that BoundPort() equals this port.
        g_ReadPort.store(kReadPort);
        ASSERT_TRUE(FSender.Open());
    }
    void TearDown() override
    {
        if (FThread) {
            FThread->SetOwnerForm(nullptr);
            FThread->Terminate();
            FThread->WaitFor();
        }
        // Reset here because AppClosingEndsTheThreadWithoutTerminate sets it to 1.
        g_AppClosing.store(0);
        platform::SetDebugSink(nullptr);
        ReceiveFixture::TearDown();
    }
    void StartAndWaitForBind()
    {
        ASSERT_TRUE(FThread->Start());
        ASSERT_TRUE(WaitUntil([&] { return FThread->BoundPort() == kReadPort; }));
    }
    void Send(const QByteArray& datagram)
    {
        ASSERT_EQ(FSender.SendTo(datagram.constData(), std::size_t(datagram.size()),
                                 {platform::kLoopbackAddress, kReadPort}),
                  datagram.size());
    }
    // Events from another thread: wait for them, boundedly.
    bool WaitUntil(const std::function<bool()>& condition)
    {
        // Polls every 2 ms for up to 10 s, draining the sink before each check, and checks the
        // condition once more after the deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            FSink->Drain();
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return condition();
    }
    bool StatusLineSeen(const QString& text)
    {
        for (const auto* r : Posted(WM_LOG_LINE))
            if (static_cast<TextPayload*>(r->payload.get())->Text == text)
                return true;
        return false;
    }
    std::size_t PeerCount()
    {
        CriticalSectionGuard guard(g_PeersLock);
        return g_Peers.size();
    }
    platform::UdpSocket FSender;
};

TEST_F(ReceiverLoop, SetUpIsReportedToTheOwner)
{
    StartAndWaitForBind();
    EXPECT_TRUE(WaitUntil([&] { return StatusLineSeen(QStringLiteral("Socket bind OK on port 47161")); }));
    EXPECT_TRUE(StatusLineSeen(QStringLiteral("UDP thread started...")));
}

TEST_F(ReceiverLoop, EmptyAndOversizeDatagramsDoNotDeafenIt)
{
    StartAndWaitForBind();
    Send(QByteArray());
    // The 3000-byte datagram makes a read fail. The test expects that error line in the log and
    // then the following chat part to be shown normally.
    Send(QByteArray(3000, char(0xE8)));
    Send(QByteArray());
    Send(ChatPart(1.0, kBobUid, 1, 1, "still listening"));
    ASSERT_TRUE(WaitUntil([&] { return !Log().empty(); }));
    EXPECT_EQ(ShownTexts().back(), QStringLiteral("still listening"));
    EXPECT_TRUE(StatusLineSeen(QStringLiteral("recvfrom() error: 10040")));
}

TEST_F(ReceiverLoop, ABurstIsReadWhole)
{
    StartAndWaitForBind();
    for (int i = 1; i <= 300; ++i) {
        AppSettingsRecord settings;
        SetDefaultAppSettings(settings);
        settings.Uid = 5000 + i;
        settings.ReadPort = 47999;
        HelloPacketBytes bytes;
        EncodeHelloPacket(MakeHelloPacket(R_HELLO_REPLY, settings), bytes);
        Send(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
        // A 7-byte datagram of an unlisted kind between every pair of hellos. Reading all 300
        // peers shows that these do not end the burst early.
        Send(QByteArray(7, char(0x11))); // of no listed kind, between them
    }
    ASSERT_TRUE(WaitUntil([&] { return PeerCount() == 300; }));
    CriticalSectionGuard guard(g_PeersLock);
    // The stored port is the hellos' ReadPort 47999, not the socket they were sent from.
    EXPECT_EQ(EndpointOf(g_Peers.begin()->second.Addr), (platform::Ipv4Endpoint{platform::kLoopbackAddress, 47999}));
}

TEST_F(ReceiverLoop, ABusyReadPortEndsTheThreadAfterItsLine)
{
    std::mutex lock;
    std::string debug;
    platform::SetDebugSink([&](std::string_view text) {
        std::lock_guard<std::mutex> guard(lock);
        debug.append(text);
    });
    platform::UdpSocket squatter;
    // Another socket holds the read port, so the bind fails and the thread ends by itself within
    // 10 s. BoundPort stays 0, and only the "(finally)" form of the end line is written.
    ASSERT_TRUE(squatter.Open() && squatter.Bind(0, kReadPort));
    ASSERT_TRUE(FThread->Start());
    ASSERT_TRUE(FThread->WaitFor(10000));
    EXPECT_TRUE(WaitUntil([&] { return StatusLineSeen(QStringLiteral("Socket bind failed.")); }));
    EXPECT_EQ(FThread->BoundPort(), 0);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_NE(debug.find("Thread end reached. (finally) \n"), std::string::npos);
    EXPECT_EQ(debug.find("Thread end reached.\n"), std::string::npos);
}

TEST_F(ReceiverLoop, ShutdownClosesPartialFilesAndKeepsTheirTransfers)
{
    const std::string path = Path("partial.tmp");
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        CriticalSectionGuard guard(g_IncomingLock);
        g_IncomingTransfers[TransferKey{0x7F000001u, 9.0}].TempFile = fd;
        // One transfer has an open descriptor and one has -1. After shutdown both entries remain,
        // the open one is closed and set to -1, and fcntl on the closed descriptor returns -1.
        g_IncomingTransfers[TransferKey{0x7F000001u, 10.0}].TempFile = -1;
    }
    StartAndWaitForBind();
    FThread->Terminate();
    FThread->WaitFor();
    CriticalSectionGuard guard(g_IncomingLock);
    ASSERT_EQ(g_IncomingTransfers.size(), 2u);
    EXPECT_EQ((g_IncomingTransfers[TransferKey{0x7F000001u, 9.0}].TempFile), -1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1); // closed
}

// Steady traffic never lets a burst end for long; the once-a-second pass
// (its last step, the unconfirmed-sends sweep, posts WM_SEND_BUTTONS) must
// still run once per second of the node's clock.
TEST_F(ReceiverLoop, TheSecondPassRunsEverySecondUnderSteadyTraffic)
{
    testsupport::FakeClock clock(500000);
    testsupport::FakeClock::Installed installed(clock);
    StartAndWaitForBind();
    std::atomic<bool> flooding{true};
    std::atomic<long> sent{0};
    // A chat part with a wrong second byte: of a listed kind, dropped unseen.
    QByteArray junk(40, '\0');
    junk[0] = char(0xE8);
    // Two senders at full speed: more than the receiver reads, so its queue
    // never runs dry and a burst never ends by itself.
    const auto flood = [&] {
        platform::UdpSocket socket;
        if (!socket.Open())
            return;
        while (flooding.load()) {
            if (socket.SendTo(junk.constData(), std::size_t(junk.size()), {platform::kLoopbackAddress, kReadPort}) > 0)
                sent.fetch_add(1);
            else
                std::this_thread::yield();
        }
    };
    std::thread floods[2] = {std::thread(flood), std::thread(flood)};
    struct FloodStop {
        std::atomic<bool>& flag;
        std::thread (&workers)[2];
        // Stops and joins both sender threads however the test leaves, including an early return
        // from an ASSERT.
        ~FloodStop()
        {
            flag.store(false);
            for (std::thread& worker : workers)
                worker.join();
        }
    } stop{flooding, floods};
    // Waits until more than 2000 datagrams have gone out, so the flood is running before passes
    // are counted.
    ASSERT_TRUE(WaitUntil([&] { return sent.load() > 2000; }));
    const std::size_t before = Posted(WM_SEND_BUTTONS).size();
    for (std::size_t second = 1; second <= 5; ++second) {
        // Each 1001-tick step exceeds the 1000 ms limit once, so exactly one more WM_SEND_BUTTONS
        // is expected per step.
        clock.advance(1001);
        ASSERT_TRUE(WaitUntil([&] { return Posted(WM_SEND_BUTTONS).size() >= before + second; }))
            << "no pass in simulated second " << second << " after " << sent.load() << " datagrams";
        EXPECT_EQ(Posted(WM_SEND_BUTTONS).size(), before + second) << "more than one pass in second " << second;
    }
}

// A read-port change during a flood: the stop is seen after the datagram in
// hand, not when the burst ends (a flood never lets it end by itself).
TEST_F(ReceiverLoop, TerminateIsSeenAfterTheDatagramInHand)
{
    StartAndWaitForBind();
    const auto hello = [&](int i) {
        AppSettingsRecord settings;
        SetDefaultAppSettings(settings);
        settings.Uid = 5000 + i;
        HelloPacketBytes bytes;
        EncodeHelloPacket(MakeHelloPacket(R_HELLO_REPLY, settings), bytes);
        Send(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    };
    {
        // The receiver reads the first hello and waits for the peer table;
        // the others queue up behind it.
        CriticalSectionGuard held(g_PeersLock);
        // Holding g_PeersLock keeps the receiver inside its first hello while the rest queue up
        // and Terminate is called. After the lock is released, at most that one peer may be added.
        for (int i = 1; i <= 200; ++i)
            hello(i);
        FThread->Terminate();
    }
    ASSERT_TRUE(FThread->WaitFor(10000));
    EXPECT_LE(PeerCount(), 1u) << "datagrams were handled after the stop";
}

TEST_F(ReceiverLoop, AppClosingEndsTheThreadWithoutTerminate)
{
    StartAndWaitForBind();
    // Setting g_AppClosing alone ends the thread, with no call to Terminate.
    g_AppClosing.store(1);
    EXPECT_TRUE(FThread->WaitFor(10000));
    EXPECT_TRUE(FThread->Finished());
}

} // namespace
