// Every file an honest peer sends arrives, however many come at once: many
// files from one peer through loss, many peers at once, a namesake of the
// sender beside it, one address holding huge transfers open, and a long run
// of tiny files with the receiver's memory flat. Real nodes in network
// namespaces; hosts that are not nodes speak the file protocol from one
// namespace with many addresses (support/ChunkPeer.h), answering every wave.
// Then people picking files for one node at the same moment, one person
// picking thousands, and a download folder whose writes stall while the
// receiver's window goes on answering.
#include "e2e/LabNodes.h"
#include "support/ChunkPeer.h"
#include "support/NetLab.h"
#include "support/RecordlessReceiver.h"
#include "transfer/FileSenderThread.h"
#include "transfer/IncomingSweep.h"
#include "transfer/ReceivedChunkBitmap.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferLimits.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <map>
#include <numeric>
#include <ostream>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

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
using testsupport::UniqueFd;
using testsupport::Unescape;
using testsupport::WaitUntil;
using testsupport::WriteAll;

constexpr std::uint16_t kReadPort = 57161;
constexpr double kAliceUid = 6001;
constexpr double kBobUid = 6002;

// Hosts that are not nodes live in namespace 3, at 10.77.0.100 and up.
std::string HostAddress(int i) { return "10.77.0." + std::to_string(100 + i); }

// FileIDs of the hosts: the id formula's form, far from the nodes' own
// (which are the time now), 1/256 s apart as the formula steps.
double HostFileId(int host, int file) { return 20250101000000.0 + host * 1000.0 + file / 256.0; }

// 1 alice (sender), 2 bob (receiver), 3 the hosts' namespace. A lab per test:
// each test runs as a process of its own.
class ManyFilesLan : public ::testing::Test {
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
        for (auto& node : FNodes) {
            node->Command("speed 5");
            fs::create_directories(node->Folder() + "/out");
        }
    }
    void TearDown() override
    {
        FHosts.clear();
        e2e::ExpectNodesCloseCleanly(FNodes);
    }

    LabNode& Alice() { return *FNodes[0]; }
    LabNode& Bob() { return *FNodes[1]; }

    std::string MakeSource(const std::string& name, const QByteArray& bytes)
    {
        const std::string path = Alice().Folder() + "/out/" + name;
        EXPECT_TRUE(WriteAll(path, bytes)) << path;
        return path;
    }
    bool ArrivedWhole(const QString& name, const QByteArray& bytes)
    {
        return ReadAll(Bob().FilesFolder() + name.toStdString()) == bytes;
    }
    // Alice's sends by name: whether each one's receipt came.
    std::map<QString, bool> AliceConfirmed() { return Alice().SendsByName(); }
    // Files at alice named prefix-000.bin and up, the ith of size(i) bytes,
    // with their paths as one command's list.
    struct Sources {
        std::vector<QString> Names;
        std::vector<QByteArray> Contents;
        std::string Paths;
    };
    Sources MakeSources(const QString& prefix, int count, std::uint32_t seed,
                        const std::function<std::size_t(int)>& size)
    {
        Sources sources;
        for (int i = 0; i < count; ++i) {
            sources.Names.push_back(prefix + QStringLiteral("-%1.bin").arg(i, 3, 10, QLatin1Char('0')));
            sources.Contents.push_back(PatternBytes(size(i), seed + static_cast<std::uint32_t>(i)));
            sources.Paths += " " + MakeSource(sources.Names.back().toStdString(), sources.Contents.back());
        }
        return sources;
    }
    // Whether every file is whole at bob and alice has a receipt for each;
    // the counts are kept for a failure's message.
    bool AllThrough(const Sources& sources, int& whole, int& confirmed)
    {
        whole = 0;
        for (std::size_t i = 0; i < sources.Names.size(); ++i)
            whole += ArrivedWhole(sources.Names[i], sources.Contents[i]) ? 1 : 0;
        const std::map<QString, bool> sends = AliceConfirmed();
        confirmed = static_cast<int>(std::count_if(sends.begin(), sends.end(), [](const auto& s) { return s.second; }));
        return whole == static_cast<int>(sources.Names.size()) && confirmed == whole;
    }
    // The files in bob's folder of received files.
    std::size_t FilesSavedAtBob()
    {
        std::size_t saved = 0;
        for (const auto& entry : fs::directory_iterator(Bob().FilesFolder()))
            saved += entry.is_regular_file() ? 1 : 0;
        return saved;
    }
    // A node's status lines that name this file, for a failure's message.
    static std::string LinesAbout(LabNode& node, const QString& name)
    {
        std::string lines;
        for (const QString& line : node.MemoLog())
            if (line.contains(name))
                lines += "\n    " + line.toStdString();
        return lines;
    }
    // Hosts with their hello heard by bob.
    ChunkPeer& AddHost(int i, double uid, const QString& nick)
    {
        EXPECT_TRUE(FLab->AddAddress(3, HostAddress(i))) << HostAddress(i);
        FHosts.push_back(std::make_unique<ChunkPeer>());
        ChunkPeer& host = *FHosts.back();
        EXPECT_TRUE(host.Open(*FLab, 3, HostAddress(i), kReadPort, uid, nick, Endpoint(FLab->Address(2), kReadPort)))
            << HostAddress(i);
        host.Hello();
        return host;
    }
    // Whether bob lists each of these UIDs (active when asked).
    bool BobLists(const std::vector<double>& uids, bool active = true)
    {
        const std::vector<testsupport::PeerRow> rows = Bob().Peers();
        return std::all_of(uids.begin(), uids.end(), [&](double uid) {
            return std::any_of(rows.begin(), rows.end(),
                               [&](const auto& row) { return row.Uid == uid && row.Active == active; });
        });
    }
    void RemoveLossAtBob()
    {
        FLab->DeleteNftTable(2, "qvnloss");
        FLab->DeleteNftTable(2, "qvnlossfrom");
    }

    testsupport::ScratchFolder FScratch;
    std::unique_ptr<NetLab> FLab;
    std::vector<std::unique_ptr<LabNode>> FNodes;
    std::vector<std::unique_ptr<ChunkPeer>> FHosts;
};

// "Send File to Peer..." with 200 files picked: 200 senders at once, each
// first chunk three times, then its later chunks, through 2 % loss at the
// receiver. Every file arrives byte for byte and every send is confirmed.
// All three copies of one first chunk are lost once in about 600 such runs;
// its sender, hearing nothing, offers it again.
TEST_F(ManyFilesLan, TwoHundredFilesAtOnceThroughLossArriveWholeWithTheirReceipts)
{
    constexpr int kFiles = 200;
    // From one byte to about 60 KB, the chunk borders among them.
    const Sources sources = MakeSources(QStringLiteral("many"), kFiles, 500, [](int i) {
        return i == 0   ? std::size_t(1)
               : i == 1 ? transfer::FirstChunkBytes(false)
               : i == 2 ? transfer::FirstChunkBytes(false) + 1
                        : 1 + (std::size_t(i) * 7919) % 60000;
    });
    const std::vector<QString>& names = sources.Names;
    const std::vector<QByteArray>& contents = sources.Contents;
    ASSERT_TRUE(FLab->DropUdpPercent(2, kReadPort, 2));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Alice().Command("sendpeer bob" + sources.Paths), std::vector<std::string>{"picked 200"});

    int whole = 0;
    int confirmed = 0;
    const auto allThrough = [&] { return AllThrough(sources, whole, confirmed); };
    const bool done = WaitUntil(allThrough, 120s, 1s);
    RecordProperty("seconds", std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    RemoveLossAtBob();
    std::string said;
    if (!done)
        for (int i = 0, shown = 0; i < kFiles && shown < 3; ++i)
            if (!ArrivedWhole(names[i], contents[i])) {
                said += "\n" + names[i].toStdString() + ": alice said" + LinesAbout(Alice(), names[i])
                        + "\n  bob said" + LinesAbout(Bob(), names[i]);
                ++shown;
            }
    EXPECT_TRUE(done) << whole << " of " << kFiles << " files whole at bob, " << confirmed << " receipts at alice"
                      << said;
    EXPECT_TRUE(Bob().MemoContains(QStringLiteral(": NACK wave #1 requested"))) << "the loss asked for nothing again";
}

// No receiver can ask for a file it never heard of. Every chunk of ten files
// is lost at bob, as in a socket that overflowed; alice's sends hear nothing,
// offer their first chunks again, and each file arrives whole, once, with its
// receipt.
TEST_F(ManyFilesLan, FilesWhoseEveryDatagramWasLostAreOfferedAgainAndArrive)
{
    constexpr int kFiles = 10;
    const Sources sources = MakeSources(QStringLiteral("unheard"), kFiles, 900,
                                        [](int i) { return 1 + std::size_t(i) * 5000; });
    ASSERT_TRUE(FLab->DropFileChunksFrom(2, kReadPort, FLab->Address(1)));
    ASSERT_EQ(Alice().Command("sendpeer bob" + sources.Paths), std::vector<std::string>{"picked 10"});
    std::this_thread::sleep_for(3s);
    int whole = 0;
    int confirmed = 0;
    EXPECT_FALSE(AllThrough(sources, whole, confirmed));
    EXPECT_EQ(whole, 0) << "a chunk got through the drop";
    FLab->DeleteNftTable(2, "qvnchunksfrom");

    const bool done = WaitUntil([&] { return AllThrough(sources, whole, confirmed); }, 60s, 500ms);
    EXPECT_TRUE(done) << whole << " of " << kFiles << " files whole at bob, " << confirmed << " receipts at alice";
    EXPECT_EQ(FilesSavedAtBob(), std::size_t(kFiles)) << "a file was saved twice";
}

// Every receipt from bob is lost on the way to alice: the files arrive, and
// alice's sends, unconfirmed, offer them again; bob answers each offer with
// the receipt again, not by taking the file again.
TEST_F(ManyFilesLan, FilesWhoseReceiptsWereLostAreConfirmedWhenOfferedAgain)
{
    constexpr int kFiles = 5;
    const Sources sources = MakeSources(QStringLiteral("unconfirmed"), kFiles, 950,
                                        [](int i) { return 1 + std::size_t(i) * 7000; });
    ASSERT_TRUE(FLab->DropReceiptsFrom(1, kReadPort, FLab->Address(2)));
    ASSERT_EQ(Alice().Command("sendpeer bob" + sources.Paths), std::vector<std::string>{"picked 5"});
    int whole = 0;
    int confirmed = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            AllThrough(sources, whole, confirmed);
            return whole == kFiles;
        },
        30s, 250ms))
        << whole << " of " << kFiles << " files whole at bob";
    std::this_thread::sleep_for(1s);
    AllThrough(sources, whole, confirmed);
    EXPECT_EQ(confirmed, 0) << "a receipt got through the drop";
    FLab->DeleteNftTable(1, "qvnreceiptsfrom");

    const bool done = WaitUntil([&] { return AllThrough(sources, whole, confirmed); }, 60s, 500ms);
    EXPECT_TRUE(done) << whole << " of " << kFiles << " files whole at bob, " << confirmed << " receipts at alice";
    EXPECT_EQ(FilesSavedAtBob(), std::size_t(kFiles)) << "a file was taken again";
    EXPECT_FALSE(Alice().MemoContains(QStringLiteral("reception not confirmed")));
}

// Alice's receipts from a receiver that keeps no record of finished files
// (a first chunk of an id it holds no transfer of starts the file anew, a
// later chunk of one is dropped) are lost: her sends offer the files again,
// and the receiver takes none of them twice, one-chunk files included. It
// never repeats a receipt, so they stay unconfirmed; the one whose receipt
// came is confirmed once.
TEST_F(ManyFilesLan, AReceiverThatKeepsNoFinishedFilesTakesEachFileOnceWhenReceiptsAreLost)
{
    constexpr double kCarlUid = 6003;
    ASSERT_TRUE(FLab->AddAddress(3, HostAddress(0)));
    testsupport::RecordlessReceiver carl;
    ASSERT_TRUE(carl.Open(*FLab, 3, HostAddress(0), kReadPort, kCarlUid, QStringLiteral("carl"),
                          Endpoint(FLab->Address(1), kReadPort)));
    carl.Hello();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<testsupport::PeerRow> rows = Alice().Peers();
            return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.Uid == kCarlUid; });
        },
        20s, 100ms));
    const Sources lost = MakeSources(QStringLiteral("parts"), 3, 960,
                                     [](int i) { return std::size_t(i == 0 ? 500 : 7000 * i); });
    const Sources heard = MakeSources(QStringLiteral("heard"), 1, 970, [](int) { return std::size_t(3000); });
    ASSERT_TRUE(FLab->DropReceiptsFrom(1, kReadPort, HostAddress(0)));
    ASSERT_EQ(Alice().Command("sendpeer carl" + lost.Paths), std::vector<std::string>{"picked 3"});
    carl.Serve(4s);
    FLab->DeleteNftTable(1, "qvnreceiptsfrom");
    ASSERT_EQ(Alice().Command("sendpeer carl" + heard.Paths), std::vector<std::string>{"picked 1"});
    // Two rounds of offers: 10 s and 20 s after the last chunk.
    for (int i = 0; i < 6; ++i) {
        carl.Hello();
        carl.Serve(4s);
    }
    for (const Sources* sources : {&lost, &heard})
        for (std::size_t i = 0; i < sources->Names.size(); ++i) {
            SCOPED_TRACE(sources->Names[i].toStdString());
            EXPECT_EQ(carl.Saves()[sources->Names[i]], 1);
            EXPECT_EQ(carl.Files()[sources->Names[i]], sources->Contents[i]);
        }
    EXPECT_EQ(carl.FirstChunksAfterSave(), 0) << "a saved file was started again";
    EXPECT_GE(carl.DroppedLaterChunks(), 3) << "the sends were not offered again";
    const std::map<QString, bool> sends = AliceConfirmed();
    for (const QString& name : lost.Names)
        EXPECT_FALSE(sends.at(name)) << name.toStdString();
    EXPECT_TRUE(sends.at(heard.Names[0]));
    int lines = 0;
    for (const QString& line : Alice().Chat())
        lines += line.contains(QStringLiteral("reception confirmed")) ? 1 : 0;
    EXPECT_EQ(lines, 1);
}

// Bob saves two files whose receipts are lost, and restarts before alice
// offers them again: his finished files now come from the record file, with
// no address. Each offer is answered with its receipt; nothing is saved twice.
TEST_F(ManyFilesLan, AReceiverRestartedBeforeTheOfferConfirmsItsSavedFiles)
{
    const Sources sources = MakeSources(QStringLiteral("restarted"), 2, 980,
                                        [](int i) { return std::size_t(i == 0 ? 700 : 9000); });
    ASSERT_TRUE(FLab->DropReceiptsFrom(1, kReadPort, FLab->Address(2)));
    ASSERT_EQ(Alice().Command("sendpeer bob" + sources.Paths), std::vector<std::string>{"picked 2"});
    int whole = 0;
    int confirmed = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            AllThrough(sources, whole, confirmed);
            return whole == 2;
        },
        30s, 250ms));
    ASSERT_EQ(Bob().Stop(), 0) << Bob().StderrText();
    testsupport::LabProcess again;
    const std::string folder = Bob().Folder();
    ASSERT_TRUE(FLab->Start(again, 2, {folder + "/qvn_test_node"}, folder, Bob().Environment(),
                            folder + "/stderr-again.txt"));
    ASSERT_TRUE(WaitUntil([&] { return again.HasUdpPort(kReadPort) || !again.Running(); }, 30s));
    FLab->DeleteNftTable(1, "qvnreceiptsfrom");

    const bool done = WaitUntil([&] { return AllThrough(sources, whole, confirmed); }, 45s, 500ms);
    EXPECT_TRUE(done) << whole << " whole at bob, " << confirmed << " receipts at alice";
    EXPECT_EQ(FilesSavedAtBob(), 2u) << "a file was saved again";
    EXPECT_FALSE(Alice().MemoContains(QStringLiteral("reception not confirmed")));
    EXPECT_EQ(again.Stop(), 0);
    EXPECT_EQ(testsupport::SanitizerReport(ReadAll(folder + "/stderr-again.txt").toStdString()), "");
}

// Bob is killed while a file arrives: its temporary file stays behind, and
// his next start removes it and says so. Alice's running node, and the file
// the new start receives, are left alone.
TEST_F(ManyFilesLan, AReceiverKilledMidTransferRemovesItsTemporaryFileAtTheNextStart)
{
    const std::string big = MakeSource("cut.bin", PatternBytes(64u << 20, 990));
    Alice().Command("speed 1");
    ASSERT_EQ(Alice().Command("sendpeer bob " + big), std::vector<std::string>{"picked 1"});
    ASSERT_TRUE(WaitUntil([&] { return Bob().LargestTempFileBytes() > (1u << 20); }, 20s, 20ms));
    Bob().Process().Kill();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(Bob().FilesFolder()))
        if (entry.path().filename().string().rfind(".tmp_", 0) == 0)
            left.push_back(entry.path().string());
    ASSERT_EQ(left.size(), 1u);

    testsupport::LabProcess again;
    const std::string folder = Bob().Folder();
    ASSERT_TRUE(FLab->Start(again, 2, {folder + "/qvn_test_node"}, folder, Bob().Environment(),
                            folder + "/stderr-again.txt"));
    ASSERT_TRUE(WaitUntil([&] { return again.HasUdpPort(kReadPort) || !again.Running(); }, 30s));
    EXPECT_FALSE(fs::exists(left[0])) << left[0];
    std::vector<std::string> memo;
    ASSERT_TRUE(again.Ask("memolog", memo));
    const std::string line = "memo Removed the temporary file of a transfer cut short: " + left[0];
    EXPECT_EQ(std::count(memo.begin(), memo.end(), line), 1) << line;
    EXPECT_EQ(again.Stop(), 0);
}

// A host sends bob notes.txt, then (its ids used again, as after a restart)
// another file under the same FileID: the second is a file of its own, taken
// whole and confirmed by its own receipt, and notes.txt stays.
TEST_F(ManyFilesLan, AnotherFileUnderTheIdOfASavedOneIsTakenAndConfirmedByItsOwnReceipt)
{
    ChunkPeer& host = AddHost(0, 7100, QStringLiteral("dora"));
    ASSERT_TRUE(WaitUntil([&] { return BobLists({7100}); }, 20s, 250ms));
    const double id = HostFileId(0, 0);
    const QByteArray notes = PatternBytes(3000, 995);
    const QByteArray report = PatternBytes(50000, 996);
    host.Add(id, QStringLiteral("notes.txt"), notes);
    host.SendWhole(id);
    ASSERT_TRUE(WaitUntil([&] { host.Serve(100ms); return host.Confirmed(id); }, 20s, 0ms));
    host.Add(id, QStringLiteral("report.pdf"), report);
    host.SendWhole(id);
    EXPECT_TRUE(WaitUntil([&] { host.Serve(100ms); return host.Confirmed(id); }, 20s, 0ms));
    EXPECT_EQ(ReadAll(Bob().FilesFolder() + "notes.txt"), notes);
    EXPECT_EQ(ReadAll(Bob().FilesFolder() + "report.pdf"), report);
    EXPECT_EQ(FilesSavedAtBob(), 2u);
}

// "Send File to ALL" with 100 small files: a queue, each file started when
// the one before it is out, through 2 % loss at the receiver. Dozens are in
// progress at bob at once, each waiting for its waves; every one arrives
// whole with its receipt.
TEST_F(ManyFilesLan, AQueueOfSmallFilesThroughLossArrivesWholeWithTheirReceipts)
{
    constexpr int kFiles = 100;
    const Sources sources = MakeSources(QStringLiteral("queued"), kFiles, 700,
                                        [](int i) { return 1 + (std::size_t(i) * 4271) % 30000; });
    ASSERT_TRUE(FLab->DropUdpPercent(2, kReadPort, 2));
    EXPECT_TRUE(Alice().Command("sendall" + sources.Paths).empty()) << "the queue showed a message box";

    int whole = 0;
    int confirmed = 0;
    const bool done = WaitUntil([&] { return AllThrough(sources, whole, confirmed); }, 120s, 1s);
    RemoveLossAtBob();
    EXPECT_TRUE(done) << whole << " of " << kFiles << " files whole at bob, " << confirmed << " receipts at alice";
}

// Forty hosts send a file each at once, and alice one beside them, through
// 2 % loss: every host gets its receipt (its waves answered), every file
// arrives whole.
TEST_F(ManyFilesLan, FortyPeersSendingAtOnceAllGetTheirFilesThrough)
{
    constexpr int kHosts = 40;
    std::vector<double> uids;
    for (int i = 0; i < kHosts; ++i) {
        uids.push_back(7001 + i);
        AddHost(i, uids.back(), QStringLiteral("host%1").arg(i, 2, 10, QLatin1Char('0')));
    }
    ASSERT_TRUE(WaitUntil([&] { return BobLists(uids); }, 20s, 250ms)) << "bob did not hear every host";
    std::vector<QByteArray> contents;
    for (int i = 0; i < kHosts; ++i) {
        contents.push_back(PatternBytes(40000 + 997 * std::size_t(i), 900 + static_cast<std::uint32_t>(i)));
        FHosts[std::size_t(i)]->Add(HostFileId(i, 0), QStringLiteral("crowd-%1.bin").arg(i), contents.back());
    }
    const QByteArray aliceBytes = PatternBytes(300000, 899);
    const std::string alicePath = MakeSource("crowd-alice.bin", aliceBytes);
    ASSERT_TRUE(FLab->DropUdpPercent(2, kReadPort, 2));

    // Each host's thread stops and is joined on every way out of the test.
    std::vector<std::jthread> senders;
    for (int i = 0; i < kHosts; ++i)
        senders.emplace_back([&, i](std::stop_token stop) {
            ChunkPeer& host = *FHosts[std::size_t(i)];
            host.SendWhole(HostFileId(i, 0));
            for (int round = 0; !stop.stop_requested() && !host.Confirmed(HostFileId(i, 0)); ++round) {
                host.Serve(1s);
                if (round % 4 == 3)
                    host.Hello();
            }
        });
    EXPECT_EQ(Alice().Command("sendfile bob " + alicePath), std::vector<std::string>{"started 1"});
    const auto hostsConfirmed = [&] {
        return std::count_if(FHosts.begin(), FHosts.end(),
                             [&](const auto& host) { return host->ConfirmedCount() == 1; });
    };
    const bool done = WaitUntil(
        [&] { return hostsConfirmed() == kHosts && AliceConfirmed()[QStringLiteral("crowd-alice.bin")]; }, 120s, 500ms);
    senders.clear();
    RemoveLossAtBob();
    EXPECT_TRUE(done) << hostsConfirmed() << " of " << kHosts << " hosts got their receipt; alice's "
                      << (AliceConfirmed()[QStringLiteral("crowd-alice.bin")] ? "came" : "did not come");
    for (int i = 0; i < kHosts; ++i)
        EXPECT_TRUE(ArrivedWhole(QStringLiteral("crowd-%1.bin").arg(i), contents[std::size_t(i)])) << "host " << i;
    EXPECT_TRUE(ArrivedWhole(QStringLiteral("crowd-alice.bin"), aliceBytes));
}

// A host announces itself under alice's nickname with a lower UID, then goes
// silent. Alice's file reaches bob with gaps; while its waves run the
// namesake is first silent, then speaks again every second. The waves and the
// receipt go to alice all along: the file arrives whole, alice gets the
// receipt, and the namesake never gets a wave.
TEST_F(ManyFilesLan, ANamesakeOfTheSenderSilentThenActiveGetsNoneOfItsWaves)
{
    ChunkPeer& namesake = AddHost(0, kAliceUid - 1000, QStringLiteral("alice"));
    ASSERT_TRUE(WaitUntil([&] { return BobLists({kAliceUid - 1000}); }, 10s, 200ms)) << "bob did not hear the namesake";
    // Silent until bob counts it inactive.
    ASSERT_TRUE(WaitUntil([&] { return BobLists({kAliceUid - 1000}, false); }, 30s, 500ms));
    ASSERT_TRUE(BobLists({kAliceUid}));

    // Half of alice's later chunks (and other datagrams) are lost at bob while
    // the namesake is silent and for a while after; her first chunk is spared,
    // as all three copies of it are lost in one run of eight.
    ASSERT_TRUE(FLab->DropUdpPercentFrom(2, kReadPort, FLab->Address(1), 50, true));
    const QString name = QStringLiteral("with-gaps.bin");
    const QByteArray bytes = PatternBytes(1u << 20, 77);
    ASSERT_EQ(Alice().Command("sendfile bob " + MakeSource(name.toStdString(), bytes)),
              std::vector<std::string>{"started 1"});
    // Waves while the namesake is silent.
    EXPECT_TRUE(WaitUntil([&] { return Bob().MemoContains(QStringLiteral(": NACK wave #2 requested")); }, 15s, 200ms));

    std::jthread speaking([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            namesake.Hello();
            namesake.Serve(1s);
        }
    });
    EXPECT_TRUE(WaitUntil([&] { return BobLists({kAliceUid - 1000}); }, 10s, 200ms)) << "the namesake is not active again";
    std::this_thread::sleep_for(5s);
    FLab->DeleteNftTable(2, "qvnlossfrom");

    const bool whole = WaitUntil([&] { return ArrivedWhole(name, bytes); }, 90s, 500ms);
    const bool confirmed = whole && WaitUntil([&] { return AliceConfirmed()[name]; }, 10s, 200ms);
    speaking = {};
    EXPECT_TRUE(whole) << "the file did not arrive whole at bob";
    EXPECT_TRUE(confirmed) << "no receipt at alice";
    EXPECT_EQ(namesake.WavesReceived(), 0) << "waves went to the namesake";
}

// Each of the six announcements is of the largest file a first chunk may
// announce; the receiver is told of room for all of them on its disk.
constexpr std::uint64_t kHugeSize = MaxTransferFileSize();

// One host announces six such files and repeats one chunk of each every 20 s;
// meanwhile alice's file of 1 MB reaches bob whole with its receipt.
TEST_F(ManyFilesLan, OneAddressAnnouncingSixHugeFilesDoesNotShutOutAnotherPeer)
{
    // Room on disk for the six and more, whatever the scratch volume holds.
    ASSERT_EQ(Bob().Command("freedisk 1048576"), std::vector<std::string>{"freedisk 1048576"});
    ChunkPeer& hog = AddHost(0, 7100, QStringLiteral("hog"));
    ASSERT_TRUE(WaitUntil([&] { return BobLists({7100}); }, 10s, 200ms));
    for (int i = 0; i < 6; ++i) {
        hog.Add(HostFileId(1, i), QStringLiteral("huge-%1.bin").arg(i), {}, kHugeSize);
        for (int copy = 0; copy < 3; ++copy)
            hog.SendChunk(HostFileId(1, i), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return Bob().MemoContains(QStringLiteral("Received first chunk for \"huge-")); }, 10s,
                          200ms))
        << "no huge file was taken in: the test would prove nothing";
    std::jthread repeats([&](std::stop_token stop) {
        for (int round = 0; !stop.stop_requested(); ++round) {
            if (round % 20 == 0)
                for (int i = 0; i < 6; ++i)
                    hog.SendChunk(HostFileId(1, i), 1);
            hog.Serve(1s); // waves for the rest are left unanswered
            if (round % 5 == 4)
                hog.Hello();
        }
    });

    const QString name = QStringLiteral("beside-the-hog.bin");
    const QByteArray bytes = PatternBytes(1u << 20, 78);
    EXPECT_EQ(Alice().Command("sendfile bob " + MakeSource(name.toStdString(), bytes)),
              std::vector<std::string>{"started 1"});
    const bool whole = WaitUntil([&] { return ArrivedWhole(name, bytes); }, 60s, 500ms);
    const bool confirmed = whole && WaitUntil([&] { return AliceConfirmed()[name]; }, 10s, 200ms);
    repeats = {};
    EXPECT_TRUE(whole) << "alice's file did not arrive whole beside the huge announcements; bob said:"
                       << LinesAbout(Bob(), name);
    EXPECT_TRUE(confirmed) << "no receipt at alice";
}

// Bob's temporary files (files still arriving).
std::vector<std::string> TempFilesOf(LabNode& node)
{
    std::vector<std::string> paths;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(node.FilesFolder(), ec))
        if (entry.path().filename().string().rfind(".tmp_", 0) == 0)
            paths.push_back(entry.path().string());
    return paths;
}

// Whether the file holds these bytes of a filled announcement at offset.
bool HoldsFill(int fd, std::uint32_t fill, std::uint64_t offset, std::uint32_t length)
{
    std::uint8_t bytes[transfer::kLaterChunkPlainBytes];
    if (length > sizeof bytes || pread(fd, bytes, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
        return false;
    for (std::uint32_t i = 0; i < length; ++i)
        if (bytes[i] != ChunkPeer::FillByte(fill, offset + i))
            return false;
    return true;
}

// One peer announces three files at the 55 GB limit at once (room on disk
// told through the free-space seam), then sends rounds of chunks of each,
// the rounds spanning more than a transfer's idle limit, and answers no
// wave. By the last round every page of every file's map has a chunk: the
// three maps at their worst case, 19.5 MB, more than the 16 MiB one
// address's maps were once held to. After every round each chunk sent is in
// its own file's temporary file where it belongs: none was refused map
// memory, no transfer was refused or expired. Alice's file sent beside them
// arrives whole with its receipt.
TEST_F(ManyFilesLan, ThreeFilesAtTheSizeLimitFromOnePeerTakeEveryChunkTheyAreSent)
{
    constexpr int kFiles = 3;
    constexpr int kRounds = 4;
    constexpr std::chrono::milliseconds kRoundGap = 22s;
    static_assert((kRounds - 1) * kRoundGap.count() > std::int64_t(kIncomingExpiryMs));
    const std::uint32_t total = transfer::TotalChunksFor(kHugeSize, false);
    const std::uint32_t pages = (total + ReceivedChunkBitmap::kPageBits - 1) / ReceivedChunkBitmap::kPageBits;
    // The kth chunk sent of a file lies in page k * 4,663 (round the file),
    // at a place in it that differs from page to page; never chunk 0 or the
    // last one (which is short). The pages are distinct, and each round's
    // are spread over the whole file.
    constexpr std::uint32_t kPageStride = 4663;
    ASSERT_EQ(std::gcd(pages, kPageStride), 1u);
    const auto indexOf = [&](std::uint32_t k) {
        const std::uint32_t page = static_cast<std::uint32_t>(std::uint64_t(k) * kPageStride % pages);
        const std::uint32_t index = page * ReceivedChunkBitmap::kPageBits + (page * 2731u) % ReceivedChunkBitmap::kPageBits;
        return std::clamp<std::uint32_t>(index, 1, total - 2);
    };

    ASSERT_EQ(Bob().Command("freedisk 1048576"), std::vector<std::string>{"freedisk 1048576"});
    ChunkPeer& giant = AddHost(0, 7400, QStringLiteral("giant"));
    ASSERT_TRUE(WaitUntil([&] { return BobLists({7400}); }, 10s, 200ms));
    const auto idOf = [](int file) { return HostFileId(4, file * 256); };
    const auto fillOf = [](int file) { return std::uint32_t(4401 + file); };
    for (int f = 0; f < kFiles; ++f)
        giant.Add(idOf(f), QStringLiteral("giant-%1.bin").arg(f), {}, kHugeSize, fillOf(f));
    for (int copy = 0; copy < 3; ++copy)
        for (int f = 0; f < kFiles; ++f)
            giant.SendChunk(idOf(f), 0);
    // Each file's temporary file, known by its first chunk's bytes.
    std::vector<std::string> temps(kFiles);
    const auto foundAll = [&] {
        for (const std::string& path : TempFilesOf(Bob())) {
            const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            for (int f = 0; f < kFiles; ++f)
                if (fd.Valid() && HoldsFill(fd.Get(), fillOf(f), 0, 64))
                    temps[std::size_t(f)] = path;
        }
        return std::none_of(temps.begin(), temps.end(), [](const std::string& path) { return path.empty(); });
    };
    ASSERT_TRUE(WaitUntil(foundAll, 10s, 200ms)) << "not every huge file was taken in; bob said:"
                                                << LinesAbout(Bob(), QStringLiteral("giant-"));

    const QString name = QStringLiteral("beside-the-giants.bin");
    const QByteArray bytes = PatternBytes(1u << 20, 79);
    EXPECT_EQ(Alice().Command("sendfile bob " + MakeSource(name.toStdString(), bytes)),
              std::vector<std::string>{"started 1"});

    // The chunks of each file not yet where they belong in its temporary file.
    const auto missingOf = [&](int f, std::uint32_t chunks) {
        const UniqueFd fd(::open(temps[std::size_t(f)].c_str(), O_RDONLY | O_CLOEXEC));
        std::vector<std::uint32_t> missing;
        for (std::uint32_t k = 0; k < chunks; ++k)
            if (!fd.Valid()
                || !HoldsFill(fd.Get(), fillOf(f), transfer::ChunkSpan(indexOf(k), false), transfer::LaterChunkBytes(false)))
                missing.push_back(k);
        return missing;
    };
    for (int round = 0; round < kRounds; ++round) {
        const auto started = std::chrono::steady_clock::now();
        const std::uint32_t chunks = pages * std::uint32_t(round + 1) / kRounds;
        std::vector<std::uint32_t> toSend[kFiles];
        for (int f = 0; f < kFiles; ++f)
            for (std::uint32_t k = pages * std::uint32_t(round) / kRounds; k < chunks; ++k)
                toSend[f].push_back(k);
        // A chunk lost at a full socket (a loaded machine) is asked for by no
        // wave here: what is not in its file yet is sent again, a few times.
        // A chunk refused map memory never arrives, however often it comes.
        std::uint32_t found[kFiles] = {};
        bool all = false;
        for (int tries = 0; tries < 6 && !all; ++tries) {
            std::uint32_t sent = 0;
            for (std::size_t n = 0; n < std::max({toSend[0].size(), toSend[1].size(), toSend[2].size()}); ++n)
                for (int f = 0; f < kFiles; ++f) {
                    if (n >= toSend[f].size())
                        continue;
                    giant.SendChunk(idOf(f), indexOf(toSend[f][n]));
                    if (++sent % 8 == 0)
                        std::this_thread::sleep_for(1ms); // gently
                }
            all = WaitUntil(
                [&] {
                    bool every = true;
                    for (int f = 0; f < kFiles; ++f) {
                        toSend[f] = missingOf(f, chunks);
                        found[f] = chunks - std::uint32_t(toSend[f].size());
                        every = toSend[f].empty() && every;
                    }
                    return every;
                },
                5s, 500ms);
        }
        ASSERT_TRUE(all) << "round " << round << ": " << found[0] << ", " << found[1] << " and " << found[2] << " of "
                         << chunks << " chunks in the files; bob said:" << LinesAbout(Bob(), QStringLiteral("giant-"))
                         << LinesAbout(Bob(), QStringLiteral("timed out"));
        while (round + 1 < kRounds && std::chrono::steady_clock::now() - started < kRoundGap) {
            giant.Hello();
            std::this_thread::sleep_for(2s);
        }
    }
    for (const char* never : {"timed out", "waits for room", "rejected", "given up"})
        EXPECT_EQ(LinesAbout(Bob(), QString::fromLatin1(never)), "") << never;

    const bool whole = WaitUntil([&] { return ArrivedWhole(name, bytes); }, 30s, 500ms);
    EXPECT_TRUE(whole) << "alice's file did not arrive whole beside the huge ones; bob said:" << LinesAbout(Bob(), name);
    EXPECT_TRUE(whole && WaitUntil([&] { return AliceConfirmed()[name]; }, 10s, 200ms)) << "no receipt at alice";
}

// Two hosts with hellos each start as many transfers as one address may
// (2,048 each: the whole table) of 40-chunk files and keep every one fed
// with a new chunk every 4 s, answering no wave and no request; then alice
// picks 100 files for bob. Alice's first chunks wait; once they have waited
// 5 s the hosts, over their share, give way with their stalest transfers
// (which wait in turn), however fresh; alice's files are asked for and every
// one arrives whole with its receipt within 90 s.
TEST_F(ManyFilesLan, TwoHostileAddressesHoldingAllTheyMayLetAnHonestPeersHundredFilesThrough)
{
    constexpr int kHostile = 2;
    constexpr std::size_t kEach = kMaxTransfersPerAddress;
    static_assert(kHostile * kEach == kMaxTransfersInProgress);
    constexpr std::uint32_t kChunks = 40;
    constexpr std::uint64_t kSize = transfer::FirstChunkBytes(false) + (kChunks - 1) * transfer::LaterChunkBytes(false);
    static_assert(transfer::TotalChunksFor(kSize, false) == kChunks);
    constexpr std::chrono::milliseconds kKeepAlive = 4s;
    constexpr std::chrono::milliseconds kStep = 250ms;
    constexpr auto kBound = 90s;
    static_assert(kBound / kKeepAlive + 5 < kChunks - 1, "every round's chunk is new");

    std::vector<ChunkPeer*> hosts;
    for (int h = 0; h < kHostile; ++h) {
        hosts.push_back(&AddHost(h, 7500 + h, QStringLiteral("holder%1").arg(h)));
        for (std::size_t i = 0; i < kEach; ++i)
            hosts.back()->Add(HostFileId(5 + h, int(i)), QStringLiteral("held-%1-%2.bin").arg(h).arg(i), {}, kSize, 1);
    }
    ASSERT_TRUE(WaitUntil([&] { return BobLists({7500, 7501}); }, 10s, 200ms));
    // The first chunks from both at once, at some 400 a second from each
    // (within what bob starts from one address); those refused for the rate
    // are sent again. Nothing is read from the hosts' sockets.
    const auto firstChunks = [&] {
        std::vector<std::jthread> starts;
        for (int h = 0; h < kHostile; ++h)
            starts.emplace_back([&, h] {
                for (std::size_t i = 0; i < kEach; ++i) {
                    hosts[std::size_t(h)]->SendChunk(HostFileId(5 + h, int(i)), 0);
                    if (i % 64 == 63)
                        std::this_thread::sleep_for(150ms);
                }
            });
    };
    const auto held = [&] { return TempFilesOf(Bob()).size(); };
    // On a loaded machine first chunks are lost at a full socket: they are
    // sent again until the table is full (repeats of held ones change
    // nothing), well within the 60 s after which the first ones, fed nothing
    // new, would expire.
    for (int attempt = 0; attempt < 5 && held() < kMaxTransfersInProgress; ++attempt) {
        firstChunks();
        WaitUntil([&] { return held() == kMaxTransfersInProgress; }, 4s, 250ms);
    }
    ASSERT_EQ(held(), kMaxTransfersInProgress) << "the hosts do not hold the whole table: the test would prove nothing";

    // One new chunk per transfer every 4 s, spread evenly over that time
    // (a new index each round for as long as the test can run).
    std::vector<std::jthread> keepAlive;
    for (int h = 0; h < kHostile; ++h)
        keepAlive.emplace_back([&, h](std::stop_token stop) {
            ChunkPeer& host = *hosts[std::size_t(h)];
            const std::size_t perStep = kEach * kStep.count() / kKeepAlive.count() + 1;
            std::size_t next = 0;
            for (int step = 0; !stop.stop_requested(); ++step) {
                for (std::size_t n = 0; n < perStep; ++n, ++next)
                    host.SendChunk(HostFileId(5 + h, int(next % kEach)), 1 + std::uint32_t(next / kEach) % (kChunks - 1));
                if (step % 20 == 0)
                    host.Hello();
                std::this_thread::sleep_for(kStep);
            }
        });

    constexpr int kFiles = 100;
    const Sources sources = MakeSources(QStringLiteral("honest"), kFiles, 1100,
                                        [](int i) { return 1 + (std::size_t(i) * 7919) % 60000; });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Alice().Command("sendpeer bob" + sources.Paths), std::vector<std::string>{"picked 100"});
    int whole = 0;
    int confirmed = 0;
    const bool done = WaitUntil([&] { return AllThrough(sources, whole, confirmed); }, kBound, 1s);
    RecordProperty("seconds", std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    keepAlive.clear();
    std::string said;
    for (int i = 0, shown = 0; !done && i < kFiles && shown < 3; ++i)
        if (!ArrivedWhole(sources.Names[std::size_t(i)], sources.Contents[std::size_t(i)])) {
            said += "\n" + sources.Names[std::size_t(i)].toStdString() + ": bob said"
                    + LinesAbout(Bob(), sources.Names[std::size_t(i)]);
            ++shown;
        }
    EXPECT_TRUE(done) << whole << " of " << kFiles << " files whole at bob, " << confirmed << " receipts at alice"
                      << said << LinesAbout(Bob(), QStringLiteral(" gives way "));
}

// 15,000 one-byte files from one host, each a single first chunk with a new
// FileID, at most 128 waiting for their receipt at a time: every one arrives,
// and bob's resident memory at the end is within a few MiB of what it held
// after 5,000.
TEST_F(ManyFilesLan, FifteenThousandOneByteFilesLeaveTheReceiversMemoryFlat)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build's quarantine and shadow make its memory figures not the node's own";
#endif
    constexpr int kFiles = 15000;
    constexpr int kMeasureFrom = 5000;
    constexpr std::size_t kWindow = 128;
    constexpr long kFlatKiB = 5 * 1024;
    ChunkPeer& host = AddHost(0, 7200, QStringLiteral("tiny"));
    ASSERT_TRUE(WaitUntil([&] { return BobLists({7200}); }, 10s, 200ms));
    const pid_t bob = Bob().Process().Pid();

    long rssAtMeasure = -1;
    int sent = 0;
    const auto started = std::chrono::steady_clock::now();
    auto lastProgress = started;
    std::size_t lastConfirmed = 0;
    auto lastHello = lastProgress;
    while (host.ConfirmedCount() < std::size_t(kFiles)) {
        const std::size_t confirmed = host.ConfirmedCount();
        if (confirmed != lastConfirmed) {
            lastConfirmed = confirmed;
            lastProgress = std::chrono::steady_clock::now();
        }
        ASSERT_LT(std::chrono::steady_clock::now() - lastProgress, 30s)
            << "no receipt for 30 s after " << confirmed << " files";
        // At a few hundred files a second this takes about a minute.
        ASSERT_LT(std::chrono::steady_clock::now() - started, 240s) << "only " << confirmed << " files in 240 s";
        if (rssAtMeasure < 0 && confirmed >= std::size_t(kMeasureFrom)) {
            std::this_thread::sleep_for(1s);
            rssAtMeasure = testsupport::ProcessRssKiB(bob);
        }
        if (std::chrono::steady_clock::now() - lastHello > 5s) {
            host.Hello();
            host.ForgetConfirmed();
            lastHello = std::chrono::steady_clock::now();
        }
        if (sent < kFiles && std::size_t(sent) - confirmed < kWindow) {
            const double id = HostFileId(2, sent);
            host.Add(id, QStringLiteral("tiny-%1.bin").arg(sent, 5, 10, QLatin1Char('0')), QByteArray(1, char(sent)));
            for (int copy = 0; copy < 3; ++copy)
                host.SendChunk(id, 0);
            ++sent;
            continue;
        }
        host.Serve(20ms);
    }
    std::this_thread::sleep_for(2s);
    const long rssAtEnd = testsupport::ProcessRssKiB(bob);
    RecordProperty("rss_kib_after_5000", std::to_string(rssAtMeasure));
    RecordProperty("rss_kib_after_15000", std::to_string(rssAtEnd));
    EXPECT_LE(rssAtEnd - rssAtMeasure, kFlatKiB)
        << "bob grew from " << rssAtMeasure / 1024 << " MiB after " << kMeasureFrom << " files to " << rssAtEnd / 1024
        << " MiB after " << kFiles;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(Bob().FilesFolder()))
        files += entry.path().filename().string().rfind("tiny-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(files, std::size_t(kFiles));
}

// 5,000 files picked at once: the sender runs a bounded number of them at a
// time, each opening its file only when its turn comes, and every one goes.
TEST_F(ManyFilesLan, FiveThousandFilesPickedAtOnceAllArriveWithTheirReceipts)
{
    constexpr int kFiles = 5000;
    const Sources sources = MakeSources(QStringLiteral("pick5k"), kFiles, 5000,
                                        [](int i) { return 1 + (std::size_t(i) * 2719) % 3000; });
    ASSERT_EQ(Alice().Command("sendpeer bob" + sources.Paths), std::vector<std::string>{"picked 5000"});
    const std::vector<std::string> turns = Alice().Command("sendturns");
    ASSERT_EQ(turns.size(), 1u);
    std::size_t running = 0;
    std::size_t waiting = 0;
    ASSERT_EQ(std::sscanf(turns[0].c_str(), "turns %zu %zu", &running, &waiting), 2) << turns[0];
    EXPECT_LE(running, kMaxRunningSenders);

    int whole = 0;
    int confirmed = 0;
    const bool done = WaitUntil([&] { return AllThrough(sources, whole, confirmed); }, 150s, 2s);
    EXPECT_TRUE(done) << whole << " of " << kFiles << " files whole at bob, " << confirmed << " receipts at alice";
    EXPECT_FALSE(Alice().MemoContains(QStringLiteral("Cannot open file for sending")));
}

// Bob's download folder stops taking writes for 5 s while alice's files
// arrive and bob sends a file of his own (so his files grid refreshes every
// 500 ms all along). Bob's window goes on answering: its event loop never
// waits long, and a command to it is answered at once. Afterwards every file
// is whole with its receipt.
TEST_F(ManyFilesLan, AStalledDownloadFolderLeavesTheWindowAnswering)
{
    constexpr int kFiles = 4;
    constexpr auto kStall = 5s;
    constexpr long kWorstAnswerMs = 200;
    const Sources sources = MakeSources(QStringLiteral("stall"), kFiles, 900,
                                        [](int i) { return (3u << 20) + std::size_t(i) * 4099; });
    const QByteArray bobsBytes = PatternBytes(16u << 20, 901);
    const std::string bobsPath = Bob().Folder() + "/out/from-bob.bin";
    ASSERT_TRUE(WriteAll(bobsPath, bobsBytes));
    Bob().Command("speed 1");
    Alice().Command("speed 1");
    ASSERT_EQ(Bob().Command("sendfile alice " + bobsPath), std::vector<std::string>{"started 1"});
    ASSERT_EQ(Alice().Command("sendpeer bob" + sources.Paths), std::vector<std::string>{"picked 4"});
    // The stall begins while the files are arriving.
    ASSERT_TRUE(WaitUntil([&] { return Bob().LargestTempFileBytes() > (256u << 10); }, 30s, 20ms));
    ASSERT_EQ(Bob().Command("stallwrites 5000"), std::vector<std::string>{"stallwrites 5000"});
    Bob().Command("lag");
    long worstLoop = 0;
    long worstAnswer = 0;
    const auto stallStart = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - stallStart < kStall + 1s) {
        const auto asked = std::chrono::steady_clock::now();
        const std::vector<std::string> lag = Bob().Command("lag");
        worstAnswer = std::max<long>(worstAnswer, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - asked)
                                                       .count()));
        long ms = -1;
        ASSERT_EQ(lag.size(), 1u);
        ASSERT_EQ(std::sscanf(lag[0].c_str(), "lag %ld", &ms), 1) << lag[0];
        worstLoop = std::max(worstLoop, ms);
        if (std::getenv("QVN_STALL_TRACE"))
            std::fprintf(stderr, "%6lld ms: loop %ld\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - stallStart)
                                                    .count()),
                         ms);
        std::this_thread::sleep_for(50ms);
    }
    RecordProperty("worst_loop_ms", std::to_string(worstLoop));
    RecordProperty("worst_answer_ms", std::to_string(worstAnswer));
    EXPECT_LE(worstLoop, kWorstAnswerMs) << "bob's event loop stood still while his download folder stalled";
    EXPECT_LE(worstAnswer, kWorstAnswerMs) << "bob's window answered late while his download folder stalled";

    int whole = 0;
    int confirmed = 0;
    const bool done = WaitUntil([&] { return AllThrough(sources, whole, confirmed); }, 120s, 1s);
    EXPECT_TRUE(done) << whole << " of " << kFiles << " files whole at bob, " << confirmed << " receipts at alice";
}

// Several people in one room pick files for one node at the same moment.
// Nodes of one machine share the clock the FileIDs are made from, so the
// senders' batches are runs of the same ids: each file must still arrive
// whole, and each sender must get the receipt for each of its files, also
// through loss (a first chunk lost is asked for by its later chunks).
struct PeoplePicking {
    const char* Name;
    int People;
    int FilesEach;
    int LossPercent; // of the datagrams reaching the teacher's read port
};

void PrintTo(const PeoplePicking& room, std::ostream* os) { *os << room.Name; }

constexpr double kRoomUids[] = {8001, 8002, 8003, 8004};
const char* const kRoomNicks[] = {"teacher", "amy", "ben", "cleo"};

class ManyPeopleLan : public ::testing::TestWithParam<PeoplePicking> {
protected:
    void SetUp() override
    {
        if (!NetLab::Possible())
            GTEST_SKIP() << "network namespaces need root and ip";
        const int people = GetParam().People;
        FLab = std::make_unique<NetLab>(people + 1);
        ASSERT_TRUE(FLab->Ready()) << FLab->Error();
        std::vector<NodeProfile> profiles;
        std::vector<double> uids;
        for (int i = 0; i <= people; ++i) {
            profiles.push_back({QString::fromLatin1(kRoomNicks[i]), kRoomUids[i], false, ""});
            uids.push_back(kRoomUids[i]);
        }
        const std::string failed = testsupport::StartNodes(*FLab, FScratch / "", profiles, QVN_TEST_NODE_BINARY, FNodes);
        ASSERT_TRUE(failed.empty()) << failed;
        ASSERT_TRUE(testsupport::EveryoneListsEveryone(FNodes, uids));
        for (auto& node : FNodes) {
            node->Command("speed 5");
            fs::create_directories(node->Folder() + "/out");
        }
    }
    void TearDown() override { e2e::ExpectNodesCloseCleanly(FNodes); }

    testsupport::ScratchFolder FScratch;
    std::unique_ptr<NetLab> FLab;
    std::vector<std::unique_ptr<LabNode>> FNodes;
};

TEST_P(ManyPeopleLan, EveryFileOfEverySenderArrivesWholeWithItsReceipt)
{
    const PeoplePicking& room = GetParam();
    LabNode& teacher = *FNodes[0];
    struct Picked {
        std::vector<QString> Names;
        std::vector<QByteArray> Contents;
        std::string Command;
    };
    std::vector<Picked> picked(std::size_t(room.People));
    for (int p = 0; p < room.People; ++p) {
        LabNode& person = *FNodes[std::size_t(p) + 1];
        Picked& files = picked[std::size_t(p)];
        files.Command = "sendpeer teacher";
        for (int i = 0; i < room.FilesEach; ++i) {
            // Names of their own, so that no file replaces another at the teacher.
            files.Names.push_back(QStringLiteral("%1-%2.bin").arg(QLatin1String(kRoomNicks[p + 1])).arg(i, 4, 10, QLatin1Char('0')));
            files.Contents.push_back(PatternBytes(1 + (std::size_t(i) * 7919 + std::size_t(p) * 104729) % 30000,
                                                  static_cast<std::uint32_t>(p * 10000 + i)));
            const std::string path = person.Folder() + "/out/" + files.Names.back().toStdString();
            ASSERT_TRUE(WriteAll(path, files.Contents.back())) << path;
            files.Command += " " + path;
        }
    }
    if (room.LossPercent > 0) {
        ASSERT_TRUE(FLab->DropUdpPercent(1, kReadPort, room.LossPercent));
    }
    // Everyone clicks at once.
    {
        std::vector<std::jthread> clicks;
        for (int p = 0; p < room.People; ++p)
            clicks.emplace_back([&, p] {
                const std::vector<std::string> answer = FNodes[std::size_t(p) + 1]->Command(picked[std::size_t(p)].Command);
                EXPECT_EQ(answer, std::vector<std::string>{"picked " + std::to_string(room.FilesEach)});
            });
    }

    std::vector<int> whole(std::size_t(room.People));
    std::vector<int> confirmed(std::size_t(room.People));
    const auto allThrough = [&] {
        bool all = true;
        for (int p = 0; p < room.People; ++p) {
            const Picked& files = picked[std::size_t(p)];
            int& w = whole[std::size_t(p)];
            w = 0;
            for (std::size_t i = 0; i < files.Names.size(); ++i)
                w += ReadAll(teacher.FilesFolder() + files.Names[i].toStdString()) == files.Contents[i] ? 1 : 0;
            const std::map<QString, bool> sends = FNodes[std::size_t(p) + 1]->SendsByName();
            confirmed[std::size_t(p)] = static_cast<int>(
                std::count_if(sends.begin(), sends.end(), [](const auto& s) { return s.second; }));
            all = all && w == room.FilesEach && confirmed[std::size_t(p)] == room.FilesEach;
        }
        return all;
    };
    const auto started = std::chrono::steady_clock::now();
    const bool done = WaitUntil(allThrough, 240s, 1s);
    RecordProperty("seconds", std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    if (room.LossPercent > 0) {
        FLab->DeleteNftTable(1, "qvnloss");
        FLab->DeleteNftTable(1, "qvnlossfrom");
    }
    std::string counts;
    for (int p = 0; p < room.People; ++p)
        counts += std::string("\n  ") + kRoomNicks[p + 1] + ": " + std::to_string(whole[std::size_t(p)]) + " whole, "
                  + std::to_string(confirmed[std::size_t(p)]) + " confirmed of " + std::to_string(room.FilesEach);
    EXPECT_TRUE(done) << counts;
}

constexpr PeoplePicking kRooms[] = {
    {"TwoPeopleHundredFilesEach", 2, 100, 0},
    {"ThreePeopleThreeHundredFilesEach", 3, 300, 0},
    {"ThreePeopleTwoThousandFilesEach", 3, 2000, 0},
    {"ThreePeopleThreeHundredFilesEachThroughLoss", 3, 300, 2},
};
INSTANTIATE_TEST_SUITE_P(AtTheSameMoment, ManyPeopleLan, ::testing::ValuesIn(kRooms),
                         [](const ::testing::TestParamInfo<PeoplePicking>& info) { return std::string(info.param.Name); });

} // namespace
