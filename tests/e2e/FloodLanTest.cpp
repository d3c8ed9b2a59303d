// A host on the LAN floods the real node with datagrams no honest node sends,
// as fast as it can. Whatever the kind, the node's memory settles near what it
// held idle, it still answers a hello, and SIGTERM during the flood still
// closes it the normal way. And honest nodes beside a flooding host still get
// their texts and files through whole.
#include "support/Flood.h"
#include "support/NetLab.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <filesystem>
#include <random>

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
using testsupport::NodeSpec;
using testsupport::ReadAll;
using testsupport::WaitUntil;

constexpr std::uint16_t kReadPort = 57161;
constexpr std::uint16_t kProbePort = 40000;
constexpr std::uint16_t kFloodPort = 40100;
constexpr double kProbeUid = 9901;

// Bounds. Memory: what a flood leaves behind stays within 64 MiB of the idle
// node, and grows by no more than 8 MiB once the flood has stopped (a backlog
// still being worked through shows as growth). A node past 1 GiB above idle is
// killed at once, so a fault never takes the machine's memory.
constexpr long kRssAboveIdleKiB = 64 * 1024;
constexpr long kRssGrowthAfterKiB = 8 * 1024;
constexpr long kRssKillAboveIdleKiB = 1024 * 1024;
constexpr auto kFloodFor = 3s;
constexpr auto kHelloWithin = 2s;
// The normal close waits about 3.5 s by itself.
constexpr auto kCloseWithin = 10s;
// Far more than the flood can send in its time: the time ends it.
constexpr std::uint64_t kFloodCount = 100'000'000;

bool Contains(const std::vector<std::string>& lines, const std::string& wanted)
{
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

std::string SanitizerReport(const std::string& err)
{
    return err.find("runtime error:") != std::string::npos || err.find("Sanitizer") != std::string::npos ? err : "";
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
    NodeSpec spec{QStringLiteral("target"), 8001, true, "flood pass phrase"};
    spec.Discovery = false;
    spec.TestNode = false;
    LabNode node;
    ASSERT_TRUE(node.Launch(lab, 1, scratch / "", spec, QVN_NODE_BINARY));
    ASSERT_TRUE(node.WaitUp()) << node.StderrText();

    HelloProber prober;
    ASSERT_TRUE(prober.Open(lab, 2, kProbePort, kProbeUid, Endpoint(lab.Address(1), kReadPort), spec.Uid));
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
    prober.StartWatching(5s);
    flood.Start(socket.Get(), to, kind, kFloodCount, kFloodFor);
    const FloodFigures figures = flood.Wait();
    prober.StopWatching();
    RecordProperty("datagrams_per_second", std::to_string(static_cast<long>(figures.Rate())));
    RecordProperty("longest_hello_ms_during_flood", std::to_string(prober.Longest().count()));
    RecordProperty("hellos_unanswered_during_flood", std::to_string(prober.Unanswered()));
    ASSERT_FALSE(guard.Tripped()) << "resident memory passed " << (idle + kRssKillAboveIdleKiB) / 1024
                                  << " MiB during the flood; the node was killed";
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
    ASSERT_FALSE(lines.empty()) << "no run log written";
    EXPECT_EQ(lines.front(), "MemoLog");
    EXPECT_TRUE(Contains(lines, "Form is closing, setting OwnerForm = NULL"));
    EXPECT_TRUE(Contains(lines, "Terminating UDP thread."));
    EXPECT_EQ(SanitizerReport(node.StderrText()), "");
}

INSTANTIATE_TEST_SUITE_P(Lan, NodeUnderFlood, ::testing::ValuesIn(testsupport::kSingleFloodKinds),
                         [](const auto& info) { return std::string(FloodKindName(info.param)); });

} // namespace
