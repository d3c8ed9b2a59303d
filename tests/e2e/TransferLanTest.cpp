// Files between real nodes on a small LAN of network namespaces: what a
// person sends arrives byte for byte in the peer's download folder, with the
// receipt back at the sender, also through loss; what must not be sent is
// refused with a clear status line and nothing leaves.
#include "LabNodes.h"
#include "support/NetLab.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferLimits.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <ctime>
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
using testsupport::Unescape;
using testsupport::WaitUntil;
using testsupport::WriteAll;

constexpr std::uint16_t kReadPort = 57161;

// One lab for the whole suite: starting nodes and waiting for discovery is
// the slow part, and every test here uses different file names.
//   1 alice (plain)   2 bob (sealed)   3 carol (sealed, same pass phrase)   4 dave (plain)
class TransferLan : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!NetLab::Possible())
            return;
        const std::vector<NodeProfile> profiles = {{QStringLiteral("alice"), 6001, false, ""},
                                             {QStringLiteral("bob"), 6002, true, "open sesame"},
                                             {QStringLiteral("carol"), 6003, true, "open sesame"},
                                             {QStringLiteral("dave"), 6004, false, ""}};
        s_Scratch = std::make_unique<testsupport::ScratchFolder>();
        s_Lab = std::make_unique<NetLab>(static_cast<int>(profiles.size()));
        if (!s_Lab->Ready()) {
            s_Error = s_Lab->Error();
            return;
        }
        s_Error = testsupport::StartNodes(*s_Lab, *s_Scratch / "", profiles, QVN_TEST_NODE_BINARY, s_Nodes);
        if (!s_Error.empty())
            return;
        std::vector<double> uids;
        for (const NodeProfile& profile : profiles)
            uids.push_back(profile.Uid);
        if (!testsupport::EveryoneListsEveryone(s_Nodes, uids)) {
            s_Error = "the nodes did not all find each other";
            return;
        }
        for (auto& node : s_Nodes) {
            node->Command("speed 5");
            fs::create_directories(node->Folder() + "/out");
        }
        s_Ready = true;
    }
    static void TearDownTestSuite()
    {
        e2e::ExpectNodesCloseCleanly(s_Nodes);
        s_Nodes.clear();
        s_Lab.reset();
        s_Scratch.reset();
    }
    void SetUp() override
    {
        if (!NetLab::Possible())
            GTEST_SKIP() << "network namespaces need root and ip";
        ASSERT_TRUE(s_Ready) << s_Error;
    }

    static LabNode& Node(int index) { return *s_Nodes.at(static_cast<std::size_t>(index - 1)); }
    static QString Nick(int index) { return Node(index).Profile().Nick; }
    // The download folder is <node>/FILES; received files go to its FILES/.
    static std::string FilesFolder(int index) { return Node(index).FilesFolder(); }

    // A file of the sender's own, outside any download folder.
    static std::string MakeSource(int sender, const std::string& name, const QByteArray& bytes)
    {
        const std::string path = Node(sender).Folder() + "/out/" + name;
        EXPECT_TRUE(WriteAll(path, bytes)) << path;
        return path;
    }

    static std::vector<std::string> Lines(int node, const std::string& command, const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& line : Node(node).Command(command))
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line.substr(prefix.size()));
        return out;
    }
    static bool MemoHas(int node, const QString& text) { return Node(node).MemoContains(text); }
    // Whether the receiver lists a finished transfer of this name and size.
    static bool ListsReceived(int node, const QString& name, std::size_t size)
    {
        return Node(node).ListsReceived(name, size);
    }
    // The sender's record of a send of this name: -1 none, else Confirmed.
    static int SendConfirmed(int node, const QString& name)
    {
        const std::map<QString, bool> sends = Node(node).SendsByName();
        const auto send = sends.find(name);
        return send == sends.end() ? -1 : send->second ? 1 : 0;
    }
    static bool HasReceiptLine(int node, const QString& name, const QString& by)
    {
        const QString text = QStringLiteral("File \"") + name + QStringLiteral("\" reception confirmed by ") + by;
        return Node(node).ChatContains(text);
    }
    static std::vector<std::string> TempFiles(int node)
    {
        std::vector<std::string> temps;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(FilesFolder(node), ec))
            if (entry.path().filename().string().rfind(".tmp_", 0) == 0)
                temps.push_back(entry.path().filename().string());
        return temps;
    }

    // Waits for the file whole at the receiver and its receipt at the sender.
    static void ExpectDelivered(int sender, int receiver, const QString& name, const QByteArray& bytes,
                                std::chrono::milliseconds limit)
    {
        const std::string target = FilesFolder(receiver) + name.toStdString();
        const bool arrived = WaitUntil(
            [&] { return fs::exists(target) && ListsReceived(receiver, name, static_cast<std::size_t>(bytes.size())); },
            limit, 100ms);
        ASSERT_TRUE(arrived) << name.toStdString() << " did not arrive at node " << receiver;
        EXPECT_TRUE(ReadAll(target) == bytes) << name.toStdString() << " differs at node " << receiver;
        EXPECT_TRUE(WaitUntil([&] { return HasReceiptLine(sender, name, Nick(receiver)); }, 10s, 100ms))
            << "no receipt line for " << name.toStdString() << " from " << Nick(receiver).toStdString();
        EXPECT_EQ(SendConfirmed(sender, name), 1) << name.toStdString();
    }

    static std::unique_ptr<testsupport::ScratchFolder> s_Scratch;
    static std::unique_ptr<NetLab> s_Lab;
    static std::vector<std::unique_ptr<LabNode>> s_Nodes;
    static bool s_Ready;
    static std::string s_Error;
};
std::unique_ptr<testsupport::ScratchFolder> TransferLan::s_Scratch;
std::unique_ptr<NetLab> TransferLan::s_Lab;
std::vector<std::unique_ptr<LabNode>> TransferLan::s_Nodes;
bool TransferLan::s_Ready = false;
std::string TransferLan::s_Error;

// Plain alice -> dave and sealed bob -> carol, at the chunk borders and at a
// few MB, all under way at once; afterwards no temporary file is left.
TEST_F(TransferLan, FilesCrossWholePlainAndSealedWithTheirReceipt)
{
    struct Case {
        const char* Name;
        int Sender;
        int Receiver;
        std::size_t Size;
    };
    using transfer::FirstChunkBytes;
    const Case cases[] = {
        {"plain-one-byte", 1, 4, 1},
        {"plain-first-chunk-full", 1, 4, FirstChunkBytes(false)},
        {"plain-second-chunk-of-one-byte", 1, 4, FirstChunkBytes(false) + 1},
        {"plain-3MB", 1, 4, 3u << 20},
        {"sealed-one-byte", 2, 3, 1},
        {"sealed-first-chunk-full", 2, 3, FirstChunkBytes(true)},
        {"sealed-second-chunk-of-one-byte", 2, 3, FirstChunkBytes(true) + 1},
        {"sealed-3MB", 2, 3, 3u << 20},
    };
    std::vector<QByteArray> contents;
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        contents.push_back(PatternBytes(c.Size, seed++));
        const std::string path = MakeSource(c.Sender, std::string(c.Name) + ".bin", contents.back());
        const std::vector<std::string> answer =
            Node(c.Sender).Command("sendfile " + Nick(c.Receiver).toStdString() + " " + path);
        ASSERT_EQ(answer, std::vector<std::string>{"started 1"}) << c.Name;
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Name);
        ExpectDelivered(cases[i].Sender, cases[i].Receiver, QString::fromLatin1(cases[i].Name) + QStringLiteral(".bin"),
                        contents[i], 60s);
    }
    for (int receiver : {3, 4})
        EXPECT_TRUE(WaitUntil([&] { return TempFiles(receiver).empty(); }, 5s, 100ms))
            << "node " << receiver << " keeps " << TempFiles(receiver).front();
}

// Loss on the receiver's read port hits chunks and resent chunks alike; the
// request waves bring the file in whole all the same.
class TransferLoss : public TransferLan, public ::testing::WithParamInterface<int> {};

TEST_P(TransferLoss, FileArrivesWholeThroughRandomLossAtTheReceiver)
{
    const int percent = GetParam();
    ASSERT_TRUE(s_Lab->DropUdpPercent(4, kReadPort, percent));
    // Removed also when the test fails, so that the tests after it run clean.
    struct LossRule {
        ~LossRule() { EXPECT_EQ(s_Lab->RunIn(4, {"nft", "delete", "table", "inet", "qvnloss"}), 0); }
    } rule;
    const QString name = QStringLiteral("lossy-%1.bin").arg(percent);
    const QByteArray bytes = PatternBytes(3u << 19, 100 + static_cast<std::uint32_t>(percent)); // 1.5 MB
    const std::string path = MakeSource(1, name.toStdString(), bytes);
    ASSERT_EQ(Node(1).Command("sendfile dave " + path), std::vector<std::string>{"started 1"});
    // Only the first chunk names a transfer, and it goes out three times; when
    // the loss takes all three (0.8 % at 20 %), no receiver can ask for it
    // again. That one case is sent anew, as a person would.
    const QString firstChunk = QStringLiteral("Received first chunk for \"") + name + QLatin1Char('"');
    if (!WaitUntil([&] { return MemoHas(4, firstChunk); }, 10s, 100ms)) {
        RecordProperty("first_chunk_lost", 1);
        ASSERT_EQ(Node(1).Command("sendfile dave " + path), std::vector<std::string>{"started 1"});
    }
    ExpectDelivered(1, 4, name, bytes, 90s);
    // The loss was real: the receiver had to ask for chunks again.
    EXPECT_TRUE(MemoHas(4, QStringLiteral(": NACK wave #1 requested")));
    EXPECT_TRUE(WaitUntil([&] { return TempFiles(4).empty(); }, 5s, 100ms));
}
INSTANTIATE_TEST_SUITE_P(Lan, TransferLoss, ::testing::Values(5, 20),
                         [](const auto& info) { return std::to_string(info.param) + "Percent"; });

// A large file through 5 % loss: thousands of chunks lost, fetched by many
// waves in flight at once, each asking only for what is not on its way.
TEST_F(TransferLan, ALargeFileThroughFivePercentLossArrivesWholeWithItsReceipt)
{
    ASSERT_TRUE(s_Lab->DropUdpPercent(4, kReadPort, 5));
    struct LossRule {
        ~LossRule() { EXPECT_EQ(s_Lab->RunIn(4, {"nft", "delete", "table", "inet", "qvnloss"}), 0); }
    } rule;
    const QString name = QStringLiteral("lossy-64MB.bin");
    const QByteArray bytes = PatternBytes(64u << 20, 64);
    const std::string path = MakeSource(1, name.toStdString(), bytes);
    ASSERT_EQ(Node(1).Command("sendfile dave " + path), std::vector<std::string>{"started 1"});
    const QString firstChunk = QStringLiteral("Received first chunk for \"") + name + QLatin1Char('"');
    if (!WaitUntil([&] { return MemoHas(4, firstChunk); }, 10s, 100ms)) {
        RecordProperty("first_chunk_lost", 1);
        ASSERT_EQ(Node(1).Command("sendfile dave " + path), std::vector<std::string>{"started 1"});
    }
    ExpectDelivered(1, 4, name, bytes, 120s);
    EXPECT_TRUE(WaitUntil([&] { return TempFiles(4).empty(); }, 5s, 100ms));
}

// "Send File to ALL" with two files: each file goes to every active peer in
// turn, the sealed receivers included.
TEST_F(TransferLan, BatchOfTwoFilesReachesEveryPeer)
{
    const QByteArray first = PatternBytes(400000, 7);
    const QByteArray second = PatternBytes(250000, 8);
    const std::string a = MakeSource(1, "batch-a.bin", first);
    const std::string b = MakeSource(1, "batch-b.bin", second);
    EXPECT_TRUE(Node(1).Command("sendall " + a + " " + b).empty()) << "the batch showed a message box";
    for (int receiver : {2, 3, 4}) {
        SCOPED_TRACE("node " + std::to_string(receiver));
        ExpectDelivered(1, receiver, QStringLiteral("batch-a.bin"), first, 60s);
        ExpectDelivered(1, receiver, QStringLiteral("batch-b.bin"), second, 60s);
    }
}

// "Send File to ALL" with a dozen files; once the first has gone out, the
// person drops a file on bob's row, or picks more files for all. The new
// pick waits behind the batch: every file reaches every peer it was picked
// for, nothing is said to have failed, and the queued sends' label stays up
// until the last file is out.
TEST_F(TransferLan, APickMadeWhileABatchIsSentJoinsItAndEveryFileArrives)
{
    struct Case {
        const char* Name;
        bool Drop; // on bob's row; otherwise "Send File to ALL" again
        int Files;
    };
    const Case cases[] = {{"drop", true, 1}, {"again", false, 3}};
    constexpr int kBatch = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Name, bytes and the nodes it was picked for.
        struct Picked {
            QString Name;
            QByteArray Bytes;
            std::vector<int> Receivers;
        };
        std::vector<Picked> picked;
        std::string batch, joined;
        for (int i = 0; i < kBatch + c.Files; ++i) {
            const bool late = i >= kBatch;
            const QString name = QStringLiteral("%1-%2-%3.bin")
                                     .arg(QLatin1String(c.Name), QLatin1String(late ? "joined" : "batch"))
                                     .arg(i, 2, 10, QLatin1Char('0'));
            const QByteArray bytes = PatternBytes(20000 + 3000 * std::size_t(i), 500 + std::uint32_t(i));
            (late ? joined : batch) += " " + MakeSource(1, name.toStdString(), bytes);
            picked.push_back({name, bytes, late && c.Drop ? std::vector<int>{2} : std::vector<int>{1, 2, 3, 4}});
        }
        EXPECT_TRUE(Node(1).Command("sendall" + batch).empty()) << "the batch showed a message box";
        // The first file is out to alice's own entry and to bob, the first two in UID order.
        ASSERT_TRUE(WaitUntil([&] { return ReadAll(FilesFolder(2) + picked[0].Name.toStdString()) == picked[0].Bytes; },
                              30s, 20ms));
        if (c.Drop)
            EXPECT_EQ(Node(1).Command("drop 6002" + joined), std::vector<std::string>{"dropped 1"});
        else
            EXPECT_TRUE(Node(1).Command("sendall" + joined).empty()) << "the second pick showed a message box";
        EXPECT_EQ(Node(1).Command("qt-visible LabelGeneralFileProgress"), std::vector<std::string>{"visible 1"})
            << "the label went while the batch was still being sent";

        const auto missing = [&] {
            std::vector<std::string> out;
            for (const Picked& p : picked)
                for (int node : p.Receivers)
                    if (ReadAll(FilesFolder(node) + p.Name.toStdString()) != p.Bytes)
                        out.push_back(p.Name.toStdString() + " at node " + std::to_string(node));
            return out;
        };
        std::vector<std::string> left;
        EXPECT_TRUE(WaitUntil([&] { return (left = missing()).empty(); }, 120s, 250ms))
            << left.size() << " transfers missing, the first: " << left.front();
        for (const Picked& p : picked) {
            for (int node : {1, 2, 3, 4}) {
                const bool wanted = std::find(p.Receivers.begin(), p.Receivers.end(), node) != p.Receivers.end();
                if (wanted)
                    EXPECT_TRUE(ListsReceived(node, p.Name, std::size_t(p.Bytes.size())))
                        << p.Name.toStdString() << " not listed at node " << node;
                else
                    EXPECT_FALSE(fs::exists(FilesFolder(node) + p.Name.toStdString()))
                        << p.Name.toStdString() << " reached node " << node << ", which it was not picked for";
            }
        }
        EXPECT_TRUE(WaitUntil(
            [&] {
                return Node(1).Command("qt-visible LabelGeneralFileProgress") == std::vector<std::string>{"visible 0"};
            },
            10s, 100ms))
            << "the label stayed after the last file";
        EXPECT_FALSE(MemoHas(1, QStringLiteral("not sent")));
    }
}

// What cannot be sent is refused at the sender with a status line; nothing
// reaches the peer and no send is recorded.
TEST_F(TransferLan, EmptyAndOversizedFilesAreRefusedAndNothingIsSent)
{
    const std::string empty = MakeSource(1, "empty.bin", QByteArray());
    // Sparse: the file system announces the size, no data is written.
    const std::string huge = MakeSource(1, "huge.bin", QByteArray());
    fs::resize_file(huge, MaxTransferFileSize() + 1);
    struct Case {
        const char* Name;
        std::string Command;
        QString Status;
    };
    const Case cases[] = {
        {"empty file from the peer panel", "sendfile dave " + empty,
         QStringLiteral("Cannot send an empty file: ") + QString::fromStdString(empty)},
        {"oversized file from the peer panel", "sendfile dave " + huge,
         QStringLiteral("File size exceeds 55 GB limit: \"huge.bin\" to dave")},
    };
    const auto received = Lines(4, "received", "recv ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Node(1).Command(c.Command), std::vector<std::string>{"started 1"});
        EXPECT_TRUE(WaitUntil([&] { return MemoHas(1, c.Status); }, 10s, 100ms))
            << "no status line \"" << c.Status.toStdString() << "\"";
    }
    // Through the batch as well: one refusal for each of the four active
    // entries (alice's own included), and the batch goes on to its end.
    ASSERT_TRUE(Node(1).Command("sendall " + empty).empty());
    const auto refusals = [&] {
        const std::vector<QString> memo = Node(1).MemoLog();
        return std::count_if(memo.begin(), memo.end(),
                             [](const QString& line) { return line.contains(QStringLiteral("Cannot send an empty file")); });
    };
    EXPECT_TRUE(WaitUntil([&] { return refusals() == 5; }, 10s, 100ms)) << refusals() << " refusals";
    // The refusal comes before the first chunk, so nothing can still be on its way.
    for (const char* name : {"empty.bin", "huge.bin"}) {
        EXPECT_EQ(SendConfirmed(1, QString::fromLatin1(name)), -1) << name << " has a send record";
        for (int peer : {2, 3, 4})
            EXPECT_FALSE(fs::exists(FilesFolder(peer) + name)) << name << " at node " << peer;
    }
    EXPECT_EQ(Lines(4, "received", "recv "), received);
    EXPECT_TRUE(TempFiles(4).empty());
}

// A second peer sends a file named like the temporary file of a transfer
// under way: the receiver refuses the name, and the first transfer ends with
// its own sender's bytes and its own receipt.
TEST_F(TransferLan, AFileNamedLikeAnotherTransfersTemporaryFileCannotTakeItOver)
{
    const QByteArray big = PatternBytes(48u << 20, 31);
    const std::string bigPath = MakeSource(2, "taken-over.bin", big);
    Node(2).Command("speed 1");
    struct Speed {
        ~Speed() { Node(2).Command("speed 5"); }
    } restore;
    ASSERT_EQ(Node(2).Command("sendfile carol " + bigPath), std::vector<std::string>{"started 1"});
    std::string tempName;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> temps = TempFiles(3);
            if (temps.empty())
                return false;
            tempName = temps.front();
            return true;
        },
        20s, 5ms));
    // Alice (plain) sends carol a file of exactly that name while bob's runs.
    const QByteArray forged = PatternBytes(5000, 32);
    const std::string forgedPath = MakeSource(1, tempName, forged);
    ASSERT_EQ(Node(1).Command("sendfile carol " + forgedPath), std::vector<std::string>{"started 1"});
    const QString refusal = QStringLiteral("Incoming file rejected: invalid file name \"") + QString::fromStdString(tempName);
    EXPECT_TRUE(WaitUntil([&] { return MemoHas(3, refusal); }, 20s, 50ms)) << "no refusal of " << tempName;

    ExpectDelivered(2, 3, QStringLiteral("taken-over.bin"), big, 120s);
    EXPECT_FALSE(HasReceiptLine(1, QString::fromStdString(tempName), Nick(3)));
    EXPECT_NE(SendConfirmed(1, QString::fromStdString(tempName)), 1);
    EXPECT_FALSE(ListsReceived(3, QString::fromStdString(tempName), static_cast<std::size_t>(forged.size())));
    EXPECT_TRUE(WaitUntil([&] { return TempFiles(3).empty(); }, 5s, 100ms));
}

// Another account of the receiving host plants symbolic links at the names
// the next transfers' temporary files will have, pointing outside the
// download folder: the transfer neither writes through them nor replaces
// them, and its file arrives whole.
TEST_F(TransferLan, LinksPlantedAtTheTemporaryNamesAreNotFollowed)
{
    const std::string victim = Node(4).Folder() + "/victim.txt";
    ASSERT_TRUE(WriteAll(victim, "precious"));
    std::vector<std::string> planted;
    struct Unplant {
        std::vector<std::string>& links;
        ~Unplant()
        {
            std::error_code ignored;
            for (const std::string& link : links)
                fs::remove(link, ignored);
        }
    } unplant{planted};
    // Nothing may have arrived at this node yet, so its files folder may not exist.
    std::error_code made;
    fs::create_directories(FilesFolder(4), made);
    ASSERT_FALSE(made) << made.message();
    // A FileID is the sender's local time to the second (rounded in the
    // name): every second of the next half minute, in local time and in UTC.
    const std::time_t now = std::time(nullptr);
    for (int offset = -2; offset <= 30; ++offset) {
        const std::time_t at = now + offset;
        for (bool utc : {false, true}) {
            std::tm parts{};
            if (utc)
                gmtime_r(&at, &parts);
            else
                localtime_r(&at, &parts);
            char name[64];
            std::strftime(name, sizeof name, ".tmp_00%Y%m%d%H%M%S.dat", &parts);
            const std::string link = FilesFolder(4) + name;
            std::error_code ec;
            fs::create_symlink(victim, link, ec);
            if (!ec)
                planted.push_back(link);
        }
    }
    ASSERT_FALSE(planted.empty());
    const QByteArray bytes = PatternBytes(300000, 33);
    const std::string path = MakeSource(1, "through-links.bin", bytes);
    ASSERT_EQ(Node(1).Command("sendfile dave " + path), std::vector<std::string>{"started 1"});
    ExpectDelivered(1, 4, QStringLiteral("through-links.bin"), bytes, 60s);
    EXPECT_EQ(ReadAll(victim), QByteArray("precious")) << "a peer's bytes went through a planted link";
    for (const std::string& link : planted)
        EXPECT_TRUE(fs::is_symlink(link)) << link << " was replaced";
    EXPECT_FALSE(MemoHas(4, QStringLiteral("Cannot create temp file")));
}

// A sender closed (SIGTERM) in the middle of a transfer: both nodes close
// cleanly, and on their next start each loads its record files with the
// transfer finished before still in them.
TEST(TransferRestart, ClosingTheSenderMidTransferLeavesTheRecordFilesWhole)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    testsupport::ScratchFolder scratch;
    NetLab lab(2);
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    const std::vector<NodeProfile> profiles = {{QStringLiteral("erin"), 6101, false, ""},
                                         {QStringLiteral("frank"), 6102, false, ""}};
    std::vector<std::unique_ptr<LabNode>> started;
    const std::string failed = testsupport::StartNodes(lab, scratch / "", profiles, QVN_TEST_NODE_BINARY, started);
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(testsupport::EveryoneListsEveryone(started, {6101, 6102}));
    LabNode* nodes[2] = {started[0].get(), started[1].get()};
    const std::string out = nodes[0]->Folder() + "/out/";
    fs::create_directories(out);
    const QByteArray small = PatternBytes(5000, 21);
    ASSERT_TRUE(WriteAll(out + "before.bin", small));
    const std::string big = out + "interrupted.bin";
    ASSERT_TRUE(WriteAll(big, PatternBytes(64u << 20, 22)));
    const std::string files = nodes[1]->FilesFolder();

    ASSERT_EQ(nodes[0]->Command("sendfile frank " + out + "before.bin"), std::vector<std::string>{"started 1"});
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(files + "before.bin") == small; }, 20s, 100ms));
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const std::string& line : nodes[0]->Command("sent"))
                if (line.rfind("sentfile ", 0) == 0 && line.find("before.bin") != std::string::npos)
                    return true;
            return false;
        },
        10s, 100ms));

    nodes[0]->Command("speed 1");
    ASSERT_EQ(nodes[0]->Command("sendfile frank " + big), std::vector<std::string>{"started 1"});
    // Under way: the receiver's temporary file has grown past its first MB.
    ASSERT_TRUE(WaitUntil([&] { return nodes[1]->LargestTempFileBytes() > (1u << 20); }, 20s, 20ms));
    EXPECT_EQ(nodes[0]->Stop(), 0) << nodes[0]->StderrText();
    EXPECT_EQ(nodes[1]->Stop(), 0) << nodes[1]->StderrText();

    // Both start again in their folders, from the records they wrote.
    const std::string records[2][2] = {{"sentfile ", "sent"}, {"recv ", "received"}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(profiles[i].Nick.toStdString());
        testsupport::LabProcess again;
        const std::string folder = nodes[i]->Folder();
        ASSERT_TRUE(lab.Start(again, i + 1, {folder + "/qvn_test_node"}, folder, nodes[i]->Environment(),
                              folder + "/stderr-again.txt"));
        ASSERT_TRUE(WaitUntil([&] { return again.HasUdpPort(kReadPort) || !again.Running(); }, 30s));
        std::vector<std::string> answer;
        ASSERT_TRUE(again.Ask(records[i][1], answer)) << ReadAll(folder + "/stderr-again.txt").toStdString();
        EXPECT_TRUE(std::any_of(answer.begin(), answer.end(), [&](const std::string& line) {
            return line.rfind(records[i][0], 0) == 0 && line.find("before.bin") != std::string::npos;
        })) << "the record of before.bin did not load";
        EXPECT_EQ(again.Stop(), 0);
        EXPECT_EQ(testsupport::SanitizerReport(ReadAll(folder + "/stderr-again.txt").toStdString()), "");
    }
    EXPECT_EQ(ReadAll(files + "before.bin"), small);
    EXPECT_FALSE(fs::exists(files + "interrupted.bin")) << "an unfinished file took its final name";
}

} // namespace
