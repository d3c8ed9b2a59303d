// Admission of incoming transfers by real resources: honest peers sending
// many files at once all get them through, one address cannot shut the
// others out, and a first chunk that finds no room waits and is taken later.
#include "transfer/IncomingTestSupport.h"

#include "support/RowNames.h"
#include "support/SocketReads.h"
#include "transfer/ChunkHandler.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferLimits.h"

#include <csignal>
#include <sys/resource.h>

namespace incomingtest {
namespace {

using testsupport::PrintTo; // a row prints as its name

std::int64_t PlentyOfDiskMB(const QString&) { return 200000; }
std::int64_t PlentyOfMemoryMB() { return 16000; }

platform::Ipv4Endpoint FromAddress(std::uint32_t host) { return {platform::kLoopbackAddress + host, 47613}; }

// FileIDs as a sender makes them: up to 256 in one second.
double NthFileId(std::size_t n) { return 20240315101530.0 + double(n) / 256.0; }

FileToSend SmallFile(std::size_t n, qsizetype size = 1060 + 1170 + 7)
{
    FileToSend file;
    file.FileID = NthFileId(n);
    file.Name = QByteArray("file-") + QByteArray::number(qulonglong(n)) + ".bin";
    file.Data = Contents(size, int(n) + 1);
    return file;
}

FileToSend Announcing55GB(std::size_t n)
{
    FileToSend file = SmallFile(n, 1060);
    file.Name = "huge.iso";
    file.FileSize = MaxTransferFileSize();
    file.TotalChunks = transfer::TotalChunksFor(MaxTransferFileSize(), false);
    return file;
}

class Admission : public IncomingFixture {
protected:
    // Hosts 1 and 2 start four 41-chunk files each: every place of a bound of 8.
    std::vector<std::pair<FileToSend, platform::Ipv4Endpoint>> HostsHoldingEveryPlace()
    {
        std::vector<std::pair<FileToSend, platform::Ipv4Endpoint>> hostile;
        for (std::uint32_t host : {1u, 2u})
            for (std::size_t i = 0; i < 4; ++i) {
                hostile.emplace_back(SmallFile(100 * host + i, 1060 + 40 * 1170), FromAddress(host));
                FeedChunk(hostile.back().first, 0, FromAddress(host));
            }
        return hostile;
    }
    // Three of Bob's files, whose first chunks find no place.
    std::vector<std::pair<FileToSend, platform::Ipv4Endpoint>> HonestFilesThatWait()
    {
        std::vector<std::pair<FileToSend, platform::Ipv4Endpoint>> honest;
        for (std::size_t i = 0; i < 3; ++i) {
            honest.emplace_back(SmallFile(500 + i), kBobSource);
            FeedChunk(honest.back().first, 0);
        }
        return honest;
    }
    void SetUp() override
    {
        IncomingFixture::SetUp();
        SetIncomingRoomQueries(PlentyOfDiskMB, PlentyOfMemoryMB);
        ASSERT_TRUE(FBob.Open() && FBob.Bind(platform::kLoopbackAddress, kBobReadPort));
        g_WritePort.store(kOwnWritePort);
        ASSERT_TRUE(EnsureSendSocket());
        AddBob();
        ForgetMessages();
    }
    void TearDown() override
    {
        SetIncomingRoomQueries(nullptr, nullptr);
        IncomingFixture::TearDown();
    }
    ::Admission& State() { return Files().Chunks().Admit; }

    // The indexes of the next chunk request that reached Bob, if any.
    std::optional<std::vector<std::int32_t>> NextRequest()
    {
        while (const auto datagram = testsupport::NextDatagramAt(FBob)) {
            transfer::FileRequestBatch batch;
            if (transfer::ParseFileRequestBatch(datagram->data(), datagram->size(), batch))
                return batch.Indexes;
        }
        return std::nullopt;
    }
    // The senders answer the requests for first chunks that the sweep sent:
    // each asked-for file's chunk 0 again, from where it came.
    void AnswerFetches(const std::vector<std::pair<FileToSend, platform::Ipv4Endpoint>>& files)
    {
        for (const auto& [file, from] : files) {
            const auto found = State().Waiting().find(TransferKey{from.address, file.FileID, from.port});
            if (found != State().Waiting().end() && found->second.Fetching)
                FeedChunk(file, 0, from);
        }
    }
    // What reached a socket: the chunk requests and the names of the receipts.
    struct Heard {
        std::vector<std::vector<std::int32_t>> Requests;
        std::vector<QString> Receipts;
    };
    static Heard HeardAt(platform::UdpSocket& socket)
    {
        Heard heard;
        while (const auto datagram = testsupport::NextDatagramAt(socket)) {
            transfer::FileRequestBatch batch;
            transfer::FileReceiptAck ack;
            if (transfer::ParseFileRequestBatch(datagram->data(), datagram->size(), batch))
                heard.Requests.push_back(batch.Indexes);
            else if (transfer::ParseFileReceiptAck(datagram->data(), datagram->size(), ack))
                heard.Receipts.push_back(transfer::ReceiptFileName(ack, QString()));
        }
        return heard;
    }
    bool Saved(const FileToSend& file)
    {
        return FileBytes(FilesPath(QString::fromUtf8(file.Name))) == file.Data;
    }
    // A four-chunk file taken by its first chunk: once its peer is quiet the
    // sweep asks for the other three, and they make it whole on disk.
    void ExpectRestAskedForAndSaved(const FileToSend& file)
    {
        FClock->advance(kNackQuietMs);
        Sweep();
        EXPECT_EQ(NextRequest(), (std::vector<std::int32_t>{1, 2, 3}));
        for (std::uint32_t index : {1u, 2u, 3u})
            FeedChunk(file, index);
        Sweep();
        EXPECT_TRUE(Saved(file));
    }
    std::size_t InProgress()
    {
        CriticalSectionGuard guard(g_IncomingLock);
        return g_IncomingTransfers.size();
    }
    std::size_t OpenTemporaryFiles()
    {
        CriticalSectionGuard guard(g_IncomingLock);
        std::size_t open = 0;
        for (const auto& [key, t] : g_IncomingTransfers)
            open += t.TempFile >= 0 ? 1 : 0;
        return open;
    }

    platform::UdpSocket FBob;
};

// Senders started all at once: each sends its first chunk three times, then
// its later chunks, all of them interleaved.
struct AtOnce {
    const char* name;
    std::size_t peers;
    std::size_t filesPerPeer;
    std::size_t openFilesBound; // 0: the default
};

const AtOnce kAtOnce[] = {
    {"five_hundred_files_from_one_peer", 1, 500, 0},
    {"sixty_four_peers", 64, 1, 0},
    {"more_transfers_than_open_files", 2, 20, 16},
};

class HonestSendersAtOnce : public Admission, public ::testing::WithParamInterface<AtOnce> {};

TEST_P(HonestSendersAtOnce, GetEveryFileThroughWhole)
{
    const AtOnce& row = GetParam();
    if (row.openFilesBound != 0)
        State().OpenFilesBound = row.openFilesBound;
    std::vector<std::pair<FileToSend, platform::Ipv4Endpoint>> files;
    for (std::size_t peer = 0; peer < row.peers; ++peer)
        for (std::size_t i = 0; i < row.filesPerPeer; ++i)
            files.emplace_back(SmallFile(files.size()), peer == 0 ? kBobSource : FromAddress(std::uint32_t(peer)));
    std::size_t mostOpen = 0;
    for (std::uint32_t index : {0u, 0u, 0u, 1u, 2u})
        for (const auto& [file, from] : files) {
            FeedChunk(file, index, from);
            mostOpen = std::max(mostOpen, OpenTemporaryFiles());
        }
    EXPECT_EQ(InProgress(), files.size());
    EXPECT_LE(mostOpen, State().OpenFilesBound);
    Sweep();
    EXPECT_EQ(InProgress(), 0u);
    std::size_t whole = 0;
    for (const auto& [file, from] : files)
        whole += Saved(file) ? 1 : 0;
    EXPECT_EQ(whole, files.size());
    EXPECT_EQ(LinesStartingWith(QStringLiteral("File '")) , 2 * files.size()); // only the room figures
    EXPECT_EQ(LinesStartingWith(QStringLiteral("\u26A0")), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, HonestSendersAtOnce, ::testing::ValuesIn(kAtOnce), testsupport::RowName{});

TEST_F(Admission, StartsBeyondTheBurstOfOneAddressWaitAndAreTakenAsTheRateAllows)
{
    AddPeer(kBobUid + 1, QStringLiteral("Carl"), true, FromAddress(1).address, 47613);
    const std::size_t burst = kStartsPerSecondPerAddress;
    const std::size_t files = burst + 88;
    std::vector<std::pair<FileToSend, platform::Ipv4Endpoint>> sent;
    for (std::size_t i = 0; i < files; ++i) {
        sent.emplace_back(SmallFile(i), FromAddress(1));
        FeedChunk(sent.back().first, 0, FromAddress(1));
    }
    EXPECT_EQ(InProgress(), burst);
    EXPECT_EQ(State().Waiting().size(), 88u);
    EXPECT_EQ(LinesStartingWith(QStringLiteral("File 'file-%1.bin' waits for room: transfers from 127.0.0.2 start "
                                               "faster than %1 per second; it is taken when room frees.")
                                    .arg(burst)),
              1u);
    FClock->advance(40); // room for 4 % of a second's more: they are asked for again
    Sweep();
    AnswerFetches(sent);
    EXPECT_EQ(InProgress(), burst + burst * 40 / 1000);
    FClock->advance(40);
    Sweep();
    AnswerFetches(sent);
    EXPECT_EQ(InProgress(), files);
    EXPECT_TRUE(State().Waiting().empty());
}

// A sender that never said hello gets a trickle of starts: what it sends
// faster waits, and is taken at the full rate once its hello is in. Unknown
// is its address, or its UID beside a known address (a host beside a peer,
// or one naming a sender that never said hello): either way its transfers
// would get no waves and no receipt.
struct UnknownSender {
    const char* name;
    double senderUid;
    double uidKnownBefore; // an entry at the address before the files; 0 none
    double helloUid;       // the entry at the address that comes after them
};

const UnknownSender kUnknownSenders[] = {
    {"an_address_no_peer_has", kBobUid, 0, kBobUid + 1},
    {"a_uid_no_peer_has_from_a_known_address", kBobUid + 2, kBobUid + 1, kBobUid + 2},
};

class UnknownSenders : public Admission, public ::testing::WithParamInterface<UnknownSender> {};

TEST_P(UnknownSenders, StartAtTheTrickleUntilTheHelloIsIn)
{
    const UnknownSender& row = GetParam();
    if (row.uidKnownBefore != 0)
        AddPeer(row.uidKnownBefore, QStringLiteral("Carl"), true, FromAddress(1).address, 47613);
    const std::size_t files = kStartsPerSecondUnknownAddress + 40;
    std::vector<std::pair<FileToSend, platform::Ipv4Endpoint>> sent;
    for (std::size_t i = 0; i < files; ++i) {
        FileToSend file = SmallFile(i);
        file.SenderUid = row.senderUid;
        FeedChunk(file, 0, FromAddress(1));
        sent.emplace_back(file, FromAddress(1));
    }
    EXPECT_EQ(InProgress(), std::size_t(kStartsPerSecondUnknownAddress));
    EXPECT_EQ(State().Waiting().size(), 40u);
    EXPECT_EQ(LinesStartingWith(QStringLiteral("File 'file-32.bin' waits for room: transfers from 127.0.0.2 of a "
                                               "sender that is not in the peer list start faster than 32 per second")),
              1u);
    AddPeer(row.helloUid, QStringLiteral("Dora"), true, FromAddress(1).address, 47614);
    FClock->advance(kKnownAddressesRefreshMs);
    Sweep();
    AnswerFetches(sent);
    EXPECT_EQ(InProgress(), files);
    EXPECT_TRUE(State().Waiting().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, UnknownSenders, ::testing::ValuesIn(kUnknownSenders), testsupport::RowName{});

TEST_F(Admission, AnAnnouncementOf55GBHoldsOnlyWhatHasArrived)
{
    const std::size_t before = ReceivedChunkBitmap::HeldBytes();
    FeedChunk(Announcing55GB(0), 0, FromAddress(1));
    ASSERT_EQ(InProgress(), 1u);
    // One page of bits and one directory entry.
    EXPECT_LE(ReceivedChunkBitmap::HeldBytes() - before, ReceivedChunkBitmap::kPageBits / 8 + 16);
}

TEST_F(Admission, OneAddressAnnouncing55GBSixTimesDoesNotShutAnotherPeerOut)
{
    State().TransferBound = 6;
    for (std::size_t i = 0; i < 6; ++i)
        for (int copy = 0; copy < 3; ++copy)
            FeedChunk(Announcing55GB(i), 0, FromAddress(1));
    // Half of the bound at most for one address; the rest waits, with one line each.
    EXPECT_EQ(InProgress(), 3u);
    EXPECT_EQ(State().Waiting().size(), 3u);
    EXPECT_EQ(LinesStartingWith(QStringLiteral(
                  "File 'huge.iso' waits for room: 3 transfers in progress from 127.0.0.2 (at most 3); it is taken "
                  "when room frees.")),
              3u);
    EXPECT_EQ(LinesStartingWith(QStringLiteral("File 'huge.iso' rejected")), 0u);

    const FileToSend small = SmallFile(100);
    for (std::uint32_t index : {0u, 0u, 0u, 1u, 2u})
        FeedChunk(small, index);
    Sweep();
    EXPECT_TRUE(Saved(small));
}

TEST_F(Admission, AWaitingFirstChunkIsTakenWhenRoomFreesAndTheWavesFetchTheRest)
{
    State().TransferBound = 1;
    const FileToSend other = SmallFile(0);
    FeedChunk(other, 0, FromAddress(1));
    FileToSend file = SmallFile(1, 1060 + 3 * 1170); // from Bob
    ForgetMessages();
    for (std::uint32_t index : {0u, 0u, 0u, 1u, 2u, 3u})
        FeedChunk(file, index);
    EXPECT_FALSE(HasIncoming(file.FileID));
    // One line for the waiting file, none for its later chunks.
    EXPECT_EQ(StatusLines(), std::vector<QString>{QStringLiteral(
                                 "File 'file-1.bin' waits for room: 1 transfers in progress (at most 1); it is taken "
                                 "when room frees.")});

    FClock->advance(500);
    Sweep();
    EXPECT_FALSE(HasIncoming(file.FileID));
    FeedChunk(other, 1, FromAddress(1));
    FeedChunk(other, 2, FromAddress(1));
    while (NextRequest()) {
    }
    Sweep(); // the other file completes, and the waiting one is asked for
    EXPECT_FALSE(HasIncoming(file.FileID));
    EXPECT_EQ(NextRequest(), (std::vector<std::int32_t>{0}));
    FClock->advance(3);
    FeedChunk(file, 0); // the sender's answer: the whole first chunk
    ASSERT_TRUE(HasIncoming(file.FileID));
    const IncomingTransfer t = IncomingCopy(file.FileID);
    EXPECT_EQ(t.LastChunkTick, FClock->tickCount());
    EXPECT_EQ(t.NackCursor, 1);
    EXPECT_EQ(t.ReceivedChunks.Count(), 1u);
    while (NextRequest()) {
    }
    ExpectRestAskedForAndSaved(file);
}

// Every copy of a first chunk lost to a full socket: the later chunks of a
// peer's file have it asked for, and it arrives whole. Later chunks from an
// address no peer entry has, or of a file whose first chunk was refused, ask
// for nothing.
TEST_F(Admission, LaterChunksOfAPeersFileWhoseFirstChunkWasLostHaveItAskedFor)
{
    FileToSend lost = SmallFile(1, 1060 + 3 * 1170);
    FileToSend stranger = SmallFile(2, 1060 + 3 * 1170);
    FileToSend refused = SmallFile(3, 1060 + 3 * 1170);
    refused.TotalChunks = 9; // does not fit its size
    FeedChunk(refused, 0);
    ForgetMessages();
    for (std::uint32_t index : {1u, 2u, 3u}) {
        FeedChunk(lost, index);
        FeedChunk(stranger, index, FromAddress(1));
        FeedChunk(refused, index);
    }
    EXPECT_FALSE(HasIncoming(lost.FileID));
    EXPECT_FALSE(HasIncoming(refused.FileID));
    while (NextRequest()) {
    }
    Sweep();
    EXPECT_EQ(NextRequest(), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(NextRequest(), std::nullopt) << "only the peer's file is asked for";
    FeedChunk(lost, 0); // the answer
    ASSERT_TRUE(HasIncoming(lost.FileID));
    ExpectRestAskedForAndSaved(lost);
    // Copies of the finished file's chunks ask for nothing more.
    FeedChunk(lost, 2);
    Sweep();
    EXPECT_EQ(NextRequest(), std::nullopt);
}

// A peer (or a host under its address and UID) sending later chunks of
// files nobody announced, thousands of new ids at once: only as many are
// kept as one sender can have in flight, at a rate, and each is asked for
// once per chunk of it that came. The requests never outnumber the chunks,
// and an unanswered one is not asked again.
TEST_F(Admission, StrayLaterChunksAskForNoMoreThanOneSenderCanHaveLostNorMoreThanCame)
{
    std::size_t fed = 0, asked = 0, next = 0;
    const auto flood = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++fed)
            FeedChunk(SmallFile(100000 + next++, 1060 + 3 * 1170), 1 + std::uint32_t(i % 3));
    };
    const auto requests = [&] {
        std::size_t n = 0;
        while (const auto request = NextRequest()) {
            EXPECT_EQ(*request, std::vector<std::int32_t>{0});
            ++n;
        }
        asked += n;
        return n;
    };
    const auto stray = [&] {
        const AddressDemand* demand = State().DemandOf(kBobSource.address);
        return demand != nullptr ? demand->Stray : 0;
    };
    flood(2000);
    EXPECT_EQ(stray(), std::size_t(kStrayFirstChunksPerSecondPerAddress)) << "a second's worth";
    Sweep();
    EXPECT_EQ(requests(), std::size_t(kStrayFirstChunksPerSecondPerAddress));
    FClock->advance(1000);
    flood(2000);
    EXPECT_EQ(stray(), kMaxStrayFirstChunksPerAddress);
    FClock->advance(1000);
    flood(2000);
    EXPECT_EQ(stray(), kMaxStrayFirstChunksPerAddress) << "no more than one sender's window";
    // The first ones' requests found no answer: forgotten, not asked again;
    // the second second's are asked for now.
    Sweep();
    EXPECT_EQ(requests(), std::size_t(kStrayFirstChunksPerSecondPerAddress));
    // One file whose chunks keep coming is asked again, once per 2 s at most.
    const FileToSend busy = SmallFile(1, 1060 + 3 * 1170);
    for (int round = 0; round < 5; ++round) {
        for (std::uint32_t copy = 0; copy < 20; ++copy, ++fed)
            FeedChunk(busy, 1 + copy % 3);
        Sweep();
        FClock->advance(kFetchAnswerMs);
    }
    Sweep();
    FClock->advance(kFetchAnswerMs);
    Sweep();
    requests();
    EXPECT_TRUE(State().Waiting().empty()) << State().Waiting().size() << " still wait";
    FClock->advance(kWaitingRefreshMs);
    Sweep();
    EXPECT_EQ(requests(), 0u);
    EXPECT_LE(asked, 2 * std::size_t(kStrayFirstChunksPerSecondPerAddress) + 5);
    EXPECT_LE(asked, fed);
}

// A file sealed for another pass phrase is refused for good by its first
// chunk: its later chunks (the sender's own, and resent ones) never have it
// fetched, also once more such files than the failures' memory holds came.
TEST_F(Admission, SealedFilesPastTheRememberedFailuresAreNeverFetched)
{
    ASSERT_TRUE(crypto::DeriveCryptoKeys("their secret", 12));
    std::vector<std::pair<QByteArray, QByteArray>> files; // first and second chunk
    for (std::size_t i = 0; i < kDecryptFailedIdsKept + 20; ++i) {
        FileToSend file = SmallFile(i, 1060 + 3 * 1170);
        file.Mode = transfer::kModeSealedFile;
        files.emplace_back(ChunkDatagram(file, 0), ChunkDatagram(file, 1));
    }
    ASSERT_TRUE(crypto::DeriveCryptoKeys("our secret", 10));
    for (const auto& [first, second] : files)
        Feed(first, kBobSource);
    {
        CriticalSectionGuard guard(g_IncomingLock);
        ASSERT_EQ(g_DecryptFailedIds.count(BobKey(NthFileId(0))), 0u) << "the oldest are no longer remembered";
    }
    // A minute of their later chunks and offers again.
    for (int second = 0; second < 60; second += 2) {
        for (std::size_t i = 0; i < 20; ++i)
            Feed(second % 10 == 0 ? files[i].first : files[i].second, kBobSource);
        Sweep();
        FClock->advance(2000);
    }
    EXPECT_EQ(NextRequest(), std::nullopt);
    EXPECT_TRUE(State().Waiting().empty());
    CriticalSectionGuard guard(g_IncomingLock);
    EXPECT_TRUE(g_IncomingTransfers.empty());
}

TEST_F(Admission, TheFairShareGoesToTheAddressWithFewestTransfersWhileOthersWait)
{
    State().TransferBound = 4;
    for (std::size_t i = 0; i < 2; ++i) {
        FeedChunk(SmallFile(i), 0, FromAddress(1));
        FeedChunk(SmallFile(10 + i), 0, FromAddress(2));
    }
    const FileToSend hogs = SmallFile(2);
    FeedChunk(hogs, 0, FromAddress(1)); // the bound is reached: it waits
    const FileToSend newcomer = SmallFile(20);
    FeedChunk(newcomer, 0, FromAddress(3));
    EXPECT_EQ(State().Waiting().size(), 2u);
    // One of address 2's files completes: the newcomer takes the place.
    FeedChunk(SmallFile(10), 1, FromAddress(2));
    FeedChunk(SmallFile(10), 2, FromAddress(2));
    Sweep();
    AnswerFetches({{hogs, FromAddress(1)}, {newcomer, FromAddress(3)}});
    EXPECT_TRUE(HasIncoming(newcomer.FileID));
    EXPECT_FALSE(HasIncoming(hogs.FileID));
}

// The waiting list is compact (no datagram is kept) and fair: an address
// has its own bound, a full list drops the newest of the address holding
// most, copies merge, and an entry lives as long as its sender offers it.
TEST_F(Admission, TheWaitingListKeepsItsBoundsAndOtherAddressesEntriesAsLongAsTheirSendersOfferThem)
{
    static_assert(sizeof(WaitingFirstChunk) <= 64, "a waiting first chunk is tens of bytes");
    State().TransferBound = 1;
    State().WaitingPerAddressBound = 64;
    State().WaitingBound = 100;
    FeedChunk(SmallFile(0), 0, FromAddress(1));
    for (std::size_t i = 1; i <= 3; ++i)
        for (int copy = 0; copy < 3; ++copy)
            FeedChunk(SmallFile(i), 0, FromAddress(2));
    EXPECT_EQ(State().Waiting().size(), 3u); // copies merged
    ReceivedChunkBitmap::ResetPeakBytes();
    for (std::size_t i = 0; i < 64 + 30; ++i)
        FeedChunk(SmallFile(1000 + i), 0, FromAddress(3));
    EXPECT_EQ(State().Waiting().size(), 3u + 64u);
    for (std::size_t i = 0; i < 40; ++i)
        FeedChunk(SmallFile(2000 + i), 0, FromAddress(4 + std::uint32_t(i)));
    // Full at 100: the newcomers took the places of address 3's newest.
    EXPECT_EQ(State().Waiting().size(), 100u);
    EXPECT_EQ(State().DemandOf(FromAddress(3).address)->Waiting, 64u - 7u);
    for (std::size_t i = 1; i <= 3; ++i)
        EXPECT_EQ(State().Waiting().count(TransferKey{FromAddress(2).address, NthFileId(i), FromAddress(2).port}), 1u) << i;
    EXPECT_EQ(ReceivedChunkBitmap::PeakHeldBytes(), ReceivedChunkBitmap::HeldBytes());
    EXPECT_LE(StatusLines().size(), std::size_t(4 * kReportLinesPerWindow));

    // A chunk of file 1 (its sender still sends it) keeps it; the others go
    // once their senders' records of them are gone.
    FClock->advance(kWaitingKeptMs - 1000);
    FeedChunk(SmallFile(1), 1, FromAddress(2));
    Sweep();
    EXPECT_EQ(State().Waiting().size(), 100u);
    FClock->advance(1000);
    ForgetMessages();
    Sweep();
    EXPECT_EQ(State().Waiting().size(), 1u);
    EXPECT_EQ(State().Waiting().count(TransferKey{FromAddress(2).address, NthFileId(1), FromAddress(2).port}), 1u);
    // Files 2 and 3 of 127.0.0.3 (ids of that second) and the others.
    EXPECT_EQ(LinesStartingWith(QStringLiteral("File ID=20240315101530 from 127.0.0.3 dropped: its sender no longer "
                                               "offers it.")),
              2u);
}

// A file that waits longer than its sender would keep it is asked for again
// before then, room or not: the request keeps the sender's record, and the
// answer waits on.
TEST_F(Admission, AFirstChunkWaitingFourMinutesIsAskedForAgainSoItsSenderKeepsOffering)
{
    State().TransferBound = 1;
    const FileToSend other = SmallFile(0, 1060 + 10 * 1170);
    FeedChunk(other, 0, FromAddress(1));
    const FileToSend file = SmallFile(1);
    FeedChunk(file, 0);
    ASSERT_TRUE(State().IsWaiting(BobKey(file.FileID)));
    while (NextRequest()) {
    }
    for (std::uint32_t round = 0; round < 3; ++round) {
        FClock->advance(kWaitingRefreshMs);
        FeedChunk(other, 1 + round, FromAddress(1)); // the other file stays busy
        Sweep();
        EXPECT_EQ(NextRequest(), (std::vector<std::int32_t>{0})) << round;
        FeedChunk(file, 0); // the answer: merged, it waits on
        EXPECT_TRUE(State().IsWaiting(BobKey(file.FileID))) << round;
    }
}

// Two peers' files with one FileID (nodes that start sends in one second
// make the same ids): each is a transfer of its own, asked for by its own
// waves, saved whole and confirmed to its own sender.
TEST_F(Admission, TwoPeersFilesOfOneFileIdBothArriveWholeWithTheirOwnWavesAndReceipts)
{
    constexpr double kCarlUid = kBobUid + 1;
    constexpr std::uint16_t kCarlReadPort = 47614;
    const platform::Ipv4Endpoint carlSource = FromAddress(1);
    platform::UdpSocket carl;
    ASSERT_TRUE(carl.Open() && carl.Bind(carlSource.address, kCarlReadPort));
    AddPeer(kCarlUid, QStringLiteral("Carl"), true, carlSource.address, kCarlReadPort);
    FileToSend bob = SmallFile(0);
    bob.Name = "from-bob.bin";
    FileToSend carlFile = SmallFile(0, 1060 + 1170 + 9);
    carlFile.Name = "from-carl.bin";
    carlFile.SenderUid = kCarlUid;
    carlFile.Data = Contents(carlFile.Data.size(), 99);
    for (std::uint32_t index : {0u, 0u, 0u, 1u}) {
        FeedChunk(bob, index);
        FeedChunk(carlFile, index, carlSource);
    }
    EXPECT_TRUE(HasIncoming(bob.FileID, kBobSource.address));
    EXPECT_TRUE(HasIncoming(bob.FileID, carlSource.address));
    while (NextRequest()) {
    }
    FClock->advance(kNackQuietMs);
    Sweep();
    EXPECT_EQ(HeardAt(FBob).Requests, (std::vector<std::vector<std::int32_t>>{{2}}));
    EXPECT_EQ(HeardAt(carl).Requests, (std::vector<std::vector<std::int32_t>>{{2}}));
    FeedChunk(bob, 2);
    FeedChunk(carlFile, 2, carlSource);
    Sweep();
    EXPECT_TRUE(Saved(bob));
    EXPECT_TRUE(Saved(carlFile));
    EXPECT_EQ(HeardAt(FBob).Receipts, std::vector<QString>{QStringLiteral("from-bob.bin")});
    EXPECT_EQ(HeardAt(carl).Receipts, std::vector<QString>{QStringLiteral("from-carl.bin")});
    CriticalSectionGuard guard(g_IncomingLock);
    EXPECT_EQ(g_ReceivedTransfers.count(TransferKey{kBobSource.address, bob.FileID, kBobSource.port}), 1u);
    EXPECT_EQ(g_ReceivedTransfers.count(TransferKey{carlSource.address, bob.FileID, carlSource.port}), 1u);
    EXPECT_EQ(g_ReceivedWhen.size(), 2u);
}

// Each transfer reserves the most its chunk map can hold, so one that was
// admitted always gets its pages, even when its chunks leave a hole in
// every page: three files at the 55 GB limit from one peer. A sixth would
// pass the address's half of the budget: it waits.
TEST_F(Admission, ThreeFilesOf55GBFromOnePeerAreNeverRefusedMapMemory)
{
    const std::uint32_t total = transfer::TotalChunksFor(MaxTransferFileSize(), false);
    const std::size_t reserve = ReceivedChunkBitmap::WorstCaseBytes(total);
    std::vector<FileToSend> files;
    for (std::size_t i = 0; i < 3; ++i) {
        files.push_back(Announcing55GB(i));
        FeedChunk(files.back(), 0);
    }
    ASSERT_EQ(InProgress(), 3u);
    EXPECT_EQ(State().ReservedBytes(), 3 * reserve);
    const std::size_t before = ReceivedChunkBitmap::HeldBytes();
    // One chunk in every page: the most a map can hold.
    for (const FileToSend& file : files)
        for (std::uint32_t index = 1; index < total; index += ReceivedChunkBitmap::kPageBits)
            Feed(ChunkDatagram(file, index, {}, transfer::ChunkLength(MaxTransferFileSize(), index, false)), kBobSource);
    const std::uint32_t pages = (total + ReceivedChunkBitmap::kPageBits - 1) / ReceivedChunkBitmap::kPageBits;
    for (const FileToSend& file : files)
        EXPECT_EQ(IncomingCopy(file.FileID).ChunksWritten, pages + 1);
    EXPECT_GT(ReceivedChunkBitmap::HeldBytes() - before, std::size_t(16) << 20); // more than the old bound
    EXPECT_LE(ReceivedChunkBitmap::HeldBytes() - before, State().ReservedBytes());

    FeedChunk(Announcing55GB(3), 0);
    FeedChunk(Announcing55GB(4), 0);
    EXPECT_EQ(InProgress(), 5u);
    ForgetMessages();
    FeedChunk(Announcing55GB(5), 0);
    EXPECT_EQ(InProgress(), 5u);
    EXPECT_EQ(LinesStartingWith(QStringLiteral("File 'huge.iso' waits for room: the chunk maps of the transfers from "
                                               "127.0.0.1 would pass 32 MB")),
              1u);
}

// Two hosts hold every place they may and keep every transfer they hold fed with
// a new chunk each second; an honest peer's files wait, the hosts over their share give up
// their stalest transfers, the honest files are asked for and arrive, and
// meanwhile the hosts start nothing new.
TEST_F(Admission, TwoAddressesHoldingAllTheyMayGiveWayToAnHonestPeersFiles)
{
    State().TransferBound = 8;
    std::vector<std::pair<FileToSend, platform::Ipv4Endpoint>> hostile = HostsHoldingEveryPlace();
    ASSERT_EQ(InProgress(), 8u);
    std::vector<std::pair<FileToSend, platform::Ipv4Endpoint>> honest = HonestFilesThatWait();
    EXPECT_EQ(State().Waiting().size(), 3u);
    const FileToSend more = SmallFile(150, 1060 + 5 * 1170);
    FeedChunk(more, 0, FromAddress(1));

    std::size_t saved = 0;
    for (int second = 1; second <= 30 && saved < honest.size(); ++second) {
        FClock->advance(1000);
        // Every transfer held gets a new chunk every second: none is idle.
        for (const auto& [file, from] : hostile)
            FeedChunk(file, std::uint32_t(second), from);
        FeedChunk(more, 0, FromAddress(1));
        Sweep();
        AnswerFetches(honest);
        for (const auto& [file, from] : honest)
            if (HasIncoming(file.FileID)) {
                FeedChunk(file, 1);
                FeedChunk(file, 2);
            }
        Sweep();
        saved = 0;
        for (const auto& [file, from] : honest)
            saved += Saved(file) ? 1 : 0;
        if (saved < honest.size()) {
            EXPECT_FALSE(HasIncoming(more.FileID)) << second;
        }
    }
    EXPECT_EQ(saved, honest.size());
    // As many as the waiting files need (the host's own newcomer counts for
    // the other host), never below the share of 8 / 3 addresses.
    std::size_t givenUp = 0;
    for (const QString& line : StatusLines())
        givenUp += line.contains(QStringLiteral(" gives way (nothing new for 0 s): its sender holds more than its share "
                                                "while other peers wait; it waits for room again."))
                       ? 1
                       : 0;
    EXPECT_GE(givenUp, 3u);
    EXPECT_LE(givenUp, 4u);
    // What the hosts gave up waits for room again, not lost.
    std::size_t hostileWaiting = 0;
    for (const auto& [file, from] : hostile)
        hostileWaiting += State().IsWaiting(TransferKey{from.address, file.FileID, from.port}) ? 1 : 0;
    EXPECT_EQ(hostileWaiting, givenUp);
}

// Give-way gives up no more than the waiting list can keep: an address
// whose waiting first chunks are at their bound keeps its transfers, and
// every transfer given up waits again, as its line says. None is lost.
TEST_F(Admission, GiveWayGivesUpNoMoreThanTheWaitingListCanKeep)
{
    State().TransferBound = 8;
    State().WaitingPerAddressBound = 1;
    std::vector<std::pair<FileToSend, platform::Ipv4Endpoint>> hostile = HostsHoldingEveryPlace();
    ASSERT_EQ(InProgress(), 8u);
    std::vector<std::pair<FileToSend, platform::Ipv4Endpoint>> honest = HonestFilesThatWait();
    // Host 1's one waiting place is taken by a file of its own.
    const FileToSend more = SmallFile(150, 1060 + 5 * 1170);
    FeedChunk(more, 0, FromAddress(1));
    ASSERT_TRUE(State().IsWaiting(TransferKey{FromAddress(1).address, more.FileID, FromAddress(1).port}));

    for (int second = 1; second <= 10; ++second) {
        FClock->advance(1000);
        for (const auto& [file, from] : hostile)
            if (HasIncoming(file.FileID, from.address))
                FeedChunk(file, std::uint32_t(second), from);
        FeedChunk(more, 0, FromAddress(1));
        Sweep();
        AnswerFetches(honest);
        Sweep();
    }
    std::size_t givenUp = 0;
    for (const QString& line : StatusLines())
        if (line.contains(QStringLiteral(" gives way "))) {
            ++givenUp;
            EXPECT_TRUE(line.endsWith(QStringLiteral("it waits for room again."))) << line.toStdString();
        }
    EXPECT_GE(givenUp, 1u);
    for (const auto& [file, from] : hostile) {
        const bool held = HasIncoming(file.FileID, from.address);
        const bool waits = State().IsWaiting(TransferKey{from.address, file.FileID, from.port});
        EXPECT_TRUE(held || waits) << "a transfer of host " << (from.address - platform::kLoopbackAddress)
                                   << " was given up and kept nowhere";
        if (from.address == FromAddress(1).address) {
            EXPECT_TRUE(held) << "host 1 had no waiting place for what it would give up";
        }
    }
}

// What the admission counts for each address is kept as records and
// waiting first chunks come and go; after every step of these sequences it
// is what the tables hold, counted afresh.
enum class Step { Admit1, Admit2, AdmitBob, StrayBob, FeedOn, Sweep, Answer, GiveWay, MoveBob, Finish, Expire, Refuse, Restart };

struct CountSequence {
    const char* name;
    std::vector<Step> steps;
};

std::int64_t NoDiskMB(const QString&) { return 0; }

class CountsAsHeld : public Admission, public ::testing::WithParamInterface<CountSequence> {
protected:
    static constexpr std::uint32_t kNewIp = platform::kLoopbackAddress + 3;

    void ExpectCountsAsHeld(const std::string& when)
    {
        CriticalSectionGuard guard(g_IncomingLock);
        std::map<std::uint32_t, AddressDemand> held;
        std::size_t reserved = 0;
        for (const auto& [key, transfer] : g_IncomingTransfers) {
            AddressDemand& demand = held[key.Address];
            ++demand.Transfers;
            const std::size_t reserve = ReceivedChunkBitmap::WorstCaseBytes(std::uint32_t(transfer.TotalChunks));
            demand.ReservedBytes += reserve;
            reserved += reserve;
        }
        for (const auto& [key, waiting] : State().Waiting()) {
            AddressDemand& demand = held[key.Address];
            ++demand.Waiting;
            demand.Stray += waiting.Stray ? 1 : 0;
            if (waiting.Fetching) {
                ++demand.Fetching;
                demand.ReservedBytes += ReceivedChunkBitmap::WorstCaseBytes(waiting.TotalChunks);
                reserved += ReceivedChunkBitmap::WorstCaseBytes(waiting.TotalChunks);
            }
        }
        EXPECT_EQ(State().ReservedBytes(), reserved) << when;
        EXPECT_EQ(State().AddressesWithDemand(), held.size()) << when;
        const AddressDemand none;
        for (std::uint32_t address : {FromAddress(1).address, FromAddress(2).address, kBobSource.address, kNewIp}) {
            const AddressDemand* found = State().DemandOf(address);
            const AddressDemand& counted = found != nullptr ? *found : none;
            const AddressDemand& table = held.count(address) != 0 ? held[address] : none;
            const std::string at = when + " at host " + std::to_string(address - platform::kLoopbackAddress);
            EXPECT_EQ(counted.Transfers, table.Transfers) << at;
            EXPECT_EQ(counted.Fetching, table.Fetching) << at;
            EXPECT_EQ(counted.ReservedBytes, table.ReservedBytes) << at;
            EXPECT_EQ(counted.Waiting, table.Waiting) << at;
            EXPECT_EQ(counted.Stray, table.Stray) << at;
        }
    }
    void Send(platform::Ipv4Endpoint from, std::uint32_t index)
    {
        FSent.emplace_back(SmallFile(FSent.size(), 1060 + 40 * 1170), from);
        FeedChunk(FSent.back().first, index, from);
    }
    bool Held(const std::pair<FileToSend, platform::Ipv4Endpoint>& sent)
    {
        return HasIncoming(sent.first.FileID, sent.second.address);
    }
    bool Waits(const std::pair<FileToSend, platform::Ipv4Endpoint>& sent)
    {
        const platform::Ipv4Endpoint& from = sent.second;
        return State().IsWaiting(TransferKey{from.address, sent.first.FileID, from.port});
    }
    // Every transfer held gets a new chunk, every waiting one its first again.
    void FeedOn()
    {
        FFed = FFed % 38 + 1;
        for (const auto& sent : FSent)
            if (Held(sent))
                FeedChunk(sent.first, FFed, sent.second);
            else if (Waits(sent))
                FeedChunk(sent.first, 0, sent.second);
    }
    void Run(Step step, const std::string& when)
    {
        switch (step) {
        case Step::Admit1:
            return Send(FromAddress(1), 0);
        case Step::Admit2:
            return Send(FromAddress(2), 0);
        case Step::AdmitBob:
            return Send(kBobSource, 0);
        case Step::StrayBob:
            return Send(kBobSource, 5);
        case Step::FeedOn:
            return FeedOn();
        case Step::Sweep:
            FClock->advance(1000);
            return Sweep();
        case Step::Answer:
            return AnswerFetches(FSent);
        case Step::GiveWay:
            // Long enough for the waiting ones to be owed room: each second
            // everything is fed, swept, and the fetches answered.
            for (std::uint32_t waited = 0; waited <= kGiveWayAfterMs + 2000; waited += 1000) {
                FClock->advance(1000);
                FeedOn();
                Sweep();
                ExpectCountsAsHeld(when + " swept at " + std::to_string(waited));
                AnswerFetches(FSent);
                ExpectCountsAsHeld(when + " answered at " + std::to_string(waited));
            }
            return;
        case Step::MoveBob: {
            AddPeer(kBobUid, QStringLiteral("Bob"), true, kNewIp, kBobReadPort);
            const platform::Ipv4Endpoint there{kNewIp, kBobSource.port};
            for (auto& sent : FSent)
                if (sent.second.address == kBobSource.address && Held(sent)) {
                    FeedChunk(sent.first, 39, there);
                    sent.second = there;
                }
            return;
        }
        case Step::Finish:
            for (const auto& sent : FSent)
                if (Held(sent))
                    for (std::uint32_t index = 1; index <= 40; ++index)
                        FeedChunk(sent.first, index, sent.second);
            return Sweep();
        case Step::Expire:
            FClock->advance(kIncomingExpiryMs);
            return Sweep();
        case Step::Refuse:
            // No disk for them: their first chunks that may start are refused for good.
            SetIncomingRoomQueries(NoDiskMB, PlentyOfMemoryMB);
            AnswerFetches(FSent);
            Send(kBobSource, 0);
            SetIncomingRoomQueries(PlentyOfDiskMB, PlentyOfMemoryMB);
            return;
        case Step::Restart:
            // A new receiver (a read-port change) goes on with the records;
            // its first datagrams are their later chunks.
            FThread = MakeNodeReceiver(FSink.get());
            State().TransferBound = 4;
            return FeedOn();
        }
    }

    std::vector<std::pair<FileToSend, platform::Ipv4Endpoint>> FSent;
    std::uint32_t FFed = 0;
};

TEST_P(CountsAsHeld, AfterEveryStep)
{
    State().TransferBound = 4;
    const std::vector<Step>& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string when = "step " + std::to_string(i);
        Run(steps[i], when);
        ExpectCountsAsHeld(when);
    }
}

using S = Step;
const CountSequence kCountSequences[] = {
    {"wait_fetch_start_finish",
     {S::Admit1, S::Admit1, S::Admit1, S::Admit2, S::Admit2, S::AdmitBob, S::AdmitBob, S::Finish, S::Answer, S::FeedOn,
      S::Sweep, S::Answer, S::Finish, S::Sweep}},
    {"give_way",
     {S::Admit1, S::Admit1, S::Admit2, S::Admit2, S::AdmitBob, S::AdmitBob, S::AdmitBob, S::GiveWay, S::FeedOn,
      S::Finish, S::Sweep, S::Answer, S::Finish}},
    {"move_then_finish", {S::AdmitBob, S::AdmitBob, S::Admit1, S::FeedOn, S::MoveBob, S::FeedOn, S::Sweep, S::Finish}},
    {"move_while_others_wait",
     {S::AdmitBob, S::AdmitBob, S::Admit1, S::Admit2, S::AdmitBob, S::MoveBob, S::Sweep, S::Finish, S::Answer, S::Finish}},
    {"expire_held_and_stray", {S::Admit1, S::AdmitBob, S::StrayBob, S::Sweep, S::Expire, S::Sweep}},
    {"stray_fetched_answered_or_not",
     {S::StrayBob, S::StrayBob, S::Sweep, S::Answer, S::Sweep, S::Sweep, S::Sweep, S::StrayBob, S::Sweep, S::FeedOn,
      S::Sweep}},
    {"refused_fetched_and_new",
     {S::Admit1, S::Admit1, S::Admit2, S::Admit2, S::AdmitBob, S::AdmitBob, S::Finish, S::Refuse, S::Sweep, S::Answer}},
    {"restart_with_transfers_held",
     {S::Admit1, S::Admit2, S::AdmitBob, S::AdmitBob, S::AdmitBob, S::FeedOn, S::Restart, S::AdmitBob, S::FeedOn,
      S::Sweep, S::Answer, S::Finish, S::Sweep}},
    {"restart_then_expire", {S::Admit1, S::AdmitBob, S::AdmitBob, S::Restart, S::Sweep, S::Expire}},
};
INSTANTIATE_TEST_SUITE_P(Table, CountsAsHeld, ::testing::ValuesIn(kCountSequences), testsupport::RowName{});

TEST_F(Admission, ATransferWithNothingNewFor60SecondsExpiresWhileRepeatsCome)
{
    const FileToSend file = SmallFile(0);
    FeedChunk(file, 0);
    FeedChunk(file, 1);
    const std::uint32_t lastNew = FClock->tickCount();
    for (std::uint32_t waited = 10000; waited < kIncomingExpiryMs; waited += 10000) {
        FClock->setTick(lastNew + waited);
        FeedChunk(file, 1); // a repeat: it restarts the idle clock only
        FeedChunk(file, 0);
        Sweep();
        ASSERT_TRUE(HasIncoming(file.FileID)) << waited;
    }
    FClock->setTick(lastNew + kIncomingExpiryMs - 1);
    Sweep();
    EXPECT_TRUE(HasIncoming(file.FileID));
    FClock->setTick(lastNew + kIncomingExpiryMs);
    FeedChunk(file, 1);
    Sweep();
    EXPECT_FALSE(HasIncoming(file.FileID));
    EXPECT_EQ(LinesStartingWith(QStringLiteral("Incomplete file (ID=20240315101530) timed out and removed.")), 1u);
}

TEST_F(Admission, AResentFirstChunkFillsAChunkZeroWhoseWriteFailed)
{
    const FileToSend file = SmallFile(0);
    {
        // No byte may be written: the write of chunk 0 fails.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit none = saved;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
        FeedChunk(file, 0);
        ::setrlimit(RLIMIT_FSIZE, &saved);
    }
    ASSERT_TRUE(HasIncoming(file.FileID));
    EXPECT_FALSE(IncomingCopy(file.FileID).ReceivedChunks.Test(0));
    EXPECT_EQ(LinesStartingWith(QStringLiteral("\u26A0\uFE0F Write failed for chunk #0 in \"file-0.bin\"")), 1u);
    FeedChunk(file, 1);
    FeedChunk(file, 2);
    FeedChunk(file, 0);
    EXPECT_EQ(IncomingCopy(file.FileID).ChunksWritten, 3u);
    Sweep();
    EXPECT_TRUE(Saved(file));
}

TEST_F(Admission, ControlCharactersOfAFolderPartAreShownReplacedAndTheBareNameIsSaved)
{
    FileToSend file = SmallFile(0);
    file.Name = "dir\x1b[2J\r\nforged/notes.txt";
    for (std::uint32_t index : {0u, 1u, 2u})
        FeedChunk(file, index);
    EXPECT_EQ(IncomingCopy(file.FileID).FileName, QStringLiteral("dir\uFFFD[2J\uFFFD\uFFFDforged/notes.txt"));
    for (const QString& line : StatusLines())
        EXPECT_FALSE(line.contains(QChar(0x1b)) || line.contains(QChar('\n'))) << line.toStdString();
    Sweep();
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), file.Data);
}

} // namespace
} // namespace incomingtest
