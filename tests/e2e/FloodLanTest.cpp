// A host on the LAN floods the real node with datagrams no honest node sends,
// as fast as it can. Whatever the kind, the node's memory settles near what it
// held idle, it still answers a hello, and SIGTERM during the flood still
// closes it the normal way. And honest nodes beside a flooding host still get
// their texts and files through whole.
#include "support/Flood.h"
#include "support/NetLab.h"
#include "transfer/TransferLimits.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <filesystem>
#include <QFile>
#include <random>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Endpoint;
using testsupport::Escape;
using testsupport::FloodFigures;
using testsupport::FloodKind;
using testsupport::FloodKindName;
using testsupport::FloodSender;
using testsupport::HelloProber;
using testsupport::LabNode;
using testsupport::MemoryGuard;
using testsupport::NetLab;
using testsupport::NodeProfile;
using testsupport::PatternBytes;
using testsupport::ReadAll;
using testsupport::SanitizerReport;
using testsupport::WaitUntil;

constexpr std::uint16_t kReadPort = 57161;
constexpr std::uint16_t kProbePort = 40000;
constexpr std::uint16_t kFloodPort = 40100;
constexpr double kProbeUid = 9901;

// Bounds. Memory: what a flood leaves behind stays within 64 MiB of the idle
// node, and grows by no more than 8 MiB once the flood has stopped (a backlog
// still being worked through shows as growth). A node past 1 GiB above idle is
// killed at once, so a fault never takes the machine's memory.
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer freed blocks wait in its quarantine (256 MiB by
// default, filled by every free while the backlog drains) and every block
// carries redzones and shadow: the figures are not the node's own, so only a
// loose bound holds there and growth is not judged.
constexpr long kRssAboveIdleKiB = (64 + 448) * 1024;
constexpr long kRssGrowthAfterKiB = 512 * 1024;
#else
constexpr long kRssAboveIdleKiB = 64 * 1024;
constexpr long kRssGrowthAfterKiB = 8 * 1024;
#endif
constexpr long kRssKillAboveIdleKiB = 1024 * 1024;
constexpr auto kFloodFor = 3s;
constexpr auto kHelloWithin = 2s;
// During the flood a hello is asked every 5 ms until answered: a full queue
// drops some, but a node that works through its datagrams answers one soon.
constexpr auto kHelloWithinDuringFlood = 5s;
// The normal close waits about 3.5 s by itself.
constexpr auto kCloseWithin = 10s;
// Far more than the flood can send in its time: the time ends it.
constexpr std::uint64_t kFloodCount = 100'000'000;
constexpr double kLanFloodPerSecond = 20'000;

bool Contains(const std::vector<std::string>& lines, const std::string& wanted)
{
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// The flooded node: the real binary in namespace 1, sealing (so that sealed
// chunks meet real keys), finding no one by itself.
NodeProfile FloodTarget()
{
    NodeProfile profile{QStringLiteral("target"), 8001, true, "flood pass phrase"};
    profile.Discovery = false;
    profile.TestNode = false;
    return profile;
}

void LaunchFloodTarget(const NetLab& lab, const testsupport::ScratchFolder& scratch, const NodeProfile& profile, LabNode& node)
{
    ASSERT_TRUE(node.Launch(lab, 1, scratch / "", profile, QVN_NODE_BINARY));
    ASSERT_TRUE(node.WaitUp()) << node.StderrText();
}

class NodeUnderFlood : public ::testing::TestWithParam<FloodKind> {};

TEST_P(NodeUnderFlood, MemorySettlesHellosAreAnsweredAndSigtermCloses)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    const FloodKind kind = GetParam();
    // 1 the node (sealing, so sealed chunks meet real keys), 2 the flooding host.
    NetLab lab(2);
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    testsupport::ScratchFolder scratch;
    const NodeProfile profile = FloodTarget();
    LabNode node;
    ASSERT_NO_FATAL_FAILURE(LaunchFloodTarget(lab, scratch, profile, node));

    HelloProber prober;
    ASSERT_TRUE(prober.Open(lab, 2, kProbePort, kProbeUid, Endpoint(lab.Address(1), kReadPort), profile.Uid));
    ASSERT_GE(prober.Ask(10s).count(), 0) << "the idle node does not answer a hello";
    std::this_thread::sleep_for(500ms);
    const pid_t pid = node.Process().Pid();
    const long idle = node.Process().RssKiB();
    ASSERT_GT(idle, 0);
    MemoryGuard guard;
    guard.Start(pid, idle + kRssKillAboveIdleKiB);

    testsupport::UniqueFd socket = lab.OpenUdpSocket(2, lab.Address(2), kFloodPort);
    ASSERT_TRUE(socket.Valid());
    int big = 4 << 20;
    setsockopt(socket.Get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const sockaddr_in to = Endpoint(lab.Address(1), kReadPort);

    // The flood, with hellos asked all through it.
    FloodSender flood;
    prober.StartWatching(kHelloWithinDuringFlood);
    flood.Start(socket.Get(), to, kind, kFloodCount, kFloodFor);
    const FloodFigures figures = flood.Wait();
    prober.StopWatching();
    RecordProperty("datagrams_per_second", std::to_string(static_cast<long>(figures.Rate())));
    RecordProperty("longest_hello_ms_during_flood", std::to_string(prober.Longest().count()));
    RecordProperty("hellos_unanswered_during_flood", std::to_string(prober.Unanswered()));
    ASSERT_FALSE(guard.Tripped()) << "resident memory passed " << (idle + kRssKillAboveIdleKiB) / 1024
                                  << " MiB during the flood; the node was killed";
    EXPECT_EQ(prober.Unanswered(), 0) << prober.Unanswered() << " of " << prober.Asked()
                                      << " hellos got no answer within " << kHelloWithinDuringFlood.count()
                                      << " s during the flood";
    // A flood too slow to mean anything would make the rest pass for nothing.
    EXPECT_GE(figures.Sent, 30'000u) << figures.Rate() << "/s";

    // Memory settles: near the idle figure, and no longer growing.
    std::this_thread::sleep_for(1s);
    const long settling = node.Process().RssKiB();
    std::this_thread::sleep_for(1500ms);
    const long settled = node.Process().RssKiB();
    RecordProperty("rss_idle_kib", std::to_string(idle));
    RecordProperty("rss_settled_kib", std::to_string(settled));
    EXPECT_LE(settled, idle + kRssAboveIdleKiB) << "idle " << idle / 1024 << " MiB, after the flood " << settled / 1024
                                                << " MiB (peak " << guard.PeakKiB() / 1024 << " MiB)";
    EXPECT_LE(settled - settling, kRssGrowthAfterKiB)
        << "still growing after the flood: " << settling / 1024 << " -> " << settled / 1024 << " MiB";

    // It still answers, at once.
    const std::chrono::milliseconds answer = prober.Ask(kHelloWithin);
    EXPECT_GE(answer.count(), 0) << "no hello answer within " << kHelloWithin.count() << " s after the flood";

    // SIGTERM in the middle of a flood closes the node the normal way.
    flood.Start(socket.Get(), to, kind, kFloodCount, 30s);
    std::this_thread::sleep_for(500ms);
    const auto asked = std::chrono::steady_clock::now();
    node.Process().Signal(SIGTERM);
    const int status = node.Process().WaitForExit(kCloseWithin);
    const double closeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    flood.Stop();
    guard.Stop();
    RecordProperty("close_seconds_during_flood", std::to_string(closeSeconds));
    EXPECT_FALSE(guard.Tripped()) << "resident memory passed the kill limit during the second flood";
    EXPECT_EQ(status, 0) << "SIGTERM during the flood: " << (status < 0 ? "not closed within the bound" : "exit status")
                         << " " << status;
    node.Process().Kill();
    const std::vector<std::string> lines = testsupport::RunLogLines(node.Folder());
    // The status lines are capped, so the log's first lines may have gone;
    // the close's own lines are the last ones and must be there.
    ASSERT_FALSE(lines.empty()) << "no run log written";
    EXPECT_TRUE(Contains(lines, "Form is closing, setting OwnerForm = NULL"));
    EXPECT_TRUE(Contains(lines, "Terminating UDP thread."));
    EXPECT_EQ(SanitizerReport(node.StderrText()), "");
}

INSTANTIATE_TEST_SUITE_P(Lan, NodeUnderFlood, ::testing::ValuesIn(testsupport::kSingleFloodKinds),
                         [](const auto& info) { return std::string(FloodKindName(info.param)); });


// ------------------------------------------- stray chunks from a known host

// A host that said hello (or one forging such a host's address and UID)
// sends later chunks of files it never announced, as fast as it can: each
// could be a file whose first chunk was lost, so the node may ask for a
// few, but never more than one sender could have lost, and never more (in
// datagrams or bytes) than the host sent. Hellos are answered within a
// second all through the flood and after it: a peer marks a node that does
// not answer for 16 s inactive.
class StrayChunkFlood : public ::testing::TestWithParam<bool> {};

constexpr double kVictimUid = 9902;
constexpr auto kStrayFloodFor = 4s;
constexpr auto kHelloWithinUnderStrays = 1s;

TEST_P(StrayChunkFlood, HellosAreAnsweredWithinASecondAndNoMoreIsSentBackThanCame)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    const bool forged = GetParam();
    // 1 the node, 2 the flooding host (and the prober), 3 the host it forges.
    NetLab lab(3);
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    testsupport::ScratchFolder scratch;
    const NodeProfile profile = FloodTarget();
    LabNode node;
    ASSERT_NO_FATAL_FAILURE(LaunchFloodTarget(lab, scratch, profile, node));
    const sockaddr_in to = Endpoint(lab.Address(1), kReadPort);
    HelloProber prober;
    ASSERT_TRUE(prober.Open(lab, 2, kProbePort, kProbeUid, to, profile.Uid));
    ASSERT_GE(prober.Ask(10s).count(), 0) << "the idle node does not answer a hello";

    // The host the node knows, and counts what reaches: the flooder itself,
    // or the one whose address and UID the flood carries.
    const double uid = forged ? kVictimUid : testsupport::kFloodSenderUid;
    testsupport::KnownHost known;
    ASSERT_TRUE(known.Open(lab, forged ? 3 : 2, kFloodPort, uid, to));
    known.Start();
    testsupport::UniqueFd forger;
    if (forged) {
        forger = lab.OpenUdpSocket(2, lab.Address(3), kFloodPort + 1, true);
        ASSERT_TRUE(forger.Valid()) << "no socket with another host's address";
    }
    const int fd = forged ? forger.Get() : known.Fd();
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    std::this_thread::sleep_for(1s); // its hello is in

    FloodSender flood;
    prober.StartWatching(kHelloWithinUnderStrays);
    flood.Start(fd, to, FloodKind::UnknownLaterChunks, kFloodCount, kStrayFloodFor, 0, uid);
    const FloodFigures figures = flood.Wait();
    // The requests it made are still being sent and answered meanwhile.
    std::this_thread::sleep_for(6s);
    prober.StopWatching();
    std::this_thread::sleep_for(1s);
    known.Stop();
    RecordProperty("datagrams_per_second", std::to_string(static_cast<long>(figures.Rate())));
    RecordProperty("longest_hello_ms", std::to_string(prober.Longest().count()));
    RecordProperty("datagrams_back", std::to_string(known.Datagrams()));
    RecordProperty("bytes_back", std::to_string(known.Bytes()));
    EXPECT_GE(figures.Sent, 30'000u) << figures.Rate() << "/s";
    EXPECT_EQ(prober.Unanswered(), 0) << prober.Unanswered() << " of " << prober.Asked()
                                      << " hellos got no answer within 1 s (longest " << prober.Longest().count()
                                      << " ms)";
    EXPECT_GT(known.Datagrams(), 0u) << "nothing was asked for: the flood did not come from a known sender";
    EXPECT_LE(known.Datagrams(), figures.Sent);
    EXPECT_LE(known.Bytes(), figures.Bytes);
    // One sender's window at once, and a rate while the flood lasted.
    const std::uint64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(kStrayFloodFor).count() + 1;
    EXPECT_LE(known.Datagrams(), kMaxStrayFirstChunksPerAddress + seconds * kStrayFirstChunksPerSecondPerAddress);

    node.Process().Signal(SIGTERM);
    EXPECT_EQ(node.Process().WaitForExit(kCloseWithin), 0);
    node.Process().Kill();
    EXPECT_EQ(SanitizerReport(node.StderrText()), "");
}

INSTANTIATE_TEST_SUITE_P(Lan, StrayChunkFlood, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "UnderAnotherHostsAddress" : "FromThePeer"); });

// ------------------------------------------------------- a LAN of four

// Datagrams the kernel dropped for a full queue at a process's UDP port (its
// namespace's table); -1 when the port is not found.
long UdpDrops(pid_t pid, int port)
{
    const std::vector<std::string> row = testsupport::UdpTableRow(pid, port);
    return row.size() > 2 ? std::stol(row.back()) : -1;
}

// 1 floods bob and carol with every kind but texts in turn (texts would push
// the honest ones out of the 50-line chat log), from two sockets at once, at
// 20,000 datagrams a second each: ten times the lowest rate that once swamped a node,
// yet one a sound node works through (the full-rate floods are the tests
// above; at full rate a queue that overflows loses honest texts as well),
// while alice sends them a group text and bob a sealed file, and bob sends
// alice a private text. UDP loses what a full queue cannot take, and nothing
// of the node sends a text twice, so a text that does not show within 5 s is
// sent again, as a person would, at most three times; likewise the file once
// after 30 s (all three copies of its first chunk may be lost). What shows
// must be whole, and the file byte-identical. Alice is not flooded: the
// receipt goes out once only, and must reach her.
TEST(FloodLan, HonestNodesGetTextsAndAFileThroughWhileAHostFloods)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    NetLab lab(4);
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    testsupport::ScratchFolder scratch;
    const std::vector<NodeProfile> profiles = {{QStringLiteral("alice"), 8102, true, "four of us"},
                                         {QStringLiteral("bob"), 8103, true, "four of us"},
                                         {QStringLiteral("carol"), 8104, true, "four of us"}};
    std::vector<std::unique_ptr<LabNode>> nodes;
    const std::string failed = testsupport::StartNodes(lab, scratch / "", profiles, QVN_TEST_NODE_BINARY, nodes, 2);
    ASSERT_TRUE(failed.empty()) << failed;
    LabNode& alice = *nodes[0];
    LabNode& bob = *nodes[1];
    LabNode& carol = *nodes[2];
    ASSERT_TRUE(testsupport::EveryoneListsEveryone(nodes, {8102, 8103, 8104})) << "the three did not find each other";
    alice.Command("speed 5");

    std::vector<std::unique_ptr<MemoryGuard>> guards;
    for (auto& node : nodes) {
        guards.push_back(std::make_unique<MemoryGuard>());
        guards.back()->Start(node->Process().Pid(), node->Process().RssKiB() + kRssKillAboveIdleKiB);
    }
    testsupport::UniqueFd sockets[2] = {lab.OpenUdpSocket(1, lab.Address(1), kFloodPort),
                                        lab.OpenUdpSocket(1, lab.Address(1), kFloodPort + 1)};
    FloodSender floods[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(sockets[i].Valid());
        floods[i].Start(sockets[i].Get(), Endpoint(lab.Address(3 + i), kReadPort), FloodKind::Mixed, kFloodCount, 120s,
                        kLanFloodPerSecond);
    }
    std::this_thread::sleep_for(1s);

    struct Text {
        const char* Name;
        LabNode& From;
        std::string Command;
        QString Body;
        std::vector<std::pair<LabNode*, QString>> ShownAs; // where, under which label
    };
    const QString group = QStringLiteral("to everyone through the flood \u00e9\u20ac ") + QString::fromUcs4(U"\U0001F600")
                          + QString(900, QChar('g'));
    const QString whisper = QStringLiteral("only for alice, through the flood");
    Text texts[] = {
        {"group text of two sealed parts", alice, "group " + Escape(group), group,
         {{&alice, QStringLiteral("(-- YOU --)")}, {&bob, QStringLiteral("alice")}, {&carol, QStringLiteral("alice")}}},
        {"private text", bob, "private alice " + Escape(whisper), whisper, {{&alice, QStringLiteral("bob")}}},
    };
    const QString fileName = QStringLiteral("through-the-flood.bin");
    const QByteArray fileBytes = PatternBytes(300000, 11);
    fs::create_directories(alice.Folder() + "/out");
    const std::string source = alice.Folder() + "/out/" + fileName.toStdString();
    {
        QFile file(QString::fromStdString(source));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(fileBytes) == fileBytes.size());
    }
    ASSERT_EQ(alice.Command("sendfile bob " + source), std::vector<std::string>{"started 1"});

    for (Text& text : texts) {
        SCOPED_TRACE(text.Name);
        int sends = 0;
        bool everywhere = false;
        while (!everywhere && sends < 3) {
            const std::vector<std::string> answer = text.From.Command(text.Command);
            ASSERT_FALSE(answer.empty()) << "the sender's command line does not answer"
                                         << (guards[&text.From == &alice ? 0 : 1]->Tripped()
                                                 ? ": its memory passed the kill limit"
                                                 : "");
            ++sends;
            everywhere = WaitUntil(
                [&] {
                    return std::all_of(text.ShownAs.begin(), text.ShownAs.end(),
                                       [&](const auto& shown) { return shown.first->HasChatText(shown.second, text.Body); });
                },
                5s, 100ms);
        }
        RecordProperty(std::string("sends_of_") + (text.Name[0] == 'g' ? "group" : "private") + "_text", sends);
        EXPECT_TRUE(everywhere) << "not shown whole everywhere after " << sends << " sends";
    }

    const std::string target = bob.Folder() + "/FILES/FILES/" + fileName.toStdString();
    const auto arrived = [&] { return fs::exists(target) && bob.ListsReceived(fileName, fileBytes.size()); };
    int fileSends = 1;
    if (!WaitUntil(arrived, 30s, 250ms)) {
        ++fileSends;
        ASSERT_EQ(alice.Command("sendfile bob " + source), std::vector<std::string>{"started 1"});
    }
    const bool delivered = WaitUntil(arrived, 60s, 250ms);
    FloodFigures figures[2] = {floods[0].Stop(), floods[1].Stop()};
    RecordProperty("file_sends", fileSends);
    RecordProperty("flood_per_second_at_bob", std::to_string(static_cast<long>(figures[0].Rate())));
    RecordProperty("flood_per_second_at_carol", std::to_string(static_cast<long>(figures[1].Rate())));
    RecordProperty("datagrams_dropped_at_bob", std::to_string(UdpDrops(bob.Process().Pid(), kReadPort)));
    for (std::size_t i = 0; i < guards.size(); ++i) {
        guards[i]->Stop();
        EXPECT_FALSE(guards[i]->Tripped()) << profiles[i].Nick.toStdString() << " passed the memory kill limit";
    }
    ASSERT_TRUE(delivered) << "the file did not arrive at bob";
    EXPECT_TRUE(ReadAll(target) == fileBytes) << "the file differs at bob";
    const QString receipt = QStringLiteral("File \"") + fileName + QStringLiteral("\" reception confirmed by bob");
    EXPECT_TRUE(WaitUntil([&] { return alice.ChatContains(receipt); }, 10s, 100ms)) << "no receipt at alice";

    testsupport::SignalNodes(nodes);
    for (auto& node : nodes) {
        EXPECT_EQ(node->Process().WaitForExit(kCloseWithin), 0) << node->Profile().Nick.toStdString();
        node->Process().Kill();
        EXPECT_EQ(SanitizerReport(node->StderrText()), "");
    }
}

} // namespace
