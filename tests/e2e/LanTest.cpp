// Real nodes on a small LAN of network namespaces: discovery, liveness, texts
// and hostile datagrams, seen from the outside as a person (or a stranger on
// the LAN) would see them.
#include "core/AppSettings.h"
#include "core/KnownPeers.h"
#include "core/LittleEndian.h"
#include "core/SettingsFile.h"
#include "net/IdentityDatagrams.h"
#include "LabNodes.h"
#include "support/HelloBytes.h"
#include "support/NetLab.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Escape;
using testsupport::LabNode;
using testsupport::LabProcess;
using testsupport::NetLab;
using testsupport::NodeProfile;
using testsupport::PeerRow;
using testsupport::ReadAll;
using Scratch = testsupport::ScratchFolder;
using testsupport::WaitUntil;

constexpr std::uint16_t kReadPorts[3] = {57161, 57162, 57163};
constexpr std::uint16_t kWritePort = 57297;

std::string BinaryOf(const NodeProfile& profile) { return profile.TestNode ? QVN_TEST_NODE_BINARY : QVN_NODE_BINARY; }

// A lab with one node per profile, all launched at once and waited for together.
class LanFixture : public ::testing::Test {
protected:
    void StartLab(const std::vector<NodeProfile>& profiles, const std::vector<std::string>& addresses = {})
    {
        if (!NetLab::Possible())
            GTEST_SKIP() << "network namespaces need root and ip";
        FLab = addresses.empty() ? std::make_unique<NetLab>(static_cast<int>(profiles.size()))
                                 : std::make_unique<NetLab>(addresses);
        ASSERT_TRUE(FLab->Ready()) << FLab->Error();
        const std::string failed = testsupport::StartNodes(*FLab, FScratch / "", profiles, BinaryOf, FNodes);
        ASSERT_TRUE(failed.empty()) << failed;
    }
    void TearDown() override
    {
        // Nodes first, then the namespaces they ran in.
        e2e::ExpectNodesCloseCleanly(FNodes);
        FNodes.clear();
        FLab.reset();
    }
    LabNode& Node(int index) { return *FNodes.at(static_cast<std::size_t>(index - 1)); }
    std::vector<double> AllUids() const
    {
        std::vector<double> uids;
        for (const auto& node : FNodes)
            uids.push_back(node->Profile().Uid);
        return uids;
    }
    // Every test node lists every node (itself included) as active.
    bool EveryoneListsEveryone(std::chrono::milliseconds limit = 25s)
    {
        return testsupport::EveryoneListsEveryone(FNodes, AllUids(), limit);
    }

    Scratch FScratch;
    std::unique_ptr<NetLab> FLab;
    std::vector<std::unique_ptr<LabNode>> FNodes;
};

// Starts the lab and leaves the test when that was skipped or failed.
#define START_LAB(...)                                                                                                 \
    do {                                                                                                               \
        StartLab(__VA_ARGS__);                                                                                         \
        if (IsSkipped() || HasFatalFailure())                                                                          \
            return;                                                                                                    \
    } while (0)

// ---------------------------------------------------------------- discovery

class Discovery : public LanFixture, public ::testing::WithParamInterface<int> {};

// Broadcasts reach all three read ports; answers go to the port each node
// announced; the real node remembers everyone in KnownPeers.dat.
TEST_P(Discovery, NodesOnDifferentReadPortsFindEachOtherByBroadcast)
{
    const int count = GetParam();
    std::vector<NodeProfile> profiles;
    for (int i = 1; i <= count; ++i) {
        NodeProfile profile;
        profile.Nick = QStringLiteral("node-%1").arg(i);
        profile.Uid = 1000 + i;
        profile.ReadPort = kReadPorts[(i - 1) % 3];
        profile.TestNode = i != 1; // node 1 is the plain program
        profiles.push_back(profile);
    }
    START_LAB(profiles);
    ASSERT_TRUE(EveryoneListsEveryone()) << "node 2 lists " << Node(2).Peers().size() << " peers";

    for (int i = 2; i <= count; ++i)
        for (const PeerRow& row : Node(i).Peers()) {
            const int j = static_cast<int>(row.Uid) - 1000;
            EXPECT_EQ(row.Address, FLab->Address(j) + ":" + std::to_string(profiles[j - 1].ReadPort));
            EXPECT_EQ(row.Nick, profiles[j - 1].Nick);
        }

    // The plain program shows its table only through the file, which it
    // rewrites as each new peer arrives and once more at close.
    const std::string path = Node(1).Folder() + "/KnownPeers.dat";
    std::vector<KnownPeerRecord> records;
    const auto load = [&] {
        const QByteArray file = ReadAll(path);
        return ParseKnownPeers(reinterpret_cast<const std::uint8_t*>(file.constData()), file.size(), records);
    };
    EXPECT_TRUE(WaitUntil([&] { return load() && records.size() == static_cast<std::size_t>(count); }, 10s, 100ms));
    ASSERT_EQ(Node(1).Stop(), 0) << Node(1).StderrText();
    ASSERT_TRUE(load());
    std::string uids;
    for (const KnownPeerRecord& record : records)
        uids += " " + std::to_string(record.Uid);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(count)) << "remembered:" << uids;
    for (const KnownPeerRecord& record : records) {
        const int j = static_cast<int>(record.Uid) - 1000;
        ASSERT_GE(j, 1);
        ASSERT_LE(j, count);
        EXPECT_EQ(record.Address, FLab->AddressHostOrder(j));
        EXPECT_EQ(record.Port, profiles[j - 1].ReadPort);
        EXPECT_EQ(FieldText(record.NickName), profiles[j - 1].Nick);
    }
}
INSTANTIATE_TEST_SUITE_P(Lan, Discovery, ::testing::Values(2, 3),
                         [](const auto& info) { return std::to_string(info.param) + "Nodes"; });

// A node that drops every broadcast and does no discovery of its own is
// still found: the sweep reaches a.b.c.254 on every read port, from a socket
// bound to the adapter address, and the answer goes to the announced port.
TEST_F(LanFixture, SweepAloneFindsANodeThatHearsNoBroadcast)
{
    NodeProfile seeker{QStringLiteral("seeker"), 2001};
    NodeProfile hidden{QStringLiteral("hidden"), 2002};
    hidden.Discovery = false;
    hidden.ReadPort = 57163;
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    // A third namespace at a.b.c.1 only listens, to see the sweep's datagrams.
    FLab = std::make_unique<NetLab>(std::vector<std::string>{"10.77.0.11", "10.77.0.254", "10.77.0.1"});
    ASSERT_TRUE(FLab->Ready()) << FLab->Error();
    ASSERT_TRUE(FLab->DropBroadcasts(2));
    std::vector<testsupport::UniqueFd> listeners;
    for (std::uint16_t port : kReadPorts) {
        listeners.push_back(FLab->OpenUdpSocket(3, "10.77.0.1", port));
        ASSERT_TRUE(listeners.back().Valid());
    }
    FNodes.push_back(std::make_unique<LabNode>());
    FNodes.push_back(std::make_unique<LabNode>());
    ASSERT_TRUE(Node(2).Launch(*FLab, 2, FScratch / "", hidden, BinaryOf(hidden)));
    ASSERT_TRUE(Node(2).WaitUp());
    ASSERT_TRUE(Node(1).Launch(*FLab, 1, FScratch / "", seeker, BinaryOf(seeker)));
    ASSERT_TRUE(Node(1).WaitUp());

    ASSERT_TRUE(WaitUntil([&] { return Node(1).ListsActive({2001, 2002}) && Node(2).ListsActive({2001}); }, 25s, 200ms))
        << "seeker lists " << Node(1).Peers().size() << ", hidden lists " << Node(2).Peers().size();
    for (const PeerRow& row : Node(1).Peers()) {
        if (row.Uid == 2002) {
            EXPECT_EQ(row.Address, "10.77.0.254:57163");
        }
    }
    for (const PeerRow& row : Node(2).Peers())
        EXPECT_EQ(row.Address, "10.77.0.11:57161");

    // At a.b.c.1 every read port got a full R_HELLO from 10.77.0.11 from a
    // port other than the write port (the broadcasts come from that one).
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        bool swept = false;
        std::uint8_t buffer[4096];
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(listeners[i].Get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0)
                break;
            HelloInfo hello;
            if (ntohs(from.sin_port) != kWritePort && ntohl(from.sin_addr.s_addr) == FLab->AddressHostOrder(1)
                && n == static_cast<ssize_t>(kHelloPacketSize) && buffer[0] == 0xF6
                && ParseHelloPacket(buffer, static_cast<std::size_t>(n), hello) && hello.Uid == 2001)
                swept = true;
        }
        EXPECT_TRUE(swept) << "no sweep datagram on port " << kReadPorts[i];
    }
}

// One real-time wait: a node that stopped is listed inactive once it has
// been silent for more than 16 s, while the listener's own entry stays active.
TEST_F(LanFixture, StoppedNodeTurnsInactiveAfterSixteenSecondsOfSilence)
{
    START_LAB({{QStringLiteral("stays"), 3001}, {QStringLiteral("leaves"), 3002}});
    ASSERT_TRUE(EveryoneListsEveryone());
    ASSERT_EQ(Node(2).Stop(), 0) << Node(2).StderrText();
    const auto stopped = std::chrono::steady_clock::now();

    const auto activeOf = [&](double uid) {
        for (const PeerRow& row : Node(1).Peers())
            if (row.Uid == uid)
                return row.Active ? 1 : 0;
        return -1;
    };
    ASSERT_TRUE(WaitUntil([&] { return activeOf(3002) == 0; }, 30s, 250ms));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    RecordProperty("seconds_until_inactive", std::to_string(waited));
    EXPECT_EQ(activeOf(3001), 1);
}

// -------------------------------------------------------------------- texts

// Every text comes out whole at the other nodes, in the chat line grammar.
class Texts : public LanFixture {
protected:
    // 1 and 2 share a pass phrase, 3 has another, 4 and 5 send in the clear.
    void SetUp() override
    {
        START_LAB({{QStringLiteral("alice"), 4001, true, "correct horse"},
                   {QStringLiteral("bob"), 4002, true, "correct horse"},
                   {QStringLiteral("carol"), 4003, true, "battery staple"},
                   {QStringLiteral("dave"), 4004, false, ""},
                   {QStringLiteral("erin"), 4005, false, ""}});
        ASSERT_TRUE(EveryoneListsEveryone());
    }

    // Waits for the text at each node with the label it should carry there.
    void ExpectEverywhere(const std::vector<std::pair<int, QString>>& nodeLabel, const QString& text)
    {
        for (const auto& [node, label] : nodeLabel)
            EXPECT_TRUE(WaitUntil([&] { return Node(node).HasChatText(label, text); }, 10s, 100ms))
                << "node " << node << " shows no [" << label.toStdString() << "] " << text.left(40).toStdString();
    }
};

QString LongText(int bytes)
{
    // Characters of 1, 2, 3 and 4 UTF-8 bytes, so every part border falls
    // inside some character sooner or later.
    const QString pieces[] = {QStringLiteral("a"), QStringLiteral("\u00e9"), QStringLiteral("\u20ac"),
                              QString::fromUcs4(U"\U0001F600"), QString::fromUcs4(U"\U0001D11E"),
                              QStringLiteral(" line\r\n")};
    QString text;
    for (int i = 0; text.toUtf8().size() < bytes; ++i)
        text += pieces[i % 6] + QString::number(i);
    return text;
}

TEST_F(Texts, GroupTextsArriveWholeSealedOrPlain)
{
    struct Case {
        const char* Name;
        int Sender;
        QString Text;
        // node -> label it shows; the failure texts stand in for what cannot be read
        std::vector<std::pair<int, QString>> Whole;
    };
    const QString shortText = QStringLiteral("hello \u00e9\u20ac ") + QString::fromUcs4(U"\U0001F600\U0001D11E");
    const QString longText = LongText(6000);
    const Case cases[] = {
        {"sealed short text opens where the pass phrase is the same", 1, shortText,
         {{1, QStringLiteral("(-- YOU --)")}, {2, QStringLiteral("alice")}}},
        {"sealed text of many parts opens whole", 1, longText, {{1, QStringLiteral("(-- YOU --)")}, {2, QStringLiteral("alice")}}},
        {"plain text of many parts arrives whole at plain nodes", 4, longText,
         {{4, QStringLiteral("(-- YOU --)")}, {5, QStringLiteral("dave")}}},
        {"plain text at sealing nodes carries the unencrypted mark", 4, shortText, {{5, QStringLiteral("dave")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString text = c.Text + QStringLiteral(" #") + QString::fromLatin1(c.Name);
        const std::vector<std::string> answer = Node(c.Sender).Command("group " + Escape(text));
        ASSERT_FALSE(answer.empty());
        EXPECT_NE(answer[0], "sent 0");
        ExpectEverywhere(c.Whole, text);
        if (c.Sender == 4) {
            for (int sealing : {1, 2, 3})
                ExpectEverywhere({{sealing, QStringLiteral("dave")}}, QStringLiteral("!-UNENCRYPTED-! ") + text);
        }
    }

    // At close the log file holds every line: BOM, then one line per chat
    // line with its CR LF written as backslash-n.
    const std::vector<QString> shown = Node(5).Chat();
    ASSERT_EQ(Node(5).Stop(), 0);
    QByteArray expected("\xEF\xBB\xBF");
    for (const QString& line : shown)
        expected += QString(line).replace(QStringLiteral("\r\n"), QStringLiteral("\\n")).toUtf8() + "\r\n";
    EXPECT_EQ(ReadAll(Node(5).Folder() + "/MessageLog.txt"), expected);
}

TEST_F(Texts, SealedTextShowsTheFailureTextWhereItCannotBeOpened)
{
    // 464 sealed bytes make one part, 465 make two: each part that cannot be
    // opened becomes the failure text in its place.
    struct Case {
        const char* Name;
        int Bytes;
        int Parts;
    };
    const Case cases[] = {{"one part", 464, 1}, {"two parts", 465, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString text = QString(c.Bytes - 1, QChar('p')) + QChar('a' + c.Parts);
        ASSERT_FALSE(Node(1).Command("group " + Escape(text)).empty());
        ExpectEverywhere({{2, QStringLiteral("alice")}}, text);
        const QString failed = QStringLiteral("[Decryption Failed]").repeated(c.Parts);
        // Another pass phrase, and no pass phrase at all (plain nodes hold no keys).
        ExpectEverywhere({{3, QStringLiteral("alice")}, {4, QStringLiteral("alice")}, {5, QStringLiteral("alice")}}, failed);
    }
}

TEST_F(Texts, PrivateTextReachesOnlyItsPeer)
{
    struct Case {
        const char* Name;
        int Sender;
        int Receiver;
        QString Text;
    };
    const Case cases[] = {
        {"sealed, outside the BMP", 1, 2, QStringLiteral("only for bob ") + QString::fromUcs4(U"\U0001F510\U00020BB7")},
        {"plain, several parts", 4, 5, LongText(3000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString sender = Node(c.Sender).Profile().Nick;
        const QString receiver = Node(c.Receiver).Profile().Nick;
        const std::vector<std::string> answer = Node(c.Sender).Command("private " + receiver.toStdString() + " " + Escape(c.Text));
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer[0], "sent 4"); // PrivateTextResult::Sent
        ExpectEverywhere({{c.Receiver, sender}}, c.Text);
        // The sender's own line names the peer; the text is the trimmed one.
        const QString own = QStringLiteral(" (You to ") + receiver + QStringLiteral("):\r\n") + c.Text.trimmed() + QStringLiteral("\r\n");
        bool found = false;
        for (const QString& line : Node(c.Sender).Chat())
            found = found || line.mid(19) == own;
        EXPECT_TRUE(found);
        for (int other = 1; other <= 5; ++other) {
            if (other == c.Receiver || other == c.Sender)
                continue;
            for (const QString& line : Node(other).Chat())
                EXPECT_FALSE(line.contains(c.Text.left(12))) << "node " << other << " saw the private text";
        }
    }
}

// With 40 % of the datagrams to its read port lost, a node shows only whole
// texts: a text with a missing part never appears cut.
TEST_F(Texts, LostPartsNeverShowACutText)
{
    ASSERT_TRUE(FLab->DropUdpPercent(5, 57161, 40));
    std::vector<QString> sent;
    for (int k = 0; k < 20; ++k) {
        sent.push_back(QStringLiteral("lossy-%1-").arg(k) + QString(1200, QChar('0' + k % 10))); // three plain parts
        ASSERT_FALSE(Node(4).Command("group " + Escape(sent.back())).empty());
    }
    // The sender's own copies all come back (no loss there): then every part
    // that was going to reach node 5 has reached it.
    for (const QString& text : sent)
        ASSERT_TRUE(WaitUntil([&] { return Node(4).HasChatText(QStringLiteral("(-- YOU --)"), text); }, 10s, 100ms));
    int shown = 0;
    for (const QString& line : Node(5).Chat()) {
        if (!line.contains(QStringLiteral("lossy-")))
            continue;
        ++shown;
        const bool whole = std::any_of(sent.begin(), sent.end(), [&](const QString& text) {
            return line.mid(19) == QStringLiteral(" [dave]:\r\n") + text + QStringLiteral("\r\n");
        });
        EXPECT_TRUE(whole) << "cut text: " << line.left(60).toStdString() << "... (" << line.size() << " units)";
    }
    RecordProperty("whole_texts_shown_of_20", shown);
}

// ------------------------------------------------------ hostile datagrams

std::vector<std::uint8_t> HelloBytes(std::uint8_t type, double uid, std::uint16_t readPort)
{
    const HelloPacketBytes bytes = testsupport::HelloFrom(type, uid, QStringLiteral("stranger"), readPort);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> CompactBytes(double uid, std::uint16_t readPort)
{
    CompactHello hello;
    hello.Type = 0xF6;
    hello.VersionMajor = 1;
    hello.Uid = uid;
    hello.ReadPort = readPort;
    hello.ProgramNameUtf8 = "Quilvane Node";
    hello.NickNameUtf8 = "stranger";
    std::vector<std::uint8_t> bytes(kCompactHelloBuffer);
    bytes.resize(EncodeCompactHello(hello, bytes.data(), bytes.size()));
    return bytes;
}

// An R_CHAT_PART with the given header fields and payload length.
std::vector<std::uint8_t> ChatPart(double messageId, double sender, int partNo, int partCount, int sealed,
                                   std::size_t payload, char fill = 'x')
{
    std::vector<std::uint8_t> d(25 + payload, static_cast<std::uint8_t>(fill));
    d[0] = 0xE8;
    d[1] = 0xE8;
    LittleEndian::put32(&d[2], static_cast<std::uint32_t>(payload));
    LittleEndian::putDouble(&d[6], messageId);
    LittleEndian::putDouble(&d[14], sender);
    d[22] = static_cast<std::uint8_t>(partNo);
    d[23] = static_cast<std::uint8_t>(partCount);
    d[24] = static_cast<std::uint8_t>(sealed);
    return d;
}

std::vector<std::uint8_t> Filled(std::uint8_t first, std::size_t length, std::uint8_t fill = 0xFF)
{
    std::vector<std::uint8_t> d(length, fill);
    if (length > 0)
        d[0] = first;
    if (length > 1)
        d[1] = first;
    return d;
}

using Datagrams = std::vector<std::vector<std::uint8_t>>;

// Every prefix of a datagram, from 0 bytes to one byte short of whole.
Datagrams Prefixes(const std::vector<std::uint8_t>& whole)
{
    Datagrams out;
    for (std::size_t n = 0; n < whole.size(); ++n)
        out.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

// A stranger on the LAN sends garbage; after each kind the node still answers
// a valid hello with its compact reply, and it never shows a broken text.
TEST_F(LanFixture, HostileDatagramsNeitherCrashNorSilenceTheNode)
{
    NodeProfile target{QStringLiteral("target"), 5001, true, "pass phrase"};
    target.Discovery = false;
    // Namespace 2 holds no node, only the stranger's socket.
    START_LAB({target}, {"10.77.0.11", "10.77.0.12"});
    constexpr std::uint16_t kProbePort = 40000;
    testsupport::UniqueFd probe = FLab->OpenUdpSocket(2, "10.77.0.12", kProbePort);
    ASSERT_TRUE(probe.Valid());
    int big = 8 * 1024 * 1024;
    setsockopt(probe.Get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(57161);
    to.sin_addr.s_addr = htonl(FLab->AddressHostOrder(1));
    const auto send = [&](const std::vector<std::uint8_t>& d) {
        return sendto(probe.Get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to)
               == static_cast<ssize_t>(d.size());
    };
    // The node answers a hello: proof that it still receives and dispatches.
    const auto answersHello = [&](double uid) {
        std::uint8_t buffer[4096];
        while (recv(probe.Get(), buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
        }
        if (!send(HelloBytes(0xF6, uid, kProbePort)))
            return false;
        pollfd p{probe.Get(), POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = recv(probe.Get(), buffer, sizeof buffer, 0);
            HelloInfo reply;
            if (n > 0 && buffer[0] == 0xF7 && ParseCompactHello(buffer, static_cast<std::size_t>(n), reply) && reply.Uid == 5001)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(answersHello(6000));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::mt19937 random(20261215);
    Datagrams noise;
    for (int i = 0; i < 2000; ++i) {
        const std::uint8_t kinds[] = {0xE6, 0xE8, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0x00, 0xFF};
        std::vector<std::uint8_t> d(random() % 1400);
        for (auto& b : d)
            b = static_cast<std::uint8_t>(random());
        if (!d.empty())
            d[0] = kinds[random() % 10];
        if (d.size() > 1 && random() % 2)
            d[1] = d[0];
        noise.push_back(d);
    }
    std::vector<std::uint8_t> nickTooLong = CompactBytes(6001, kProbePort);
    nickTooLong[18 + nickTooLong[17]] = 255;
    std::vector<std::uint8_t> nameTooLong = CompactBytes(6001, kProbePort);
    nameTooLong[17] = 255;
    std::vector<std::uint8_t> batch = Filled(0xF5, 16, 0);
    LittleEndian::put16(&batch[10], 3); // three indexes claimed, none present

    struct Row {
        const char* Name;
        Datagrams Sent;
    };
    const Row rows[] = {
        {"empty datagram", {{}}},
        {"one byte of every kind", {{0xE6}, {0xE8}, {0xF3}, {0xF4}, {0xF5}, {0xF6}, {0xF7}, {0xF8}, {0x00}}},
        {"every truncated full hello", Prefixes(HelloBytes(0xF6, 6001, kProbePort))},
        {"every truncated compact hello", Prefixes(CompactBytes(6001, kProbePort))},
        {"compact hello whose lengths reach past the end", {nickTooLong, nameTooLong}},
        {"hellos with UIDs that are no node UIDs",
         {HelloBytes(0xF6, nan, kProbePort), HelloBytes(0xF6, inf, kProbePort), HelloBytes(0xF6, -inf, kProbePort),
          HelloBytes(0xF6, 0, kProbePort), HelloBytes(0xF6, -5, kProbePort), HelloBytes(0xF6, 2147483648.0, kProbePort),
          HelloBytes(0xF6, 1.5, kProbePort), CompactBytes(nan, kProbePort), CompactBytes(inf, kProbePort)}},
        {"every truncated chat header", Prefixes(ChatPart(1, 5002, 1, 1, 0, 0))},
        {"chat parts numbered out of range",
         {ChatPart(11, 6000, 0, 1, 0, 5, 'R'), ChatPart(12, 6000, 1, 0, 0, 5, 'R'), ChatPart(13, 6000, 2, 1, 0, 5, 'R'),
          ChatPart(14, 6000, 255, 1, 0, 5, 'R')}},
        {"chat parts with message ids that are not finite",
         {ChatPart(nan, 6000, 1, 1, 0, 5, 'R'), ChatPart(inf, 6000, 1, 1, 0, 5, 'R'), ChatPart(-inf, 6000, 1, 1, 0, 5, 'R')}},
        {"chat parts with sender UIDs that are no node UIDs",
         {ChatPart(21, nan, 1, 1, 0, 5), ChatPart(22, inf, 1, 1, 0, 5), ChatPart(23, -1, 1, 1, 0, 5)}},
        {"sealed chat parts too short or forged",
         {ChatPart(31, 5002, 1, 1, 1, 0), ChatPart(32, 5002, 1, 1, 1, 35), ChatPart(33, 5002, 1, 1, 1, 36),
          ChatPart(34, 5002, 1, 2, 1, 500)}},
        {"chat parts one byte too long", {ChatPart(41, 6000, 1, 1, 0, 501, 'R')}},
        {"file chunks of odd lengths and ids",
         {Filled(0xF3, 2), Filled(0xF3, 141), Filled(0xF3, 1200), Filled(0xF3, 1201), Filled(0xF3, 1202),
          Filled(0xF4, 2), Filled(0xF4, 1201, 0x00), Filled(0xF4, 1201)}},
        {"chunk requests and receipts of odd lengths",
         {Filled(0xE6, 13), Filled(0xE6, 14), Filled(0xE6, 15), Filled(0xF5, 15), Filled(0xF5, 16), batch,
          Filled(0xF5, 2048, 0), Filled(0xF8, 130), Filled(0xF8, 131), Filled(0xF8, 131, 0), Filled(0xF8, 2048)}},
        {"datagrams longer than the receive buffer",
         {Filled(0xE8, 2049), Filled(0xF6, 2049), Filled(0xF3, 4000), Filled(0xF6, 65507)}},
        {"2000 random datagrams of listed kinds", noise},
    };
    double uid = 6100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        for (const auto& d : row.Sent)
            ASSERT_TRUE(send(d)) << "length " << d.size();
        EXPECT_TRUE(answersHello(++uid)) << "no compact reply after: " << row.Name;
        ASSERT_TRUE(Node(1).Process().Running()) << Node(1).StderrText();
    }

    // No part out of range and no part of a non-finite id became a text, and
    // every hello UID that was no node UID stayed out of the table.
    for (const QString& line : Node(1).Chat())
        EXPECT_FALSE(line.contains(QStringLiteral("RRRRR"))) << line.toStdString();
    for (const PeerRow& row : Node(1).Peers())
        EXPECT_TRUE(row.Uid >= 1 && row.Uid <= 2147483647.0 && row.Uid == std::floor(row.Uid)) << row.Uid;
    // And a proper text of the stranger (known since its first hello) still
    // shows, marked as sent in the clear.
    std::vector<std::uint8_t> text = ChatPart(100, 6000, 1, 1, 0, 2);
    text[25] = 'o';
    text[26] = 'k';
    ASSERT_TRUE(send(text));
    EXPECT_TRUE(WaitUntil([&] { return Node(1).HasChatText(QStringLiteral("stranger"), QStringLiteral("!-UNENCRYPTED-! ok")); },
                          5s, 100ms));
}

} // namespace
