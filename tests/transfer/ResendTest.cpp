#include "SendTestSupport.h"

#include "core/LittleEndian.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"
#include "support/FakeClock.h"
#include "support/RowNames.h"
#include "support/SocketReads.h"
#include "transfer/NodeThreads.h"
#include "transfer/OutgoingReplies.h"
#include "transfer/ResendChunks.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferRecords.h"
#include "transfer/UnconfirmedSends.h"

#include <QFile>
#include <QFileInfo>
#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <optional>
#include <set>

using namespace sendtest;
using namespace transfer;

namespace {

using testsupport::PrintTo; // a row prints as its name

constexpr double kFileId = 20240611123456.5;
constexpr std::uint32_t kStartTick = 1000;

class ResendFixture : public SendFixture {
protected:
    void SetUp() override
    {
        SendFixture::SetUp();
        FClockScope = std::make_unique<testsupport::FakeClock::Installed>(FClock);
        FThread = MakeNodeReceiver(FSink.get());
    }
    void TearDown() override
    {
        FThread.reset();
        SendFixture::TearDown();
        FClockScope.reset();
    }

    // A recorded send to Bob, as a sender leaves it.
    SendContext Record(const QString& path, std::uint64_t size, bool sealed, std::uint8_t mode)
    {
        SendContext c;
        c.FileID = kFileId;
        c.FileName = SendFileNameOf(path);
        c.FilePath = path;
        c.FileSize = size;
        c.TotalChunks = TotalChunksFor(size, sealed);
        c.LastActivityTick = kStartTick;
        c.StartTick = kStartTick;
        c.PeerNick = QStringLiteral("Bob");
        c.Encrypted = sealed ? 1 : 0;
        c.Mode = mode;
        c.Voice = IsVoiceMode(mode) ? 1 : 0;
        c.PeerUid = kBobUid;
        c.PeerAddr = PeerAddressOf(platform::kLoopbackAddress, kBobReadPort);
        CriticalSectionGuard guard(g_SendLock);
        g_SendContexts[c.FileID] = c;
        return c;
    }
    std::uint32_t LastActivity()
    {
        CriticalSectionGuard guard(g_SendLock);
        return g_SendContexts.at(kFileId).LastActivityTick;
    }
    void Batch(const std::vector<std::int32_t>& indexes, platform::Ipv4Endpoint from = kFromBob)
    {
        HandleChunkRequestBatch(*FThread, kFileId, indexes, from);
        ASSERT_TRUE(platform::LiveWorkers::WaitForZero(60000));
    }
    static std::vector<FileChunkBlock> Blocks(const std::vector<Datagram>& got)
    {
        std::vector<FileChunkBlock> blocks;
        for (const Datagram& d : got) {
            EXPECT_EQ(d.size(), kChunkDatagramSize);
            FileChunkBlock block;
            EXPECT_TRUE(ParseChunkBlock(d.data(), d.size(), block));
            blocks.push_back(block);
        }
        return blocks;
    }

    testsupport::FakeClock FClock{kStartTick};
    std::unique_ptr<testsupport::FakeClock::Installed> FClockScope;
    std::unique_ptr<TUdpReceiverThread> FThread;
};

struct BatchCase {
    const char* name;
    bool sealed;
    std::uint8_t mode;
};
const BatchCase kBatchCases[] = {
    {"PlainFile", false, kModePlainFile},
    {"SealedFile", true, kModeSealedFile},
    {"PlainVoice", false, kModePlainVoice},
    {"SealedVoice", true, kModeSealedVoice},
};

class ResendBatch : public ResendFixture, public ::testing::WithParamInterface<BatchCase> {};

// Chunk 0 comes back whole with its metadata and the transfer's own mode, the
// short last chunk with its short length; indexes beyond the file are skipped.
TEST_P(ResendBatch, ResendsTheListedChunksInRequestOrder)
{
    const BatchCase& c = GetParam();
    if (c.sealed) {
        ASSERT_TRUE(crypto::DeriveCryptoKeys("shared secret", 13));
    }
    const std::uint64_t size = FirstChunkBytes(c.sealed) + 4 * std::uint64_t(LaterChunkBytes(c.sealed)) + 33;
    const QByteArray content = FileBytes(size);
    const SendContext context = Record(WriteFile("song.wav", content), size, c.sealed, c.mode);
    const std::int32_t last = static_cast<std::int32_t>(context.TotalChunks - 1);
    FClock.setTick(kStartTick + 5000);

    Batch({last, 0, static_cast<std::int32_t>(context.TotalChunks), -1, 2, last});

    const std::vector<Datagram> got = Received();
    const std::vector<FileChunkBlock> blocks = Blocks(got);
    const std::uint32_t expectedOrder[] = {std::uint32_t(last), 0, 2, std::uint32_t(last)};
    ASSERT_EQ(blocks.size(), 4u);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const FileChunkBlock& b = blocks[i];
        const std::uint32_t k = expectedOrder[i];
        SCOPED_TRACE(k);
        EXPECT_EQ(b.ChunkIndex, k);
        EXPECT_EQ(b.FileID, kFileId);
        EXPECT_EQ(b.SenderUid, kOwnUid);
        EXPECT_EQ(b.ChunkLen, ChunkWireLength(size, k, c.sealed));
        bool opened = false;
        EXPECT_EQ(ChunkPlainBytes(b, c.sealed, &opened),
                  content.mid(qsizetype(ChunkSpan(k, c.sealed)), qsizetype(ChunkLength(size, k, c.sealed))));
        if (c.sealed) {
            EXPECT_TRUE(opened);
        }
    }
    EXPECT_EQ(blocks[1].Mode, c.mode);
    EXPECT_EQ(blocks[1].FileSize, size);
    EXPECT_EQ(blocks[1].TotalChunks, context.TotalChunks);
    EXPECT_EQ(ChunkBlockName(blocks[1]), QStringLiteral("song.wav"));

    EXPECT_EQ(LastActivity(), kStartTick + 5000);
    EXPECT_EQ(RunningSenders(), 0);
    EXPECT_EQ(Params(WM_GENERAL_PROGRESS), (std::vector<std::intptr_t>{95, 100}));
    EXPECT_EQ(Params(WM_PEER_PROGRESS), (std::vector<std::intptr_t>{100}));
    EXPECT_EQ(Texts(WM_PEER_PROGRESS).front(), QStringLiteral("Resending file \"song.wav\" to Bob : 100%"));
}

INSTANTIATE_TEST_SUITE_P(Transfers, ResendBatch, ::testing::ValuesIn(kBatchCases), testsupport::RowName{});

// A receiver whose socket dropped every datagram of a file cannot ask for
// it: a send that hears nothing is offered again, its first chunk whole, a
// few times, and still ends as unconfirmed when nothing comes.
// The offer is the file's last chunk as a later chunk (0xF4), chunk 0 of a
// file of one chunk included: a receiver that keeps no finished files drops
// it as a chunk of a transfer it does not hold, where a first chunk (0xF3)
// would make it take the file again.
struct OfferCase {
    const char* name;
    std::uint64_t size;
    bool sealed;
    std::uint8_t mode;
};
class OfferAgain : public ResendFixture, public ::testing::WithParamInterface<OfferCase> {};
INSTANTIATE_TEST_SUITE_P(Files, OfferAgain,
                         ::testing::Values(OfferCase{"FiveChunks", 5000, false, kModePlainFile},
                                           OfferCase{"OneChunk", 500, false, kModePlainFile},
                                           OfferCase{"SealedOneChunk", 500, true, kModeSealedVoice},
                                           OfferCase{"SealedChunks", 3000, true, kModeSealedFile}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(OfferAgain, ASendNobodyAnswersIsOfferedAgainAFewTimesByItsLastChunk)
{
    const OfferCase& c = GetParam();
    if (c.sealed) {
        ASSERT_TRUE(crypto::DeriveCryptoKeys("shared secret", 13));
    }
    const QByteArray bytes = FileBytes(c.size);
    const SendContext context = Record(WriteFile("photo.jpg", bytes), c.size, c.sealed, c.mode);
    const std::uint32_t last = context.TotalChunks - 1;
    const auto sweepAt = [&](std::uint32_t tick) {
        FClock.setTick(tick);
        SweepUnconfirmedSends();
        EXPECT_TRUE(platform::LiveWorkers::WaitForZero(60000));
        return Received();
    };
    EXPECT_TRUE(sweepAt(kStartTick + kOfferAgainAfterMs - 1).empty());
    std::uint32_t at = kStartTick;
    for (int offer = 1; offer <= kMaxOffersAgain; ++offer) {
        SCOPED_TRACE(offer);
        at += kOfferAgainAfterMs;
        EXPECT_TRUE(sweepAt(at - 1).empty());
        const std::vector<Datagram> got = sweepAt(at);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][0], R_FILE_CHUNK);
        const std::vector<FileChunkBlock> blocks = Blocks(got);
        EXPECT_EQ(blocks[0].ChunkIndex, last);
        EXPECT_EQ(blocks[0].FileID, kFileId);
        EXPECT_EQ(blocks[0].SenderUid, kOwnUid);
        EXPECT_EQ(blocks[0].ChunkLen, ChunkWireLength(c.size, last, c.sealed));
        bool opened = true;
        EXPECT_EQ(ChunkPlainBytes(blocks[0], c.sealed, &opened),
                  bytes.mid(qsizetype(ChunkSpan(last, c.sealed)), qsizetype(ChunkLength(c.size, last, c.sealed))));
        EXPECT_TRUE(opened);
    }
    EXPECT_TRUE(sweepAt(at + 3 * kOfferAgainAfterMs).empty());
    sweepAt(at + kSendContextIdleLimitMs);
    CriticalSectionGuard guard(g_SendLock);
    EXPECT_TRUE(g_SendContexts.empty());
}

// A request or a receipt says the receiver has the file.
TEST_F(ResendFixture, ASendThatIsAskedForOrConfirmedIsNotOfferedAgain)
{
    Record(WriteFile("a.bin", FileBytes(4000)), 4000, false, kModePlainFile);
    const std::uint32_t asked = kStartTick + kOfferAgainAfterMs - 1000;
    FClock.setTick(asked);
    Batch({1});
    EXPECT_EQ(Received().size(), 1u);
    FClock.setTick(asked + kOfferAgainAfterMs - 1);
    SweepUnconfirmedSends();
    ASSERT_TRUE(platform::LiveWorkers::WaitForZero(60000));
    EXPECT_TRUE(Received().empty());
    {
        CriticalSectionGuard guard(g_SendLock);
        g_SendContexts.at(kFileId).Confirmed = 1;
    }
    FClock.setTick(asked + 6 * kOfferAgainAfterMs);
    SweepUnconfirmedSends();
    ASSERT_TRUE(platform::LiveWorkers::WaitForZero(60000));
    EXPECT_TRUE(Received().empty());
}

TEST_F(ResendFixture, EachSealedRunHasANonceOfItsOwn)
{
    ASSERT_TRUE(crypto::DeriveCryptoKeys("shared secret", 13));
    const std::uint64_t size = 5000;
    Record(WriteFile("a.bin", FileBytes(size)), size, true, kModeSealedFile);
    Batch({1});
    Batch({1});
    const auto blocks = Blocks(Received());
    ASSERT_EQ(blocks.size(), 2u);
    const auto nonce = [](const FileChunkBlock& b) {
        return QByteArray(reinterpret_cast<const char*>(b.Payload.data()) + crypto::SealedFrame::kNonceOffset,
                          crypto::SealedFrame::kNonceSize);
    };
    EXPECT_NE(nonce(blocks[0]), nonce(blocks[1]));
}

TEST_F(ResendFixture, ReadsAChunkBeyondTwoGibibytesFromItsTrueOffset)
{
    const std::uint64_t size = 3ull << 30;
    const QString path = SparseFile("big.bin", size);
    const std::uint32_t k = static_cast<std::uint32_t>((size - 5000) / kLaterChunkPlainBytes);
    const QByteArray marker = FileBytes(kLaterChunkPlainBytes);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(qint64(ChunkSpan(k, false))));
        ASSERT_EQ(file.write(marker), marker.size());
    }
    Record(path, size, false, kModePlainFile);
    Batch({static_cast<std::int32_t>(k)});
    const auto blocks = Blocks(Received());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(ChunkPlainBytes(blocks[0], false), marker);
}

// Requests are honoured only from the address of the send's peer, on any port;
// from elsewhere nothing is sent and the send is not kept alive.
TEST_F(ResendFixture, RequestsFromAnotherAddressAreIgnored)
{
    Record(WriteFile("a.bin", FileBytes(4000)), 4000, false, kModePlainFile);
    FClock.setTick(kStartTick + 7000);
    Batch({0, 1}, kFromStranger);
    HandleChunkRequest(*FThread, kFileId, 1, kFromStranger);
    EXPECT_TRUE(Received().empty());
    EXPECT_EQ(LastActivity(), kStartTick);
    EXPECT_TRUE(Params(WM_GENERAL_PROGRESS).empty());

    Batch({1}, {platform::kLoopbackAddress, 61000});
    EXPECT_EQ(Received().size(), 1u);
    EXPECT_EQ(LastActivity(), kStartTick + 7000);
}

TEST_F(ResendFixture, ARequestNamesItsSendWithinTheTolerance)
{
    Record(WriteFile("a.bin", FileBytes(4000)), 4000, false, kModePlainFile);
    FClock.setTick(kStartTick + 1);
    bool named = false;
    EXPECT_NE(FindSendContext(kFileId + 0.001, kFromBob, named), nullptr);
    EXPECT_TRUE(named);
    EXPECT_EQ(LastActivity(), kStartTick + 1);
    EXPECT_NE(FindSendContext(kFileId - 0.001, kFromBob, named), nullptr);
    EXPECT_EQ(FindSendContext(kFileId + 0.002, kFromBob, named), nullptr);
    EXPECT_FALSE(named);
    EXPECT_EQ(FindSendContext(kFileId - 0.002, kFromBob, named), nullptr);
    // From another address the send is named but not found, and not kept alive.
    FClock.setTick(kStartTick + 2);
    EXPECT_EQ(FindSendContext(kFileId + 0.001, kFromStranger, named), nullptr);
    EXPECT_TRUE(named);
    EXPECT_EQ(LastActivity(), kStartTick + 1);
}

TEST_F(ResendFixture, ClosingDropsTheRemainingIndexesAndStillEndsTheRun)
{
    Record(WriteFile("a.bin", FileBytes(4000)), 4000, false, kModePlainFile);
    g_AppClosing.store(1);
    Batch({0, 1, 2});
    EXPECT_TRUE(Received().empty());
    EXPECT_EQ(Texts(WM_LOG_LINE), std::vector<QString>{QStringLiteral("ResendChunks aborted: application closing")});
    EXPECT_EQ(Params(WM_GENERAL_PROGRESS), (std::vector<std::intptr_t>{95, 100}));
    EXPECT_EQ(Params(WM_PEER_PROGRESS), (std::vector<std::intptr_t>{100}));
    EXPECT_EQ(RunningSenders(), 0);
}

// Batches for one send that come while its run goes on join that run's next
// turn; no send has two runs at once, no more than kMaxResendWorkers run in
// all, and every chunk asked for goes out.
TEST_F(ResendFixture, BatchesThatArriveDuringARunAreMergedAndAllServed)
{
    struct Send {
        double id;
        std::uint64_t size;
    };
    std::vector<Send> sends;
    for (int i = 0; i < 10; ++i) {
        const std::uint64_t size = FirstChunkBytes(false) + 300 * std::uint64_t(LaterChunkBytes(false));
        SendContext c = Record(WriteFile("merge" + std::to_string(i) + ".bin", FileBytes(size)), size, false,
                               kModePlainFile);
        CriticalSectionGuard guard(g_SendLock);
        g_SendContexts.erase(c.FileID);
        c.FileID = kFileId + 10.0 * (i + 1);
        g_SendContexts[c.FileID] = c;
        sends.push_back({c.FileID, size});
    }
    // Each send asked 8 times: 0..269 in waves of 60 that overlap by 30.
    // The runs wait for the send lock, which the test holds meanwhile, so
    // every wave after the first comes while a run is under way.
    std::map<double, std::set<std::uint32_t>> asked;
    ResetResendWorkersPeak();
    {
        CriticalSectionGuard hold(g_SendLock);
        for (int wave = 0; wave < 8; ++wave)
            for (const Send& send : sends) {
                std::vector<std::int32_t> indexes;
                for (std::int32_t k = wave * 30; k < wave * 30 + 60; ++k) {
                    indexes.push_back(k);
                    asked[send.id].insert(static_cast<std::uint32_t>(k));
                }
                HandleChunkRequestBatch(*FThread, send.id, indexes, kFromBob);
                EXPECT_LE(ResendWorkersRunning(), kMaxResendWorkers);
            }
    }
    ASSERT_TRUE(platform::LiveWorkers::WaitForZero(60000));
    EXPECT_EQ(ResendWorkersRunning(), 0);
    EXPECT_LE(ResendWorkersPeak(), kMaxResendWorkers);
    EXPECT_GE(ResendWorkersPeak(), 1);

    std::map<double, std::multiset<std::uint32_t>> got;
    for (const FileChunkBlock& b : Blocks(Received()))
        got[b.FileID].insert(b.ChunkIndex);
    for (const Send& send : sends) {
        SCOPED_TRACE(send.id);
        for (std::uint32_t k : asked[send.id])
            EXPECT_GE(got[send.id].count(k), 1u) << "chunk " << k << " was never resent";
        // Merged: the first wave (when its run had taken it already) and
        // the rest once each, not the 8 x 60 indexes asked for.
        EXPECT_LE(got[send.id].size(), 60u + 240u);
    }
    EXPECT_EQ(RunningSenders(), 0);
}

// While a send's run goes on, its further batches wait in one list: the list
// holds what was asked, each index once, up to its bound.
TEST_F(ResendFixture, APendingListHoldsEachIndexOnceUpToItsBound)
{
    const std::uint64_t size = FirstChunkBytes(false) + 4000 * std::uint64_t(LaterChunkBytes(false));
    const SendContext c = Record(SparseFile("bound.bin", size), size, false, kModePlainFile);
    ResetResendWorkersPeak();
    {
        // The run waits for the send lock while the batches come.
        CriticalSectionGuard hold(g_SendLock);
        std::vector<std::int32_t> first(1000);
        for (std::int32_t k = 0; k < 1000; ++k)
            first[std::size_t(k)] = k;
        HandleChunkRequestBatch(*FThread, c.FileID, first, kFromBob);
        // The worker starts on its own time: once it has taken the first
        // batch, it waits for the lock and the rest can only wait in the list.
        for (int ms = 0; ResendChunksWaiting(c.FileID) != 0 && ms < 30000; ++ms)
            platform::SleepMs(1);
        ASSERT_EQ(ResendChunksWaiting(c.FileID), 0u) << "the worker took the first batch";
        // Then batches over 1..3,999, each index asked for twice.
        for (int round = 0; round < 2; ++round)
            for (std::int32_t from = 1; from < 4000; from += 1000) {
                std::vector<std::int32_t> indexes;
                for (std::int32_t k = from; k < std::min(from + 1000, 4000); ++k)
                    indexes.push_back(k);
                HandleChunkRequestBatch(*FThread, c.FileID, indexes, kFromBob);
            }
    }
    ASSERT_TRUE(platform::LiveWorkers::WaitForZero(60000));
    EXPECT_EQ(ResendWorkersPeak(), 1);
    std::multiset<std::uint32_t> got;
    for (const FileChunkBlock& b : Blocks(Received()))
        got.insert(b.ChunkIndex);
    // The first batch, plus at most the bound of waiting indexes; the first
    // 2,000 asked for all go out.
    EXPECT_LE(got.size(), 1000u + kMaxPendingResendChunks);
    for (std::uint32_t k = 0; k < 2000; ++k)
        EXPECT_GE(got.count(k), 1u) << "chunk " << k;
    EXPECT_EQ(got.count(3999), 0u);
}

TEST(ResendBatchThread, KeepsAtMostAThousandIndexes)
{
    std::vector<std::int32_t> indexes(1200, 1);
    const SendContext context;
    EXPECT_EQ(TResendBatchThread(context, indexes.data(), 1200).Count(), 1000);
    EXPECT_EQ(TResendBatchThread(context, indexes.data(), 1000).Count(), 1000);
    EXPECT_EQ(TResendBatchThread(context, indexes.data(), -3).Count(), 0);
}

struct SingleCase {
    const char* name;
    bool sealed;
    bool peerActive;
    std::uint32_t index;
    bool sent;
};
const SingleCase kSingleCases[] = {
    {"PlainFirstChunk", false, true, 0, true},
    {"PlainLaterChunk", false, true, 2, true},
    {"PlainBeyondTheFile", false, true, 9, false},
    {"SealedIsNotAnswered", true, true, 1, false},
    {"PeerNoLongerActive", false, false, 1, false},
};

class ResendSingle : public ResendFixture, public ::testing::WithParamInterface<SingleCase> {};

// A single resend carries no sender UID and, for chunk 0, the mode 0xAA; the
// send is kept alive whether or not anything went out.
TEST_P(ResendSingle, AnswersOnlyPlainTransfersToAnActivePeer)
{
    const SingleCase& c = GetParam();
    if (c.sealed) {
        ASSERT_TRUE(crypto::DeriveCryptoKeys("shared secret", 13));
    }
    const std::uint64_t size = 4000;
    const QByteArray content = FileBytes(size);
    Record(WriteFile("a.bin", content), size, c.sealed, c.sealed ? kModeSealedFile : kModePlainFile);
    AddPeer(kBobUid, QStringLiteral("Bob"), c.peerActive);
    FClock.setTick(kStartTick + 3000);

    HandleChunkRequest(*FThread, kFileId, c.index, kFromBob);

    const auto blocks = Blocks(Received());
    EXPECT_EQ(LastActivity(), kStartTick + 3000);
    ASSERT_EQ(blocks.size(), c.sent ? 1u : 0u);
    if (!c.sent)
        return;
    const FileChunkBlock& b = blocks[0];
    EXPECT_EQ(b.ChunkIndex, c.index);
    EXPECT_EQ(b.SenderUid, 0.0);
    EXPECT_EQ(ChunkPlainBytes(b, false),
              content.mid(qsizetype(ChunkSpan(c.index, false)), qsizetype(ChunkLength(size, c.index, false))));
    if (c.index == 0) {
        EXPECT_EQ(b.Mode, kModeResentFirstChunk);
        EXPECT_EQ(b.FileSize, size);
        EXPECT_EQ(b.TotalChunks, TotalChunksFor(size, false));
        EXPECT_EQ(ChunkBlockName(b), QStringLiteral("a.bin"));
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ResendSingle, ::testing::ValuesIn(kSingleCases), testsupport::RowName{});

class ReceiptFixture : public ResendFixture {
protected:
    void FeedReceipt(const platform::Ipv4Endpoint& from, std::uint64_t size = 4000, std::int32_t chunks = 4)
    {
        std::uint8_t bytes[kFileReceiptAckSize];
        EncodeFileReceiptAck(MakeFileReceiptAck(kFileId, kBobUid, size, chunks, QStringLiteral("a.bin")), bytes);
        FThread->HandleDatagram(bytes, sizeof bytes, from);
    }
    std::vector<SentFileEntry> SentFiles()
    {
        CriticalSectionGuard guard(g_SentFilesLock);
        return g_SentFiles;
    }
    static QStringList ChatLines()
    {
        CriticalSectionGuard guard(g_MessageLogLock);
        return QStringList(g_MessageLog.begin(), g_MessageLog.end());
    }
};

TEST_F(ReceiptFixture, OnlyTheSendsPeerAddressConfirmsAndEachReceiptIsStored)
{
    Record(WriteFile("a.bin", FileBytes(4000)), 4000, false, kModePlainFile);
    FeedReceipt(kFromStranger);
    EXPECT_EQ(Contexts().at(kFileId).Confirmed, 0);
    EXPECT_TRUE(SentFiles().empty());
    EXPECT_FALSE(QFile::exists(SentFilesPath()));

    FeedReceipt(kFromBob);
    EXPECT_EQ(Contexts().at(kFileId).Confirmed, 1);
    ASSERT_EQ(SentFiles().size(), 1u);
    EXPECT_EQ(SentFiles()[0].PeerNick, QStringLiteral("Bob"));
    EXPECT_EQ(QFileInfo(SentFilesPath()).size(), kSentFileRecordSize);

    // Again (a late copy and a repeat after an offer): the file is
    // confirmed once, with one chat line and one record.
    const std::size_t lines = ChatLines().size();
    FeedReceipt(kFromBob);
    EXPECT_EQ(SentFiles().size(), 1u);
    EXPECT_EQ(QFileInfo(SentFilesPath()).size(), kSentFileRecordSize);
    EXPECT_EQ(ChatLines().size(), lines);
}

// A receipt confirms only the file its send sent: the size and chunk count
// its receiver fills in must be those of the send (another file under the
// FileID, an id used again after a restart, was saved there). One that does
// not match changes nothing: not confirmed, no line, no record, and the send
// is still offered again when its time comes.
struct ReceiptFileCase {
    const char* name;
    std::uint64_t sentSize;
    std::uint64_t receiptSize;
    std::int32_t chunksOff; // the receipt's chunk count less the sent one's
    bool confirms;
};
const ReceiptFileCase kReceiptFileCases[] = {
    {"TheFileSent", 4000, 4000, 0, true},
    {"AnotherSize", 4000, 3999, 0, false},
    {"AnotherChunkCount", 4000, 4000, -1, false},
    {"ANamesakeOfOtherSize", 4000, 50000, 39, false},
    // The receipt carries the low 32 bits of the size, 0 when they read negative.
    {"FourGiBByItsLowBits", 4294967296ull + 1000, 1000, 0, true},
    {"FiveGiBByAllItsBits", 5368709120ull + 1000, 5368709120ull + 1000, 0, true},
    {"ThreeGiBAsZero", 3221225472ull, 0, 0, true},
};
class ReceiptFile : public ReceiptFixture, public ::testing::WithParamInterface<ReceiptFileCase> {};

TEST_P(ReceiptFile, ConfirmsOnlyTheFileItsSendSent)
{
    const ReceiptFileCase& c = GetParam();
    SendContext sent = Record(WriteFile("a.bin", FileBytes(100)), 4000, false, kModePlainFile);
    {
        CriticalSectionGuard guard(g_SendLock);
        SendContext& context = g_SendContexts.at(kFileId);
        context.FileSize = c.sentSize;
        context.TotalChunks = TotalChunksFor(c.sentSize, false);
        sent = context;
    }
    FClock.setTick(kStartTick + 2000);
    FeedReceipt(kFromBob, c.receiptSize, std::int32_t(sent.TotalChunks) + c.chunksOff);
    EXPECT_EQ(Contexts().at(kFileId).Confirmed, c.confirms ? 1 : 0);
    EXPECT_EQ(SentFiles().size(), c.confirms ? 1u : 0u);
    EXPECT_EQ(ChatLines().size(), c.confirms ? 1u : 0u);
    EXPECT_EQ(Contexts().at(kFileId).LastActivityTick, c.confirms ? kStartTick + 2000 : kStartTick);
}

INSTANTIATE_TEST_SUITE_P(Receipts, ReceiptFile, ::testing::ValuesIn(kReceiptFileCases), testsupport::RowName{});

// A receipt names its send as a chunk request does: within the tolerance.
struct ReceiptIdCase {
    const char* name;
    double offset;
    bool confirms;
};
const ReceiptIdCase kReceiptIdCases[] = {
    {"Exact", 0.0, true},
    {"AThousandthAbove", 0.001, true},
    {"AThousandthBelow", -0.001, true},
    {"TwoThousandthsAbove", 0.002, false},
    {"TwoThousandthsBelow", -0.002, false},
};

void PrintTo(const ReceiptIdCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReceiptId : public ReceiptFixture, public ::testing::WithParamInterface<ReceiptIdCase> {};

TEST_P(ReceiptId, IsFoundWithinTheTolerance)
{
    // A key small enough that thousandths are representable (near the
    // formula's values a double steps by 1/256).
    constexpr double kKey = 4096.25;
    SendContext c = Record(WriteFile("a.bin", FileBytes(4000)), 4000, false, kModePlainFile);
    {
        CriticalSectionGuard guard(g_SendLock);
        g_SendContexts.erase(kFileId);
        c.FileID = kKey;
        g_SendContexts[kKey] = c;
    }
    ASSERT_NE(kKey + GetParam().offset == kKey, GetParam().offset != 0.0);
    FClock.setTick(kStartTick + 2000);
    std::uint8_t bytes[kFileReceiptAckSize];
    EncodeFileReceiptAck(MakeFileReceiptAck(kKey + GetParam().offset, kBobUid, 4000, 4, QStringLiteral("a.bin")), bytes);
    FThread->HandleDatagram(bytes, sizeof bytes, kFromBob);
    const SendContext after = Contexts().at(kKey);
    EXPECT_EQ(after.Confirmed, GetParam().confirms ? 1 : 0);
    EXPECT_EQ(after.LastActivityTick, GetParam().confirms ? kStartTick + 2000 : kStartTick);
    EXPECT_EQ(SentFiles().size(), GetParam().confirms ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Receipts, ReceiptId, ::testing::ValuesIn(kReceiptIdCases), testsupport::RowName{});

} // namespace

namespace {

std::size_t CountAt(platform::UdpSocket& socket)
{
    std::size_t count = 0;
    while (testsupport::NextDatagramAt(socket))
        ++count;
    return count;
}

void MoveBob(std::uint32_t ip)
{
    CriticalSectionGuard guard(g_PeersLock);
    g_Peers.at(kBobUid).Addr = PeerAddressOf(ip, kBobReadPort);
}

} // namespace

// A send follows its peer's entry: once that entry moved (by Bob's own
// hellos), requests and receipts count only from where it is now, and
// resends and offers go there; nothing of the file goes where Bob was, and
// another node at Bob's new address confirms nothing.
TEST_F(ReceiptFixture, ASendFollowsItsPeersEntryWhenItMoves)
{
    constexpr std::uint32_t kMovedIp = platform::kLoopbackAddress + 5;
    const platform::Ipv4Endpoint fromMovedBob{kMovedIp, kFromBob.port};
    platform::UdpSocket moved;
    ASSERT_TRUE(moved.Open() && moved.Bind(kMovedIp, kBobReadPort));
    Record(WriteFile("a.bin", FileBytes(4000)), 4000, false, kModePlainFile);
    MoveBob(kMovedIp);

    FClock.setTick(kStartTick + 100);
    Batch({1}, kFromBob);
    FeedReceipt(kFromBob);
    EXPECT_EQ(LastActivity(), kStartTick) << "a request from where Bob was kept the send alive";
    EXPECT_EQ(Contexts().at(kFileId).Confirmed, 0);

    Batch({1, 2}, fromMovedBob);
    EXPECT_EQ(CountAt(moved), 2u);
    EXPECT_EQ(LastActivity(), kStartTick + 100);

    FClock.setTick(kStartTick + 100 + kOfferAgainAfterMs);
    SweepUnconfirmedSends();
    ASSERT_TRUE(platform::LiveWorkers::WaitForZero(60000));
    const std::optional<Datagram> offer = testsupport::NextDatagramAt(moved);
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ((*offer)[0], std::uint8_t(0xF4)) << "the offer is the file's last chunk";
    EXPECT_TRUE(Received().empty()) << "something of the file went where Bob was";

    std::uint8_t bytes[kFileReceiptAckSize];
    EncodeFileReceiptAck(MakeFileReceiptAck(kFileId, kBobUid + 7, 4000, 4, QStringLiteral("a.bin")), bytes);
    FThread->HandleDatagram(bytes, sizeof bytes, fromMovedBob);
    EXPECT_EQ(Contexts().at(kFileId).Confirmed, 0) << "another node at Bob's address confirmed Bob's file";
    FeedReceipt(fromMovedBob);
    EXPECT_EQ(Contexts().at(kFileId).Confirmed, 1);
}

// A send that fails says which file and peer; should the receiver fetch the
// file whole all the same, a line says it reached its peer after all.
TEST_F(ReceiptFixture, AFailedSendNamesItsFileAndPeerAndAReceiptAfterItSaysItWentAfterAll)
{
    {
        // No datagram goes to port 0: every send to Bob fails at once.
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers.at(kBobUid).Addr.Port = 0;
    }
    const QString path = WriteFile("report.pdf", FileBytes(4000));
    Send(path);
    const std::vector<QString> lines = Texts(WM_LOG_LINE);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Send failed for first chunk of \"report.pdf\" to Bob, WSA=")))
        << lines[0].toStdString();
    const std::map<double, SendContext> contexts = Contexts();
    ASSERT_EQ(contexts.size(), 1u);
    const SendContext sent = contexts.begin()->second;

    // The receiver got it by other ways (an offer again, its waves): its receipt.
    std::uint8_t bytes[kFileReceiptAckSize];
    EncodeFileReceiptAck(MakeFileReceiptAck(sent.FileID, kBobUid, sent.FileSize, std::int32_t(sent.TotalChunks),
                                            QStringLiteral("report.pdf")),
                         bytes);
    FThread->HandleDatagram(bytes, sizeof bytes, kFromBob);
    EXPECT_EQ(Contexts().at(sent.FileID).Confirmed, 1);
    const std::vector<QString> after = Texts(WM_LOG_LINE);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], QStringLiteral("File \"report.pdf\" reached Bob after all: the receiver fetched what failed to go."));
    ASSERT_FALSE(ChatLog().empty());
    EXPECT_TRUE(ChatLog().back().contains(QStringLiteral("\"report.pdf\" reception confirmed by Bob")));
}
