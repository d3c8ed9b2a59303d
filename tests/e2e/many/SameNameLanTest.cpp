// Files of one name from many senders at once, received by a real node:
// every file is kept whole under a name of its own ("homework (2).txt" and
// on), a sender that sends the name again replaces only its own file, and a
// file the person put in the folder is kept. The chat, the files grid and
// ReceivedFiles.dat name each file as saved. Real nodes in network
// namespaces; the other senders speak the file protocol from one namespace
// with many addresses (support/ChunkPeer.h).
#include "e2e/LabNodes.h"
#include "support/ChunkPeer.h"
#include "support/NetLab.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChunkPeer;
using testsupport::Endpoint;
using testsupport::LabNode;
using testsupport::NetLab;
using testsupport::NodeProfile;
using testsupport::PatternBytes;
using testsupport::ReadAll;
using testsupport::Unescape;
using testsupport::WaitUntil;
using testsupport::WriteAll;

constexpr std::uint16_t kReadPort = 57161;
constexpr double kAliceUid = 6101;
constexpr double kBobUid = 6102;
const QString kName = QStringLiteral("homework.txt");

std::string HostAddress(int i) { return "10.77.0." + std::to_string(100 + i); }
double HostFileId(int host, int round) { return 20250101000000.0 + host * 1000.0 + round / 256.0; }
QString HostNick(int i) { return QStringLiteral("pupil%1").arg(i, 2, 10, QLatin1Char('0')); }

// The names of a ReceivedFiles.dat, in file order: 594-byte records, the
// name at offset 8 in 260 UTF-16LE units.
std::vector<QString> RecordNames(const std::string& path)
{
    const QByteArray bytes = ReadAll(path);
    std::vector<QString> names;
    for (qsizetype at = 0; at + 594 <= bytes.size(); at += 594) {
        QString name;
        for (int unit = 0; unit < 260; ++unit) {
            const auto lo = static_cast<std::uint8_t>(bytes[at + 8 + 2 * unit]);
            const auto hi = static_cast<std::uint8_t>(bytes[at + 9 + 2 * unit]);
            const char16_t c = static_cast<char16_t>(lo | hi << 8);
            if (c == 0)
                break;
            name += QChar(c);
        }
        names.push_back(name);
    }
    return names;
}

// 1 alice, 2 bob (the receiver), 3 the other senders' namespace.
class SameNameLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLab::Possible())
            GTEST_SKIP() << "network namespaces need root and ip";
        FLab = std::make_unique<NetLab>(3);
        ASSERT_TRUE(FLab->Ready()) << FLab->Error();
        const std::vector<NodeProfile> profiles = {{QStringLiteral("alice"), kAliceUid, false, ""},
                                                   {QStringLiteral("bob"), kBobUid, false, ""}};
        const std::string failed = testsupport::StartNodes(*FLab, FScratch / "", profiles, QVN_TEST_NODE_BINARY, FNodes);
        ASSERT_TRUE(failed.empty()) << failed;
        ASSERT_TRUE(testsupport::EveryoneListsEveryone(FNodes, {kAliceUid, kBobUid}));
        for (auto& node : FNodes)
            node->Command("speed 5");
        fs::create_directories(Alice().Folder() + "/out");
        fs::create_directories(Bob().FilesFolder());
    }
    void TearDown() override
    {
        FHosts.clear();
        e2e::ExpectNodesCloseCleanly(FNodes);
    }

    LabNode& Alice() { return *FNodes[0]; }
    LabNode& Bob() { return *FNodes[1]; }

    ChunkPeer& AddHost(int i)
    {
        EXPECT_TRUE(FLab->AddAddress(3, HostAddress(i))) << HostAddress(i);
        FHosts.push_back(std::make_unique<ChunkPeer>());
        ChunkPeer& host = *FHosts.back();
        EXPECT_TRUE(host.Open(*FLab, 3, HostAddress(i), kReadPort, 7101 + i, HostNick(i),
                              Endpoint(FLab->Address(2), kReadPort)))
            << HostAddress(i);
        host.Hello();
        return host;
    }
    bool BobListsActive(const std::vector<double>& uids)
    {
        const std::vector<testsupport::PeerRow> rows = Bob().Peers();
        return std::all_of(uids.begin(), uids.end(), [&](double uid) {
            return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.Uid == uid && row.Active; });
        });
    }
    // Every host sends its file of this round at once, each from a thread of
    // its own that answers the waves until the receipt comes.
    void HostsSendAtOnce(int round, std::vector<std::jthread>& senders)
    {
        for (std::size_t i = 0; i < FHosts.size(); ++i)
            senders.emplace_back([this, i, round](std::stop_token stop) {
                ChunkPeer& host = *FHosts[i];
                const double id = HostFileId(int(i), round);
                host.SendWhole(id);
                for (int turn = 0; !stop.stop_requested() && !host.Confirmed(id); ++turn) {
                    host.Serve(500ms);
                    if (turn % 8 == 7)
                        host.Hello();
                }
            });
    }
    int HostsConfirmed(int round)
    {
        int confirmed = 0;
        for (std::size_t i = 0; i < FHosts.size(); ++i)
            confirmed += FHosts[i]->Confirmed(HostFileId(int(i), round)) ? 1 : 0;
        return confirmed;
    }
    // Bob's received files (the temporary ones left out) and what each holds.
    std::map<QString, QByteArray> BobsFiles()
    {
        std::map<QString, QByteArray> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Bob().FilesFolder(), ec)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && name.rfind(".tmp_", 0) != 0)
                files[QString::fromStdString(name)] = ReadAll(entry.path().string());
        }
        return files;
    }
    // The name of the file that holds these bytes; empty when none does.
    static QString HolderOf(const std::map<QString, QByteArray>& files, const QByteArray& bytes)
    {
        for (const auto& [name, held] : files)
            if (held == bytes)
                return name;
        return QString();
    }
    // "< nick" and the name of each finished row of bob's files grid.
    std::set<std::pair<QString, QString>> GridRows()
    {
        std::set<std::pair<QString, QString>> rows;
        for (const std::string& line : Bob().Command("qt-text StringGridFiles")) {
            const std::size_t gap = line.find(' ', 4);
            if (line.rfind("row ", 0) != 0 || gap == std::string::npos)
                continue;
            const QStringList cells = Unescape(line.substr(gap + 1)).split(QLatin1Char('\t'));
            if (cells.size() > 6 && cells[6] == QStringLiteral("Complete"))
                rows.insert({cells[2], cells[3]});
        }
        return rows;
    }
    bool ChatSays(const QString& name, const QString& nick)
    {
        return Bob().ChatContains(QStringLiteral("File \"") + name + QStringLiteral("\" from ") + nick
                                  + QStringLiteral(" saved to ") + QString::fromStdString(Bob().FilesFolder()) + name
                                  + QStringLiteral("\r\n"));
    }

    testsupport::ScratchFolder FScratch;
    std::unique_ptr<NetLab> FLab;
    std::vector<std::unique_ptr<LabNode>> FNodes;
    std::vector<std::unique_ptr<ChunkPeer>> FHosts;
};

// Alice and another sender hand in homework.txt at the same moment: both
// files are kept whole, one under "homework (2).txt", and each sender gets
// its receipt. Alice sends it again: her own file is replaced, the other
// one stays.
TEST_F(SameNameLan, TwoPeersSendingOneNameAtOnceEachKeepTheirFile)
{
    ChunkPeer& other = AddHost(0);
    ASSERT_TRUE(WaitUntil([&] { return BobListsActive({7101}); }, 10s, 200ms));
    const QByteArray alices = PatternBytes(150000, 11);
    const QByteArray others = PatternBytes(120000, 12);
    other.Add(HostFileId(0, 0), kName, others);
    const std::string path = Alice().Folder() + "/out/" + kName.toStdString();
    ASSERT_TRUE(WriteAll(path, alices));

    std::vector<std::jthread> senders;
    HostsSendAtOnce(0, senders);
    ASSERT_EQ(Alice().Command("sendfile bob " + path), std::vector<std::string>{"started 1"});
    const bool through = WaitUntil([&] { return HostsConfirmed(0) == 1 && Alice().SendsByName()[kName]; }, 60s, 250ms);
    senders.clear();
    ASSERT_TRUE(through) << "receipts: other " << HostsConfirmed(0) << ", alice " << Alice().SendsByName()[kName];

    std::map<QString, QByteArray> files = BobsFiles();
    ASSERT_EQ(files.size(), 2u);
    const QString alicesName = HolderOf(files, alices);
    const QString othersName = HolderOf(files, others);
    EXPECT_EQ((std::set<QString>{alicesName, othersName}),
              (std::set<QString>{kName, QStringLiteral("homework (2).txt")}));
    EXPECT_TRUE(ChatSays(alicesName, QStringLiteral("alice")));
    EXPECT_TRUE(ChatSays(othersName, HostNick(0)));
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto rows = GridRows();
            return rows.count({QStringLiteral("< alice"), alicesName}) && rows.count({QStringLiteral("< ") + HostNick(0), othersName});
        },
        10s, 250ms));

    const QByteArray again = PatternBytes(90000, 13);
    ASSERT_TRUE(WriteAll(path, again));
    ASSERT_EQ(Alice().Command("sendfile bob " + path), std::vector<std::string>{"started 1"});
    EXPECT_TRUE(WaitUntil([&] { return BobsFiles()[alicesName] == again; }, 30s, 250ms))
        << "alice's second file did not replace her first";
    files = BobsFiles();
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files[othersName], others);
}

// Thirty senders hand in homework.txt at once, where the person already has
// a homework.txt of their own: the person's file is kept, and the thirty are
// saved whole as "homework (2).txt" to "homework (31).txt", each named so in
// the chat, the grid and ReceivedFiles.dat. Then all thirty send it again at
// once: each replaces its own file, under the same name, and only that.
TEST_F(SameNameLan, ThirtyPeersSendingOneNameAtOnceEachKeepTheirFile)
{
    constexpr int kHosts = 30;
    const QByteArray persons = "the person's own homework";
    ASSERT_TRUE(WriteAll(Bob().FilesFolder() + kName.toStdString(), persons));
    std::vector<double> uids;
    for (int i = 0; i < kHosts; ++i) {
        AddHost(i);
        uids.push_back(7101 + i);
    }
    ASSERT_TRUE(WaitUntil([&] { return BobListsActive(uids); }, 20s, 250ms)) << "bob did not hear every sender";
    std::vector<std::vector<QByteArray>> contents(2);
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kHosts; ++i) {
            contents[round].push_back(PatternBytes(20000 + 1231 * std::size_t(i) + 7 * round, 300 + 50 * round + i));
            FHosts[std::size_t(i)]->Add(HostFileId(i, round), kName, contents[round].back());
        }

    std::vector<QString> savedAs(kHosts);
    for (int round = 0; round < 2; ++round) {
        std::vector<std::jthread> senders;
        HostsSendAtOnce(round, senders);
        const bool through = WaitUntil([&] { return HostsConfirmed(round) == kHosts; }, 90s, 500ms);
        senders.clear();
        ASSERT_TRUE(through) << "round " << round << ": " << HostsConfirmed(round) << " of " << kHosts << " receipts";

        const std::map<QString, QByteArray> files = BobsFiles();
        EXPECT_EQ(files.size(), std::size_t(kHosts + 1)) << "round " << round;
        EXPECT_TRUE(files.count(kName) != 0 && files.at(kName) == persons) << "the person's file was touched";
        std::set<QString> names;
        for (int i = 0; i < kHosts; ++i) {
            const QString name = HolderOf(files, contents[round][std::size_t(i)]);
            EXPECT_FALSE(name.isEmpty()) << "round " << round << ": " << HostNick(i).toStdString() << "'s file is not whole";
            if (round == 1) {
                EXPECT_EQ(name, savedAs[std::size_t(i)]) << HostNick(i).toStdString() << "'s second file moved";
            }
            savedAs[std::size_t(i)] = name;
            names.insert(name);
            EXPECT_TRUE(ChatSays(name, HostNick(i))) << name.toStdString();
        }
        std::set<QString> expected;
        for (int n = 2; n <= kHosts + 1; ++n)
            expected.insert(QStringLiteral("homework (%1).txt").arg(n));
        EXPECT_EQ(names, expected) << "round " << round;

        const std::vector<QString> records = RecordNames(Bob().Folder() + "/ReceivedFiles.dat");
        ASSERT_GE(records.size(), std::size_t(kHosts));
        EXPECT_EQ(std::set<QString>(records.end() - kHosts, records.end()), expected) << "round " << round;
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto rows = GridRows();
            for (int i = 0; i < kHosts; ++i)
                if (!rows.count({QStringLiteral("< ") + HostNick(i), savedAs[std::size_t(i)]}))
                    return false;
            return true;
        },
        10s, 250ms))
        << "the files grid does not name every file as saved";
}

} // namespace
