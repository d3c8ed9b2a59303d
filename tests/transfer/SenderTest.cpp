#include "SendTestSupport.h"

#include "core/Identifiers.h"
#include "support/FakeClock.h"
#include "support/RowNames.h"
#include "transfer/NodeThreads.h"
#include "transfer/OutgoingReplies.h"
#include "net/UdpReceiverThread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

using namespace sendtest;
using namespace transfer;

namespace {

using testsupport::PrintTo; // a row prints as its name

struct SendCase {
    const char* name;
    std::size_t size;
    bool sealed;
};

const SendCase kSendCases[] = {
    {"PlainOneChunk", 500, false},
    {"PlainExactlyFirstChunk", kFirstChunkPlainBytes, false},
    {"PlainFirstChunkPlusOneByte", kFirstChunkPlainBytes + 1, false},
    {"PlainElevenChunksShortLast", kFirstChunkPlainBytes + 9 * kLaterChunkPlainBytes + 17, false},
    {"SealedOneChunk", 500, true},
    {"SealedExactlyPlainFirstChunk", kFirstChunkPlainBytes, true},
    {"SealedElevenChunksShortLast", kFirstChunkSealedBytes + 9 * kLaterChunkSealedBytes + 5, true},
};

class SenderSends : public SendFixture, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SenderSends, EveryChunkOnceAfterThreeFirstChunksAndTheFileArrivesWhole)
{
    const SendCase& c = GetParam();
    if (c.sealed) {
        ASSERT_TRUE(crypto::DeriveCryptoKeys("shared secret", 13));
        CriticalSectionGuard guard(g_SettingsLock);
        g_AppSettings.Encrypt = 1;
    }
    const QByteArray content = FileBytes(c.size);
    const QString path = WriteFile("report.bin", content);
    Send(path);

    const std::uint32_t total = TotalChunksFor(c.size, c.sealed);
    const std::vector<Datagram> got = Received();
    ASSERT_EQ(got.size(), total + 2);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0], got[2]);

    QByteArray rebuilt;
    double fileId = 0.0;
    for (std::size_t i = 2; i < got.size(); ++i) {
        const std::uint32_t index = static_cast<std::uint32_t>(i - 2);
        ASSERT_EQ(got[i].size(), kChunkDatagramSize) << "chunk " << index;
        FileChunkBlock block;
        ASSERT_TRUE(ParseChunkBlock(got[i].data(), got[i].size(), block)) << "chunk " << index;
        EXPECT_EQ(block.ChunkIndex, index);
        EXPECT_EQ(block.SenderUid, kOwnUid);
        EXPECT_EQ(block.ChunkLen, ChunkWireLength(c.size, index, c.sealed)) << "chunk " << index;
        if (index == 0) {
            fileId = block.FileID;
            EXPECT_EQ(got[i][0], R_FILE_FIRST_CHUNK);
            EXPECT_EQ(ChunkBlockName(block), QStringLiteral("report.bin"));
            EXPECT_EQ(block.FileSize, c.size);
            EXPECT_EQ(block.TotalChunks, total);
            EXPECT_EQ(block.Mode, c.sealed ? kModeSealedFile : kModePlainFile);
        } else {
            EXPECT_EQ(got[i][0], R_FILE_CHUNK);
            EXPECT_EQ(block.FileID, fileId);
        }
        bool opened = false;
        const QByteArray plain = ChunkPlainBytes(block, c.sealed, &opened);
        if (c.sealed) {
            ASSERT_TRUE(opened) << "chunk " << index;
            // The frame is bound to its index: under any other sequence it stays shut.
            std::uint8_t out[kLaterChunkPlainBytes];
            std::size_t outLength = 0;
            EXPECT_FALSE(crypto::OpenFrame(block.Payload.data(), block.ChunkLen, out, sizeof out, outLength, nullptr,
                                           index + 1));
        }
        rebuilt += plain;
    }
    EXPECT_EQ(rebuilt, content);

    const auto contexts = Contexts();
    ASSERT_EQ(contexts.size(), 1u);
    const SendContext& context = contexts.begin()->second;
    EXPECT_EQ(contexts.begin()->first, fileId);
    EXPECT_EQ(context.FileID, fileId);
    EXPECT_EQ(context.FileName, QStringLiteral("report.bin"));
    EXPECT_EQ(context.FilePath, path);
    EXPECT_EQ(context.FileSize, c.size);
    EXPECT_EQ(context.TotalChunks, total);
    EXPECT_EQ(context.PeerNick, QStringLiteral("Bob"));
    EXPECT_EQ(context.Confirmed, 0);
    EXPECT_EQ(context.Encrypted, c.sealed ? 1 : 0);
    EXPECT_EQ(context.Mode, c.sealed ? kModeSealedFile : kModePlainFile);
    EXPECT_EQ(context.Voice, 0);
    EXPECT_EQ(context.PeerUid, kBobUid);
    EXPECT_EQ(context.PeerAddr, PeerAddressOf(platform::kLoopbackAddress, kBobReadPort));

    EXPECT_EQ(RunningSenders(), 0);
    EXPECT_EQ(platform::LiveWorkers::Count(), 0);
    const auto log = Texts(WM_LOG_LINE);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), QStringLiteral("File sent: report.bin (") + QString::number(c.size) + QStringLiteral(" bytes, ")
                              + QString::number(total) + QStringLiteral(" chunks)"));
    const auto progress = Texts(WM_PEER_PROGRESS);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), QStringLiteral("Sending file \"report.bin\" to Bob : 1%"));
    EXPECT_EQ(progress.back(), QStringLiteral("Sending file \"report.bin\" to Bob : 100%"));
    const auto chat = ChatLog();
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_TRUE(chat.back().endsWith(QStringLiteral(" [system]:\r\nFile \"report.bin\" sent to Bob\r\n")));
    EXPECT_EQ(Params(WM_CHAT_REFRESH).size(), 1u);
    // Disabled when the sender starts, enabled again when it ends.
    EXPECT_EQ(Params(WM_SEND_BUTTONS), (std::vector<std::intptr_t>{0, 1}));
}

INSTANTIATE_TEST_SUITE_P(Files, SenderSends, ::testing::ValuesIn(kSendCases), testsupport::RowName{});

class SenderProgress : public SendFixture {};

// The percent after later chunk k is (k + 1) * 100 / total; only the values
// up to 1 and the multiples of 5 are posted, each change once.
TEST_F(SenderProgress, PostsThePercentsOfTenAndOfAThousandChunks)
{
    struct Row {
        const char* name;
        std::uint32_t chunks;
        std::vector<std::intptr_t> expected;
    };
    std::vector<std::intptr_t> thousand{1, 0, 1};
    for (int p = 5; p <= 100; p += 5)
        thousand.push_back(p);
    thousand.push_back(100);
    const Row rows[] = {
        {"ten", 10, {1, 20, 30, 40, 50, 60, 70, 80, 90, 100, 100}},
        {"thousand", 1000, thousand},
        {"one", 1, {1, 100}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FSink->Messages.clear();
        const std::uint64_t size = kFirstChunkPlainBytes + std::uint64_t(row.chunks - 1) * kLaterChunkPlainBytes;
        Send(SparseFile(std::string(row.name) + ".bin", size));
        EXPECT_EQ(Params(WM_PEER_PROGRESS), row.expected);
        Received();
    }
}

TEST(SendPercent, IsSixtyFourBitForTheLargestFiles)
{
    const std::uint32_t total = TotalChunksFor(MaxTransferFileSize(), false);
    EXPECT_EQ(SendPercentAfterChunk(total - 1, total), 100u);
    EXPECT_EQ(SendPercentAfterChunk(45000000 - 1, total), 89u);
}

// Every refusal before the first datagram: its status line, nothing sent, no
// "File sent" and no chat line, the count of running senders back at 0, and
// the done message posted once so that a batch goes on.
struct RefusalCase {
    const char* name;
    enum Kind { Missing, Folder, Empty, OverLimit, PeerNotInTable, SealedVoiceWithoutKey } kind;
    bool contextRecorded;
};

const RefusalCase kRefusals[] = {
    {"MissingFile", RefusalCase::Missing, false},
    {"Folder", RefusalCase::Folder, false},
    {"EmptyFile", RefusalCase::Empty, false},
    {"OneByteOverTheLimit", RefusalCase::OverLimit, false},
    {"PickedEntryLeftTheTableThoughItsNameIsThere", RefusalCase::PeerNotInTable, false},
    {"SealedVoiceWithoutKeys", RefusalCase::SealedVoiceWithoutKey, true},
};

class SenderRefuses : public SendFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SenderRefuses, ReportsAndPostsTheDoneMessage)
{
    const RefusalCase& c = GetParam();
    QString path = WriteFile("note.txt", FileBytes(3000));
    SendPeer peer = Bob();
    int mode = -1;
    QString expected;
    switch (c.kind) {
    case RefusalCase::Missing:
        path = QString::fromStdString(Path("gone.txt"));
        expected = QStringLiteral("Cannot open file for sending: ") + path;
        break;
    case RefusalCase::Folder:
        path = QString::fromStdString(FFolder);
        expected = QStringLiteral("Cannot open file for sending: ") + path;
        break;
    case RefusalCase::Empty:
        path = WriteFile("empty.txt", QByteArray());
        expected = QStringLiteral("\u26A0\uFE0F Cannot send an empty file: ") + path;
        break;
    case RefusalCase::OverLimit:
        path = SparseFile("huge.bin", MaxTransferFileSize() + 1);
        expected = QStringLiteral("File size exceeds 55 GB limit: \"huge.bin\" to ") + peer.Nick;
        break;
    case RefusalCase::PeerNotInTable:
        // Bob's entry is still there under the name: the name alone finds nobody.
        peer.Uid = kBobUid + 1;
        expected = QStringLiteral("Cannot send file(s): peer not found: \"note.txt\" to ") + peer.Nick;
        break;
    case RefusalCase::SealedVoiceWithoutKey:
        mode = kModeSealedVoice;
        expected = QStringLiteral("Encryption failed for first chunk of \"note.txt\" to ") + peer.Nick;
        break;
    }
    Send(path, peer, WM_SEND_NEXT, mode);

    EXPECT_TRUE(Received().empty());
    EXPECT_EQ(Texts(WM_LOG_LINE), std::vector<QString>{expected});
    EXPECT_EQ(Params(WM_SEND_NEXT).size(), 1u);
    EXPECT_TRUE(Params(WM_PEER_PROGRESS).empty());
    EXPECT_TRUE(ChatLog().empty());
    EXPECT_EQ(RunningSenders(), 0);
    EXPECT_EQ(Contexts().size(), c.contextRecorded ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Refusals, SenderRefuses, ::testing::ValuesIn(kRefusals), testsupport::RowName{});

class SenderPeer : public SendFixture {};

// The peer is resolved once, by the picked entry, active or not; encryption
// switched on without keys sends plain.
TEST_F(SenderPeer, InactivePickedEntryIsTheDestinationAndNoKeyMeansPlain)
{
    {
        CriticalSectionGuard guard(g_SettingsLock);
        g_AppSettings.Encrypt = 1;
    }
    AddPeer(kBobUid, QStringLiteral("Bob"), false);
    AddPeer(1500.0, QStringLiteral("Bob"), true, kBobReadPort + 5);
    Send(WriteFile("a.txt", FileBytes(2000)));
    const auto got = Received();
    ASSERT_EQ(got.size(), 4u);
    FileChunkBlock block;
    ASSERT_TRUE(ParseChunkBlock(got[0].data(), got[0].size(), block));
    EXPECT_EQ(block.Mode, kModePlainFile);
    EXPECT_EQ(Contexts().begin()->second.PeerUid, kBobUid);
}

// Two people who chose one nickname: what is picked for each entry reaches
// that entry's address and no other, whichever of the two has the lower UID,
// and the nickname is only what the progress and the chat say.
TEST_F(SenderPeer, EachOfTwoNamesakesGetsWhatWasPickedForIt)
{
    constexpr double kTwinUid = 3000.0; // the higher UID, after Bob's
    constexpr double kFirstTwinUid = 1500.0; // the lower UID, before Bob's
    constexpr std::uint16_t kTwinReadPort = kBobReadPort + 9;
    platform::UdpSocket twin;
    ASSERT_TRUE(twin.Open());
    ASSERT_TRUE(twin.Bind(platform::kLoopbackAddress, kTwinReadPort));
    const auto twinReceived = [&twin] {
        std::size_t n = 0;
        std::uint8_t buffer[2048];
        while (twin.ReceiveFrom(buffer, sizeof buffer, nullptr) >= 0)
            ++n;
        return n;
    };
    struct Row {
        const char* name;
        double firstUid; // the namesake that a look-up by name would find first
        double pickedUid;
        bool toBob;
    };
    const Row rows[] = {
        {"HigherUidPickedWhileTheLowerIsSilent", kFirstTwinUid, kBobUid, true},
        {"LowerUidPicked", kFirstTwinUid, kFirstTwinUid, false},
        {"HigherUidPickedOverAnActiveLowerOne", kBobUid, kTwinUid, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            CriticalSectionGuard guard(g_PeersLock);
            g_Peers.clear();
        }
        const double other = row.firstUid == kBobUid ? kTwinUid : kFirstTwinUid;
        // Bob's port stands for one Twin, the twin socket for the other.
        AddPeer(kBobUid, QStringLiteral("Twin"), true);
        AddPeer(other, QStringLiteral("Twin"), row.firstUid == kBobUid, kTwinReadPort);
        {
            CriticalSectionGuard guard(g_SendLock);
            g_SendContexts.clear();
        }
        FSink->Messages.clear();
        Send(WriteFile("picked.txt", FileBytes(2000)), SendPeer{row.pickedUid, QStringLiteral("Twin")});
        const std::size_t atBob = Received().size();
        const std::size_t atTwin = twinReceived();
        EXPECT_EQ(atBob, row.toBob ? 4u : 0u);
        EXPECT_EQ(atTwin, row.toBob ? 0u : 4u);
        const auto contexts = Contexts();
        ASSERT_EQ(contexts.size(), 1u);
        EXPECT_EQ(contexts.begin()->second.PeerUid, row.pickedUid);
        EXPECT_EQ(contexts.begin()->second.PeerNick, QStringLiteral("Twin"));
        ASSERT_FALSE(ChatLog().empty());
        EXPECT_TRUE(ChatLog().back().endsWith(QStringLiteral("File \"picked.txt\" sent to Twin\r\n")));
    }
}

// A peer that moves after the send started does not take the rest of the
// chunks with it: they go to the address resolved at the start.
TEST_F(SenderPeer, ChunksKeepGoingToTheAddressResolvedAtTheStart)
{
    ApplySendSpeed(1);
    const QString path = SparseFile("moving.bin", kFirstChunkPlainBytes + 400 * std::uint64_t(kLaterChunkPlainBytes));
    ASSERT_TRUE(TFileSenderThread::Start(path, Bob(), FSink.get(), WM_PEER_PROGRESS, QStringLiteral("Bob"), 0, false,
                                         -1));
    ASSERT_EQ(FBob.WaitReadable(30000), platform::UdpSocket::Wait::Readable);
    AddPeer(kBobUid, QStringLiteral("Bob"), true, kBobReadPort + 7);
    ASSERT_TRUE(platform::LiveWorkers::WaitForZero(120000));
    EXPECT_EQ(Received().size(), 403u);
}

class SenderClosing : public SendFixture {
protected:
    // Returns once Bob has received a later chunk of the send.
    void WaitForALaterChunk()
    {
        for (;;) {
            ASSERT_EQ(FBob.WaitReadable(30000), platform::UdpSocket::Wait::Readable);
            std::uint8_t buffer[2048];
            const int n = FBob.ReceiveFrom(buffer, sizeof buffer, nullptr);
            if (n > 0 && buffer[0] == R_FILE_CHUNK)
                return;
        }
    }
};

TEST_F(SenderClosing, StopsBetweenChunksAndDoesNotReportTheFileAsSent)
{
    ApplySendSpeed(1);
    const QString path = SparseFile("long.bin", 2000ull * 1024 * 1024);
    ASSERT_TRUE(TFileSenderThread::Start(path, Bob(), FSink.get(), WM_GENERAL_PROGRESS, QStringLiteral("Bob"),
                                         WM_SEND_NEXT, true, -1));
    // Wait for the first later chunk, then close.
    ASSERT_NO_FATAL_FAILURE(WaitForALaterChunk());
    g_AppClosing.store(1);
    ASSERT_TRUE(platform::LiveWorkers::WaitForZero(120000));

    EXPECT_EQ(RunningSenders(), 0);
    EXPECT_EQ(Params(WM_SEND_NEXT).size(), 1u);
    for (const QString& line : Texts(WM_LOG_LINE))
        EXPECT_FALSE(line.startsWith(QStringLiteral("File sent")));
    EXPECT_TRUE(ChatLog().empty());
    const auto progress = Params(WM_GENERAL_PROGRESS);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 0);
    EXPECT_EQ(Contexts().size(), 1u);
}

// A file cut short while it is being sent: the sender reports the failed
// read and nothing that says the file went out (no "File sent", no 100 %,
// no chat line); the batch still goes on.
TEST_F(SenderClosing, AFileTruncatedWhileSentIsNotReportedAsSent)
{
    ApplySendSpeed(1);
    const QString path = SparseFile("shrinking.bin", 2000ull * 1024 * 1024);
    ASSERT_TRUE(TFileSenderThread::Start(path, Bob(), FSink.get(), WM_GENERAL_PROGRESS, QStringLiteral("Bob"),
                                         WM_SEND_NEXT, false, -1));
    ASSERT_NO_FATAL_FAILURE(WaitForALaterChunk());
    // Well ahead of the sender (some thousand chunks), so it meets the new end.
    ASSERT_EQ(::truncate(path.toLocal8Bit().constData(), 64 << 20), 0);
    ASSERT_TRUE(platform::LiveWorkers::WaitForZero(120000));

    EXPECT_EQ(RunningSenders(), 0);
    EXPECT_EQ(Params(WM_SEND_NEXT).size(), 1u);
    const std::vector<QString> lines = Texts(WM_LOG_LINE);
    for (const QString& line : lines)
        EXPECT_FALSE(line.startsWith(QStringLiteral("File sent"))) << line.toStdString();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("Read failed for chunk "));
    }));
    EXPECT_TRUE(ChatLog().empty());
    EXPECT_EQ(SendWindowInFlight(PeerAddressOf(platform::kLoopbackAddress, kBobReadPort)), 0u)
        << "a file that did not go out whole holds no place in its receiver's window";
    const auto progress = Params(WM_GENERAL_PROGRESS);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 0);
}

// Thousands of files picked at once: at most kMaxRunningSenders run, each
// with its file open; the rest wait in order holding no descriptor, and a
// sender that finishes takes the next, so every file goes.
class SenderTurnsTaken : public SendFixture {
protected:
    static std::size_t DescriptorsOn(const QString& path)
    {
        std::size_t open = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(entry.path(), ec).string() == path.toStdString())
                ++open;
        }
        return open;
    }
};

TEST_F(SenderTurnsTaken, ABoundedNumberRunWithTheirFilesOpenAndTheRestFollow)
{
    const std::size_t files = 3 * kMaxRunningSenders + 5;
    const QString path = WriteFile("turns.bin", FileBytes(100));
    {
        // Each sender that runs stops at its start with its file open.
        CriticalSectionGuard guard(g_SendLock);
        for (std::size_t i = 0; i < files; ++i)
            ASSERT_TRUE(TFileSenderThread::Start(path, SendPeer{kBobUid, QStringLiteral("Bob")}, FSink.get(), WM_PEER_PROGRESS,
                                                 QStringLiteral("Bob"), 0, false, -1));
        const auto started = std::chrono::steady_clock::now();
        while (DescriptorsOn(path) < kMaxRunningSenders && std::chrono::steady_clock::now() - started < 30s)
            std::this_thread::sleep_for(1ms);
        const SenderTurns turns = CurrentSenderTurns();
        EXPECT_EQ(turns.Running, kMaxRunningSenders);
        EXPECT_EQ(turns.Waiting, files - kMaxRunningSenders);
        EXPECT_EQ(DescriptorsOn(path), kMaxRunningSenders);
    }
    ASSERT_TRUE(platform::LiveWorkers::WaitForZero(120000));
    const std::vector<QString> lines = Texts(WM_LOG_LINE);
    EXPECT_EQ(std::size_t(std::count_if(lines.begin(), lines.end(),
                                        [](const QString& line) { return line.startsWith(QStringLiteral("File sent: ")); })),
              files);
    EXPECT_EQ(Contexts().size(), files) << "each send recorded under its own FileID";
    EXPECT_EQ(CurrentSenderTurns().Running, 0u);
    EXPECT_EQ(CurrentSenderTurns().Waiting, 0u);
    EXPECT_EQ(DescriptorsOn(path), 0u);
}

// Senders still waiting when the window closes send nothing and record nothing.
TEST_F(SenderTurnsTaken, WaitingSendersTheCloseFindsSendNothing)
{
    const std::size_t files = kMaxRunningSenders + 20;
    const QString path = WriteFile("closing.bin", FileBytes(100));
    {
        CriticalSectionGuard guard(g_SendLock);
        for (std::size_t i = 0; i < files; ++i)
            ASSERT_TRUE(TFileSenderThread::Start(path, SendPeer{kBobUid, QStringLiteral("Bob")}, FSink.get(), WM_GENERAL_PROGRESS,
                                                 QStringLiteral("Bob"), WM_SEND_NEXT, false, -1));
        ASSERT_EQ(CurrentSenderTurns().Waiting, files - kMaxRunningSenders);
        g_AppClosing.store(1);
    }
    ASSERT_TRUE(platform::LiveWorkers::WaitForZero(120000));
    EXPECT_LE(Contexts().size(), kMaxRunningSenders);
    // Every sender's batch hears of its end.
    EXPECT_EQ(Params(WM_SEND_NEXT).size(), files);
    EXPECT_EQ(CurrentSenderTurns().Waiting, 0u);
}

// A receiver's receipts clock the files sent to it: a sender waits while
// the window's files are in flight and receipts still come; one receiver's
// full window holds back no other; a receiver that confirms nothing holds
// sends back only for a while.
class SendWindow : public SendFixture {
protected:
    void SetUp() override
    {
        SendFixture::SetUp();
        FClockScope = std::make_unique<testsupport::FakeClock::Installed>(FClock);
        FReceiver = MakeNodeReceiver(FSink.get());
        ResetSendWindowsForTest(2);
    }
    void TearDown() override
    {
        g_AppClosing.store(1);
        EXPECT_TRUE(platform::LiveWorkers::WaitForZero(60000));
        FReceiver.reset();
        ResetSendWindowsForTest();
        SendFixture::TearDown();
        FClockScope.reset();
    }
    void StartSends(int count, const SendPeer& peer = Bob())
    {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(TFileSenderThread::Start(WriteFile("w" + std::to_string(FFiles++) + ".bin", FileBytes(3000)),
                                                 peer, FSink.get(), WM_PEER_PROGRESS, peer.Nick, 0, false, -1));
    }
    // Waits (real time) until that many sends are recorded; then, a while
    // later, that no more came.
    bool RecordedAndHeld(std::size_t count)
    {
        const auto started = std::chrono::steady_clock::now();
        while (Contexts().size() < count && std::chrono::steady_clock::now() - started < 30s)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(300ms);
        return Contexts().size() == count;
    }
    void Receipt(double fileId)
    {
        const FileReceiptAck ack = MakeFileReceiptAck(fileId, kBobUid, 3000, 3, QStringLiteral("w.bin"));
        std::uint8_t bytes[kFileReceiptAckSize];
        EncodeFileReceiptAck(ack, bytes);
        HandleReceiptDatagram(*FReceiver, bytes, sizeof bytes, kFromBob);
    }
    static PeerAddress BobAddress() { return PeerAddressOf(platform::kLoopbackAddress, kBobReadPort); }

    testsupport::FakeClock FClock{5000};
    std::unique_ptr<testsupport::FakeClock::Installed> FClockScope;
    std::unique_ptr<TUdpReceiverThread> FReceiver;
    int FFiles = 0;
};

TEST_F(SendWindow, AFullWindowHoldsTheNextFileUntilAReceiptFreesAPlace)
{
    StartSends(3);
    ASSERT_TRUE(RecordedAndHeld(2)) << "the third file went out past a full window";
    EXPECT_EQ(SendWindowInFlight(BobAddress()), 2u);
    Receipt(Contexts().begin()->first);
    EXPECT_TRUE(RecordedAndHeld(3));
    EXPECT_EQ(SendWindowInFlight(BobAddress()), 2u) << "the confirmed file gave its place back";
    // Another receiver has a window of its own.
    AddPeer(kBobUid + 1, QStringLiteral("Carl"), true, kBobReadPort + 5);
    StartSends(1, SendPeer{kBobUid + 1, QStringLiteral("Carl")});
    EXPECT_TRUE(RecordedAndHeld(4));
}

TEST_F(SendWindow, AReceiverThatConfirmsNothingHoldsSendsBackOnlyForAWhile)
{
    StartSends(3);
    ASSERT_TRUE(RecordedAndHeld(2));
    FClock.advance(kSendWindowQuietMs - 1);
    EXPECT_TRUE(RecordedAndHeld(2));
    FClock.advance(1);
    EXPECT_TRUE(RecordedAndHeld(3));
    EXPECT_EQ(SendWindowInFlight(BobAddress()), 3u);
}

TEST_F(SendWindow, TheCloseEndsTheWaitAndTheHeldFileSendsNothing)
{
    StartSends(3);
    ASSERT_TRUE(RecordedAndHeld(2));
    const std::size_t datagrams = Received().size();
    g_AppClosing.store(1);
    ASSERT_TRUE(platform::LiveWorkers::WaitForZero(60000));
    EXPECT_EQ(Contexts().size(), 2u);
    EXPECT_TRUE(Received().empty()) << datagrams << " datagrams before the close, more after it";
    EXPECT_EQ(SendWindowInFlight(BobAddress()), 2u);
}

} // namespace

// The window's width follows the receiver: prompt receipts widen it up to
// 512, late ones (they waited in a queue) narrow it back to where it began,
// requests for chunks of a file in flight (losses) down to 64; it narrows at
// most every 250 ms.
class SendWindowWidth : public SendWindow {
protected:
    void SetUp() override
    {
        SendWindow::SetUp();
        ResetSendWindowsForTest(); // the real bounds
        TakeSendWindowPlace(BobAddress()); // held throughout, so the window lives
    }
    // A file in flight to Bob whose last chunk went delayMs ago, and its receipt.
    void ReceiptAfter(std::uint32_t delayMs)
    {
        TakeSendWindowPlace(BobAddress());
        const double id = 20240315101530.0 + FFiles++;
        {
            SendContext context;
            context.FileID = id;
            context.FileName = QStringLiteral("w.bin");
            context.FileSize = 3000; // the file Receipt names
            context.TotalChunks = TotalChunksFor(3000, false);
            context.PeerNick = QStringLiteral("Bob");
            context.PeerUid = kBobUid;
            context.PeerAddr = BobAddress();
            context.InWindow = 1;
            context.LastSentTick = FClock.tickCount() - delayMs;
            CriticalSectionGuard guard(g_SendLock);
            g_SendContexts[id] = context;
        }
        Receipt(id);
    }
    std::size_t Width() { return SendWindowFiles(BobAddress()); }
};

TEST_F(SendWindowWidth, PromptReceiptsWidenItLateReceiptsAndRequestsNarrowIt)
{
    EXPECT_EQ(Width(), kSendWindowFiles);
    ReceiptAfter(kSendWindowLateReceiptMs + 1);
    EXPECT_EQ(Width(), kSendWindowFiles) << "late receipts narrowed it below where it began";
    for (int i = 0; i < 4 * 100; ++i)
        ReceiptAfter(kSendWindowPromptReceiptMs);
    EXPECT_EQ(Width(), kSendWindowFiles + 100);
    ReceiptAfter(kSendWindowLateReceiptMs); // neither prompt nor late
    EXPECT_EQ(Width(), kSendWindowFiles + 100);

    ReceiptAfter(kSendWindowLateReceiptMs + 1);
    const double narrowed = double(kSendWindowFiles + 100) * kSendWindowNarrowing;
    EXPECT_EQ(Width(), std::size_t(narrowed));
    FClock.advance(kSendWindowNarrowEveryMs - 1);
    ReceiptAfter(kSendWindowLateReceiptMs + 1);
    EXPECT_EQ(Width(), std::size_t(narrowed)) << "narrowed twice within 250 ms";
    FClock.advance(1);
    ReceiptAfter(kSendWindowLateReceiptMs + 1);
    EXPECT_EQ(Width(), kSendWindowFiles);

    // A wave for a file in flight is a loss at the receiver.
    const double inFlight = 20240315101530.0 + 900;
    {
        SendContext context;
        context.FileID = inFlight;
        context.FileName = QStringLiteral("w.bin");
        context.FilePath = WriteFile("in-flight.bin", FileBytes(3000));
        context.FileSize = 3000;
        context.TotalChunks = 3;
        context.PeerNick = QStringLiteral("Bob");
        context.PeerUid = kBobUid;
        context.PeerAddr = BobAddress();
        context.InWindow = 1;
        CriticalSectionGuard guard(g_SendLock);
        g_SendContexts[inFlight] = context;
    }
    FClock.advance(kSendWindowNarrowEveryMs);
    HandleChunkRequestBatch(*FReceiver, inFlight, {1, 2}, kFromBob);
    EXPECT_EQ(Width(), std::size_t(double(kSendWindowFiles) * kSendWindowNarrowing));
    for (int i = 0; i < 40; ++i) {
        FClock.advance(kSendWindowNarrowEveryMs);
        HandleChunkRequestBatch(*FReceiver, inFlight, {1}, kFromBob);
    }
    EXPECT_EQ(Width(), kSendWindowLeastFiles);
    for (int i = 0; i < 4 * int(kSendWindowMostFiles); ++i)
        ReceiptAfter(0);
    EXPECT_EQ(Width(), kSendWindowMostFiles);
}
