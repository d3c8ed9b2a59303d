// Nothing waits where a person or the close is waiting. A node whose link has
// nearly stalled (64 kbit/s, a queue deeper than its socket buffers) and
// that a file transfer keeps busy still answers at once after a group or a
// private text, and SIGTERM still closes it about as soon as an idle close; a
// text typed just before the close still arrives; so does a close soon after a start that has thousands of
// remembered peers to greet, and a read-port change goes through while a
// host floods the old port.
#include "LabNodes.h"
#include "core/KnownPeers.h"
#include "support/Flood.h"
#include "support/NetLab.h"
#include "support/RowNames.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testsupport::Endpoint;
using testsupport::LabNode;
using testsupport::NetLab;
using testsupport::NodeProfile;
using testsupport::PatternBytes;
using testsupport::PeerCrowd;
using testsupport::SanitizerReport;
using testsupport::TimedClose;
using testsupport::WaitUntil;
using testsupport::WriteAll;

using testsupport::PrintTo; // a failing row prints its name

constexpr std::uint16_t kReadPort = 57161;
constexpr std::uint16_t kCrowdPort = 41000;
// A window that answers within this long after a text is not held by it.
constexpr milliseconds kWindowAnswersWithin = 100ms;
// The close may take this much longer than an idle close of the same node.
constexpr milliseconds kCloseAboveIdle = 2s;
// How long past its bound a close is still waited for, so that a failure
// shows by how much; after that the node is killed.
constexpr milliseconds kCloseMeasuredPast = 10s;
// The discovery thread announces the node to every entry every 7 s.
constexpr milliseconds kAnnouncementBegun = 8s;
// How long a command held up by a text is waited for before the test goes on.
constexpr milliseconds kStuckCommandLimit = 15s;

// One command's answer and its round trip as the test sees it; the answer
// is empty when none came within limit.
struct TimedAnswer {
    std::vector<std::string> Lines;
    milliseconds RoundTrip{-1};
};

TimedAnswer Ask(LabNode& node, const std::string& command, milliseconds limit)
{
    TimedAnswer answer;
    const auto asked = std::chrono::steady_clock::now();
    if (node.Process().Ask(command, answer.Lines, limit))
        answer.RoundTrip
            = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked);
    return answer;
}

// The main thread's time of a text as the test node reports it ("took_us").
milliseconds TextTime(const TimedAnswer& answer)
{
    for (const std::string& line : answer.Lines)
        if (line.rfind("took_us ", 0) == 0)
            return milliseconds(std::stoll(line.substr(8)) / 1000);
    return milliseconds(-1);
}

bool CanShape()
{
    return testsupport::RunProgram({"tc", "-V"}) == 0;
}

// ------------------------------------------------ a crowd on a stalled link

struct CrowdCase {
    const char* name;
    int Peers; // entries of the node's peer table, itself and the far node included
};

class StalledLink : public ::testing::TestWithParam<CrowdCase> {};

// 1 the node on the stalled link, 2 the far node it sends a file to, 3 a
// host behind which the rest of the crowd announces itself.
TEST_P(StalledLink, TextsLeaveTheWindowFreeAndTheCloseIsAsQuickAsIdle)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    if (!CanShape())
        GTEST_SKIP() << "tc (package iproute2) is missing";
    const CrowdCase& c = GetParam();
    testsupport::ScratchFolder scratch;
    NetLab lab(3);
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    ASSERT_TRUE(lab.PinNeighbours());
    // The way out nearly stalls, with a queue of 64 MB, far deeper than the
    // sending socket's buffer.
    ASSERT_TRUE(lab.ShapeWayOut(1, "64kbit", "64mb"));
    const NodeProfile nearNode{QStringLiteral("near"), 6301, false, ""};
    const NodeProfile farNode{QStringLiteral("far"), 6302, false, ""};

    // The idle close, in this lab: the node up, its start-up greeting done,
    // the far node listed, nothing under way.
    std::vector<std::unique_ptr<LabNode>> nodes;
    std::string failed = testsupport::StartNodes(lab, scratch / "idle", {nearNode, farNode}, QVN_TEST_NODE_BINARY, nodes);
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(testsupport::EveryoneListsEveryone(nodes, {6301, 6302}));
    std::unique_ptr<LabNode> farSide = std::move(nodes[1]);
    std::this_thread::sleep_for(3s);
    int status = 0;
    const milliseconds idleClose = TimedClose(nodes[0]->Process(), 30s, status);
    ASSERT_EQ(status, 0) << "the idle close: " << nodes[0]->StderrText();
    RecordProperty("idle_close_ms", static_cast<int>(idleClose.count()));

    // The same node again, a file under way on the stalled link.
    failed = testsupport::StartNodes(lab, scratch / "busy", {nearNode}, QVN_TEST_NODE_BINARY, nodes);
    ASSERT_TRUE(failed.empty()) << failed;
    LabNode& node = *nodes[0];
    ASSERT_TRUE(WaitUntil([&] { return node.ListsActive({6301, 6302}); }, 25s, 200ms)) << "the far node is not listed";
    node.Command("speed 5");
    const std::string out = node.Folder() + "/out/";
    fs::create_directories(out);
    // Far more than the link carries while the test runs.
    ASSERT_TRUE(WriteAll(out + "stalled.bin", PatternBytes(24u << 20, 7)));
    ASSERT_EQ(node.Command("sendfile far " + out + "stalled.bin"), std::vector<std::string>{"started 1"});
    // The file senders keep only a few datagrams of this link in the socket;
    // the rest waits in the senders, as it should.
    ASSERT_TRUE(WaitUntil([&] { return node.SendQueue().first > 0; }, 30s, 100ms)) << "the transfer did not start";

    PeerCrowd crowd;
    ASSERT_TRUE(crowd.Open(lab, 3, kCrowdPort, 700000, c.Peers - 2, Endpoint(lab.Address(1), kReadPort)));
    crowd.Start();
    ASSERT_TRUE(WaitUntil([&] { return node.ActivePeerCount() >= static_cast<std::size_t>(c.Peers); }, 30s, 250ms))
        << "the node lists " << node.ActivePeerCount() << " active peers, not " << c.Peers;
    const auto listedAt = std::chrono::steady_clock::now();

    struct Text {
        const char* Name;
        std::string Command;
    };
    const Text texts[] = {{"group", "timedgroup to all of you, through a stalled link"},
                          {"private", "timedprivate far only to you, through a stalled link"}};
    for (const Text& text : texts) {
        SCOPED_TRACE(text.Name);
        const TimedAnswer sent = Ask(node, text.Command, kStuckCommandLimit);
        const milliseconds took = TextTime(sent);
        const TimedAnswer ping = Ask(node, "ping", kStuckCommandLimit);
        RecordProperty(std::string(text.Name) + "_text_main_thread_ms", static_cast<int>(took.count()));
        RecordProperty(std::string(text.Name) + "_ping_after_ms", static_cast<int>(ping.RoundTrip.count()));
        // A window held longer is reported, and the close is still tried.
        if (took.count() < 0) {
            ADD_FAILURE() << "the text held the window longer than " << kStuckCommandLimit.count() << " ms";
            continue;
        }
        EXPECT_LE(took, kWindowAnswersWithin) << "the text held the window " << took.count() << " ms";
        EXPECT_GE(ping.RoundTrip.count(), 0) << "the window did not answer after the text";
        EXPECT_LE(ping.RoundTrip, kWindowAnswersWithin)
            << "the window answered " << ping.RoundTrip.count() << " ms after the text";
    }
    // By then the discovery thread has begun an announcement to every entry.
    std::this_thread::sleep_until(listedAt + kAnnouncementBegun);
    // Still under way: the close meets the same stalled link.
    EXPECT_GT(node.SendQueue().first, 0) << "the transfer stopped before the close";

    const milliseconds bound = idleClose + kCloseAboveIdle;
    const milliseconds busyClose = TimedClose(node.Process(), bound + kCloseMeasuredPast, status);
    crowd.Stop();
    RecordProperty("close_ms", static_cast<int>(busyClose.count()));
    EXPECT_EQ(status, 0) << "not closed within " << (bound + kCloseMeasuredPast).count() << " ms, or exit status";
    EXPECT_LE(busyClose, bound) << "the close took " << busyClose.count() << " ms, an idle close " << idleClose.count()
                                << " ms";
    EXPECT_EQ(SanitizerReport(node.StderrText()), "");
    farSide->Process().Signal(SIGTERM);
    EXPECT_EQ(farSide->Process().WaitForExit(30s), 0);
    EXPECT_EQ(SanitizerReport(farSide->StderrText()), "");
}

INSTANTIATE_TEST_SUITE_P(Crowds, StalledLink,
                         ::testing::Values(CrowdCase{"ThreeHundredActivePeers", 300},
                                           CrowdCase{"AFullPeerTable", 4096}),
                         testsupport::RowName{});

// ------------------------------------------------ a text typed just before the close

// A private text typed just before SIGTERM while a speed-5 transfer fills a
// 1 Mbit/s way out: the file senders keep only a few tens of milliseconds of
// the link in the socket, so the text is handed to the system at once and
// reaches the far node within a few seconds of the close; no line calls it
// unsent. (Texts the close could not hand over are named in the run log; the
// send queue's tests show that.)
TEST(ClosingLink, ATextTypedJustBeforeTheCloseArrivesSoonAfterIt)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    if (!CanShape())
        GTEST_SKIP() << "tc (package iproute2) is missing";
    testsupport::ScratchFolder scratch;
    NetLab lab(2);
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    std::vector<std::unique_ptr<LabNode>> nodes;
    ASSERT_TRUE(e2e::StartFillingTransfer(lab, scratch / "", 6301, 6302, 24u << 20, 9, nodes));
    LabNode& node = *nodes[0];
    std::this_thread::sleep_for(1s);

    const QString text = QStringLiteral("typed just before the close");
    ASSERT_EQ(node.Command("private far " + testsupport::Escape(text)), std::vector<std::string>{"sent 4"});
    int status = 0;
    TimedClose(node.Process(), 30s, status);
    EXPECT_EQ(status, 0);
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil([&] { return nodes[1]->HasChatText(QStringLiteral("near"), text); }, 3s, 50ms))
        << "the text did not arrive within 3 s of the close";
    RecordProperty("arrived_after_close_ms",
                   static_cast<int>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - closed).count()));
    const std::vector<std::string> log = testsupport::RunLogLines(node.Folder());
    EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.find("failed to send before the close") != std::string::npos;
    })) << "the run log calls a text unsent";
    EXPECT_EQ(SanitizerReport(node.StderrText()), "");
    nodes[1]->Process().Signal(SIGTERM);
    EXPECT_EQ(nodes[1]->Process().WaitForExit(30s), 0);
}

// ------------------------------------------------ many remembered peers

// A close soon after start does not wait for the greeting of every peer
// that KnownPeers.dat remembers: with as many records as its loader takes,
// it ends about as soon as the close of the same node with none.
TEST(RememberedPeers, ACloseSoonAfterStartDoesNotWaitForTheirGreeting)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    testsupport::ScratchFolder scratch;
    NetLab lab(2);
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    // Remembered at the other lab address, where only the test listens: the
    // greetings it hears show that the node took the file and began.
    testsupport::UniqueFd greeted = lab.OpenUdpSocket(2, lab.Address(2), kReadPort);
    ASSERT_TRUE(greeted.Valid());
    in_addr other{};
    inet_pton(AF_INET, lab.Address(2).c_str(), &other);
    std::vector<KnownPeerRecord> records(kKnownPeersLoadLimit);
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].Uid = 800000.0 + static_cast<double>(i);
        const std::u16string nick = u"remembered-" + QString::number(i).toStdU16String();
        std::copy(nick.begin(), nick.end(), records[i].NickName);
        records[i].Address = ntohl(other.s_addr);
        records[i].Port = kReadPort;
    }
    const std::string file = EncodeKnownPeers(records);

    struct Run {
        const char* Name;
        bool Remembers;
        milliseconds Close{0};
    };
    Run runs[] = {{"idle", false}, {"remembering", true}};
    for (Run& run : runs) {
        SCOPED_TRACE(run.Name);
        const std::string root = scratch / run.Name;
        if (run.Remembers) {
            fs::create_directories(root + "/node1");
            std::ofstream(root + "/node1/KnownPeers.dat", std::ios::binary) << file;
        }
        LabNode node;
        ASSERT_TRUE(node.Launch(lab, 1, root, {QStringLiteral("rememberer"), 6401, false, ""}, QVN_TEST_NODE_BINARY));
        ASSERT_TRUE(node.WaitUp()) << node.StderrText();
        // The greeting of remembered peers starts half a second after start.
        std::this_thread::sleep_for(1s);
        int status = 0;
        const milliseconds limit = run.Remembers ? runs[0].Close + kCloseAboveIdle + kCloseMeasuredPast : 30s;
        run.Close = TimedClose(node.Process(), limit, status);
        RecordProperty(std::string(run.Name) + "_close_ms", static_cast<int>(run.Close.count()));
        EXPECT_EQ(status, 0) << "not closed within " << limit.count() << " ms, or exit status";
        EXPECT_EQ(SanitizerReport(node.StderrText()), "");
        ASSERT_FALSE(HasFatalFailure());
        if (run.Remembers) {
            std::uint8_t datagram[2048];
            int greetings = 0;
            while (recv(greeted.Get(), datagram, sizeof datagram, MSG_DONTWAIT) > 0)
                greetings += datagram[0] == 0xF6 ? 1 : 0;
            RecordProperty("greetings_before_the_close", greetings);
            EXPECT_GT(greetings, 0) << "the node greeted no remembered peer";
        }
    }
    EXPECT_LE(runs[1].Close, runs[0].Close + kCloseAboveIdle)
        << "with " << records.size() << " remembered peers the close took " << runs[1].Close.count()
        << " ms, without " << runs[0].Close.count() << " ms";
}

// ------------------------------------------------ a port change under a flood

// The settings OK with another read port, while a host floods the old one
// at full rate with datagrams of a kind the receiver reads back to back:
// the old receiver stops, the new one listens, and the window answers.
TEST(ReadPortChange, GoesThroughWhileAHostFloodsTheOldPort)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    testsupport::ScratchFolder scratch;
    NetLab lab(2);
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    NodeProfile profile{QStringLiteral("mover"), 6501, false, ""};
    profile.Discovery = false;
    LabNode node;
    ASSERT_TRUE(node.Launch(lab, 1, scratch / "", profile, QVN_TEST_NODE_BINARY));
    // The settings OK checks the download folder first.
    fs::create_directories(node.Folder() + "/FILES");
    ASSERT_TRUE(node.WaitUp()) << node.StderrText();

    // From several sockets at once, so that the node's queue never runs dry.
    constexpr int kFlooders = 4;
    testsupport::UniqueFd sockets[kFlooders];
    testsupport::FloodSender floods[kFlooders];
    for (int i = 0; i < kFlooders; ++i) {
        sockets[i] = lab.OpenUdpSocket(2, lab.Address(2), static_cast<std::uint16_t>(40100 + i));
        ASSERT_TRUE(sockets[i].Valid());
        int big = 4 << 20;
        setsockopt(sockets[i].Get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        // Far more than the time lets it send; the time, or the test, ends it.
        floods[i].Start(sockets[i].Get(), Endpoint(lab.Address(1), kReadPort), testsupport::FloodKind::CompletedTexts,
                        100'000'000, 60s);
    }
    std::this_thread::sleep_for(1s);
    // The window itself is free: what follows waits on the receiver only.
    ASSERT_EQ(Ask(node, "ping", 5s).Lines, std::vector<std::string>{"pong"}) << "the window does not answer in the flood";

    constexpr int kNewPort = kReadPort + 1;
    const TimedAnswer moved = Ask(node, "readport " + std::to_string(kNewPort), 20s);
    const bool stillFlooding = !floods[0].Done();
    testsupport::FloodFigures figures;
    for (testsupport::FloodSender& flood : floods) {
        const testsupport::FloodFigures one = flood.Stop();
        figures.Sent += one.Sent;
        figures.Seconds = std::max(figures.Seconds, one.Seconds);
    }
    RecordProperty("port_change_ms", static_cast<int>(moved.RoundTrip.count()));
    RecordProperty("flood_per_second", std::to_string(static_cast<long>(figures.Rate())));
    ASSERT_GE(moved.RoundTrip.count(), 0) << "the settings OK did not end within 20 s of a flood";
    EXPECT_TRUE(stillFlooding) << "the flood had ended before the port change did";
    EXPECT_EQ(moved.Lines, std::vector<std::string>{"readport " + std::to_string(kNewPort)});
    EXPECT_TRUE(node.Process().HasUdpPort(kNewPort)) << "nothing listens on the new port";
    EXPECT_FALSE(node.Process().HasUdpPort(kReadPort)) << "the old port is still held";
    EXPECT_TRUE(node.MemoContains(QStringLiteral("Receive port changed: restarting thread...")));
    // A flood too slow to keep the receiver reading would prove nothing.
    EXPECT_GE(figures.Sent, 30'000u) << figures.Rate() << "/s";

    int status = 0;
    TimedClose(node.Process(), 30s, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(SanitizerReport(node.StderrText()), "");
}

} // namespace
