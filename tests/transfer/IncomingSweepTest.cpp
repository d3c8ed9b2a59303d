#include "transfer/IncomingTestSupport.h"

#include "net/HeldWire.h"

#include "core/MessageLogFile.h"
#include "core/SystemQueries.h"
#include "core/SentFileEntry.h"
#include "net/PeerTable.h"
#include "support/RowNames.h"
#include "support/SocketReads.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/OutgoingReplies.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferRecords.h"

#include <QFileInfo>
#include <deque>
#include <future>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace incomingtest {
namespace {

using testsupport::PrintTo; // a row prints as its name

// Bob's read port: receipts and chunk requests arrive here.
class IncomingSweep : public IncomingFixture {
protected:
    void SetUp() override
    {
        IncomingFixture::SetUp();
        ASSERT_TRUE(FBob.Open() && FBob.Bind(platform::kLoopbackAddress, kBobReadPort));
        g_WritePort.store(kOwnWritePort);
        ASSERT_TRUE(EnsureSendSocket());
        ForgetMessages();
    }
    // The next datagram waiting at Bob's port.
    std::optional<QByteArray> NextAtBob() { return NextAt(FBob); }
    static std::optional<QByteArray> NextAt(platform::UdpSocket& socket)
    {
        platform::Ipv4Endpoint from;
        const std::optional<std::vector<std::uint8_t>> datagram = testsupport::NextDatagramAt(socket, &from);
        if (!datagram)
            return std::nullopt;
        EXPECT_EQ(from.port, kOwnWritePort);
        return QByteArray(reinterpret_cast<const char*>(datagram->data()), qsizetype(datagram->size()));
    }
    std::vector<std::int32_t> NextRequest()
    {
        const std::optional<QByteArray> datagram = NextAtBob();
        transfer::FileRequestBatch batch;
        if (!datagram || !transfer::ParseFileRequestBatch(reinterpret_cast<const std::uint8_t*>(datagram->constData()),
                                                          std::size_t(datagram->size()), batch))
            return {};
        return batch.Indexes;
    }
    std::deque<QString> ChatLog()
    {
        CriticalSectionGuard guard(g_MessageLogLock);
        return g_MessageLog;
    }

    platform::UdpSocket FBob;
};

std::vector<std::int32_t> Range(std::int32_t from, std::int32_t to) // [from, to)
{
    std::vector<std::int32_t> v;
    for (std::int32_t i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

TEST_F(IncomingSweep, ASmallFileIsSavedRecordedAnnouncedAndConfirmed)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(100);
    FeedChunk(file, 0);
    const QString tempPath = IncomingCopy(file.FileID).TempPath;
    ForgetMessages();
    Sweep();

    const QString target = FilesPath(QStringLiteral("notes.txt"));
    EXPECT_EQ(FileBytes(target), file.Data);
    struct stat info{};
    ASSERT_EQ(::stat(target.toUtf8().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0111, 0u);
    EXPECT_FALSE(QFile::exists(tempPath));
    EXPECT_FALSE(HasIncoming(file.FileID));
    {
        CriticalSectionGuard guard(g_IncomingLock);
        ASSERT_EQ(g_ReceivedTransfers.count(BobKey(file.FileID)), 1u);
        EXPECT_EQ(g_ReceivedTransfers.at(BobKey(file.FileID)).FileName, "notes.txt");
        EXPECT_EQ(g_ReceivedWhen.at(BobKey(file.FileID)), ChatTimeStamp(platform::LocalNow()));
    }
    std::vector<ReceivedFileRecord> records;
    ASSERT_TRUE(LoadReceivedFiles(records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].FileID, file.FileID);
    EXPECT_EQ(records[0].FileName, "notes.txt");
    EXPECT_EQ(records[0].FileSize, 100u);
    EXPECT_EQ(records[0].SenderNick, "Bob");
    std::map<double, QString> when;
    ASSERT_TRUE(LoadReceivedWhen(when));
    EXPECT_EQ(when.size(), 1u);

    EXPECT_EQ(ChatLog().back(), QStringLiteral("2024-03-15 10:15:30 [system]:\r\nFile \"notes.txt\" from Bob saved to ")
                                    + target + QStringLiteral("\r\n"));
    EXPECT_EQ(StatusLines(), std::vector<QString>{QStringLiteral("File notes.txt saved to ") + target});
    EXPECT_EQ(Posted(WM_CHAT_REFRESH).size(), 1u);
    const auto notifications = Posted(WM_SHOW_NOTIFICATION);
    ASSERT_EQ(notifications.size(), 1u);
    const auto* note = static_cast<const NotificationRecord*>(notifications[0]->payload.get());
    EXPECT_EQ(note->Text, "File received from Bob: notes.txt");
    EXPECT_TRUE(note->Badge);
    const auto refreshes = Posted(WM_FILES_REFRESH);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0]->wParam, 1);
    EXPECT_EQ(Files().Chunks().LastFilesPost, 0u);

    const std::optional<QByteArray> receipt = NextAtBob();
    ASSERT_TRUE(receipt);
    transfer::FileReceiptAck ack;
    ASSERT_TRUE(transfer::ParseFileReceiptAck(reinterpret_cast<const std::uint8_t*>(receipt->constData()),
                                              std::size_t(receipt->size()), ack));
    EXPECT_EQ(receipt->size(), 131);
    EXPECT_EQ(ack.FileID, file.FileID);
    EXPECT_EQ(ack.ReceiverUid, kOwnUid);
    EXPECT_EQ(ack.FileSize, 100);
    EXPECT_EQ(ack.TotalChunks, 1);
    EXPECT_EQ(transfer::ReceiptFileName(ack, QString()), "notes.txt");
    EXPECT_FALSE(NextAtBob());

    // A late copy of the first chunk (the sender sends three) finishes nothing again.
    ForgetMessages();
    FeedChunk(file, 0);
    EXPECT_FALSE(HasIncoming(file.FileID));
    Sweep();
    EXPECT_FALSE(NextAtBob());
    EXPECT_EQ(ChatLog().size(), 1u);
    EXPECT_TRUE(StatusLines().empty());
}

// A sender whose receipt was lost offers the file again (its first chunk,
// whole): the file is not taken again, its receipt goes again, at most once
// per kReceiptRepeatMs, and only to the sender the file came from.
TEST_F(IncomingSweep, AFileOfferedAgainAfterItWasSavedGetsItsReceiptAgain)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(1060 + 1170 + 5);
    FeedAll(file);
    Sweep();
    const std::optional<QByteArray> first = NextAtBob();
    ASSERT_TRUE(first);
    ForgetMessages();

    FClock->advance(kReceiptRepeatMs - 1);
    FeedChunk(file, 0);
    EXPECT_FALSE(NextAtBob()) << "a copy that came with the first receipt was answered";
    FClock->advance(1);
    // An offer of the same id from another address is another file, and one
    // under another UID is nobody's: nothing of this one answers them.
    const platform::Ipv4Endpoint elsewhere{platform::kLoopbackAddress + 1, kBobSource.port};
    FeedChunk(file, 0, elsewhere);
    EXPECT_TRUE(HasIncoming(file.FileID, elsewhere.address));
    FileToSend otherUid = file;
    otherUid.SenderUid = kBobUid + 1;
    FeedChunk(otherUid, 0);
    EXPECT_FALSE(NextAtBob());
    ForgetMessages();

    FeedChunk(file, 0);
    const std::optional<QByteArray> again = NextAtBob();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    FeedChunk(file, 0);
    EXPECT_FALSE(NextAtBob()) << "a second offer within the interval was answered";
    FClock->advance(kReceiptRepeatMs);
    FeedChunk(file, 0);
    EXPECT_TRUE(NextAtBob());

    // Nothing was received again: no record, line or chat line.
    Sweep();
    EXPECT_FALSE(HasIncoming(file.FileID, kBobSource.address));
    EXPECT_EQ(ChatLog().size(), 1u);
    for (const QString& line : StatusLines())
        EXPECT_FALSE(line.contains(QStringLiteral("saved"))) << line.toStdString();
    std::vector<ReceivedFileRecord> records;
    ASSERT_TRUE(LoadReceivedFiles(records));
    EXPECT_EQ(records.size(), 1u);
}

// What an offer of a saved file must be to get its receipt again: the file's
// last chunk as a later chunk (how a sender offers it), or its first chunk
// whole with the same size, chunk count, mode and name (a request for chunk 0
// brings that). Another file under the key is a new file and is taken (its
// sender used the id again); any other chunk of the saved one gets nothing.
struct OfferRow {
    const char* name;
    qsizetype savedSize;
    std::function<QByteArray(FileToSend)> offer;
    bool receipt;
    bool takenAsNew;
};
const OfferRow kOfferRows[] = {
    {"TheLastChunk", 3000, [](FileToSend f) { return OfferDatagram(f); }, true, false},
    {"TheFirstChunkWhole", 3000, [](FileToSend f) { return ChunkDatagram(f, 0); }, true, false},
    {"OneChunkFilesOnlyChunkAsALaterChunk", 500, [](FileToSend f) { return OfferDatagram(f); }, true, false},
    {"OneChunkFilesFirstChunk", 500, [](FileToSend f) { return ChunkDatagram(f, 0); }, true, false},
    {"AnotherChunkOfIt", 3000, [](FileToSend f) { return ChunkDatagram(f, 1); }, false, false},
    {"ItsLastIndexWithAnotherLength", 3000,
     [](FileToSend f) { return ChunkDatagram(f, 2, {}, 100u, true); }, false, false},
    {"AnotherSizeAndCount", 3000,
     [](FileToSend f) {
         f.Name = "report.pdf";
         f.Data = Contents(50000);
         return ChunkDatagram(f, 0);
     },
     false, true},
    {"AnotherSizeOfOneCount", 3000,
     [](FileToSend f) {
         f.Data.chop(1);
         return ChunkDatagram(f, 0);
     },
     false, true},
    {"AnotherMode", 3000,
     [](FileToSend f) {
         f.Mode = transfer::kModePlainVoice;
         return ChunkDatagram(f, 0);
     },
     false, true},
    {"AnotherName", 3000,
     [](FileToSend f) {
         f.Name = "notes.md";
         return ChunkDatagram(f, 0);
     },
     false, true},
};
class OfferOfSavedFile : public IncomingSweep, public ::testing::WithParamInterface<OfferRow> {};

TEST_P(OfferOfSavedFile, GetsTheReceiptOnlyWhenItIsThatFile)
{
    const OfferRow& row = GetParam();
    AddBob();
    FileToSend file;
    file.Data = Contents(row.savedSize);
    FeedAll(file);
    Sweep();
    const std::optional<QByteArray> first = NextAtBob();
    ASSERT_TRUE(first);
    ForgetMessages();
    FClock->advance(kReceiptRepeatMs);

    Feed(row.offer(file), kBobSource);
    const std::optional<QByteArray> answer = NextAtBob();
    EXPECT_EQ(answer.has_value(), row.receipt);
    if (row.receipt && answer) {
        EXPECT_EQ(*answer, *first);
    }
    EXPECT_EQ(HasIncoming(file.FileID, kBobSource.address), row.takenAsNew);
    Sweep();
    EXPECT_EQ(ChatLog().size(), 1u) << "nothing shown again";
}

INSTANTIATE_TEST_SUITE_P(Offers, OfferOfSavedFile, ::testing::ValuesIn(kOfferRows), testsupport::RowName{});

// After a restart the finished files come from the record file, which holds
// no address or UID: an offer of one of them (the first chunk a request for
// chunk 0 brings) is known by its FileID, its name (as saved, or numbered
// beside a namesake), its 32-bit size and its sender's nickname. It gets the
// receipt of the file as offered, and the file is not taken again; anything
// else is a new file.
struct RestoredRow {
    const char* name;
    const char* savedName;
    std::uint64_t savedSize;
    const char* savedNick;
    double offeredId;
    bool receipt;
};
const RestoredRow kRestoredRows[] = {
    {"TheFile", "notes.txt", 3000, "Bob", 20240315101530.5, true},
    {"SavedBesideANamesake", "notes (2).txt", 3000, "Bob", 20240315101530.5, true},
    {"AnotherFileId", "notes.txt", 3000, "Bob", 20240315101531.5, false},
    {"AnotherName", "notes.md", 3000, "Bob", 20240315101530.5, false},
    {"ANumberedOtherName", "notes (2).md", 3000, "Bob", 20240315101530.5, false},
    {"AnotherSize", "notes.txt", 2999, "Bob", 20240315101530.5, false},
    {"AnotherSender", "notes.txt", 3000, "Carl", 20240315101530.5, false},
};
class OfferOfRestoredFile : public IncomingSweep, public ::testing::WithParamInterface<RestoredRow> {};

TEST_P(OfferOfRestoredFile, GetsTheReceiptOnlyWhenTheRecordNamesIt)
{
    const RestoredRow& row = GetParam();
    AddBob();
    {
        CriticalSectionGuard guard(g_IncomingLock);
        std::vector<std::pair<TransferKey, FinishedFile>> restored;
        restored.emplace_back(TransferKey{kRestoredAddressBase, 20240315101530.5},
                              RestoredFinishedFile(20240315101530.5, QString::fromUtf8(row.savedName),
                                                   QString::fromUtf8(row.savedNick), row.savedSize));
        RestoreReceivedTransfers(restored);
    }
    FileToSend file;
    file.FileID = row.offeredId;
    file.Data = Contents(3000);
    // The offer (the last chunk) of a file this run never saw: chunk 0 is
    // fetched, and its answer is judged.
    Feed(OfferDatagram(file), kBobSource);
    Sweep();
    EXPECT_EQ(NextRequest(), std::vector<std::int32_t>{0});
    ForgetMessages();
    FeedChunk(file, 0);
    const std::optional<QByteArray> answer = NextAtBob();
    ASSERT_EQ(answer.has_value(), row.receipt);
    EXPECT_EQ(HasIncoming(file.FileID, kBobSource.address), !row.receipt);
    if (!answer)
        return;
    transfer::FileReceiptAck ack;
    ASSERT_TRUE(transfer::ParseFileReceiptAck(reinterpret_cast<const std::uint8_t*>(answer->constData()),
                                              std::size_t(answer->size()), ack));
    EXPECT_EQ(ack.FileID, file.FileID);
    EXPECT_EQ(ack.FileSize, 3000);
    EXPECT_EQ(ack.TotalChunks, std::int32_t(ChunkCount(file)));
    EXPECT_EQ(transfer::ReceiptFileName(ack, QString()), QStringLiteral("notes.txt"));
    FeedChunk(file, 0);
    EXPECT_FALSE(NextAtBob()) << "again within the interval";
    FClock->advance(kReceiptRepeatMs);
    FeedChunk(file, 0);
    EXPECT_TRUE(NextAtBob());
    Sweep();
    EXPECT_FALSE(NextAtBob()) << "chunk 0 fetched again";
    EXPECT_TRUE(ChatLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Records, OfferOfRestoredFile, ::testing::ValuesIn(kRestoredRows), testsupport::RowName{});

// Hundreds of files can finish in one pass: the record files are trimmed and
// the chat log saved once for all of them, and they end as one save per file
// would leave them.
TEST_F(IncomingSweep, FilesFinishedInOnePassAreTrimmedAndSavedOnceForAll)
{
    AddBob();
    constexpr int kFiles = 60;
    for (int i = 0; i < kFiles; ++i) {
        FileToSend file;
        file.FileID = 20240315101530.5 + i;
        file.Name = QByteArray("file-") + QByteArray::number(i) + ".txt";
        file.Data = Contents(10 + i);
        FeedChunk(file, 0);
    }
    int saves = 0;
    SetMessageLogSaveHookForTest([&saves] { ++saves; });
    ForgetMessages();
    Sweep();
    SetMessageLogSaveHookForTest({});

    EXPECT_EQ(saves, 1);
    EXPECT_EQ(Posted(WM_CHAT_REFRESH).size(), 1u);
    std::vector<ReceivedFileRecord> records;
    ASSERT_TRUE(LoadReceivedFiles(records));
    ASSERT_EQ(records.size(), 50u);
    EXPECT_EQ(records.front().FileName, "file-10.txt");
    EXPECT_EQ(records.back().FileName, "file-59.txt");
    std::map<double, QString> when;
    ASSERT_TRUE(LoadReceivedWhen(when));
    EXPECT_EQ(when.size(), 50u);
    EXPECT_EQ(when.begin()->first, 20240315101530.5 + 10);
    const std::deque<QString> chat = ChatLog();
    ASSERT_EQ(chat.size(), 50u);
    EXPECT_TRUE(chat.back().contains(QStringLiteral("\"file-59.txt\"")));
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("file-%1.txt").arg(i))), Contents(10 + i));
}

// Files finishing pass after pass (thousands picked at once) sync the chat
// log once a second, not once a pass: the receiver is not held up by a sync
// every 50 ms. Nothing is lost: a held-back save runs at a later sweep, and
// at the latest when the receiver ends.
TEST_F(IncomingSweep, SavesOfFilesFinishingPassAfterPassComeAtMostOnceASecond)
{
    AddBob();
    LoadMessageLog(); // as at the start (none there yet): later saves may replace it
    int saves = 0;
    SetMessageLogSaveHookForTest([&saves] { ++saves; });
    const auto finishOne = [&](int i) {
        FileToSend file;
        file.FileID = 20240315101530.5 + i;
        file.Name = QByteArray("pass-") + QByteArray::number(i) + ".txt";
        file.Data = Contents(10 + i);
        FeedChunk(file, 0);
        FClock->advance(50);
        Sweep();
    };
    for (int i = 0; i < 10; ++i)
        finishOne(i); // 500 ms
    EXPECT_EQ(saves, 1) << "the first pass saves at once, the next ones wait for the second to pass";
    FClock->advance(600);
    Sweep();
    EXPECT_EQ(saves, 2) << "the held-back save runs once the second has passed, with nothing new";
    Sweep();
    EXPECT_EQ(saves, 2);
    finishOne(10);
    EXPECT_EQ(saves, 2);
    Files().Shutdown(*FThread);
    ASSERT_TRUE(WaitForMessageLogSaves(10000));
    EXPECT_EQ(saves, 3) << "the receiver's end saves what was held back";
    SetMessageLogSaveHookForTest({});
    EXPECT_EQ(ChatLog().size(), 11u);
}

// The receiver never waits for the disk's chat-log save: a save that stalls
// leaves the sweep that asked for it free, and writes the lines once it can.
TEST_F(IncomingSweep, AChatLogSaveThatStallsHoldsUpNoSweep)
{
    AddBob();
    LoadMessageLog();
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> saves{0};
    SetMessageLogSaveHookForTest([&] {
        ++saves;
        released.wait();
    });
    FileToSend file;
    file.Data = Contents(10);
    FeedChunk(file, 0);
    FClock->advance(50);
    auto sweep = std::async(std::launch::async, [&] { Files().SweepIncoming(*FThread); });
    const bool returned = sweep.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set_value();
    sweep.wait();
    ASSERT_TRUE(WaitForMessageLogSaves(10000));
    SetMessageLogSaveHookForTest({});
    EXPECT_TRUE(returned) << "the sweep waited for the chat-log save";
    EXPECT_EQ(saves.load(), 1);
    EXPECT_FALSE(HasIncoming(file.FileID));
    QFile saved(g_MessageLogPath);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(ParseMessageLog(saved.readAll()), ChatLog());
}

TEST_F(IncomingSweep, FilesOfManyChunksAreAssembledFromShuffledRepeatedChunks)
{
    AddBob();
    ASSERT_TRUE(crypto::DeriveCryptoKeys("shared secret", 13));
    FileToSend plain;
    plain.FileID = 20240315101530.25;
    plain.Name = "../../etc/report.bin";
    plain.Data = Contents(1060 + 18 * 1170 + 77, 3);
    FileToSend sealed;
    sealed.FileID = 20240315101531.5;
    sealed.Name = "C:\\Users\\bob\\sealed.bin";
    sealed.Mode = transfer::kModeSealedFile;
    sealed.Data = Contents(1024 + 30 * 1134 + 1, 4);
    for (const FileToSend* file : {&sealed, &plain}) {
        FeedChunk(*file, 0);
        const std::uint32_t n = ChunkCount(*file);
        for (std::uint32_t i = n - 1; i >= 1; --i) {
            FeedChunk(*file, i);
            if (i % 3 == 0)
                FeedChunk(*file, i);
        }
    }
    ForgetMessages();
    Sweep();
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("report.bin"))), plain.Data);
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("sealed.bin"))), sealed.Data);
    EXPECT_FALSE(QFile::exists(FDownload + QStringLiteral("/etc/report.bin")));
    // In key order, one chat line and one receipt each, one refresh for the pass.
    const std::deque<QString> chat = ChatLog();
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_TRUE(chat[0].contains(QStringLiteral("\"report.bin\"")));
    EXPECT_TRUE(chat[1].contains(QStringLiteral("\"sealed.bin\"")));
    EXPECT_TRUE(NextAtBob());
    EXPECT_TRUE(NextAtBob());
    EXPECT_EQ(Posted(WM_FILES_REFRESH).size(), 1u);
}

// The sender's own earlier file of the name (the person's files and other
// senders' are kept: ReceivedNamesTest.cpp).
TEST_F(IncomingSweep, AFileOfTheSameNameIsReplacedInOneStep)
{
    AddBob();
    const QString target = FilesPath(QStringLiteral("notes.txt"));
    FileToSend earlier;
    earlier.FileID = 20240315101529.5;
    earlier.Data = "old contents";
    FeedChunk(earlier, 0);
    Sweep();
    ASSERT_EQ(FileBytes(target), earlier.Data);
    // Whoever still reads the old file keeps reading the old bytes.
    const int reader = ::open(target.toUtf8().constData(), O_RDONLY);
    ASSERT_GE(reader, 0);
    FileToSend file;
    file.Data = Contents(300);
    FeedChunk(file, 0);
    Sweep();
    EXPECT_EQ(FileBytes(target), file.Data);
    EXPECT_EQ(QDir(FDownload + QStringLiteral("/FILES")).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("notes.txt")});
    char buffer[32] = {};
    EXPECT_EQ(::pread(reader, buffer, sizeof buffer, 0), 12);
    EXPECT_STREQ(buffer, "old contents");
    ::close(reader);
}

struct VoiceCase {
    const char* name;
    bool autoPlay;
    bool deepWork;
    bool played;
};

class VoiceMessages : public IncomingSweep, public ::testing::WithParamInterface<VoiceCase> {};

TEST_P(VoiceMessages, GoToTheVoiceFolderAndPlayOnlyWhenAllowed)
{
    {
        CriticalSectionGuard guard(g_SettingsLock);
        g_AppSettings.AutoPlayVoice = GetParam().autoPlay;
        g_AppSettings.DeepWork = GetParam().deepWork;
    }
    AddBob();
    FileToSend file;
    file.Name = "hello.wav";
    file.Mode = transfer::kModePlainVoice;
    file.Data = Contents(900);
    FeedChunk(file, 0);
    ForgetMessages();
    Sweep();
    const QString target = FDownload + QStringLiteral("/FILES/VOICE/hello.wav");
    EXPECT_EQ(FileBytes(target), file.Data);
    EXPECT_TRUE(StatusLines().empty()); // no "saved to" line for a voice message
    EXPECT_TRUE(ChatLog().back().endsWith(QStringLiteral("[system]:\r\nVOICE from Bob: hello.wav\r\n")));
    const auto played = Posted(WM_VOICE_AUTOPLAY);
    ASSERT_EQ(played.size(), GetParam().played ? 1u : 0u);
    if (GetParam().played) {
        EXPECT_EQ(static_cast<const TextPayload*>(played[0]->payload.get())->Text, target);
    }
    const auto notes = Posted(WM_SHOW_NOTIFICATION);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(static_cast<const NotificationRecord*>(notes[0]->payload.get())->Text, "VOICE from Bob: hello.wav");
}

const VoiceCase kVoiceCases[] = {
    {"AutoPlay", true, false, true},
    {"AutoPlayInDeepWork", true, true, false},
    {"NoAutoPlay", false, false, false},
};
INSTANTIATE_TEST_SUITE_P(Table, VoiceMessages, ::testing::ValuesIn(kVoiceCases), testsupport::RowName{});

// A damaged chunk and a chunk sealed for another index cannot end a sealed
// transfer: both count as lost, are asked for again and the file arrives whole.
TEST_F(IncomingSweep, ASealedTransferThroughDamagedAndMisplacedChunksCompletesAfterTheRequest)
{
    ASSERT_TRUE(crypto::DeriveCryptoKeys("shared secret", 13));
    AddBob();
    FileToSend file;
    file.Mode = transfer::kModeSealedFile;
    file.Data = Contents(1024 + 1134 * 3 + 10);
    FeedChunk(file, 0);
    QByteArray damaged = ChunkDatagram(file, 1);
    damaged[31 + 1170 - 1] = static_cast<char>(damaged[31 + 1170 - 1] ^ 0x80); // one tag bit
    Feed(damaged, kBobSource);
    Feed(ChunkDatagram(file, 2, 3u), kBobSource); // chunk 2's bytes sealed as chunk 3
    FeedChunk(file, 3);
    FeedChunk(file, 4);
    ForgetMessages();
    // Not complete, so nothing is finished; the last chunk came, so what is
    // missing is asked for at once.
    Sweep();
    EXPECT_TRUE(HasIncoming(file.FileID));
    EXPECT_EQ(NextRequest(), (std::vector<std::int32_t>{1, 2}));
    FeedChunk(file, 2);
    FeedChunk(file, 1);
    ForgetMessages();
    Sweep();
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), file.Data);
    const std::optional<QByteArray> receipt = NextAtBob();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(std::uint8_t(receipt->at(0)), 0xF8);
    CriticalSectionGuard guard(g_IncomingLock);
    ASSERT_EQ(g_ReceivedTransfers.count(BobKey(file.FileID)), 1u);
    EXPECT_FALSE(g_ReceivedTransfers.at(BobKey(file.FileID)).SaveFailed);
    EXPECT_FALSE(g_ReceivedTransfers.at(BobKey(file.FileID)).Saving);
}

TEST_F(IncomingSweep, ASingleChunkThatFailedToOpenLeavesNothingToFinishAndTouchesNoStaleFile)
{
    FileToSend file;
    file.Mode = transfer::kModeSealedFile;
    file.Data = Contents(500);
    ASSERT_TRUE(crypto::DeriveCryptoKeys("their secret", 12));
    const QByteArray first = ChunkDatagram(file, 0);
    ASSERT_TRUE(crypto::DeriveCryptoKeys("our secret", 10));
    // Left by an earlier run under the name this transfer would get.
    ASSERT_TRUE(QDir().mkpath(FDownload + QStringLiteral("/FILES")));
    const QString stalePath = OwnTempPath("0020240315101530");
    QFile stale(stalePath);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write(Contents(500, 77));
    stale.close();
    Feed(first, kBobSource);
    ForgetMessages();
    Sweep();
    EXPECT_FALSE(QFile::exists(FilesPath(QStringLiteral("notes.txt"))));
    EXPECT_EQ(FileBytes(stalePath), Contents(500, 77));
    EXPECT_TRUE(StatusLines().empty());
    CriticalSectionGuard guard(g_IncomingLock);
    EXPECT_TRUE(g_ReceivedTransfers.empty());
}

// A finish that fails shows the file as failed and confirms nothing to its sender.
struct FinishFailure {
    const char* name;
    // Spoils the transfer after all its chunks are in, before the sweep.
    void (*spoil)(IncomingTransfer& transfer, const QString& target);
    const char* line; // the warning posted at once, then "File save failed: "
};

const FinishFailure kFinishFailures[] = {
    {"temporary_file_cut_short",
     [](IncomingTransfer& t, const QString&) { ASSERT_EQ(::ftruncate(t.TempFile, 1000), 0); },
     "\u26A0\uFE0F Incomplete temp file for: "},
    {"rename_and_copy_both_fail",
     [](IncomingTransfer&, const QString& target) {
         // The folder moved away and a file in its place: no name in it can
         // be made, moved to or copied to.
         const QString folder = QFileInfo(target).absolutePath();
         ASSERT_TRUE(QDir().rename(folder, folder + QStringLiteral(".gone")));
         QFile blocker(folder);
         ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
     },
     "File finalization failed: "},
    {"replaced_while_no_receiver_held_it",
     [](IncomingTransfer& t, const QString&) {
         CloseTransferTempFile(t);
         const QByteArray path = t.TempPath.toUtf8();
         ASSERT_EQ(::unlink(path.constData()), 0);
         const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "x", 1), 1);
         ::close(fd);
     },
     "\u26A0\uFE0F Temp file missing for: "},
};

class FinishFailures : public IncomingSweep, public ::testing::WithParamInterface<FinishFailure> {};

TEST_P(FinishFailures, ShowTheFileAsFailedAndSendNoReceipt)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(1060 + 1170 + 5);
    FeedAll(file);
    const QString target = FilesPath(QStringLiteral("notes.txt"));
    {
        CriticalSectionGuard guard(g_IncomingLock);
        GetParam().spoil(g_IncomingTransfers.at(BobKey(file.FileID)), target);
    }
    ForgetMessages();
    Sweep();
    EXPECT_EQ(StatusLines(), (std::vector<QString>{QString::fromUtf8(GetParam().line) + target,
                                                   QStringLiteral("File save failed: ") + target}));
    EXPECT_FALSE(QFileInfo(target).isFile());
    EXPECT_FALSE(NextAtBob()) << "a receipt went out for a file that was not saved";
    // Nor when the sender offers the file again.
    FClock->advance(kReceiptRepeatMs);
    FeedChunk(file, 0);
    EXPECT_FALSE(NextAtBob()) << "an offer of a file that was not saved got a receipt";
    EXPECT_TRUE(ChatLog().empty());
    EXPECT_TRUE(Posted(WM_SHOW_NOTIFICATION).empty());
    std::vector<ReceivedFileRecord> records;
    EXPECT_FALSE(LoadReceivedFiles(records) && !records.empty());
    CriticalSectionGuard guard(g_IncomingLock);
    ASSERT_EQ(g_ReceivedTransfers.count(BobKey(file.FileID)), 1u);
    EXPECT_TRUE(g_ReceivedTransfers.at(BobKey(file.FileID)).SaveFailed);
    EXPECT_FALSE(g_ReceivedTransfers.at(BobKey(file.FileID)).Saving);
}

INSTANTIATE_TEST_SUITE_P(Table, FinishFailures, ::testing::ValuesIn(kFinishFailures), testsupport::RowName{});

// The bytes written are what is saved: a temporary name that meanwhile holds
// another file (or nothing, or a link) leaves that thing alone, and the file
// is copied from the descriptor the chunks went through.
TEST_F(IncomingSweep, ATemporaryNameTakenOverMeanwhileStillSavesTheBytesThatWereWritten)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(1060 + 1170 + 5);
    FeedAll(file);
    const QString tempPath = IncomingCopy(file.FileID).TempPath;
    const QString outside = QString::fromStdString(FFolder) + QStringLiteral("victim.txt");
    {
        QFile victim(outside);
        ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
        victim.write("precious");
    }
    ASSERT_TRUE(QFile::remove(tempPath));
    ASSERT_EQ(::symlink(outside.toUtf8().constData(), tempPath.toUtf8().constData()), 0);
    ForgetMessages();
    Sweep();
    const QString target = FilesPath(QStringLiteral("notes.txt"));
    EXPECT_EQ(FileBytes(target), file.Data);
    EXPECT_FALSE(QFileInfo(target).isSymLink());
    EXPECT_EQ(FileBytes(outside), "precious");
    EXPECT_TRUE(QFileInfo(tempPath).isSymLink()); // not ours to remove
    EXPECT_TRUE(NextAtBob());
}

TEST_F(IncomingSweep, AnExpiredTransferRemovesOnlyItsOwnTemporaryFile)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(1060 + 1170 + 5);
    FeedChunk(file, 0);
    const QString tempPath = IncomingCopy(file.FileID).TempPath;
    {
        CriticalSectionGuard guard(g_IncomingLock);
        CloseTransferTempFile(g_IncomingTransfers.at(BobKey(file.FileID)));
    }
    ASSERT_TRUE(QFile::remove(tempPath));
    {
        QFile other(tempPath);
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("another's");
    }
    FClock->advance(kIncomingExpiryMs);
    Sweep();
    EXPECT_FALSE(HasIncoming(file.FileID));
    EXPECT_EQ(FileBytes(tempPath), "another's");
}

TEST_F(IncomingSweep, AnUnknownSenderGetsNoReceiptAndDefaultLabels)
{
    FileToSend file;
    file.Data = Contents(10);
    FeedChunk(file, 0);
    ForgetMessages();
    Sweep();
    EXPECT_TRUE(ChatLog().back().contains(QStringLiteral("from unknown saved to")));
    const auto notes = Posted(WM_SHOW_NOTIFICATION);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(static_cast<const NotificationRecord*>(notes[0]->payload.get())->Text, "File received from peer: notes.txt");
    EXPECT_EQ(StatusLines().front(), "Cannot send file receipt ACK: peer address not found.");
    EXPECT_FALSE(NextAtBob());
}

TEST_F(IncomingSweep, AnInactiveSenderStillGetsTheReceipt)
{
    AddBob(false);
    FileToSend file;
    file.Data = Contents(10);
    FeedChunk(file, 0);
    Sweep();
    EXPECT_TRUE(NextAtBob());
}

TEST_F(IncomingSweep, WithTheOwnerReleasedFilesAreStillSavedAndConfirmed)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(10);
    FeedChunk(file, 0);
    FThread->SetOwnerForm(nullptr);
    ForgetMessages();
    Sweep();
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), file.Data);
    EXPECT_TRUE(NextAtBob());
    EXPECT_EQ(Posted(WM_CHAT_REFRESH).size(), 0u);
    EXPECT_EQ(Posted(WM_SHOW_NOTIFICATION).size(), 0u);
    EXPECT_EQ(Posted(WM_FILES_REFRESH).size(), 0u);
}

TEST_F(IncomingSweep, AClosingNodeSweepsNothing)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(10);
    FeedChunk(file, 0);
    g_AppClosing.store(1);
    Sweep();
    g_AppClosing.store(0);
    EXPECT_TRUE(HasIncoming(file.FileID));
    EXPECT_FALSE(NextAtBob());
}

TEST_F(IncomingSweep, WavesAskForTheMissingChunksFromTheCursorRoundTheFile)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(1060 + 999 * 1170, 5);
    ASSERT_EQ(ChunkCount(file), 1000u);
    for (std::uint32_t i = 0; i < 500; ++i)
        FeedChunk(file, i);
    ForgetMessages();
    const std::uint32_t last = FClock->tickCount();

    FClock->setTick(last + 1199);
    Sweep();
    EXPECT_TRUE(NextRequest().empty());
    FClock->setTick(last + 1200);
    Sweep();
    EXPECT_EQ(NextRequest(), Range(500, 700));
    FClock->advance(899); // 900 ms after the first wave
    Sweep();
    EXPECT_TRUE(NextRequest().empty());
    FClock->advance(1);
    Sweep();
    EXPECT_EQ(NextRequest(), Range(700, 900));
    FClock->advance(1100);
    Sweep();
    std::vector<std::int32_t> third = Range(900, 1000);
    const std::vector<std::int32_t> wrapped = Range(500, 600);
    third.insert(third.end(), wrapped.begin(), wrapped.end());
    EXPECT_EQ(NextRequest(), third);
    EXPECT_EQ(StatusLines(), (std::vector<QString>{
                                 QStringLiteral("File ID=20240315101530.5: NACK wave #1 requested 200 chunk(s)."),
                                 QStringLiteral("File ID=20240315101530.5: NACK wave #2 requested 200 chunk(s)."),
                                 QStringLiteral("File ID=20240315101530.5: NACK wave #3 requested 200 chunk(s)."),
                             }));
    // A chunk ends the silence; one that the last wave did not ask for is no
    // answer to it, so the next wave waits for 1.2 s of quiet only and scans
    // from just behind that chunk.
    FClock->advance(1000);
    FeedChunk(file, 800);
    FClock->advance(1199);
    Sweep();
    EXPECT_TRUE(NextRequest().empty());
    FClock->advance(1);
    Sweep();
    std::vector<std::int32_t> fourth = Range(801, 1000);
    fourth.push_back(500);
    EXPECT_EQ(NextRequest(), fourth);
    EXPECT_EQ(IncomingCopy(file.FileID).NackWaves, 4);
}

// A host that offers a file and sends nothing more gets no more waves than
// its chunks paid for, in datagrams and bytes, however long the file is kept;
// each chunk it sends after pays for the next wave.
TEST_F(IncomingSweep, WavesAskNoMoreOfASenderThanItsChunksBrought)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(1060 + 999 * 1170, 7);
    ASSERT_EQ(ChunkCount(file), 1000u);
    FeedChunk(file, 0);
    const std::size_t firstChunkBytes = 1 + transfer::kFirstChunkPayloadOffset + 1060;
    auto drain = [&](std::size_t& datagrams, std::size_t& bytes) {
        while (const std::optional<QByteArray> d = NextAtBob()) {
            ++datagrams;
            bytes += std::size_t(d->size());
        }
    };
    std::size_t datagrams = 0;
    std::size_t bytes = 0;
    for (int step = 0; step < 700; ++step) { // past the 60 s a silent file is kept
        FClock->advance(100);
        Sweep();
        drain(datagrams, bytes);
    }
    EXPECT_EQ(datagrams, 1u);
    EXPECT_LE(bytes, firstChunkBytes);

    FileToSend again = file;
    again.FileID += 1.0;
    FeedChunk(again, 0);
    FClock->advance(kNackQuietMs);
    Sweep();
    EXPECT_EQ(NextRequest(), Range(1, 201));
    FClock->advance(5000);
    Sweep();
    EXPECT_TRUE(NextRequest().empty()) << "a wave its chunks did not pay for";
    FeedChunk(again, 999); // an offer again: one chunk more
    FClock->advance(kNackQuietMs);
    Sweep();
    EXPECT_EQ(NextRequest().size(), 200u);
}

// The sender's last chunk ends its pass, so what it lost is asked for at
// once, without the silence. A wave is through at its last answer: what it
// still misses was lost and is asked for again, and the answers that came
// let two waves go at once. Nothing on its way is asked for again; once the
// answers stop, the silence's waves take over.
TEST_F(IncomingSweep, WavesFollowTheAnswersAndAskOnlyForWhatIsNotOnItsWay)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(1060 + 999 * 1170, 6);
    ASSERT_EQ(ChunkCount(file), 1000u);
    for (std::uint32_t i = 0; i < 1000; i += 2)
        FeedChunk(file, i); // every odd chunk lost but the last
    Sweep();
    EXPECT_TRUE(NextRequest().empty());
    FeedChunk(file, 999);
    FClock->advance(1);
    Sweep();
    std::vector<std::int32_t> odd;
    for (std::int32_t i = 1; i < 999; i += 2)
        odd.push_back(i);
    const std::vector<std::int32_t> first(odd.begin(), odd.begin() + 200);
    ASSERT_EQ(NextRequest(), first);
    EXPECT_FALSE(Files().SweepWanted(FClock->tickCount()));

    // Half the answer: nothing is asked while the rest is on its way.
    FClock->advance(3);
    for (std::size_t i = 0; i < 100; ++i)
        FeedChunk(file, std::uint32_t(first[i]));
    FClock->advance(kAnsweredQuietMs);
    Sweep();
    EXPECT_TRUE(NextRequest().empty());
    // The rest, chunk 301 lost: through at its last answer.
    for (std::size_t i = 100; i < 200; ++i)
        if (first[i] != 301)
            FeedChunk(file, std::uint32_t(first[i]));
    const std::uint32_t lastAnswer = FClock->tickCount();
    FClock->advance(1);
    Sweep();
    const std::vector<std::int32_t> second(odd.begin() + 200, odd.begin() + 400);
    std::vector<std::int32_t> third(odd.begin() + 400, odd.end());
    third.push_back(301);
    EXPECT_EQ(NextRequest(), second);
    EXPECT_EQ(NextRequest(), third);
    EXPECT_TRUE(NextRequest().empty());
    EXPECT_EQ(IncomingCopy(file.FileID).Waves.Waves(), 2u);

    // No answer at all: after four round trips (at least kUnansweredWaveMs)
    // of quiet they are given up, and the first of them is asked once more.
    const std::uint32_t sent = lastAnswer + 1;
    FClock->setTick(sent + kUnansweredWaveMs - 1);
    Sweep();
    EXPECT_TRUE(NextRequest().empty());
    EXPECT_FALSE(Files().SweepWanted(FClock->tickCount()));
    FClock->advance(1);
    EXPECT_TRUE(Files().SweepWanted(FClock->tickCount()));
    Sweep();
    EXPECT_EQ(NextRequest(), second);
    EXPECT_TRUE(NextRequest().empty());
    // Still nothing: the sender stopped answering, so the next wave waits for
    // the silence and the interval, as a silent sender's waves do.
    FClock->advance(kUnansweredWaveMs);
    Sweep();
    EXPECT_TRUE(NextRequest().empty());
    EXPECT_FALSE(Files().SweepWanted(FClock->tickCount()));
    const std::uint32_t silence = sent + kUnansweredWaveMs + NackIntervalMs(4);
    FClock->setTick(silence - 1);
    Sweep();
    EXPECT_TRUE(NextRequest().empty());
    FClock->advance(1);
    Sweep();
    std::vector<std::int32_t> fifth = third;
    fifth.insert(fifth.end(), second.begin(), second.begin() + 100);
    EXPECT_EQ(NextRequest(), fifth);
    EXPECT_EQ(IncomingCopy(file.FileID).NackWaves, 5);
}

// A sender resends each request's chunks in the order asked, over a link of
// its own pace, losing some again: one built to the original design runs
// every request at once, ours one after another. Every chunk is asked for
// only once its earlier ask is answered or lost, so the requests never
// outnumber the chunks lost, the resent chunks are exactly the lost ones, and
// where answers keep coming more than one wave is in flight. Losses that
// leave a wave's end unanswered (its last chunks, its request, the pass's
// own last chunks) hold nothing up: the file is whole within the time the
// link takes, not after a second of silence per loss.
struct AnswerCase {
    const char* name;
    std::uint32_t StepMs; // the link delivers PerStep chunks every StepMs
    std::uint32_t PerStep;
    bool RunsAtOnce;
    std::uint32_t LossEvery; // of every LossEvery resent chunks, the last LossRun are lost
    bool Pipelined; // more than one wave's worth must be on its way at once
    std::uint32_t LossRun = 1;
    std::uint32_t RequestLossEvery = 0; // every n-th request is lost (0: none)
    std::uint32_t PassTailLost = 0; // the pass's own last chunks lost
    std::uint32_t WholeWithinMs = 300000;
};

class WaveAnswers : public IncomingSweep, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(WaveAnswers, NeverAskAgainForWhatIsOnItsWay)
{
    const AnswerCase& row = GetParam();
    AddBob();
    FileToSend file;
    file.Data = Contents(1060 + 999 * 1170, 8);
    const std::uint32_t total = ChunkCount(file);
    std::uint32_t lost = 0;
    for (std::uint32_t i = 0; i < total; ++i) {
        if (i + row.PassTailLost < total && (i % 2 == 0 || i + 1 == total))
            FeedChunk(file, i);
        else
            ++lost;
    }
    std::vector<bool> onItsWay(total, false);
    std::vector<std::deque<std::int32_t>> runs;
    std::size_t nextRun = 0;
    std::uint32_t requests = 0, asked = 0, resent = 0, pending = 0, peakPending = 0;
    std::uint32_t lastSweep = FClock->tickCount(), lastSecond = lastSweep;
    bool delivered = true; // the pass's own chunks
    const std::uint32_t begin = FClock->tickCount();
    while (HasIncoming(file.FileID) && TickSpan(FClock->tickCount(), begin) < 300000) {
        const std::uint32_t now = FClock->tickCount();
        // As the receive loop sweeps: after a burst (50 ms apart), when a
        // wave is due, and once a second.
        if ((delivered && TickSpan(now, lastSweep) >= 50) || Files().SweepWanted(now)
            || TickSpan(now, lastSecond) >= 1000) {
            Sweep();
            lastSweep = now;
            if (TickSpan(now, lastSecond) >= 1000)
                lastSecond = now;
            delivered = false;
            for (std::vector<std::int32_t> request = NextRequest(); !request.empty(); request = NextRequest()) {
                ++requests;
                if (row.RequestLossEvery > 0 && requests % row.RequestLossEvery == 0) {
                    // Its indexes never reached the sender: lost as their chunks would be.
                    lost += std::uint32_t(request.size());
                    asked += std::uint32_t(request.size());
                    continue;
                }
                if (row.RunsAtOnce || runs.empty())
                    runs.emplace_back();
                for (std::int32_t index : request) {
                    ASSERT_FALSE(onItsWay[std::size_t(index)])
                        << "chunk " << index << " asked for again while on its way, at "
                        << TickSpan(now, begin) << " ms";
                    onItsWay[std::size_t(index)] = true;
                    runs.back().push_back(index);
                    ++asked;
                    ++pending;
                }
            }
            peakPending = std::max(peakPending, pending);
        }
        FClock->advance(1);
        if (TickSpan(FClock->tickCount(), begin) % row.StepMs != 0)
            continue;
        for (std::uint32_t n = 0; n < row.PerStep; ++n) {
            std::deque<std::int32_t>* run = nullptr;
            for (std::size_t tried = 0; tried < runs.size() && run == nullptr; ++tried) {
                std::deque<std::int32_t>& candidate = runs[(nextRun + tried) % runs.size()];
                if (!candidate.empty()) {
                    run = &candidate;
                    nextRun = row.RunsAtOnce ? (nextRun + tried + 1) % runs.size() : 0;
                }
            }
            if (run == nullptr)
                break;
            const std::int32_t index = run->front();
            run->pop_front();
            onItsWay[std::size_t(index)] = false;
            --pending;
            if (resent++ % row.LossEvery >= row.LossEvery - row.LossRun) {
                ++lost;
                continue;
            }
            FeedChunk(file, std::uint32_t(index));
            delivered = true;
        }
    }
    ASSERT_FALSE(HasIncoming(file.FileID)) << "not whole after 300 s; " << asked << " asked, " << lost << " lost";
    EXPECT_LE(TickSpan(FClock->tickCount(), begin), row.WholeWithinMs);
    EXPECT_EQ(FileBytes(FilesPath(QString::fromUtf8(file.Name))), file.Data);
    EXPECT_LE(requests, lost);
    EXPECT_EQ(asked, lost) << "resent per lost chunk: " << double(asked) / double(lost);
    if (row.Pipelined) {
        EXPECT_GT(peakPending, kNackWaveIndexes);
    }
}

const AnswerCase kAnswerCases[] = {
    {"SlowLinkRunsAtOnce", 100, 1, true, 10, false},
    {"SlowLinkOneRunAfterAnother", 115, 1, false, 10, false},
    {"FastLinkRunsAtOnce", 1, 20, true, 20, true},
    {"FastLinkOneRunAfterAnother", 1, 20, false, 5, true},
    // The last four chunks of every 200 resent: the first wave's answer ends
    // short of its last asked chunks while the later ones are answered.
    {"FastLinkLosesTheEndsOfAnswersRunsAtOnce", 1, 20, true, 200, true, 4, 0, 0, 600},
    {"FastLinkLosesTheEndsOfAnswersOneRunAfterAnother", 1, 20, false, 200, true, 4, 0, 0, 600},
    {"FastLinkLosesARequest", 1, 20, false, 20, false, 1, 3, 0, 1000},
    {"FastLinkLosesThePassesLastChunks", 1, 20, false, 20, true, 1, 0, 2, 600},
};
INSTANTIATE_TEST_SUITE_P(Table, WaveAnswers, ::testing::ValuesIn(kAnswerCases), testsupport::RowName{});

struct AgeCase {
    const char* name;
    std::uint32_t age;
    bool wave;
    bool expired;
};

class IncomingAges : public IncomingSweep, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(IncomingAges, DecideBetweenQuietWavesAndExpiry)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(1060 + 1170 * 2);
    FeedChunk(file, 0);
    const QString tempPath = IncomingCopy(file.FileID).TempPath;
    ForgetMessages();
    FClock->advance(GetParam().age);
    Sweep();
    EXPECT_EQ(NextRequest(), GetParam().wave ? (std::vector<std::int32_t>{1, 2}) : std::vector<std::int32_t>{});
    EXPECT_EQ(HasIncoming(file.FileID), !GetParam().expired);
    EXPECT_EQ(QFile::exists(tempPath), !GetParam().expired);
    if (GetParam().expired) {
        EXPECT_EQ(StatusLines(),
                  std::vector<QString>{QStringLiteral("Incomplete file (ID=20240315101530.5) timed out and removed.")});
    }
}

const AgeCase kAgeCases[] = {
    {"Quiet", 1199, false, false},    {"FirstWave", 1200, true, false}, {"LastWave", 59999, true, false},
    {"TheOddMillisecond", 60000, false, false}, {"Expired", 60001, false, true},
};
INSTANTIATE_TEST_SUITE_P(Table, IncomingAges, ::testing::ValuesIn(kAgeCases), testsupport::RowName{});

TEST_F(IncomingSweep, AnUnknownSenderIsWarnedAboutAtEveryPassThenExpires)
{
    FileToSend file;
    file.Data = Contents(1060 + 1170);
    FeedChunk(file, 0);
    ForgetMessages();
    FClock->advance(1200);
    Sweep();
    FClock->advance(1000);
    Sweep();
    EXPECT_EQ(LinesStartingWith(QStringLiteral("Warning: cannot NACK, sender unknown for notes.txt")), 2u);
    EXPECT_EQ(IncomingCopy(file.FileID).NackWaves, 0);
    FClock->advance(60001);
    Sweep();
    EXPECT_FALSE(HasIncoming(file.FileID));
}

TEST_F(IncomingSweep, ManyTransfersOfUnknownSendersGiveAFewWarningsAPass)
{
    for (int i = 0; i < 20; ++i) {
        FileToSend file;
        file.FileID = 20240315101530.5 + i;
        file.Data = Contents(1060 + 1170);
        FeedChunk(file, 0);
    }
    ForgetMessages();
    FClock->advance(1200);
    Sweep();
    EXPECT_EQ(LinesStartingWith(QStringLiteral("Warning: cannot NACK, sender unknown for notes.txt")), 5u);
    EXPECT_EQ(LinesStartingWith(QStringLiteral("(15 similar lines not shown)")), 1u);
}

TEST_F(IncomingSweep, ARequestOfThreeIndexesIsA24ByteDatagram)
{
    const std::int32_t indexes[] = {4, 9, 1};
    const platform::Ipv4Endpoint bob{platform::kLoopbackAddress, kBobReadPort};
    EXPECT_EQ(SendChunkRequestBatch(bob, 123.5, indexes, 3), 0);
    const std::optional<QByteArray> datagram = NextAtBob();
    ASSERT_TRUE(datagram);
    ASSERT_EQ(datagram->size(), 24);
    EXPECT_EQ(std::uint8_t(datagram->at(0)), 0xF5);
    EXPECT_EQ(std::uint8_t(datagram->at(1)), 0xF5);
    EXPECT_EQ(LittleEndian::getDouble(reinterpret_cast<const std::uint8_t*>(datagram->constData()) + 2), 123.5);
    EXPECT_EQ(NextRequest(), std::vector<std::int32_t>{});
    EXPECT_EQ(SendChunkRequestBatch(bob, 123.5, indexes, 0), -1);
    CloseSendSocket();
    EXPECT_EQ(SendChunkRequestBatch(bob, 123.5, indexes, 3), -1);
    EXPECT_FALSE(NextAtBob());
}

// Waves and the receipt go to the transfer's own sender (the address of its
// chunks, the read port of its UID's entry), never to a node of the same name.
struct NamesakeCase {
    const char* name;
    bool namesakeActive;
    bool senderLeavesThePeerTable;
    bool senderGetsThem;
};

class Namesakes : public IncomingSweep, public ::testing::WithParamInterface<NamesakeCase> {};

TEST_P(Namesakes, NeverGetTheWavesOrTheReceipt)
{
    constexpr std::uint16_t kNamesakePort = 47615;
    platform::UdpSocket namesake;
    ASSERT_TRUE(namesake.Open() && namesake.Bind(platform::kLoopbackAddress, kNamesakePort));
    AddBob();
    // Older, with a lower UID: first in the table's order.
    AddPeer(kBobUid - 500, QStringLiteral("Bob"), GetParam().namesakeActive, platform::kLoopbackAddress, kNamesakePort);
    FileToSend file;
    file.Data = Contents(1060 + 1170 * 2);
    FeedChunk(file, 0);
    FeedChunk(file, 2);
    if (GetParam().senderLeavesThePeerTable) {
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers.erase(kBobUid);
    }
    ForgetMessages();
    FClock->advance(kNackQuietMs);
    Sweep();
    const bool toBob = GetParam().senderGetsThem;
    EXPECT_EQ(NextRequest(), toBob ? std::vector<std::int32_t>{1} : std::vector<std::int32_t>{});
    EXPECT_EQ(LinesStartingWith(QStringLiteral("File ID=20240315101530.5: NACK wave #1 requested 1 chunk(s).")),
              toBob ? 1u : 0u);
    EXPECT_EQ(LinesStartingWith(QStringLiteral("Warning: cannot NACK, sender unknown for notes.txt")), toBob ? 0u : 1u);
    EXPECT_EQ(IncomingCopy(file.FileID).NackWaves, toBob ? 1 : 0);

    FeedChunk(file, 1);
    ForgetMessages();
    Sweep();
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), file.Data);
    const std::optional<QByteArray> receipt = NextAtBob();
    EXPECT_EQ(receipt.has_value(), toBob);
    if (receipt) {
        EXPECT_EQ(std::uint8_t(receipt->at(0)), 0xF8);
    }
    EXPECT_EQ(LinesStartingWith(QStringLiteral("Cannot send file receipt ACK: peer address not found.")), toBob ? 0u : 1u);
    EXPECT_FALSE(NextAt(namesake)) << "a namesake got a wave or the receipt";
}

const NamesakeCase kNamesakeCases[] = {
    {"SilentOlderNamesake", false, false, true},
    {"ActiveOlderNamesake", true, false, true},
    {"SenderGoneNamesakeActive", true, true, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Namesakes, ::testing::ValuesIn(kNamesakeCases), testsupport::RowName{});

// The indexes of a chunk request, if the datagram is one.
std::vector<std::int32_t> RequestedIn(const std::optional<QByteArray>& datagram)
{
    transfer::FileRequestBatch batch;
    if (!datagram || !transfer::ParseFileRequestBatch(reinterpret_cast<const std::uint8_t*>(datagram->constData()),
                                                      std::size_t(datagram->size()), batch))
        return {};
    return batch.Indexes;
}

// The size a receipt confirms, if the datagram is one.
std::optional<std::uint64_t> ReceiptSizeIn(const std::optional<QByteArray>& datagram)
{
    transfer::FileReceiptAck ack;
    if (!datagram || !transfer::ParseFileReceiptAck(reinterpret_cast<const std::uint8_t*>(datagram->constData()),
                                                    std::size_t(datagram->size()), ack))
        return std::nullopt;
    return std::uint64_t(ack.FileSize);
}

// Two nodes on one machine (one address, two port pairs) whose ids run on
// one clock: each file is a transfer of its own, asked for at its own node
// and confirmed to it; a chunk of one under the other's port is not taken.
TEST_F(IncomingSweep, TwoNodesAtOneAddressSendingOneFileIdAreTwoSenders)
{
    constexpr double kCarlUid = kBobUid + 1;
    constexpr std::uint16_t kCarlReadPort = 47616;
    const platform::Ipv4Endpoint carlSource{platform::kLoopbackAddress, 47617};
    platform::UdpSocket carl;
    ASSERT_TRUE(carl.Open() && carl.Bind(platform::kLoopbackAddress, kCarlReadPort));
    AddBob();
    AddPeer(kCarlUid, QStringLiteral("Carl"), true, platform::kLoopbackAddress, kCarlReadPort);
    FileToSend bobs;
    bobs.Data = Contents(1060 + 1170 * 2, 1);
    FileToSend carls = bobs;
    carls.SenderUid = kCarlUid;
    carls.Name = "report.txt";
    carls.Data = Contents(1060 + 1170 + 9, 2);
    for (std::uint32_t index : {0u, 2u}) {
        FeedChunk(bobs, index);
        FeedChunk(carls, index, carlSource);
    }
    FeedChunk(carls, 1); // under Bob's port
    ForgetMessages();
    FClock->advance(kNackQuietMs);
    Sweep();
    EXPECT_EQ(NextRequest(), std::vector<std::int32_t>{1});
    EXPECT_EQ(RequestedIn(NextAt(carl)), std::vector<std::int32_t>{1});

    FeedChunk(bobs, 1);
    FeedChunk(carls, 1, carlSource);
    Sweep();
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), bobs.Data);
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("report.txt"))), carls.Data);
    EXPECT_EQ(ReceiptSizeIn(NextAtBob()), std::uint64_t(bobs.Data.size()));
    EXPECT_EQ(ReceiptSizeIn(NextAt(carl)), std::uint64_t(carls.Data.size()));
    EXPECT_FALSE(NextAtBob());
    EXPECT_FALSE(NextAt(carl));
}

// A sender whose peer entry moves (its own hellos: a new lease, another
// access point) takes its transfer along: its chunks from there are taken,
// nothing more from where it was, and the waves and the receipt go where
// its entry is. A chunk from there that is not the sender's own changes nothing.
struct MovedSenderCase {
    const char* name;
    bool entryMoves;
    double chunkUid; // of the chunk from the new address
    bool followed;
};

class MovedSenders : public IncomingSweep, public ::testing::WithParamInterface<MovedSenderCase> {};

TEST_P(MovedSenders, TakeTheirTransferAlongOnlyWhenTheirEntryMovedThere)
{
    const MovedSenderCase& row = GetParam();
    constexpr std::uint32_t kNewIp = platform::kLoopbackAddress + 3;
    const platform::Ipv4Endpoint newSource{kNewIp, kBobSource.port};
    platform::UdpSocket moved;
    ASSERT_TRUE(moved.Open() && moved.Bind(kNewIp, kBobReadPort));
    AddBob();
    FileToSend file;
    file.Data = Contents(1060 + 1170 * 3);
    FeedChunk(file, 0);
    FeedChunk(file, 3);
    if (row.entryMoves)
        AddPeer(kBobUid, QStringLiteral("Bob"), true, kNewIp, kBobReadPort);
    FileToSend there = file;
    there.SenderUid = row.chunkUid;
    FeedChunk(there, 1, newSource);
    FeedChunk(file, 2); // from where Bob was
    EXPECT_EQ(HasIncoming(file.FileID, kNewIp), row.followed);
    const IncomingTransfer t = IncomingCopy(file.FileID);
    EXPECT_EQ(t.ReceivedChunks.Test(1), row.followed);
    EXPECT_EQ(t.ReceivedChunks.Test(2), !row.followed);

    ForgetMessages();
    FClock->advance(kNackQuietMs);
    Sweep();
    platform::UdpSocket& entrysPlace = row.entryMoves ? moved : FBob;
    platform::UdpSocket& elsewhere = row.entryMoves ? FBob : moved;
    EXPECT_EQ(RequestedIn(NextAt(entrysPlace)), std::vector<std::int32_t>{row.followed ? 2 : 1});
    EXPECT_FALSE(NextAt(elsewhere));
    if (!row.followed)
        return;
    FeedChunk(file, 2, newSource);
    Sweep();
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), file.Data);
    EXPECT_EQ(ReceiptSizeIn(NextAt(moved)), std::uint64_t(file.Data.size()));
    EXPECT_FALSE(NextAt(FBob));
}

const MovedSenderCase kMovedSenderCases[] = {
    {"ItsEntryMovedThere", true, kBobUid, true},
    {"ItsEntryStayedWhereItWas", false, kBobUid, false},
    {"AChunkWithoutUid", true, 0.0, false},
    {"AnotherUidsChunk", true, kBobUid + 1, false},
};
INSTANTIATE_TEST_SUITE_P(Table, MovedSenders, ::testing::ValuesIn(kMovedSenderCases), testsupport::RowName{});

// Chunks of the same FileID from another host, with its own UID or none, are
// not the transfer's: its waves and receipt still go to its sender only.
TEST_F(IncomingSweep, AForgedChunkFromAnotherAddressRedirectsNothing)
{
    constexpr std::uint16_t kMalloryPort = 47616;
    constexpr double kMalloryUid = 4000.0;
    const std::uint32_t malloryIp = platform::kLoopbackAddress + 1; // 127.0.0.2
    platform::UdpSocket mallory;
    ASSERT_TRUE(mallory.Open() && mallory.Bind(0, kMalloryPort));
    AddBob();
    AddPeer(kMalloryUid, QStringLiteral("Mallory"), true, malloryIp, kMalloryPort);
    FileToSend file;
    file.Data = Contents(1060 + 1170 * 2);
    FeedChunk(file, 0);
    FileToSend forged = file;
    forged.Name = "forged.txt";
    for (const double uid : {kMalloryUid, 0.0}) {
        forged.SenderUid = uid;
        for (std::uint32_t index : {0u, 1u})
            Feed(ChunkDatagram(forged, index), platform::Ipv4Endpoint{malloryIp, 47617});
    }
    EXPECT_EQ(IncomingCopy(file.FileID).PeerUid, kBobUid);
    EXPECT_EQ(IncomingCopy(file.FileID).SenderUid, kBobUid);
    FClock->advance(kNackQuietMs);
    Sweep();
    EXPECT_EQ(NextRequest(), (std::vector<std::int32_t>{1, 2}));
    FeedChunk(file, 1);
    FeedChunk(file, 2);
    Sweep();
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), file.Data);
    EXPECT_TRUE(NextAtBob());
    // Mallory's own chunks of that FileID are a transfer of its own (its
    // address is part of the key): it may be asked for what its own lacks,
    // never for Bob's chunks, and it never gets Bob's receipt.
    while (const std::optional<QByteArray> got = NextAt(mallory)) {
        transfer::FileRequestBatch batch;
        ASSERT_TRUE(transfer::ParseFileRequestBatch(reinterpret_cast<const std::uint8_t*>(got->constData()),
                                                    std::size_t(got->size()), batch))
            << "the forger got the receipt";
        EXPECT_EQ(batch.Indexes, (std::vector<std::int32_t>{2})) << "the forger got a wave of Bob's";
    }
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), file.Data);
}

// A wave that could not go is not counted and says nothing; the next pass
// asks for the same chunks again.
TEST_F(IncomingSweep, AWaveThatCouldNotGoIsNotCountedAndGoesAtTheNextPass)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(1060 + 1170 * 2);
    FeedChunk(file, 0);
    CloseSendSocket();
    ForgetMessages();
    FClock->advance(kNackQuietMs);
    Sweep();
    EXPECT_TRUE(StatusLines().empty());
    const IncomingTransfer unsent = IncomingCopy(file.FileID);
    EXPECT_EQ(unsent.NackWaves, 0);
    EXPECT_EQ(unsent.NackSent, 0);
    EXPECT_EQ(unsent.LastNackTick, 0u);
    EXPECT_EQ(unsent.NackCursor, 1);

    ASSERT_TRUE(EnsureSendSocket());
    Sweep();
    EXPECT_EQ(NextRequest(), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(LinesStartingWith(QStringLiteral("File ID=")), 1u);
    EXPECT_EQ(LinesStartingWith(QStringLiteral("File ID=20240315101530.5: NACK wave #1 requested 2 chunk(s).")), 1u);
    EXPECT_EQ(IncomingCopy(file.FileID).NackWaves, 1);
}

// The receiver holds g_IncomingLock across its writes (a stalled download
// folder holds it for as long as the disk takes): a wave the send queue
// gives up meanwhile must not make the queue's thread wait for it, or every
// text queued behind the wave waits for the disk. The next pass undoes the
// wave: it is not counted and goes again from the same place.
TEST_F(IncomingSweep, AWaveGivenUpWhileTheReceiverHoldsItsLockHoldsUpNoTextBehindIt)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(1060 + 1170 * 2);
    FeedChunk(file, 0);
    sendtest::HeldWire wire;
    OutboundDatagrams queue(wire);
    UseSendQueue(&queue);
    struct PutBack {
        OutboundDatagrams& Queue;
        ~PutBack()
        {
            Queue.Stop(10000);
            UseSendQueue(nullptr);
        }
    } putBack{queue};
    FClock->advance(kNackQuietMs);
    Sweep(); // the wave waits in the queue: the socket has no room
    ASSERT_EQ(IncomingCopy(file.FileID).NackWaves, 1);
    const std::vector<std::uint8_t> text(40, 0x7E);
    const platform::Ipv4Endpoint carl{platform::kLoopbackAddress, 47620};
    ASSERT_EQ(queue.Send(text.data(), text.size(), carl), SendResult::Queued);
    {
        CriticalSectionGuard stalledWrite(g_IncomingLock);
        wire.FailNextWith(platform::WSAENETUNREACH); // the wave is given up
        wire.GiveRoom();
        const std::vector<sendtest::WireDatagram> sent = wire.Sent(1);
        ASSERT_EQ(sent.size(), 1u) << "the text behind the given-up wave waited for the receiver's lock";
        EXPECT_EQ(sent[0].to, carl);
    }
    Sweep();
    const IncomingTransfer undone = IncomingCopy(file.FileID);
    EXPECT_EQ(undone.NackWaves, 0);
    EXPECT_EQ(undone.NackCursor, 1);
    FClock->advance(NackIntervalMs(0));
    Sweep();
    const std::vector<sendtest::WireDatagram> sent = wire.Sent(2);
    ASSERT_EQ(sent.size(), 2u);
    transfer::FileRequestBatch batch;
    ASSERT_TRUE(transfer::ParseFileRequestBatch(sent[1].bytes.data(), sent[1].bytes.size(), batch));
    EXPECT_EQ(batch.Indexes, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(IncomingCopy(file.FileID).NackWaves, 1);
}

// The temporary file is this user's alone; the finished file gets what the
// umask leaves of 0666, renamed or copied into place.
struct ModeCase {
    const char* name;
    mode_t umask;
    mode_t finished;
    bool copied; // the temporary name was taken over, so the file is copied
};

class FinishedFileModes : public IncomingSweep, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FinishedFileModes, FollowTheUmask)
{
    const mode_t before = ::umask(GetParam().umask);
    AddBob();
    FileToSend file;
    file.Data = Contents(1060 + 1170);
    FeedAll(file);
    const QString tempPath = IncomingCopy(file.FileID).TempPath;
    struct stat info{};
    ASSERT_EQ(::stat(tempPath.toUtf8().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (GetParam().copied) {
        ASSERT_TRUE(QFile::remove(tempPath));
    }
    Sweep();
    ::umask(before);
    const QString target = FilesPath(QStringLiteral("notes.txt"));
    EXPECT_EQ(FileBytes(target), file.Data);
    ASSERT_EQ(::stat(target.toUtf8().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, GetParam().finished);
}

const ModeCase kModeCases[] = {
    {"Umask022", 022, 0644, false},
    {"Umask077", 077, 0600, false},
    {"Umask002Copied", 002, 0664, true},
    {"Umask027Copied", 027, 0640, true},
};
INSTANTIATE_TEST_SUITE_P(Table, FinishedFileModes, ::testing::ValuesIn(kModeCases), testsupport::RowName{});

// Names a peer chose cannot start or forge a line where they are shown: in
// status lines, the chat line and the notification.
TEST_F(IncomingSweep, NamesWithControlCharactersAreShownOnOneLine)
{
    AddPeer(kBobUid, QStringLiteral("Bo\r\nb"), true, platform::kLoopbackAddress, kBobReadPort);
    FileToSend saved;
    saved.Data = Contents(100);
    FileToSend refused;
    refused.FileID = saved.FileID + 1;
    refused.SenderUid = 3000.0; // not in the peer table: its wave's warning names the file
    refused.Data = Contents(1060 + 1170);
    FeedChunk(saved, 0);
    FeedChunk(refused, 0);
    const QString forged = QStringLiteral("x\r\nFile y saved to z\u2028.txt");
    {
        CriticalSectionGuard guard(g_IncomingLock);
        g_IncomingTransfers.at(BobKey(refused.FileID)).FileName = forged;
    }
    ForgetMessages();
    FClock->advance(kNackQuietMs);
    Sweep();
    FeedChunk(refused, 1);
    {
        CriticalSectionGuard guard(g_IncomingLock);
        g_IncomingTransfers.at(BobKey(refused.FileID)).FileName = forged;
    }
    Sweep();
    const QString shownForged = QStringLiteral("x\uFFFD\uFFFDFile y saved to z\uFFFD.txt");
    const QString shownTarget = FilesPath(shownForged);
    const QString target = FilesPath(QStringLiteral("notes.txt"));
    EXPECT_EQ(StatusLines(), (std::vector<QString>{
                                 QStringLiteral("Warning: cannot NACK, sender unknown for ") + shownForged,
                                 QStringLiteral("File notes.txt saved to ") + target,
                                 QStringLiteral("File finalization failed: ") + shownTarget,
                                 QStringLiteral("File save failed: ") + shownTarget,
                             }));
    EXPECT_TRUE(ChatLog().back().endsWith(QStringLiteral(" [system]:\r\nFile \"notes.txt\" from Bo\uFFFD\uFFFDb saved to ")
                                          + target + QStringLiteral("\r\n")));
    const auto notes = Posted(WM_SHOW_NOTIFICATION);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(static_cast<const NotificationRecord*>(notes[0]->payload.get())->Text,
              QStringLiteral("File received from Bo\uFFFD\uFFFDb: notes.txt"));
}

// The receipt at the sending node carries a name the receiver chose: its
// chat line and sent-file entry show it, and the receiver's nickname, on one line.
TEST_F(IncomingSweep, AReceiptsNamesAreShownOnOneLineAtTheSender)
{
    AddPeer(kBobUid, QStringLiteral("Bo\nb"), true, platform::kLoopbackAddress, kBobReadPort);
    constexpr double kSent = 20240315101530.75;
    {
        SendContext context;
        context.FileID = kSent;
        context.FileName = QStringLiteral("a.bin");
        context.FileSize = 4000;
        context.TotalChunks = 4;
        context.PeerNick = QStringLiteral("Bob");
        context.PeerUid = kBobUid;
        context.PeerAddr = PeerAddressOf(platform::kLoopbackAddress, kBobReadPort);
        CriticalSectionGuard guard(g_SendLock);
        g_SendContexts[kSent] = context;
    }
    std::uint8_t bytes[transfer::kFileReceiptAckSize];
    transfer::EncodeFileReceiptAck(
        transfer::MakeFileReceiptAck(kSent, kBobUid, 4000, 4, QStringLiteral("x\r\nFile \"y\" reception confirmed")),
        bytes);
    HandleReceiptDatagram(*FThread, bytes, sizeof bytes, kBobSource);
    const QString shownName = QStringLiteral("x\uFFFD\uFFFDFile \"y\" reception confirmed");
    const QString line = ChatLog().back();
    EXPECT_TRUE(line.contains(QStringLiteral("[system]:\r\nFile \"") + shownName
                              + QStringLiteral("\" reception confirmed by Bo\uFFFDb\r\nTransfer time: ")))
        << line.toStdString();
    CriticalSectionGuard guard(g_SentFilesLock);
    ASSERT_EQ(g_SentFiles.size(), 1u);
    EXPECT_EQ(g_SentFiles[0].FileName, shownName);
    EXPECT_EQ(g_SentFiles[0].PeerNick, QStringLiteral("Bo\uFFFDb"));
}

// Receipts of many files come in a burst: the chat log and SentFiles.dat are
// written once for the burst, at the receiver's next sweep; the sent-files
// list keeps its newest entries.
TEST_F(IncomingSweep, ABurstOfReceiptsIsSavedOnceAtTheNextSweep)
{
    AddBob();
    constexpr int kReceipts = int(kReceivedTransfersKept) + 20;
    for (int i = 0; i < kReceipts; ++i) {
        const double id = 20240315101530.0 + i;
        SendContext context;
        context.FileID = id;
        context.FileName = QStringLiteral("s%1.bin").arg(i);
        context.FileSize = 10;
        context.TotalChunks = 1;
        context.PeerNick = QStringLiteral("Bob");
        context.PeerUid = kBobUid;
        context.PeerAddr = PeerAddressOf(platform::kLoopbackAddress, kBobReadPort);
        CriticalSectionGuard guard(g_SendLock);
        g_SendContexts[id] = context;
    }
    int saves = 0;
    SetMessageLogSaveHookForTest([&saves] { ++saves; });
    for (int i = 0; i < kReceipts; ++i) {
        std::uint8_t bytes[transfer::kFileReceiptAckSize];
        transfer::EncodeFileReceiptAck(
            transfer::MakeFileReceiptAck(20240315101530.0 + i, kBobUid, 10, 1, QStringLiteral("s%1.bin").arg(i)),
            bytes);
        HandleReceiptDatagram(*FThread, bytes, sizeof bytes, kBobSource);
    }
    ASSERT_TRUE(WaitForMessageLogSaves(10000));
    EXPECT_EQ(saves, 0);
    Sweep();
    Sweep();
    SetMessageLogSaveHookForTest({});
    EXPECT_EQ(saves, 1);

    std::vector<SentFileEntry> records;
    ASSERT_TRUE(LoadSentFiles(records));
    ASSERT_EQ(records.size(), 50u); // the newest FileIDs first
    EXPECT_EQ(records.front().FileName, QStringLiteral("s%1.bin").arg(kReceipts - 1));
    EXPECT_EQ(records.back().FileName, QStringLiteral("s%1.bin").arg(kReceipts - 50));
    CriticalSectionGuard guard(g_SentFilesLock);
    ASSERT_EQ(g_SentFiles.size(), kReceivedTransfersKept);
    EXPECT_EQ(g_SentFiles.front().FileName, QStringLiteral("s20.bin"));
    EXPECT_EQ(g_SentFiles.back().FileName, QStringLiteral("s%1.bin").arg(kReceipts - 1));
}

struct ScanCase {
    const char* what;
    std::vector<std::uint32_t> received;
    std::int32_t total;
    std::int32_t cursor;
    std::vector<std::int32_t> wave;
    std::int32_t nextCursor;
};

TEST(CollectMissingChunks, ScansFromTheCursorAndWrapsOnce)
{
    const ScanCase cases[] = {
        {"only the first chunk: from 1, index 0 never", {0}, 5, 1, {1, 2, 3, 4}, 1},
        {"from behind the last chunk round to it", {0, 1, 3}, 6, 4, {4, 5, 2}, 4},
        {"a cursor at the count starts at 0", {1}, 4, 4, {0, 2, 3}, 0},
        {"a negative cursor starts at 0", {}, 3, -1, {0, 1, 2}, 0},
        {"nothing missing keeps the cursor", {0, 1, 2}, 3, 2, {}, 2},
    };
    for (const ScanCase& row : cases) {
        ReceivedChunkBitmap bits(static_cast<std::uint32_t>(row.total));
        for (std::uint32_t i : row.received)
            bits.Set(i);
        std::int32_t next = -7;
        EXPECT_EQ(CollectMissingChunks(bits, row.total, row.cursor, next), row.wave) << row.what;
        EXPECT_EQ(next, row.nextCursor) << row.what;
    }
    // At most 200, and the cursor after the 200th.
    ReceivedChunkBitmap empty(1000);
    std::int32_t next = 0;
    EXPECT_EQ(CollectMissingChunks(empty, 1000, 950, next).size(), 200u);
    EXPECT_EQ(next, 150);
}

TEST(NackInterval, GrowsBy200PerWaveUpTo5Seconds)
{
    const std::pair<std::int32_t, std::uint32_t> rows[] = {{0, 700}, {1, 900}, {21, 4900}, {22, 5000}, {1000, 5000}};
    for (const auto& [waves, interval] : rows)
        EXPECT_EQ(NackIntervalMs(waves), interval) << waves;
}

} // namespace
} // namespace incomingtest
