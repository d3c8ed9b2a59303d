/*
 * Tests the receive side of file transfers, fed one chunk datagram at a time through the
 * IncomingFixture helpers. A first chunk checks the name, size and chunk count, creates a private
 * temporary file and a transfer record keyed by the sender's endpoint and file id. Later chunks of
 * that record are taken only from the same endpoint and UID, at a valid index with the exact
 * expected length, and are written at their offsets. Sealed chunks must open with the current keys
 * for their own index, and first chunks that fail to open are remembered in a bounded set. Further
 * tests cover refresh throttling, bounded warning lines, the admission budget for chunk maps,
 * startup removal of temporary files left by dead processes, and the lock held on the temporary
 * file.
 */
#include "transfer/IncomingTestSupport.h"

#include "support/RowNames.h"
#include "platform/FileIO.h"
#include "transfer/Admission.h"
#include "transfer/ChunkHandler.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferLimits.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace incomingtest {
namespace {

using testsupport::PrintTo; // a row prints as its name

using transfer::kModePlainFile;
using transfer::kModeSealedFile;

class ChunkHandler : public IncomingFixture {};

// A plain file of three chunks: full first chunk, full later chunk, 5 bytes.
FileToSend ThreeChunks()
{
    FileToSend file;
    // 1060 + 1170 fills chunks 0 and 1 exactly, so the last 5 bytes make a third chunk and the
    // file size is 2235.
    file.Data = Contents(1060 + 1170 + 5);
    return file;
}

TEST_F(ChunkHandler, ChunksLandAtTheirOffsetsInAPrivateTemporaryFile)
{
    AddBob();
    const FileToSend file = ThreeChunks();
    // Chunk 2 arrives before any first chunk, so it is discarded with the "initial metadata not
    // yet received" line that is counted once below.
    FeedChunk(file, 2);
    // Before the first chunk nothing exists to write into.
    EXPECT_FALSE(HasIncoming(file.FileID));
    FeedChunk(file, 0);
    FeedChunk(file, 2);

    const IncomingTransfer t = IncomingCopy(file.FileID);
    ASSERT_EQ(t.TotalChunks, 3);
    EXPECT_EQ(t.FileSize, 2235u);
    EXPECT_EQ(t.FileName, "notes.txt");
    EXPECT_EQ(t.SenderNick, "Bob");
    EXPECT_EQ(t.SenderUid, kBobUid);
    EXPECT_EQ(t.PeerIp, kBobSource.address);
    EXPECT_EQ(t.ChunksWritten, 2u);
    EXPECT_TRUE(t.ReceivedChunks.Test(0) && !t.ReceivedChunks.Test(1) && t.ReceivedChunks.Test(2));
    EXPECT_EQ(t.NackCursor, 0); // after the last index the scan starts over at 0
    EXPECT_EQ(t.LastChunkTick, FClock->tickCount());
    EXPECT_EQ(t.TempPath, OwnTempPath("0020240315101530"));

    struct stat info{};
    ASSERT_EQ(::stat(t.TempPath.toUtf8().constData(), &info), 0);
    // Only the owner may read or write the temporary file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const QByteArray onDisk = FileBytes(t.TempPath);
    ASSERT_EQ(onDisk.size(), 2235);
    EXPECT_EQ(onDisk.left(1060), file.Data.left(1060));
    // Chunk 2 was written at offset 2230, past unwritten chunk 1, so the gap reads back as zeros.
    EXPECT_EQ(onDisk.mid(1060, 1170), QByteArray(1170, '\0')); // the hole of chunk 1
    EXPECT_EQ(onDisk.mid(2230), file.Data.mid(2230));
    EXPECT_EQ(LinesStartingWith(QStringLiteral("Discarding chunks from Bob: initial metadata not yet received.")), 1u);
    EXPECT_EQ(LinesStartingWith(QStringLiteral("Received first chunk for \"notes.txt\"")), 1u);
}

// One refused first chunk: a change applied to a default 2000-byte plain file, and the status line
// the refusal must leave.
struct HostileFirstChunk {
    const char* name;
    void (*mutate)(FileToSend&);
    const char* line; // the status line it leaves
};

// Counts follow from the chunk sizes: 2000 bytes are 1060 + 940, so 2 chunks; 5000 bytes exceed
// 1060 + 3 × 1170 = 4570, so 5; sealed chunks hold 1024 and 1134 bytes, so 2230 bytes need 3
// chunks where plain needs 2. The size row is one byte over 59055800320, the size treated as the
// limit in the disk-need test below.
const HostileFirstChunk kHostileFirstChunks[] = {
    {"parent folder name", [](FileToSend& f) { f.Name = ".."; }, "\u26A0\uFE0F Incoming file rejected: invalid file name \"..\""},
    {"current folder name", [](FileToSend& f) { f.Name = "."; }, "\u26A0\uFE0F Incoming file rejected: invalid file name \".\""},
    {"name that ends in a separator", [](FileToSend& f) { f.Name = "folder/"; },
     "\u26A0\uFE0F Incoming file rejected: invalid file name \"folder/\""},
    {"path that ends in a parent step", [](FileToSend& f) { f.Name = "a\\b\\.."; },
     "\u26A0\uFE0F Incoming file rejected: invalid file name \"a\\b\\..\""},
    {"control character", [](FileToSend& f) { f.Name = "bad\x1b[2Jname.txt"; },
     "\u26A0\uFE0F Incoming file rejected: invalid file name \"bad\uFFFD[2Jname.txt\""},
    {"name starting with a zero byte", [](FileToSend& f) { f.Name = QByteArray("\0abc", 4); },
     "\u26A0\uFE0F Incoming file rejected: invalid file name \"\""},
    {"name of a temporary file", [](FileToSend& f) { f.Name = ".tmp_0020240315101530.dat"; },
     "\u26A0\uFE0F Incoming file rejected: invalid file name \".tmp_0020240315101530.dat\""},
    {"temporary name in other case", [](FileToSend& f) { f.Name = "sub/.TMP_0020240315101530_1.DAT"; },
     "\u26A0\uFE0F Incoming file rejected: invalid file name \"sub/.TMP_0020240315101530_1.DAT\""},
    {"size over the limit", [](FileToSend& f) { f.FileSize = 59055800321ull; },
     "Incoming file rejected: size exceeds 55 GB limit"},
    {"count larger than the size needs", [](FileToSend& f) { f.TotalChunks = 3; },
     "Corrupt first chunk: invalid TotalChunks=3 (expected 2 for 2000 bytes)"},
    {"count smaller than the size needs", [](FileToSend& f) { f.FileSize = 5000; },
     "Corrupt first chunk: invalid TotalChunks=2 (expected 5 for 5000 bytes)"},
    {"plain count for a sealed size", [](FileToSend& f) { f.Mode = kModeSealedFile; f.Data = Contents(2230); },
     "Corrupt first chunk: invalid TotalChunks=2 (expected 3 for 2230 bytes)"},
};

class HostileFirstChunks : public ChunkHandler, public ::testing::WithParamInterface<HostileFirstChunk> {};

TEST_P(HostileFirstChunks, AreRefusedWithTheirLineAndLeaveNoTrace)
{
    AddBob();
    FileToSend file;
    file.Data = Contents(2000);
    GetParam().mutate(file);
    // Rows that leave the mode plain are sent as built, with the chunk count the mutation left.
    QByteArray datagram = ChunkDatagram(file, 0);
    if (IsSealed(file)) {
        // A plain payload under a sealed mode: the count check comes first.
        FileToSend plain = file;
        // The copy declares two chunks as a plain file would, so only the mode byte marks it
        // sealed.
        plain.Mode = kModePlainFile;
        plain.TotalChunks = 2;
        datagram = ChunkDatagram(plain, 0);
        // Offset 38 of the datagram holds the mode, overwritten here after the datagram was built
        // as plain.
        datagram[38] = static_cast<char>(kModeSealedFile);
    }
    Feed(datagram, kBobSource);
    const std::vector<QString> lines = StatusLines();
    // On failure the message gives the number of lines and the last one, to show what was reported
    // instead.
    EXPECT_NE(std::find(lines.begin(), lines.end(), QString::fromUtf8(GetParam().line)), lines.end())
        << lines.size() << (lines.empty() ? QString() : lines.back()).toStdString();
    // A refusal leaves no record, posts no refresh, and leaves no file in the temporary folder,
    // hidden ones included.
    EXPECT_FALSE(HasIncoming(file.FileID));
    EXPECT_EQ(Posted(WM_FILES_REFRESH).size(), 0u);
    EXPECT_FALSE(QDir(FDownload + QStringLiteral("/FILES")).exists() &&
                 !QDir(FDownload + QStringLiteral("/FILES")).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// RowName names each instance after its row, so a failing row is reported by name.
INSTANTIATE_TEST_SUITE_P(Table, HostileFirstChunks, ::testing::ValuesIn(kHostileFirstChunks), testsupport::RowName{});

TEST_F(ChunkHandler, AFirstChunkWithTheWrongLengthForItsFileIsRefused)
{
    FileToSend file;
    file.Data = Contents(2000);
    // A 2000-byte file's first chunk must carry 1060 bytes, so a declared length of 1000 is
    // refused.
    Feed(ChunkDatagram(file, 0, {}, 1000), kBobSource);
    EXPECT_EQ(LinesStartingWith(QStringLiteral("Corrupt first chunk: invalid ChunkLen=1000")), 1u);
    EXPECT_FALSE(HasIncoming(file.FileID));
}

TEST_F(ChunkHandler, NamesWithFolderPartsAreTakenForTheirLastPart)
{
    FileToSend file;
    // Only the last part of the name is kept, so the temporary file still lands directly under the
    // download folder's FILES folder.
    file.Name = "../../.ssh/authorized_keys";
    file.Data = Contents(10);
    FeedChunk(file, 0);
    ASSERT_TRUE(HasIncoming(file.FileID));
    // The 7 extra characters are "/FILES/", so the path must begin with that folder.
    EXPECT_EQ(IncomingCopy(file.FileID).TempPath.left(FDownload.size() + 7), FDownload + QStringLiteral("/FILES/"));
}

// One later chunk sent after chunk 0 of the three-chunk file: its index, source endpoint, sender
// UID, an optional length override, whether it must be written, and the single line expected, if
// any.
struct HostileLaterChunk {
    const char* name;
    std::uint32_t index;
    platform::Ipv4Endpoint from;
    double senderUid;
    std::optional<std::uint32_t> chunkLen;
    bool taken;
    const char* line; // nullptr: dropped without a line
};

// Expected lengths are 1170 for chunk 1 and 5 for chunk 2. Index 3 equals the count of 3 and is
// out of range, and a UID of 0 is taken as the bound UID.
const HostileLaterChunk kHostileLaterChunks[] = {
    {"the expected chunk", 1, kBobSource, kBobUid, {}, true, nullptr},
    {"a resent chunk without a UID", 1, kBobSource, 0.0, {}, true, nullptr},
    // Each a transfer of its own key, which has no record here: another
    // port of one address is another node on that machine.
    {"another port of the same address", 1, {platform::kLoopbackAddress, 5000}, kBobUid, {}, false,
     "Discarding chunks from unknown: initial metadata not yet received."},
    {"another address", 1, {platform::kLoopbackAddress + 1, kBobSource.port}, kBobUid, {}, false,
     "Discarding chunks from unknown: initial metadata not yet received."},
    {"another UID", 1, kBobSource, 3000.0, {}, false, nullptr},
    {"an index at the count", 3, kBobSource, kBobUid, 5, false, nullptr},
    {"an index far beyond the count", 40000000, kBobSource, kBobUid, 5, false, nullptr},
    {"a short middle chunk", 1, kBobSource, kBobUid, 1000, false, "Corrupt next chunk: bad ChunkLen=1000"},
    {"a long last chunk", 2, kBobSource, kBobUid, 6, false, "Corrupt next chunk: bad ChunkLen=6"},
};

class HostileLaterChunks : public ChunkHandler, public ::testing::WithParamInterface<HostileLaterChunk> {};

TEST_P(HostileLaterChunks, AreTakenOnlyFromTheTransfersPeerAtTheirPlace)
{
    // The test runs without AddBob, so the nickname is empty; the lines checked concern only the
    // later chunk because earlier messages are forgotten.
    const HostileLaterChunk& row = GetParam();
    FileToSend file = ThreeChunks();
    FeedChunk(file, 0);
    ForgetMessages();
    file.SenderUid = row.senderUid;
    Feed(ChunkDatagram(file, row.index, {}, row.chunkLen), row.from);
    const IncomingTransfer t = IncomingCopy(file.FileID);
    // A written chunk 1 raises the count from 1 to 2 and grows the file from 1060 to 1060 + 1170 =
    // 2230 bytes.
    EXPECT_EQ(t.ChunksWritten, row.taken ? 2u : 1u);
    EXPECT_EQ(t.ReceivedChunks.Count(), row.taken ? 2u : 1u);
    // The bound UID stays Bob's whatever UID the later chunk carries.
    EXPECT_EQ(t.PeerUid, kBobUid);
    EXPECT_EQ(FileBytes(t.TempPath).size(), row.taken ? 2230 : 1060);
    const std::vector<QString> lines = StatusLines();
    if (row.line == nullptr)
        EXPECT_TRUE(lines.empty()) << lines.front().toStdString();
    else
        EXPECT_EQ(lines, std::vector<QString>{QString::fromUtf8(row.line)});
}

INSTANTIATE_TEST_SUITE_P(Table, HostileLaterChunks, ::testing::ValuesIn(kHostileLaterChunks), testsupport::RowName{});

// A first chunk with UID 0 leaves the transfer unbound; Bob's UID on chunk 1 binds it, so chunk 2
// under UID 3000 is dropped and only two chunks count.
TEST_F(ChunkHandler, AFirstChunkWithoutUidBindsTheFirstUidThatFollows)
{
    FileToSend file = ThreeChunks();
    file.SenderUid = 0.0;
    FeedChunk(file, 0);
    file.SenderUid = kBobUid;
    FeedChunk(file, 1);
    file.SenderUid = 3000.0;
    FeedChunk(file, 2);
    const IncomingTransfer t = IncomingCopy(file.FileID);
    EXPECT_EQ(t.PeerUid, kBobUid);
    EXPECT_EQ(t.ChunksWritten, 2u);
}

TEST_F(ChunkHandler, RepeatedFirstChunksWriteOnceAndRefreshWithinTheThrottle)
{
    FileToSend file = ThreeChunks();
    // The three copies arrive at the same tick; only the first is written.
    for (int copy = 0; copy < 3; ++copy)
        FeedChunk(file, 0);
    const IncomingTransfer t = IncomingCopy(file.FileID);
    EXPECT_EQ(t.ChunksWritten, 1u);
    EXPECT_EQ(t.SenderNick, ""); // Bob is not in the peer table yet
    // One refresh at once; the copies' refresh comes with the next sweep.
    EXPECT_EQ(Posted(WM_FILES_REFRESH).size(), 1u);
    // After the throttle has passed, the sweep posts the refresh held back for the copies.
    FClock->advance(kFilesRefreshThrottleMs);
    Sweep();
    EXPECT_EQ(Posted(WM_FILES_REFRESH).size(), 2u);
    EXPECT_EQ(LinesStartingWith(QStringLiteral("\u26A0 Could not match sender to peer list. From IP: 127.0.0.1, port: 47613")),
              3u);
    AddBob();
    // A copy of the first chunk arriving once Bob is known fills in the nickname that was empty.
    FeedChunk(file, 0);
    EXPECT_EQ(IncomingCopy(file.FileID).SenderNick, "Bob");
}

TEST_F(ChunkHandler, FirstChunksFromAnotherAddressDoNotTouchTheTransfer)
{
    AddBob();
    FileToSend file = ThreeChunks();
    FeedChunk(file, 0);
    FileToSend forged = file;
    forged.Name = "other.txt";
    ForgetMessages();
    // Another address gives a different key, so the record under Bob's key keeps its name and no
    // refresh is posted for it.
    FeedChunk(forged, 0, {platform::kLoopbackAddress + 7, kBobSource.port});
    EXPECT_EQ(Posted(WM_FILES_REFRESH).size(), 0u);
    EXPECT_EQ(IncomingCopy(file.FileID).FileName, "notes.txt");
}

TEST_F(ChunkHandler, LaterChunkRefreshesAreThrottledToOnePerHalfSecond)
{
    FileToSend file;
    // One first chunk and four later chunks, so chunks 1 to 3 can be fed with chunk 4 still
    // missing.
    file.Data = Contents(1060 + 4 * 1170);
    FeedChunk(file, 0);
    FClock->advance(kFilesRefreshThrottleMs); // the first chunk's refresh counts in the throttle
    ForgetMessages();
    FeedChunk(file, 1);
    // Chunk 2 arrives 499 ms after chunk 1's refresh, inside the throttle, so neither it nor its
    // duplicate posts.
    FClock->advance(499);
    FeedChunk(file, 2);
    FeedChunk(file, 2); // a duplicate posts nothing
    EXPECT_EQ(Posted(WM_FILES_REFRESH).size(), 1u);
    // At 500 ms after the last refresh, chunk 3 may post again, giving the second refresh.
    FClock->advance(1);
    FeedChunk(file, 3);
    EXPECT_EQ(Posted(WM_FILES_REFRESH).size(), 2u);
    // The duplicate still restarted the idle clock.
    EXPECT_EQ(IncomingCopy(file.FileID).LastChunkTick, FClock->tickCount());
}

TEST_F(ChunkHandler, TransfersOfOneSecondGetFilesOfTheirOwn)
{
    FileToSend a = ThreeChunks();
    FileToSend b = ThreeChunks();
    // Both ids fall in the same second; b's contents differ so each file can be matched to its own
    // data.
    a.FileID = 20240315101530.25;
    b.FileID = 20240315101530.375;
    b.Data = Contents(b.Data.size(), 9);
    FeedChunk(a, 0);
    FeedChunk(b, 0);
    const IncomingTransfer ta = IncomingCopy(a.FileID);
    const IncomingTransfer tb = IncomingCopy(b.FileID);
    // The first transfer of the second gets the plain stem; the second gets another name.
    EXPECT_EQ(ta.TempPath, OwnTempPath("0020240315101530"));
    EXPECT_NE(ta.TempPath, tb.TempPath);
    EXPECT_EQ(FileBytes(ta.TempPath), a.Data.left(1060));
    EXPECT_EQ(FileBytes(tb.TempPath), b.Data.left(1060));

    // A name the table holds stays taken after its file has gone from the
    // disk; an id of the next second begins its own names.
    ASSERT_TRUE(QFile::remove(ta.TempPath));
    // c's name must not reuse a's name even though a's file is gone, since the transfer table
    // still holds it.
    FileToSend c = ThreeChunks();
    c.FileID = 20240315101530.5;
    FeedChunk(c, 0);
    const QString tc = IncomingCopy(c.FileID).TempPath;
    EXPECT_NE(tc, ta.TempPath);
    EXPECT_NE(tc, tb.TempPath);
    FileToSend d = ThreeChunks();
    d.FileID = 20240315101530.625;
    FeedChunk(d, 0);
    // d's stem moves on to the following second, "0020240315101531".
    EXPECT_EQ(IncomingCopy(d.FileID).TempPath, OwnTempPath("0020240315101531"));
}

TEST_F(ChunkHandler, SealedChunksOpenOnlyWithTheSameKeysAndTheirOwnIndex)
{
    // The receiver's keys come from this passphrase; chunks built afterwards are sealed with the
    // same keys.
    ASSERT_TRUE(crypto::DeriveCryptoKeys("shared secret", 13));
    FileToSend file;
    file.Mode = kModeSealedFile;
    // 1024 + 1134 fills chunks 0 and 1 of a sealed file, so chunk 2 carries 10 bytes at offset
    // 2158.
    file.Data = Contents(1024 + 1134 + 10);
    FeedChunk(file, 0);
    FeedChunk(file, 2);
    IncomingTransfer t = IncomingCopy(file.FileID);
    EXPECT_EQ(t.Encrypted, 1);
    EXPECT_EQ(t.ChunksWritten, 2u);
    const QByteArray onDisk = FileBytes(t.TempPath);
    EXPECT_EQ(onDisk.left(1024), file.Data.left(1024));
    EXPECT_EQ(onDisk.mid(2158), file.Data.mid(2158));
    EXPECT_EQ(LinesStartingWith(QStringLiteral("\U0001F512 Received & decrypted first chunk for \"notes.txt\"")), 1u);

    // Chunk 1 sealed as if it were chunk 2 (a replayed frame), and chunk 1
    // with one bit of its tag flipped: neither opens, neither counts as in,
    // and neither keeps the transfer alive; one line for the transfer.
    const std::uint32_t tickBefore = IncomingCopy(file.FileID).LastChunkTick;
    FClock->advance(300);
    // The third argument seals chunk 1 under index 2, so opening it as chunk 1 must fail.
    Feed(ChunkDatagram(file, 1, 2u), kBobSource);
    QByteArray damaged = ChunkDatagram(file, 1);
    damaged[31 + 1170 - 1] = static_cast<char>(damaged[31 + 1170 - 1] ^ 0x01); // the tag's last byte
    Feed(damaged, kBobSource);
    t = IncomingCopy(file.FileID);
    EXPECT_EQ(t.ChunksWritten, 2u);
    EXPECT_EQ(t.ReceivedChunks.Count(), 2u);
    EXPECT_FALSE(t.ReceivedChunks.Test(1));
    // A chunk that does not open leaves the idle tick where it was, 300 ms behind the clock.
    EXPECT_EQ(t.LastChunkTick, tickBefore);
    // Two failed chunks of one transfer leave exactly one line, which names the first of them.
    EXPECT_EQ(LinesStartingWith(QStringLiteral("\u26A0\uFE0F [Decryption Failed] Chunk #1 for \"notes.txt\" - check passphrase")), 1u);
    EXPECT_EQ(LinesStartingWith(QStringLiteral("\u26A0\uFE0F [Decryption Failed]")), 1u);
    {
        // The failure sets are shared state read under g_IncomingLock.
        CriticalSectionGuard guard(g_IncomingLock);
        // Only a first chunk that fails to open puts the transfer's key into the failed set; later
        // chunks of a known transfer do not.
        EXPECT_EQ(g_DecryptFailedIds.count(BobKey(file.FileID)), 0u);
    }
    // The real chunk 1 is still taken when it comes again.
    FeedChunk(file, 1);
    t = IncomingCopy(file.FileID);
    // The genuine chunk 1 completes the file, so the temporary file now matches the data byte for
    // byte.
    EXPECT_EQ(t.ChunksWritten, 3u);
    EXPECT_EQ(FileBytes(t.TempPath), file.Data);
}

TEST_F(ChunkHandler, ASealedFileFromAnotherPassPhraseLeavesNoRecord)
{
    // The chunks are built under one passphrase and fed after the keys are derived from another,
    // so none will open.
    ASSERT_TRUE(crypto::DeriveCryptoKeys("their secret", 12));
    FileToSend file;
    file.Mode = kModeSealedFile;
    file.Data = Contents(1024 + 1134 + 10);
    const QByteArray first = ChunkDatagram(file, 0);
    const QByteArray second = ChunkDatagram(file, 1);
    ASSERT_TRUE(crypto::DeriveCryptoKeys("our secret", 10));
    // Resetting the peak means the comparison below sees only what feeding these datagrams
    // allocates.
    ReceivedChunkBitmap::ResetPeakBytes();
    const std::size_t heldBefore = ReceivedChunkBitmap::HeldBytes();
    Feed(first, kBobSource);
    Feed(first, kBobSource);
    Feed(second, kBobSource);
    EXPECT_FALSE(HasIncoming(file.FileID));
    // A first chunk that does not open never allocates a chunk map, so the peak stays at the level
    // before feeding.
    EXPECT_EQ(ReceivedChunkBitmap::PeakHeldBytes(), heldBefore);
    EXPECT_TRUE(QDir(FDownload + QStringLiteral("/FILES")).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
    // One line for the transfer; its later chunks go without lines.
    EXPECT_EQ(StatusLines(), std::vector<QString>{QStringLiteral(
                                 "\u26A0\uFE0F [Decryption Failed] Chunk #0 for \"notes.txt\" - check passphrase")});
    EXPECT_EQ(Posted(WM_FILES_REFRESH).size(), 0u);
    CriticalSectionGuard guard(g_IncomingLock);
    // The key is remembered, which is why the repeated first chunk and chunk 1 add no further
    // lines.
    EXPECT_EQ(g_DecryptFailedIds.count(BobKey(file.FileID)), 1u);
}

TEST_F(ChunkHandler, FirstChunksThatDoNotOpenAreRememberedWithinABound)
{
    ASSERT_TRUE(crypto::DeriveCryptoKeys("their secret", 12));
    FileToSend file;
    file.Mode = kModeSealedFile;
    file.Data = Contents(100);
    std::vector<QByteArray> firsts;
    // Fifty more distinct first chunks than the set keeps, one per second of file id.
    for (std::size_t i = 0; i < kDecryptFailedIdsKept + 50; ++i) {
        file.FileID = 20240315101530.0 + double(i);
        firsts.push_back(ChunkDatagram(file, 0));
    }
    ASSERT_TRUE(crypto::DeriveCryptoKeys("our secret", 10));
    for (const QByteArray& datagram : firsts)
        Feed(datagram, kBobSource);
    CriticalSectionGuard guard(g_IncomingLock);
    // The set stops at its bound and no transfer record is made for any of them.
    EXPECT_EQ(g_DecryptFailedIds.size(), kDecryptFailedIdsKept);
    EXPECT_TRUE(g_IncomingTransfers.empty());
    // The newest are kept, the oldest forgotten.
    EXPECT_EQ(g_DecryptFailedIds.count(BobKey(file.FileID)), 1u);
    EXPECT_EQ(g_DecryptFailedIds.count(BobKey(20240315101530.0)), 0u);
    // Lines are capped per report window however many transfers fail.
    EXPECT_LE(LinesStartingWith(QStringLiteral("\u26A0\uFE0F [Decryption Failed]")), std::size_t(kReportLinesPerWindow));
}

TEST_F(ChunkHandler, AnUncreatableTemporaryFileLeavesTheIdleClockAlone)
{
    FileToSend file = ThreeChunks();
    // A plain file where the folder of the temporary files should be.
    ASSERT_TRUE(QDir().mkpath(FDownload));
    QFile blocker(FDownload + QStringLiteral("/FILES"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    FeedChunk(file, 0);
    const IncomingTransfer t = IncomingCopy(file.FileID);
    // The record exists, but with no file created its idle tick stays at 0, nothing counts as
    // received, and no refresh is posted.
    EXPECT_EQ(t.LastChunkTick, 0u);
    EXPECT_EQ(t.ReceivedChunks.Count(), 0u);
    EXPECT_EQ(LinesStartingWith(QStringLiteral("\u26A0\uFE0F Cannot create temp file: ")), 1u);
    EXPECT_EQ(Posted(WM_FILES_REFRESH).size(), 0u);
}

// Whatever has the temporary name already (left by an earlier run, or put
// there by another account) is neither written nor followed: the transfer
// moves on to the next name and the thing at the name stays as it was.
struct PlantedName {
    const char* name;
    void (*plant)(const QString& path, const QString& outside);
};

const PlantedName kPlantedNames[] = {
    {"stale_file", [](const QString& path, const QString&) {
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write("stale");
     }},
    {"folder", [](const QString& path, const QString&) { ASSERT_TRUE(QDir().mkpath(path)); }},
    {"link_to_a_file_outside", [](const QString& path, const QString& outside) {
         ASSERT_EQ(::symlink(outside.toUtf8().constData(), path.toUtf8().constData()), 0);
     }},
    {"dangling_link", [](const QString& path, const QString& outside) {
         // The link points at a name that does not exist; following it would create that file.
         ASSERT_EQ(::symlink((outside + QStringLiteral(".new")).toUtf8().constData(), path.toUtf8().constData()), 0);
     }},
};

class PlantedNames : public ChunkHandler, public ::testing::WithParamInterface<PlantedName> {};

TEST_P(PlantedNames, AreNeitherWrittenNorFollowed)
{
    FileToSend file = ThreeChunks();
    const QString outside = QString::fromStdString(FFolder) + QStringLiteral("victim.txt");
    {
        QFile victim(outside);
        ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
        victim.write("precious");
    }
    ASSERT_TRUE(QDir().mkpath(FDownload + QStringLiteral("/FILES")));
    // The thing is planted at the first name the transfer would use.
    const QString planted = OwnTempPath("0020240315101530");
    GetParam().plant(planted, outside);
    FeedAll(file);
    const IncomingTransfer t = IncomingCopy(file.FileID);
    // The occupied name is skipped and the next one, with the "_1" suffix, is taken.
    EXPECT_EQ(t.TempPath, OwnTempPath("0020240315101530_1"));
    EXPECT_EQ(t.ChunksWritten, 3u);
    EXPECT_EQ(FileBytes(t.TempPath), file.Data);
    // The file outside keeps its contents, so no link was written through.
    EXPECT_EQ(FileBytes(outside), "precious");
    EXPECT_FALSE(QFile::exists(outside + QStringLiteral(".new")));
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedNames, ::testing::ValuesIn(kPlantedNames), testsupport::RowName{});

TEST_F(ChunkHandler, AReopenedTemporaryFileMustBeTheOneThatWasCreated)
{
    FileToSend file = ThreeChunks();
    FeedChunk(file, 0);
    const QString tempPath = IncomingCopy(file.FileID).TempPath;
    {
        CriticalSectionGuard guard(g_IncomingLock);
        // Closing the descriptor forces the next chunk to reopen the file by path.
        CloseTransferTempFile(g_IncomingTransfers.at(BobKey(file.FileID))); // as a receiver restart does
    }
    // Another file put in its place meanwhile.
    ASSERT_TRUE(QFile::remove(tempPath));
    {
        QFile other(tempPath);
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("someone else's");
    }
    FeedChunk(file, 1);
    // The reopened file is not the one created, so it is refused: the other file keeps its
    // contents and the chunk is not counted.
    EXPECT_EQ(FileBytes(tempPath), "someone else's");
    EXPECT_EQ(IncomingCopy(file.FileID).ChunksWritten, 1u);
    EXPECT_EQ(LinesStartingWith(QStringLiteral("\u26A0\uFE0F Cannot create temp file: ") + tempPath), 1u);
}

TEST_F(ChunkHandler, ReceiverShutdownClosesTheFileAndARestartKeepsItsChunks)
{
    FileToSend file = ThreeChunks();
    FeedChunk(file, 0);
    const QString tempPath = IncomingCopy(file.FileID).TempPath;
    // The receiver thread needs a read port before it can start.
    g_ReadPort.store(47620);
    ASSERT_TRUE(FThread->Start());
    // Stopping the receiver closes each open temporary file, shown by the descriptor of -1, while
    // the record keeps its chunks.
    FThread->Terminate();
    ASSERT_TRUE(FThread->WaitFor(10000));
    {
        const IncomingTransfer t = IncomingCopy(file.FileID);
        EXPECT_EQ(t.TempFile, -1);
        EXPECT_EQ(t.ChunksWritten, 1u);
    }
    EXPECT_EQ(FileBytes(tempPath), file.Data.left(1060));

    // A new receiver (a read-port change) goes on with the same file.
    FThread = MakeNodeReceiver(FSink.get());
    FeedChunk(file, 1);
    FeedChunk(file, 2);
    EXPECT_EQ(FileBytes(tempPath), file.Data);
}

// A transfer reserves the most its chunk map can come to: one whose reserve
// would pass the budget waits, and is asked for again once it fits.
TEST_F(ChunkHandler, AFirstChunkWhoseMapReserveWouldPassTheBudgetWaitsForRoom)
{
    AddBob();
    // The sweep asks the sender for the first chunk again, which needs the send socket opened
    // here.
    g_WritePort.store(kOwnWritePort);
    ASSERT_TRUE(EnsureSendSocket());
    ::Admission& admission = Files().Chunks().Admit;
    const FileToSend file = ThreeChunks();
    // A budget one byte below this file's worst-case map makes its first chunk wait instead of
    // starting.
    admission.MapBudget = ReceivedChunkBitmap::WorstCaseBytes(ChunkCount(file)) - 1;
    FeedChunk(file, 0);
    EXPECT_FALSE(HasIncoming(file.FileID));
    // The budget is shown in whole MB rounded down, so a budget of a few bytes shows as 0 MB.
    EXPECT_EQ(LinesStartingWith(QStringLiteral("File 'notes.txt' waits for room: the chunk maps of the transfers in "
                                               "progress would pass 0 MB; it is taken when room frees.")),
              1u);
    // With the full budget restored, the sweep finds room and marks the waiting entry as fetching.
    admission.MapBudget = kChunkMapBudgetBytes;
    Sweep();
    ASSERT_TRUE(admission.IsWaiting(BobKey(file.FileID)));
    EXPECT_TRUE(admission.Waiting().at(BobKey(file.FileID)).Fetching);
    FeedChunk(file, 0); // the sender's answer
    EXPECT_TRUE(HasIncoming(file.FileID));
    // The reservation is the worst-case map size of this transfer, not the size its map has now.
    EXPECT_EQ(admission.ReservedBytes(), ReceivedChunkBitmap::WorstCaseBytes(ChunkCount(file)));
}

TEST_F(ChunkHandler, LaterChunksOfUnknownTransfersAreReportedWithinABound)
{
    AddBob();
    FileToSend file = ThreeChunks();
    const double base = 20240315101530.0;
    // 500 more unknown transfers than the warned set keeps.
    const std::size_t sent = kWarnedFileIdsKept + 500;
    for (std::size_t i = 0; i < sent; ++i) {
        file.FileID = base + double(i);
        FeedChunk(file, 1);
        FeedChunk(file, 2); // the same transfer again: never a second line
    }
    // The warned set stops at its bound, and lines stop at the per-window cap.
    EXPECT_EQ(Files().Chunks().WarnedFileIds.size(), kWarnedFileIdsKept);
    const QString line = QStringLiteral("Discarding chunks from Bob: initial metadata not yet received.");
    EXPECT_EQ(LinesStartingWith(line), std::size_t(kReportLinesPerWindow));
    EXPECT_EQ(StatusLines().size(), std::size_t(kReportLinesPerWindow));

    // The next window tells how many were held back.
    FClock->advance(kReportWindowMs);
    ForgetMessages();
    file.FileID = base + 1e6;
    FeedChunk(file, 1);
    // The line of the new window comes first, followed by a count of the lines held back in the
    // previous window.
    EXPECT_EQ(StatusLines(), (std::vector<QString>{line, QStringLiteral("(%1 similar lines not shown)")
                                                             .arg(sent - kReportLinesPerWindow)}));
    // Its first chunk makes the transfer known; its later chunks are taken.
    FeedChunk(file, 0);
    FeedChunk(file, 1);
    // Once its first chunk arrives, the transfer is known, its chunk 1 is written, and its key
    // leaves the warned set.
    EXPECT_EQ(IncomingCopy(file.FileID).ChunksWritten, 2u);
    EXPECT_EQ(Files().Chunks().WarnedFileIds.count(BobKey(file.FileID)), 0u);
}

// A file size and the disk space in MB expected for it.
struct SpaceFigure {
    std::uint64_t fileSize;
    std::int64_t diskNeedMB;
};

TEST(IncomingSpaceNeeds, DiskNeedIsTheSizeInWholeMiBRoundedUpPlus100)
{
    // 1 and 1048576 bytes are one MiB each, 1048577 rounds up to 2, and 59055800320 bytes are
    // 56320 MiB; each gets 100 added.
    const SpaceFigure rows[] = {{1, 101}, {1048576, 101}, {1048577, 102}, {59055800320ull, 56420}};
    for (const SpaceFigure& row : rows)
        EXPECT_EQ(IncomingDiskNeedMB(row.fileSize), row.diskNeedMB) << row.fileSize;
    // The chunk map of a file at the limit: one bit per chunk.
    EXPECT_EQ(ChunkMapMemoryNeedMB(50475043), 7);
    EXPECT_EQ(ChunkMapMemoryNeedMB(1), 1);
}

// A node killed mid-transfer leaves its temporary files behind; the next
// start removes those of a process that is gone, and none that a running
// node may still write: this process's, another live process's, one a node
// holds open (it keeps each open one locked, also from another pid
// namespace), nor anything not named as the node names its own.
TEST_F(ChunkHandler, AtStartTheTemporaryFilesOfAProcessThatIsGoneAreRemoved)
{
    // The forked child exits at once and is reaped, leaving a pid that is known to belong to no
    // running process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const QString folder = FilesPath(QString());
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto named = [&](const QString& stem, long pid) {
        return FilesPath(QStringLiteral(".tmp_%1.p%2.dat").arg(stem).arg(pid));
    };
    const QString gone = named(QStringLiteral("0020240315101530"), child);
    const QString goneSuffixed = named(QStringLiteral("0020240315101530_3"), child);
    const QString goneHeld = named(QStringLiteral("0020240315101531"), child);
    // The parent of this process is alive, so its file must stay.
    const QString live = named(QStringLiteral("0020240315101532"), long(::getppid()));
    const QString own = named(QStringLiteral("0020240315101533"), long(::getpid()));
    // Without the ".p<pid>" part the name is not one the node would give its own files, so it is
    // left alone.
    const QString unnumbered = FilesPath(QStringLiteral(".tmp_0020240315101534.dat"));
    const QString received = FilesPath(QStringLiteral("notes.p1.dat"));
    // A link named like a gone process's temporary file, pointing at the received file; neither
    // the link nor its target may be removed.
    const QString link = named(QStringLiteral("0020240315101535"), child);
    for (const QString& path : {gone, goneSuffixed, goneHeld, live, own, unnumbered, received}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("chunks");
    }
    ASSERT_EQ(::symlink(received.toUtf8().constData(), link.toUtf8().constData()), 0);
    platform::FileDescriptor held(platform::OpenExistingNoFollow(goneHeld.toStdString()));
    ASSERT_TRUE(held.Valid());
    // Holding the lock on goneHeld stands in for a node, possibly in another pid namespace, that
    // is still writing it.
    ASSERT_TRUE(platform::LockWithoutWaiting(held.Get()));

    const std::vector<QString> removed = RemoveCutShortTempFiles(folder);
    std::vector<QString> sorted = removed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<QString>{gone, goneSuffixed}));
    for (const QString& path : {gone, goneSuffixed})
        EXPECT_FALSE(QFileInfo::exists(path));
    for (const QString& path : {goneHeld, live, own, unnumbered, received})
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    held.Reset();
    // Once the descriptor is released, the lock is gone and the file is removed.
    EXPECT_EQ(RemoveCutShortTempFiles(folder), std::vector<QString>{goneHeld}) << "once nobody holds it";
}

// The transfer's own temporary file is held locked while it is open, so a
// node starting beside a running one leaves it alone.
TEST_F(ChunkHandler, ATemporaryFileBeingWrittenIsHeldLocked)
{
    // The peer is added by UID and nickname so the first chunk is matched and its file is created.
    AddPeer(kBobUid, QStringLiteral("Bob"));
    FileToSend file;
    file.Data = Contents(3000);
    FeedChunk(file, 0);
    const QString temp = IncomingCopy(file.FileID).TempPath;
    platform::FileDescriptor other(platform::OpenExistingNoFollow(temp.toStdString()));
    ASSERT_TRUE(other.Valid());
    // The node holds the lock on its open temporary file, so a second lock attempt fails without
    // waiting.
    EXPECT_FALSE(platform::LockWithoutWaiting(other.Get()));
}

} // namespace
} // namespace incomingtest
