// A sender whose link is slower than it can write: the link is shaped to
// 100 Mbit/s with a queue deeper than the socket buffers, so the sending
// socket's buffer fills. Sends then wait for room instead of failing, and the
// file, the texts of both sides and the receipt all get through.
#include "LabNodes.h"
#include "support/NetLab.h"
#include "transfer/TransferDatagrams.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <chrono>
#include <filesystem>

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

} // namespace
