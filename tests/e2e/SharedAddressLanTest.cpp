// Senders told apart by what the wire shows, not by the ids they make: two
// nodes on one machine (one address, two port pairs) whose FileIDs run on
// one clock, and a receiver whose address moves while a file comes to it,
// another host taking the address it left.
#include "LabNodes.h"
#include "support/NetLab.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EscapeWord;
using testsupport::LabNode;
using testsupport::NetLab;
using testsupport::NodeProfile;
using testsupport::ReadAll;
using testsupport::WaitUntil;
using testsupport::WriteAll;

// A file of the node's own, outside its download folder: bytes that differ
// from file to file and from node to node.
QByteArray MakeSource(LabNode& node, const std::string& name, std::size_t size, int seed, std::string& paths)
{
    QByteArray bytes(qsizetype(size), '\0');
    std::uint32_t x = 2463534242u + std::uint32_t(seed);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    const std::string path = node.Folder() + "/out/" + name;
    fs::create_directories(node.Folder() + "/out");
    EXPECT_TRUE(WriteAll(path, bytes)) << path;
    paths += " " + EscapeWord(QString::fromStdString(path));
    return bytes;
}

// The FileIDs of a node's sends, as it lists them.
std::set<std::string> SendIds(LabNode& node)
{
    std::set<std::string> ids;
    for (const std::string& line : node.Command("sent"))
        if (line.rfind("send ", 0) == 0) {
            std::istringstream fields(line.substr(5));
            std::string id;
            fields >> id;
            ids.insert(id);
        }
    return ids;
}

bool Lists(LabNode& node, double uid, const std::string& addressPrefix = {})
{
    for (const testsupport::PeerRow& row : node.Peers())
        if (row.Uid == uid && row.Active && row.Address.rfind(addressPrefix, 0) == 0)
            return true;
    return false;
}

constexpr double kRitaUid = 8001;
constexpr double kAnnUid = 8002;
constexpr double kBenUid = 8003;

// Ann and Ben run on one machine (ports 57161/57297 and 57162/57298) and
// pick files for Rita at the same moment: their ids run on one clock, so
// most of Ann's FileIDs are Ben's too. Every file arrives whole at Rita, under
// its own name, and every send is confirmed to the node that made it.
TEST(SharedAddressLan, TwoNodesAtOneAddressSendingOneIdRunToOneReceiverAreBothWhole)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    testsupport::ScratchFolder scratch;
    NetLab lab(2);
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    NodeProfile rita{QStringLiteral("rita"), kRitaUid};
    NodeProfile ann{QStringLiteral("ann"), kAnnUid};
    ann.Namespace = 2;
    NodeProfile ben{QStringLiteral("ben"), kBenUid};
    ben.Namespace = 2;
    ben.ReadPort = 57162;
    ben.WritePort = 57298;
    std::vector<std::unique_ptr<LabNode>> nodes;
    const std::string failed = testsupport::StartNodes(lab, scratch / "", {rita, ann, ben}, QVN_TEST_NODE_BINARY, nodes);
    ASSERT_TRUE(failed.empty()) << failed;
    LabNode& ritaNode = *nodes[0];
    LabNode& annNode = *nodes[1];
    LabNode& benNode = *nodes[2];
    ASSERT_TRUE(WaitUntil(
        [&] { return Lists(ritaNode, kAnnUid) && Lists(ritaNode, kBenUid) && Lists(annNode, kRitaUid) && Lists(benNode, kRitaUid); },
        25s, 200ms));

    constexpr int kFiles = 120;
    struct Sent {
        std::string Name;
        QByteArray Bytes;
    };
    std::vector<Sent> sent;
    std::string annPaths;
    std::string benPaths;
    for (int i = 0; i < kFiles; ++i) {
        // From one chunk to a few dozen, the chunk borders among them.
        const std::size_t size = i == 0 ? 1 : i == 1 ? 1060 : i == 2 ? 1061 : 1 + (std::size_t(i) * 7919) % 40000;
        const std::string annName = "ann-" + std::to_string(i) + ".bin";
        const std::string benName = "ben-" + std::to_string(i) + ".bin";
        sent.push_back({annName, MakeSource(annNode, annName, size, i, annPaths)});
        sent.push_back({benName, MakeSource(benNode, benName, size + 3, 1000 + i, benPaths)});
    }
    for (auto& node : nodes)
        node->Command("speed 5");
    ASSERT_EQ(annNode.Command("sendpeer rita" + annPaths), std::vector<std::string>{"picked " + std::to_string(kFiles)});
    ASSERT_EQ(benNode.Command("sendpeer rita" + benPaths), std::vector<std::string>{"picked " + std::to_string(kFiles)});

    const auto whole = [&](const Sent& file) {
        return ReadAll(ritaNode.FilesFolder() + file.Name) == file.Bytes;
    };
    const auto confirmed = [&] {
        const std::map<QString, bool> annSends = annNode.SendsByName();
        const std::map<QString, bool> benSends = benNode.SendsByName();
        return std::all_of(sent.begin(), sent.end(), [&](const Sent& file) {
            const std::map<QString, bool>& sends = file.Name[0] == 'a' ? annSends : benSends;
            const auto found = sends.find(QString::fromStdString(file.Name));
            return found != sends.end() && found->second;
        });
    };
    const bool done
        = WaitUntil([&] { return std::all_of(sent.begin(), sent.end(), whole) && confirmed(); }, 120s, 1s);
    std::set<std::string> shared;
    const std::set<std::string> annIds = SendIds(annNode);
    const std::set<std::string> benIds = SendIds(benNode);
    std::set_intersection(annIds.begin(), annIds.end(), benIds.begin(), benIds.end(),
                          std::inserter(shared, shared.begin()));
    // The second pick starts a little after the first (more so in a slow
    // build), so the runs overlap in part; a dozen ids or more, each a file
    // the old key lost, show what the test is for.
    EXPECT_GE(shared.size(), std::size_t(kFiles / 8)) << "the two id runs hardly met: the test shows nothing";
    std::string missing;
    int missed = 0;
    for (const Sent& file : sent)
        if (!whole(file) && ++missed <= 8)
            missing += " " + file.Name;
    EXPECT_TRUE(done) << missed << " not whole at rita:" << missing << "; ids both nodes used: " << shared.size();
    // Each file once, under its own name.
    std::size_t saved = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(ritaNode.FilesFolder(), ec))
        saved += entry.is_regular_file() && entry.path().filename().string()[0] != '.' ? 1 : 0;
    EXPECT_EQ(saved, sent.size());
    e2e::ExpectNodesCloseCleanly(nodes);
}

// Alice sends Bob 8 MiB; some way in, Bob's address moves (same node: a new
// lease) and, once Alice's row of Bob shows the new one, another host takes
// the address Bob left. The file arrives whole and confirmed, and nothing
// of it reaches the host at Bob's old address.
TEST(SharedAddressLan, APeerWhoseAddressMovesMidTransferGetsTheFileAndItsOldAddressNothing)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    constexpr double kAliceUid = 8101;
    constexpr double kBobUid = 8102;
    const std::string kBobsNewAddress = "10.77.0.22";
    testsupport::ScratchFolder scratch;
    NetLab lab(3); // 3: the host that takes Bob's old address later
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    std::vector<std::unique_ptr<LabNode>> nodes;
    const std::string failed = testsupport::StartNodes(
        lab, scratch / "", {{QStringLiteral("alice"), kAliceUid}, {QStringLiteral("bob"), kBobUid}}, QVN_TEST_NODE_BINARY,
        nodes);
    ASSERT_TRUE(failed.empty()) << failed;
    LabNode& alice = *nodes[0];
    LabNode& bob = *nodes[1];
    ASSERT_TRUE(testsupport::EveryoneListsEveryone(nodes, {kAliceUid, kBobUid}));
    // The host listens at Bob's read port from the start; it gets Bob's
    // address only later.
    testsupport::UniqueFd stranger = lab.OpenUdpSocket(3, "0.0.0.0", 57161);
    ASSERT_TRUE(stranger.Valid());
    // 8 MiB take some 4 s on this link: the move comes while they go.
    ASSERT_TRUE(lab.ShapeWayOut(1, "16mbit", "64mb"));

    std::string paths;
    const QByteArray bytes = MakeSource(alice, "moving.bin", 8u << 20, 7, paths);
    alice.Command("speed 5");
    ASSERT_EQ(alice.Command("sendfile bob" + paths), std::vector<std::string>{"started 1"});
    ASSERT_TRUE(WaitUntil([&] { return bob.LargestTempFileBytes() > (1u << 20); }, 20s, 50ms));

    const std::string oldAddress = lab.Address(2);
    ASSERT_FALSE(bob.ListsReceived(QStringLiteral("moving.bin"), bytes.size())) << "the file came before the move";
    // Old first: deleting a primary address deletes the others with it.
    ASSERT_EQ(lab.RunIn(2, {"ip", "addr", "del", oldAddress + "/24", "dev", NetLab::kInterface}), 0);
    ASSERT_EQ(lab.RunIn(2, {"ip", "addr", "add", kBobsNewAddress + "/24", "dev", NetLab::kInterface}), 0);
    ASSERT_EQ(lab.RunIn(2, {"ip", "route", "replace", "255.255.255.255/32", "dev", NetLab::kInterface}), 0);
    ASSERT_TRUE(WaitUntil([&] { return Lists(alice, kBobUid, kBobsNewAddress + ":"); }, 20s, 200ms))
        << "alice's row of bob never showed the new address";
    // From here what Alice sends to Bob's old address reaches the other host.
    ASSERT_TRUE(lab.AddAddress(3, oldAddress));
    lab.RunIn(1, {"ip", "neigh", "flush", "to", oldAddress, "dev", NetLab::kInterface});
    std::uint8_t drain[2048];
    while (recv(stranger.Get(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }

    const bool done = WaitUntil(
        [&] {
            const std::map<QString, bool> sends = alice.SendsByName();
            const auto send = sends.find(QStringLiteral("moving.bin"));
            return ReadAll(bob.FilesFolder() + "moving.bin") == bytes && send != sends.end() && send->second;
        },
        90s, 1s);
    std::error_code ec;
    EXPECT_TRUE(done) << "bob holds " << fs::file_size(bob.FilesFolder() + "moving.bin", ec) << " bytes of it";
    EXPECT_TRUE(alice.ChatContains(QStringLiteral("File \"moving.bin\" reception confirmed by bob")));
    // What is still on its way arrives.
    std::this_thread::sleep_for(1s);
    int chunks = 0;
    int datagrams = 0;
    for (ssize_t got; (got = recv(stranger.Get(), drain, sizeof drain, MSG_DONTWAIT)) > 0;) {
        ++datagrams;
        chunks += (drain[0] == 0xF3 || drain[0] == 0xF4) ? 1 : 0;
    }
    EXPECT_EQ(chunks, 0) << "chunks of the file reached the host at bob's old address (" << datagrams
                         << " datagrams in all)";
    e2e::ExpectNodesCloseCleanly(nodes);
}

} // namespace
