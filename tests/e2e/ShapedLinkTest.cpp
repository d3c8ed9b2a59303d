// A sender whose link is slower than it can write: the link is shaped to
// 100 Mbit/s with a queue deeper than the socket buffers, so the sending
// socket's buffer fills. Sends then wait for room instead of failing, and the
// file, the texts of both sides and the receipt all get through.
#include "LabNodes.h"
#include "net/IdentityDatagrams.h"
#include "net/OutboundDatagrams.h"
#include "support/Flood.h"
#include "support/NetLab.h"
#include "support/RowNames.h"
#include "transfer/TransferDatagrams.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Escape;
using testsupport::LabNode;
using testsupport::NetLab;
using testsupport::NodeProfile;
using testsupport::PatternBytes;
using testsupport::ReadAll;
using testsupport::RunProgram;
using testsupport::WaitUntil;
using testsupport::WriteAll;
using testsupport::PrintTo; // a failing row prints its name

constexpr double kLinkBitsPerSecond = 100e6;
// A chunk datagram on the wire: 1,201 bytes, UDP, IPv4 and Ethernet headers.
constexpr double kChunkWireBytes = 1201 + 8 + 20 + 14;

TEST(ShapedLink, AFullLinkStillCarriesTheFileTheTextsAndTheReceipt)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    if (RunProgram({"tc", "-V"}) != 0)
        GTEST_SKIP() << "tc (package iproute2) is missing";
    testsupport::ScratchFolder scratch;
    NetLab lab(2);
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    // The sender's way out: 100 Mbit/s, and a queue of 64 MB, far deeper than
    // the 3 MiB send buffer (6 MiB as Linux counts it), so the kernel holds
    // the sender back instead of dropping what the queue cannot take.
    ASSERT_EQ(lab.RunIn(1, {"tc", "qdisc", "add", "dev", NetLab::kInterface, "root", "tbf", "rate", "100mbit", "burst",
                            "64kb", "limit", "64mb"}),
              0);
    const std::vector<NodeProfile> profiles = {{QStringLiteral("gina"), 6201, false, ""},
                                         {QStringLiteral("hank"), 6202, false, ""}};
    std::vector<std::unique_ptr<LabNode>> nodes;
    const std::string failed = testsupport::StartNodes(lab, scratch / "", profiles, QVN_TEST_NODE_BINARY, nodes);
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(testsupport::EveryoneListsEveryone(nodes, {6201, 6202}));
    nodes[0]->Command("speed 5");

    const std::string out = nodes[0]->Folder() + "/out/";
    fs::create_directories(out);
    const QByteArray bytes = PatternBytes(48u << 20, 31);
    const QString name = QStringLiteral("shaped-48MB.bin");
    ASSERT_TRUE(WriteAll(out + name.toStdString(), bytes));
    const double chunks = double(transfer::TotalChunksFor(std::uint64_t(bytes.size()), false));
    const auto linkTime = std::chrono::milliseconds(static_cast<long>(chunks * kChunkWireBytes * 8 / kLinkBitsPerSecond * 1000));

    const std::string files = nodes[1]->FilesFolder();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(nodes[0]->Command("sendfile hank " + out + name.toStdString()), std::vector<std::string>{"started 1"});
    // Under way: the receiver's temporary file holds its first MBs.
    ASSERT_TRUE(WaitUntil(
        [&] { return nodes[1]->LargestTempFileBytes() > (4u << 20) || fs::exists(files + name.toStdString()); }, 30s,
        20ms));

    // While the link is full: a private text out through the full buffer, and
    // a group text from the other side.
    const QString privateText = QStringLiteral("through the full link, privately");
    const QString groupText = QStringLiteral("from the quiet side, to everyone");
    EXPECT_EQ(nodes[0]->Command("private hank " + Escape(privateText)), std::vector<std::string>{"sent 4"});
    const std::vector<std::string> group = nodes[1]->Command("group " + Escape(groupText));
    ASSERT_FALSE(group.empty());
    EXPECT_NE(group[0], "sent 0");

    const std::string target = files + name.toStdString();
    // A functional bound, not a speed goal: about its link time, with room.
    const auto limit = 4 * linkTime + 20s;
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(target) && fs::file_size(target) == std::uintmax_t(bytes.size()); },
                          limit, 100ms))
        << "the file did not arrive within " << limit.count() << " ms (link time " << linkTime.count() << " ms)";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    RecordProperty("link_time_ms", static_cast<int>(linkTime.count()));
    RecordProperty("arrived_after_ms", static_cast<int>(took.count()));
    EXPECT_TRUE(ReadAll(target) == bytes) << "the file differs";

    EXPECT_TRUE(WaitUntil([&] { return nodes[1]->HasChatText(QStringLiteral("gina"), privateText); }, 10s, 100ms))
        << "the private text did not arrive";
    EXPECT_TRUE(WaitUntil([&] { return nodes[0]->HasChatText(QStringLiteral("hank"), groupText); }, 10s, 100ms))
        << "the group text did not arrive";
    EXPECT_TRUE(WaitUntil(
        [&] {
            return nodes[0]->ChatContains(QStringLiteral("File \"") + name + QStringLiteral("\" reception confirmed by hank"));
        },
        20s, 100ms))
        << "no receipt at the sender";
    EXPECT_FALSE(nodes[0]->MemoContains(QStringLiteral("Send failed"))) << "a send failed at the sender";

    e2e::ExpectNodesCloseCleanly(nodes);
}

// ------------------------------------------------ texts beside a transfer

// A speed-5 transfer fills a 1 Mbit/s way out; a private and a group text
// typed then leave at once, since the file senders keep only a few tens of
// milliseconds of the link waiting in the socket, and reach the far node
// within a second.
TEST(TextsBesideATransfer, ReachTheFarNodeWithinASecondOnAOneMbitLink)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    if (RunProgram({"tc", "-V"}) != 0)
        GTEST_SKIP() << "tc (package iproute2) is missing";
    testsupport::ScratchFolder scratch;
    NetLab lab(2);
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    std::vector<std::unique_ptr<LabNode>> nodes;
    // Under way, the link full: the socket holds chunks the link has not taken.
    ASSERT_TRUE(e2e::StartFillingTransfer(lab, scratch / "", 6311, 6312, 24u << 20, 11, nodes));
    LabNode& node = *nodes[0];
    std::this_thread::sleep_for(2s);

    const QString texts[] = {QStringLiteral("beside the file, privately"), QStringLiteral("beside the file, to all")};
    const std::string commands[] = {"private far ", "group "};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(texts[i].toStdString());
        const auto typed = std::chrono::steady_clock::now();
        const std::vector<std::string> answer = node.Command(commands[i] + Escape(texts[i]));
        ASSERT_FALSE(answer.empty());
        EXPECT_NE(answer[0], "sent 0");
        ASSERT_TRUE(WaitUntil([&] { return nodes[1]->HasChatText(QStringLiteral("near"), texts[i]); }, 30s, 20ms))
            << "the text did not arrive";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - typed);
        RecordProperty(i == 0 ? "private_arrived_after_ms" : "group_arrived_after_ms", static_cast<int>(took.count()));
        EXPECT_LE(took, 1s) << "arrived after " << took.count() << " ms";
    }
    const auto [queued, size] = node.SendQueue();
    RecordProperty("socket_unsent_bytes", static_cast<int>(queued));
    e2e::ExpectNodesCloseCleanly(nodes);
}

// ------------------------------------------------ texts before hellos

// A node on a 1 Mbit/s way out, a speed-5 transfer under way, and a crowd of peers each at an address of its own, so that
// every announcement round queues a hello per entry (about 8 s of the link
// for 4,096). A private and a group text typed then go ahead of the hellos
// queued before them: each reaches the far node within what was already in
// the way out when it was typed takes to drain, and a little.
struct CrowdRow {
    const char* name;
    int Peers; // entries of the node's table, itself and the far node included
};

class TextsBeforeHellos : public ::testing::TestWithParam<CrowdRow> {};

constexpr double kSlowLinkBitsPerSecond = 1e6;
constexpr std::uint16_t kCrowdPort = 41000;
constexpr std::uint16_t kNodeReadPort = 57161;
// Beyond the drain of what is ahead: the queue's wait for room, one
// datagram in the wire, the polling of the far node's chat, and what the
// benchmark sees beyond it (up to about a second). Texts behind a round of
// 4,096 hellos would come about 8 s late.
constexpr auto kArrivalAboveDrain = 2s;

// A waiting hello goes after every few entries, so a text to every peer
// shares the way out with one hello per that many of its entries.
std::chrono::milliseconds HellosBetween(int peers)
{
    const double bytes = double(peers) / double(OutboundDatagrams::kEntriesBeforeHello)
                         * double(kHelloPacketSize + 8 + 20 + 14);
    return std::chrono::milliseconds(static_cast<long>(bytes * 8 / kSlowLinkBitsPerSecond * 1000));
}

TEST_P(TextsBeforeHellos, TextsReachTheFarNodeWithinTheDrainOfWhatIsAhead)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    if (RunProgram({"tc", "-V"}) != 0)
        GTEST_SKIP() << "tc (package iproute2) is missing";
    const CrowdRow& row = GetParam();
    testsupport::ScratchFolder scratch;
    NetLab lab(3);
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    std::vector<std::unique_ptr<LabNode>> nodes;
    // Far more than the link carries while the test runs.
    ASSERT_TRUE(e2e::StartFillingTransfer(lab, scratch / "", 6301, 6302, 48u << 20, 5, nodes));
    LabNode& node = *nodes[0];

    testsupport::PeerCrowd crowd;
    ASSERT_TRUE(crowd.Open(lab, 3, kCrowdPort, 700000, row.Peers - 2, testsupport::Endpoint(lab.Address(1), kNodeReadPort),
                           true));
    crowd.Start();
    ASSERT_TRUE(WaitUntil([&] { return node.ActivePeerCount() >= static_cast<std::size_t>(row.Peers); }, 30s, 250ms))
        << "the node lists " << node.ActivePeerCount() << " active peers, not " << row.Peers;
    // An announcement round to every entry has been queued by then.
    std::this_thread::sleep_for(8s);

    struct Text {
        const char* Name = "";
        std::string Command;
        QString Shown;
        std::chrono::steady_clock::time_point Typed;
        std::chrono::milliseconds Drain{0};
        bool Arrived = false;
        std::chrono::milliseconds Took{0};
    };
    Text texts[2];
    texts[0].Name = "private";
    texts[0].Command = "private far ";
    texts[0].Shown = QStringLiteral("private, ahead of the hellos");
    texts[1].Name = "group";
    texts[1].Command = "group ";
    texts[1].Shown = QStringLiteral("to everyone, ahead of the hellos");
    for (Text& text : texts) {
        const long backlog = lab.WayOutBacklogBytes(1);
        ASSERT_GE(backlog, 0) << "no backlog figure from tc";
        text.Drain = std::chrono::milliseconds(static_cast<long>(double(backlog) * 8 / kSlowLinkBitsPerSecond * 1000));
        text.Typed = std::chrono::steady_clock::now();
        const std::vector<std::string> answer = node.Command(text.Command + Escape(text.Shown));
        ASSERT_FALSE(answer.empty());
        EXPECT_NE(answer[0], "sent 0") << text.Name;
    }
    const auto deadline = std::max(texts[0].Typed + texts[0].Drain, texts[1].Typed + texts[1].Drain)
                          + kArrivalAboveDrain + 30s;
    while (std::chrono::steady_clock::now() < deadline && !(texts[0].Arrived && texts[1].Arrived)) {
        for (Text& text : texts)
            if (!text.Arrived && nodes[1]->HasChatText(QStringLiteral("near"), text.Shown)) {
                text.Arrived = true;
                text.Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                                  - text.Typed);
            }
        std::this_thread::sleep_for(50ms);
    }
    crowd.Stop();
    for (const Text& text : texts) {
        SCOPED_TRACE(text.Name);
        RecordProperty(std::string(text.Name) + "_drain_ms", static_cast<int>(text.Drain.count()));
        RecordProperty(std::string(text.Name) + "_arrived_after_ms", static_cast<int>(text.Took.count()));
        ASSERT_TRUE(text.Arrived) << "not at the far node within 30 s past its bound";
        EXPECT_LE(text.Took, text.Drain + kArrivalAboveDrain + HellosBetween(row.Peers))
            << "arrived after " << text.Took.count() << " ms; what was ahead drains in " << text.Drain.count() << " ms";
    }
    e2e::ExpectNodesCloseCleanly(nodes);
}

INSTANTIATE_TEST_SUITE_P(Crowds, TextsBeforeHellos,
                         ::testing::Values(CrowdRow{"ThreeHundredPeers", 300}, CrowdRow{"AFullPeerTable", 4096}),
                         testsupport::RowName{});

} // namespace
