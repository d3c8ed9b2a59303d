/*
 * Tests the peer table's rules: when a peer counts as active, lookups by UID, stamping on contact,
 * hello upserts, liveness scans, and which entry a full table gives up. Tests write entries
 * straight into the shared g_Peers map under g_PeersLock through AddPeer, then call the table's
 * functions with a FakeClock installed, so every tick is an exact number. Results are read back by
 * copying entries out under the same lock. The FullPeerTable suite replays a list of steps per
 * case against a table filled to kMaxPeers, calling ForgetPeerReplaceOrder before the first fill
 * of each case.
 */
#include "net/PeerTable.h"

#include "PeerNetTestSupport.h"
#include "core/WorkerMessages.h"
#include "net/IdentityDatagrams.h"
#include "support/FakeClock.h"
#include "support/NodeFolderFixture.h"
#include "support/QtCoreApplication.h"
#include "support/RowNames.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <limits>

namespace {

using testsupport::FakeClock;
using testsupport::PrintTo; // a row prints as its name

class PeerTableTest : public testsupport::NodeFolderFixture {
protected:
    void SetUp() override
    {
        NodeFolderFixture::SetUp();
        testsupport::EnsureCoreApplication();
    }
    // Bypasses UpsertPeerFromHello so a test can set Active and LastSeenTick to any value,
    // including ones a hello never produces. It overwrites any entry already under the same uid.
    void AddPeer(double uid, const QString& nick, bool active, std::uint32_t lastSeen = 0,
                 std::uint32_t ip = platform::kLoopbackAddress, std::uint16_t port = 57161)
    {
        PeerEntry entry;
        entry.Uid = uid;
        SetFieldText(entry.NickName, nick);
        entry.Addr = PeerAddressOf(ip, port);
        entry.LastSeenTick = lastSeen;
        entry.Active = active ? 1 : 0;
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers[uid] = entry;
    }
    PeerEntry Peer(double uid)
    {
        CriticalSectionGuard guard(g_PeersLock);
        // Uses at() rather than operator[], so reading a uid that is absent does not add a default
        // entry to the table.
        return g_Peers.at(uid);
    }
    // Builds a hello as the receiver would decode it. At most 30 UTF-16 units of the nick are
    // copied; NickName slots past the copied units keep the values they got when info was
    // constructed.
    static HelloInfo Hello(double uid, const QString& nick, std::uint16_t readPort)
    {
        HelloInfo info;
        info.Type = 0xF6;
        info.Magic = HelloMagic;
        info.Uid = uid;
        const qsizetype n = std::min<qsizetype>(nick.size(), 30);
        for (qsizetype i = 0; i < n; ++i)
            info.NickName[i] = nick.at(i).unicode();
        info.ReadPort = readPort;
        return info;
    }
};

// Activity is judged on the difference now - lastSeen in 32-bit unsigned arithmetic, and a peer
// stays active up to 16,000 ms of silence. Across the wrap, lastSeen 2^32-1000 and now 15000
// differ by 1000 + 15000 = 16000, so that row is active and now 15001 is not.
TEST(ActivityRuleTest, BoundaryAndWrap)
{
    struct Row {
        const char* proves;
        std::uint32_t now;
        std::uint32_t lastSeen;
        bool active;
    };
    const Row rows[] = {
        {"heard just now", 50000, 50000, true},
        {"silent exactly 16,000 ms is still active", 66000, 50000, true},
        {"silent 16,001 ms is inactive", 66001, 50000, false},
        {"16,000 ms across the wrap", 15000, 0xFFFFFFFFu - 999, true},
        {"16,001 ms across the wrap", 15001, 0xFFFFFFFFu - 999, false},
        {"heard at the last tick before the wrap", 0, 0xFFFFFFFFu, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(IsPeerActiveAt(row.now, row.lastSeen), row.active) << row.proves;
}

// Keys must match exactly: the next double above 100.0 is not 100.0, and NaN compares unequal to
// every key, so each of these falls back to "unknown".
TEST_F(PeerTableTest, PeerNameByUidMatchesTheKeyExactly)
{
    AddPeer(100.0, QStringLiteral("Bob"), true);
    EXPECT_EQ(PeerNameByUid(100.0), QStringLiteral("Bob"));
    EXPECT_EQ(PeerNameByUid(std::nextafter(100.0, 200.0)), QStringLiteral("unknown"));
    EXPECT_EQ(PeerNameByUid(7.0), QStringLiteral("unknown"));
    EXPECT_EQ(PeerNameByUid(std::numeric_limits<double>::quiet_NaN()), QStringLiteral("unknown"));
}

TEST_F(PeerTableTest, MarkPeerSeenStampsExistingEntriesOnly)
{
    FakeClock clock(123456);
    FakeClock::Installed installed(clock);
    // Starts inactive and stamped at tick 1, so both the flag change and the new stamp show up.
    AddPeer(100.0, QStringLiteral("Bob"), false, 1);
    MarkPeerSeen(std::numeric_limits<double>::quiet_NaN()); // matches no key, not any key
    EXPECT_EQ(Peer(100.0).Active, 0);
    MarkPeerSeen(100.0);
    EXPECT_EQ(Peer(100.0).Active, 1);
    EXPECT_EQ(Peer(100.0).LastSeenTick, 123456u);

    // A uid with no entry is not added, so the table still holds only Bob.
    MarkPeerSeen(555.0);
    CriticalSectionGuard guard(g_PeersLock);
    EXPECT_EQ(g_Peers.size(), 1u);
    EXPECT_EQ(g_Peers.count(555.0), 0u);
}

TEST_F(PeerTableTest, UpsertAddsThenRefreshes)
{
    FakeClock clock(1000);
    FakeClock::Installed installed(clock);
    const QString nick30 = QString(30, QChar(u'q'));
    const platform::Ipv4Endpoint source{0x0A4D0005u, 57297}; // source port is the write port
    EXPECT_EQ(UpsertPeerFromHello(Hello(300.0, nick30, 57163), source), PeerUpsertResult::Added);
    PeerEntry entry = Peer(300.0);
    EXPECT_EQ(entry.Uid, 300.0);
    EXPECT_EQ(FieldText(entry.NickName), nick30);
    // A 30-unit nick fills the field. Index 30 still reads zero, so the stored name ends there.
    EXPECT_EQ(entry.NickName[30], 0);
    EXPECT_EQ(EndpointOf(entry.Addr), (platform::Ipv4Endpoint{0x0A4D0005u, 57163}));
    EXPECT_EQ(entry.Addr.Port, htons(57163)); // stored in network order
    EXPECT_EQ(entry.LastSeenTick, 1000u);
    EXPECT_EQ(entry.Active, 1);

    // Inactive, then heard again with a new name and address: refreshed in place.
    {
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers[300.0].Active = 0;
    }
    // The peer was marked inactive, 100 ms pass, then a hello arrives from another address with a
    // shorter name. The result is Refreshed, not Added, because the uid is already a key.
    clock.advance(100);
    EXPECT_EQ(UpsertPeerFromHello(Hello(300.0, QStringLiteral("Z"), 57161), {0x0A4D0009u, 1}),
              PeerUpsertResult::Refreshed);
    entry = Peer(300.0);
    EXPECT_EQ(FieldText(entry.NickName), QStringLiteral("Z")); // the whole field rewritten
    // Index 1 is zero although the earlier name had 'q' there, so the refresh clears the old text
    // and does not only overwrite the leading units.
    EXPECT_EQ(entry.NickName[1], 0);
    EXPECT_EQ(EndpointOf(entry.Addr), (platform::Ipv4Endpoint{0x0A4D0009u, 57161}));
    EXPECT_EQ(entry.LastSeenTick, 1100u);
    EXPECT_EQ(entry.Active, 1);
}

TEST_F(PeerTableTest, UpsertRefusesUidsNoNodeCanHave)
{
    // Covers zero, a negative, a fraction, 2^32, NaN and minus infinity. Each is Refused, and none
    // of them may leave an entry behind.
    for (double uid : {0.0, -1.0, 2.5, 4294967296.0, std::numeric_limits<double>::quiet_NaN(),
                       -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(UpsertPeerFromHello(Hello(uid, QStringLiteral("x"), 1), {1, 1}), PeerUpsertResult::Refused) << uid;
    CriticalSectionGuard guard(g_PeersLock);
    EXPECT_TRUE(g_Peers.empty());
}

TEST_F(PeerTableTest, LivenessScanFlipsFlagsAndAsksForOneSaveAtATime)
{
    FakeClock clock(100000);
    FakeClock::Installed installed(clock);
    testsupport::MessageSink window;
    // At 100000 the four entries show every kind of flip. Peer 1 has been silent exactly 16000 ms
    // and stays active. Peer 2 has been silent 16001 ms and goes inactive. Peer 3 is flagged
    // inactive but was heard 5 ms ago, so it becomes active. Peer 4 stays inactive. The scan
    // returns the number of flips: 2.
    AddPeer(1.0, QStringLiteral("exactly16000"), true, 100000 - 16000);
    AddPeer(2.0, QStringLiteral("exactly16001"), true, 100000 - 16001);
    AddPeer(3.0, QStringLiteral("inactiveButHeard"), false, 100000 - 5);
    AddPeer(4.0, QStringLiteral("staysInactive"), false, 1);

    EXPECT_EQ(ScanPeerLiveness(&window), 2);
    EXPECT_EQ(Peer(1.0).Active, 1);
    EXPECT_EQ(Peer(2.0).Active, 0);
    EXPECT_EQ(Peer(3.0).Active, 1);
    EXPECT_EQ(Peer(4.0).Active, 0);
    // Two changes, one save asked for: the request waits until the window takes it.
    EXPECT_EQ(window.Count(WM_SAVE_PEERS), 1u);
    // Clears the pending save request. Until this call, further changes post no second
    // WM_SEND_PEERS.
    TakeSaveKnownPeersRequest();

    // Nothing changes: nothing posted.
    EXPECT_EQ(ScanPeerLiveness(&window), 0);
    EXPECT_EQ(window.Count(WM_SAVE_PEERS), 1u);

    // Heard again through a hello: active at once, and the next scan is quiet.
    UpsertPeerFromHello(Hello(2.0, QStringLiteral("back"), 57161), {platform::kLoopbackAddress, 1});
    EXPECT_EQ(ScanPeerLiveness(&window), 0);
    EXPECT_EQ(window.Count(WM_SAVE_PEERS), 1u);
    // The clock is now 116001. Peer 1 (heard 84000), peer 2 (heard 100000 by the hello) and peer 3
    // (heard 99995) are each silent more than 16000 ms, so three flags flip and a second save is
    // posted.
    clock.advance(16001);
    EXPECT_EQ(ScanPeerLiveness(&window), 3);
    EXPECT_EQ(window.Count(WM_SAVE_PEERS), 2u);
    TakeSaveKnownPeersRequest();

    // Without a window the flags still change.
    UpsertPeerFromHello(Hello(2.0, QStringLiteral("back"), 57161), {platform::kLoopbackAddress, 1});
    clock.advance(16001);
    // With a null window the flip of peer 2 is still counted, and the sink's count stays at 2.
    EXPECT_EQ(ScanPeerLiveness(nullptr), 1);
    EXPECT_EQ(window.Count(WM_SAVE_PEERS), 2u);
}

TEST_F(PeerTableTest, AFullTableTakesNewPeersOnlyInPlaceOfSilentOnes)
{
    FakeClock clock(1000000);
    FakeClock::Installed installed(clock);
    // Peer i is stamped 1000000 - i, so at the start every entry has been silent at most 4096 ms
    // and none can be replaced.
    for (std::size_t i = 1; i <= kMaxPeers; ++i)
        AddPeer(double(i), QStringLiteral("p"), true, 1000000 - std::uint32_t(i)); // peer 4096 heard longest ago
    const platform::Ipv4Endpoint source{platform::kLoopbackAddress, 1};
    EXPECT_EQ(UpsertPeerFromHello(Hello(900000.0, QStringLiteral("new"), 57161), source), PeerUpsertResult::Refused);
    EXPECT_EQ(UpsertPeerFromHello(Hello(7.0, QStringLiteral("known"), 57161), source), PeerUpsertResult::Refreshed);

    // Advancing 11905 ms leaves peer 4096 silent 16001 ms and peer 4095 silent exactly 16000 ms.
    // One slot can therefore be taken, and peer 7, refreshed at 1000000, is not a candidate.
    clock.advance(std::uint32_t(16001 - kMaxPeers)); // only the stalest has been silent 16,001 ms
    EXPECT_EQ(UpsertPeerFromHello(Hello(900000.0, QStringLiteral("new"), 57161), source), PeerUpsertResult::Added);
    CriticalSectionGuard guard(g_PeersLock);
    EXPECT_EQ(g_Peers.size(), kMaxPeers);
    EXPECT_EQ(g_Peers.count(double(kMaxPeers)), 0u);
    EXPECT_EQ(g_Peers.count(7.0), 1u);
}

// A full table under hellos of new UIDs: only a silent peer makes room, the
// one heard least recently first; a peer heard since the last look (by a
// hello or a chat part or chunk) keeps its place, and a peer taken in is
// newer than every one it was compared with.
struct FullTableStep {
    // Advance moves the clock by ms. Hello sends a hello for uid and checks the result, which
    // defaults to Refused. Seen calls MarkPeerSeen on uid. Refill empties the table and refills it
    // through hellos.
    enum Kind { Advance, Hello, Seen, Refill } kind;
    double uid = 0;
    std::uint32_t ms = 0;
    PeerUpsertResult expected = PeerUpsertResult::Refused;
};
struct FullTableCase {
    const char* name;
    std::vector<FullTableStep> steps;
    // UIDs that must be absent (gone) or present (kept) once every step has run. The table size is
    // checked separately.
    std::vector<double> gone;
    std::vector<double> kept;
};
void PrintTo(const FullTableCase& c, std::ostream* os)
{
    *os << c.name;
}
using Step = FullTableStep;
// Newcomer UIDs, chosen outside the range 1..4096 that the fill uses.
constexpr double kA = 900001, kB = 900002, kC = 900003;
// Entry u (1..4096) was last heard u ms before the start: 4096 is the
// stalest. 11,906 ms on, 4096 and 4095 have been silent 16,002 and 16,001 ms.
constexpr std::uint32_t kTwoSilent = 16001 - 4095;
// Worked case APeerSeenSinceTheLastLookKeepsItsPlace: kA is refused while everything is live, and
// 4096 is stamped at 1000000. After 11906 ms, 4096 has been silent only 11906 ms but 4095 has been
// silent 16001 ms. So kB replaces 4095, and kC is refused because 4094 has been silent exactly
// 16000 ms.
const FullTableCase kFullTableCases[] = {
    {"AllLiveRefuseNewcomers",
     {{Step::Hello, kA}, {Step::Hello, kB}, {Step::Hello, 7, 0, PeerUpsertResult::Refreshed}},
     {kA, kB},
     {1, 7, 4096}},
    {"OnlyTheSilentAreReplacedStalestFirst",
     {{Step::Advance, 0, kTwoSilent},
      {Step::Hello, kA, 0, PeerUpsertResult::Added},
      {Step::Hello, kB, 0, PeerUpsertResult::Added},
      {Step::Hello, kC}},
     {4096, 4095, kC},
     {4094, kA, kB}},
    {"APeerSeenSinceTheLastLookKeepsItsPlace",
     {{Step::Hello, kA},
      {Step::Seen, 4096},
      {Step::Advance, 0, kTwoSilent},
      {Step::Hello, kB, 0, PeerUpsertResult::Added},
      {Step::Hello, kC}},
     {kA, 4095, kC},
     {4096, 4094, kB}},
    {"APeerHelloSinceTheLastLookKeepsItsPlace",
     {{Step::Hello, kA},
      {Step::Hello, 4096, 0, PeerUpsertResult::Refreshed},
      {Step::Advance, 0, kTwoSilent},
      {Step::Hello, kB, 0, PeerUpsertResult::Added},
      {Step::Hello, kC}},
     {kA, 4095, kC},
     {4096, 4094, kB}},
    {"ANewcomerIsNewerThanEveryPeerItWasComparedWith",
     {{Step::Advance, 0, kTwoSilent},
      {Step::Hello, kA, 0, PeerUpsertResult::Added},
      {Step::Advance, 0, 16001}, // now every entry is silent, kA included
      {Step::Hello, kB, 0, PeerUpsertResult::Added},
      {Step::Hello, kC, 0, PeerUpsertResult::Added}},
     {4096, 4095, 4094},
     {kA, kB, kC, 4093}},
    {"AnEmptiedTableThatFillsAgainStartsAnew",
     {{Step::Hello, kA},
      {Step::Refill}, // 1..4096 again, 1 now the stalest
      {Step::Advance, 0, 16001},
      {Step::Hello, kB, 0, PeerUpsertResult::Added},
      {Step::Hello, kC, 0, PeerUpsertResult::Added}},
     {1, 2, kA},
     {3, 4096, kB, kC}},
};

class FullPeerTable : public PeerTableTest, public ::testing::WithParamInterface<FullTableCase> {};

TEST_P(FullPeerTable, ReplacesOnlyTheStalestSilentPeer)
{
    FakeClock clock(1000000);
    FakeClock::Installed installed(clock);
    // With byHello false, entries are written directly and uid i is heard i ms before 1000000.
    // With byHello true, the table is emptied and refilled through UpsertPeerFromHello, advancing
    // 1 ms before each hello. Uid i is then heard at start+i, so uid 1 becomes the stalest.
    const auto fill = [&](bool byHello) {
        {
            CriticalSectionGuard guard(g_PeersLock);
            g_Peers.clear();
        }
        for (std::size_t i = 1; i <= kMaxPeers; ++i) {
            if (!byHello) {
                AddPeer(double(i), QStringLiteral("p"), true, 1000000 - std::uint32_t(i));
                continue;
            }
            clock.advance(1);
            ASSERT_EQ(UpsertPeerFromHello(Hello(double(i), QStringLiteral("p"), 57161), {platform::kLoopbackAddress, 1}),
                      PeerUpsertResult::Added);
        }
    };
    ForgetPeerReplaceOrder();
    fill(false);
    const platform::Ipv4Endpoint source{platform::kLoopbackAddress, 1};
    int n = 0;
    // n is the 1-based step number, used only in failure messages.
    for (const FullTableStep& step : GetParam().steps) {
        ++n;
        switch (step.kind) {
        case Step::Advance: clock.advance(step.ms); break;
        case Step::Seen: MarkPeerSeen(step.uid); break;
        case Step::Refill: fill(true); break;
        case Step::Hello:
            EXPECT_EQ(UpsertPeerFromHello(Hello(step.uid, QStringLiteral("n"), 57161), source), step.expected)
                << "step " << n << ", UID " << step.uid;
            break;
        }
    }
    CriticalSectionGuard guard(g_PeersLock);
    // No case lets the table grow past or shrink below kMaxPeers.
    EXPECT_EQ(g_Peers.size(), kMaxPeers);
    for (double uid : GetParam().gone)
        EXPECT_EQ(g_Peers.count(uid), 0u) << "UID " << uid << " is still listed";
    for (double uid : GetParam().kept)
        EXPECT_EQ(g_Peers.count(uid), 1u) << "UID " << uid << " is gone";
}

// RowName names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(Hellos, FullPeerTable, ::testing::ValuesIn(kFullTableCases), testsupport::RowName{});

TEST_F(PeerTableTest, LivenessScanAcrossTheWrap)
{
    // The entry is heard 100 ticks before the counter wraps. Advancing 16000 crosses zero and
    // leaves it silent exactly 16000 ms, so it stays active; one more tick makes it inactive.
    FakeClock clock(0xFFFFFFFFu - 100);
    FakeClock::Installed installed(clock);
    AddPeer(1.0, QStringLiteral("w"), true, 0xFFFFFFFFu - 100);
    clock.advance(16000); // wraps
    EXPECT_EQ(ScanPeerLiveness(nullptr), 0);
    clock.advance(1);
    EXPECT_EQ(ScanPeerLiveness(nullptr), 1);
    EXPECT_EQ(Peer(1.0).Active, 0);
}

} // namespace
