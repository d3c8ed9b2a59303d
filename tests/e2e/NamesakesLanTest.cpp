// Two people on the LAN who chose the same nickname, and a third who sends to
// them the ways a person does: from the panel of each, by a drop on the row
// of each, a voice message to one and to all, "Send File to ALL". Each gets
// exactly what was picked for it, once; nothing picked for one reaches the
// other, also when the first of the name falls silent.
#include "LabNodes.h"
#include "support/NetLab.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LabNode;
using testsupport::NetLab;
using testsupport::NodeProfile;
using testsupport::ReadAll;
using testsupport::Unescape;
using testsupport::WaitUntil;

constexpr double kSenderUid = 7001;
constexpr double kFirstTwinUid = 7002;  // the first of the name in every table
constexpr double kSecondTwinUid = 7003;

std::string Joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

// Every file under a folder, one a line.
std::string Listing(const std::string& folder)
{
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
        all += entry.path().string() + "\n";
    return all;
}

class NamesakesLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLab::Possible())
            GTEST_SKIP() << "network namespaces need root and ip";
        FLab = std::make_unique<NetLab>(3);
        ASSERT_TRUE(FLab->Ready()) << FLab->Error();
        const std::vector<NodeProfile> profiles = {{QStringLiteral("sender"), kSenderUid},
                                                   {QStringLiteral("Twin"), kFirstTwinUid},
                                                   {QStringLiteral("Twin"), kSecondTwinUid}};
        const std::string failed = testsupport::StartNodes(*FLab, FScratch / "", profiles, QVN_TEST_NODE_BINARY, FNodes);
        ASSERT_TRUE(failed.empty()) << failed;
        ASSERT_TRUE(testsupport::EveryoneListsEveryone(FNodes, {kSenderUid, kFirstTwinUid, kSecondTwinUid}));
        ASSERT_EQ(Sender().Command("voicefake"), std::vector<std::string>{"voicefake"});
    }
    void TearDown() override
    {
        e2e::ExpectNodesCloseCleanly(FNodes);
        FNodes.clear();
        FLab.reset();
    }

    LabNode& Sender() { return *FNodes[0]; }
    LabNode& Twin(double uid) { return *FNodes[uid == kFirstTwinUid ? 1 : 2]; }

    // A file of its own bytes at the sender, named for where it should go.
    std::string Source(const std::string& name)
    {
        const std::string path = Sender().Folder() + "/out/" + name;
        fs::create_directories(fs::path(path).parent_path());
        QByteArray bytes;
        for (int i = 0; i < 3000 + int(name.size()) * 97; ++i)
            bytes.append(static_cast<char>((i * 31 + int(name[0]) + int(name.size())) & 0xFF));
        QFile file(QString::fromStdString(path));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        FBytes[name] = bytes;
        return path;
    }
    // The name of the recording that the last press started.
    std::string LastRecording()
    {
        for (const std::string& line : Sender().Command("voice"))
            if (line.rfind("file ", 0) == 0)
                return fs::path(Unescape(line.substr(5)).toStdString()).filename().string();
        return {};
    }
    // What a node has received: name -> how many transfers of that name.
    std::map<std::string, int> Received(LabNode& node)
    {
        std::map<std::string, int> names;
        for (const std::string& line : node.Command("received")) {
            if (line.rfind("recv ", 0) != 0)
                continue;
            std::istringstream fields(line.substr(5));
            std::string id, size, rest;
            fields >> id >> size;
            std::getline(fields, rest);
            ++names[Unescape(rest.substr(rest.empty() ? 0 : 1)).toStdString()];
        }
        return names;
    }
    // Waits until the twin holds exactly these names, each once, and the
    // files' bytes are those sent.
    void ExpectExactly(double uid, const std::set<std::string>& files, const std::set<std::string>& voices)
    {
        std::map<std::string, int> expected;
        for (const std::string& name : files)
            expected[name] = 1;
        for (const std::string& name : voices)
            expected[name] = 1;
        LabNode& twin = Twin(uid);
        EXPECT_TRUE(WaitUntil([&] { return Received(twin) == expected; }, 30s, 200ms))
            << "twin " << uid << " holds:\n"
            << Joined(twin.Command("received")) << Joined(twin.Command("memolog"));
        // The finish is listed as its file takes its place.
        for (const std::string& name : files) {
            const std::string path = twin.Folder() + "/FILES/FILES/" + name;
            EXPECT_TRUE(WaitUntil([&] { return fs::exists(path) && ReadAll(path) == FBytes[name]; }, 10s, 100ms))
                << name << " at " << uid;
        }
        for (const std::string& name : voices) {
            const std::string path = twin.Folder() + "/FILES/FILES/VOICE/" + name;
            EXPECT_TRUE(WaitUntil([&] { return fs::exists(path); }, 10s, 100ms)) << name << " at " << uid << "\n"
                                                                              << Listing(twin.Folder() + "/FILES");
        }
    }

    testsupport::ScratchFolder FScratch;
    std::unique_ptr<NetLab> FLab;
    std::vector<std::unique_ptr<LabNode>> FNodes;
    std::map<std::string, QByteArray> FBytes;
};

TEST_F(NamesakesLan, EachNamesakeGetsWhatWasPickedForIt)
{
    std::set<std::string> firstFiles, secondFiles, firstVoices, secondVoices;

    // The panel of each in turn, the second first: a look-up by the name
    // would find the first.
    for (const double uid : {kSecondTwinUid, kFirstTwinUid}) {
        const std::string name = "panel-to-" + std::to_string(int(uid)) + ".bin";
        const std::vector<std::string> answer
            = Sender().Command("sendpeer " + std::to_string(int(uid)) + " " + Source(name));
        EXPECT_EQ(answer, std::vector<std::string>{"picked 1"});
        (uid == kFirstTwinUid ? firstFiles : secondFiles).insert(name);
    }
    ExpectExactly(kFirstTwinUid, firstFiles, firstVoices);
    ExpectExactly(kSecondTwinUid, secondFiles, secondVoices);

    // A drop on the grid row of each.
    for (const double uid : {kSecondTwinUid, kFirstTwinUid}) {
        const std::string name = "drop-to-" + std::to_string(int(uid)) + ".bin";
        EXPECT_EQ(Sender().Command("drop " + std::to_string(int(uid)) + " " + Source(name)),
                  std::vector<std::string>{"dropped 1"});
        (uid == kFirstTwinUid ? firstFiles : secondFiles).insert(name);
        ExpectExactly(kFirstTwinUid, firstFiles, firstVoices);
        ExpectExactly(kSecondTwinUid, secondFiles, secondVoices);
    }

    // A voice message from the panel of the second.
    EXPECT_TRUE(Sender().Command("voicepress " + std::to_string(int(kSecondTwinUid))).empty());
    const std::string toOne = LastRecording();
    ASSERT_FALSE(toOne.empty());
    EXPECT_TRUE(Sender().Command("voicerelease").empty()) << Sender().StderrText();
    secondVoices.insert(toOne);
    ExpectExactly(kFirstTwinUid, firstFiles, firstVoices);
    ExpectExactly(kSecondTwinUid, secondFiles, secondVoices);

    // A voice message to all: both namesakes, one copy each.
    EXPECT_TRUE(Sender().Command("voicepress all").empty());
    const std::string toAll = LastRecording();
    ASSERT_FALSE(toAll.empty());
    ASSERT_NE(toAll, toOne);
    EXPECT_TRUE(Sender().Command("voicerelease").empty());
    EXPECT_TRUE(Sender().MemoContains(QString::fromStdString("VOICE group message queued: " + toAll + " to 3 peer(s).")))
        << Joined(Sender().Command("memolog"));
    firstVoices.insert(toAll);
    secondVoices.insert(toAll);
    ExpectExactly(kFirstTwinUid, firstFiles, firstVoices);
    ExpectExactly(kSecondTwinUid, secondFiles, secondVoices);

    // "Send File to ALL": both namesakes, one copy each.
    EXPECT_TRUE(Sender().Command("sendall " + Source("to-all.bin")).empty());
    firstFiles.insert("to-all.bin");
    secondFiles.insert("to-all.bin");
    ExpectExactly(kFirstTwinUid, firstFiles, firstVoices);
    ExpectExactly(kSecondTwinUid, secondFiles, secondVoices);
    // The chat names the receiver as it is shown.
    EXPECT_TRUE(Sender().ChatContains(QStringLiteral("File \"to-all.bin\" sent to Twin")));

    // The first of the name falls silent: the second's panel still sends, and
    // says nothing of an inactive peer.
    EXPECT_EQ(Twin(kFirstTwinUid).Stop(), 0) << Twin(kFirstTwinUid).StderrText();
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const testsupport::PeerRow& row : Sender().Peers())
                if (row.Uid == kFirstTwinUid)
                    return !row.Active;
            return false;
        },
        60s, 500ms))
        << "the sender still counts the silent namesake as active";
    const std::vector<std::string> answer
        = Sender().Command("sendpeer " + std::to_string(int(kSecondTwinUid)) + " " + Source("while-first-silent.bin"));
    EXPECT_EQ(answer, std::vector<std::string>{"picked 1"});
    secondFiles.insert("while-first-silent.bin");
    ExpectExactly(kSecondTwinUid, secondFiles, secondVoices);
}

} // namespace
