/*
 * Checks the fixed-size little-endian record files of the transfer lists: sent files in 610-byte
 * records, received files in 594-byte records and receive times in 20-byte records. The helpers
 * below write records byte by byte from the layout, so each encoder, loader, trimmer and restorer
 * is compared against bytes built independently of it. The tests read and write the .dat files
 * through WriteBytes and ReadBytes in the folder that NodeFolderFixture provides. The restore
 * tests inspect g_ReceivedTransfers and g_ReceivedWhen under g_IncomingLock. Together the tests
 * pin down truncation, size clamping, dropping of torn or non-finite records, the fifty-record
 * limit and ordering.
 */
#include "core/Globals.h"
#include "core/LittleEndian.h"
#include "platform/Clock.h"
#include "support/NodeFolderFixture.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferRecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using testsupport::NodeFolderFixture;

// Views the array's bytes as writable uint8_t for the LittleEndian put helpers; the pointer is
// valid only while the array is neither resized nor destroyed.
std::uint8_t* Data(QByteArray& b) { return reinterpret_cast<std::uint8_t*>(b.data()); }

// Records written by hand from the layout, not through the encoders.
QByteArray SentRecordByHand(double id, const QString& name, std::uint32_t size, std::uint32_t chunks, const QString& nick,
                            std::uint16_t year, std::uint16_t second)
{
    // 610 zeroed bytes: the double id at 0, then the name as UTF-16 units from 8 up to 528 (260
    // units of room), the size at 528, the chunk count at 532, the nickname from 536 up to 598 (31
    // units of room), and six 16-bit date parts at 598..609. Name and nickname units that are not
    // written stay zero.
    QByteArray b(610, '\0');
    LittleEndian::putDouble(Data(b), id);
    // Each QChar becomes one 16-bit unit, so character i lands at byte 8 + 2i, and the name must
    // fit in the 520 bytes before 528.
    for (qsizetype i = 0; i < name.size(); ++i)
        LittleEndian::put16(Data(b) + 8 + 2 * i, name.at(i).unicode());
    LittleEndian::put32(Data(b) + 528, size);
    LittleEndian::put32(Data(b) + 532, chunks);
    for (qsizetype i = 0; i < nick.size(); ++i)
        LittleEndian::put16(Data(b) + 536 + 2 * i, nick.at(i).unicode());
    LittleEndian::put16(Data(b) + 598, year);
    // Month, day, hour and minute are fixed at 2, 3, 4 and 5; with year 2024 and second 6 the
    // record matches the text 2024-02-03 04:05:06.
    LittleEndian::put16(Data(b) + 600, 2);
    LittleEndian::put16(Data(b) + 602, 3);
    LittleEndian::put16(Data(b) + 604, 4);
    LittleEndian::put16(Data(b) + 606, 5);
    LittleEndian::put16(Data(b) + 608, second);
    return b;
}
QByteArray ReceivedRecordByHand(double id, const QString& name, std::uint32_t size, const QString& nick)
{
    // The received record has the same id, name and size positions as the sent record but no chunk
    // count, so its nickname starts at 532 and runs to the end: 62 bytes, or 31 units of room.
    QByteArray b(594, '\0');
    LittleEndian::putDouble(Data(b), id);
    for (qsizetype i = 0; i < name.size(); ++i)
        LittleEndian::put16(Data(b) + 8 + 2 * i, name.at(i).unicode());
    LittleEndian::put32(Data(b) + 528, size);
    for (qsizetype i = 0; i < nick.size(); ++i)
        LittleEndian::put16(Data(b) + 532 + 2 * i, nick.at(i).unicode());
    return b;
}
QByteArray WhenRecordByHand(double id, std::uint16_t day)
{
    // A receive-time record is the double id followed by six 16-bit parts: year 2024, January, the
    // given day, and 13:14:15. Day 2 therefore reads back as 2024-01-02 13:14:15.
    QByteArray b(20, '\0');
    LittleEndian::putDouble(Data(b), id);
    const std::uint16_t parts[] = {2024, 1, day, 13, 14, 15};
    for (int i = 0; i < 6; ++i)
        LittleEndian::put16(Data(b) + 8 + 2 * i, parts[i]);
    return b;
}

// Provides the folder in which ReadBytes and WriteBytes find the .dat files.
class TransferRecordsTest : public NodeFolderFixture {};

TEST_F(TransferRecordsTest, SentFileSavedBytesMatchTheLayout)
{
    // The id has a fractional part, so the byte comparison would catch any rounding of the stored
    // double.
    SentFileEntry e{20240102030405.5, QStringLiteral("report.pdf"), 1234, 2, QString(), QStringLiteral("2024-02-03 04:05:06")};
    ASSERT_TRUE(AppendSentFile(e));
    // An empty nickname is stored as "?".
    EXPECT_EQ(ReadBytes("SentFiles.dat"),
              SentRecordByHand(20240102030405.5, QStringLiteral("report.pdf"), 1234, 2, QStringLiteral("?"), 2024, 6));
    // Loading turns the six date parts back into DateText, and it returns the stored "?" rather
    // than the empty nickname.
    std::vector<SentFileEntry> back;
    ASSERT_TRUE(LoadSentFiles(back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].PeerNick, QStringLiteral("?"));
    EXPECT_EQ(back[0].DateText, QStringLiteral("2024-02-03 04:05:06"));
}

TEST_F(TransferRecordsTest, SentFileFieldsAreCutToTheirWidths)
{
    // Each row gives a date text and the text expected after a round trip through the record's six
    // numeric date parts.
    struct Row { const char* name; QString date; QString loaded; };
    const Row rows[] = {
        {"EighteenCharactersGiveZeros", QStringLiteral("2024-02-03 04:05:0"), QStringLiteral("0000-00-00 00:00:00")},
        {"NonNumbersGiveZeros", QStringLiteral("yyyy-02-xx 04:05:06"), QStringLiteral("0000-02-00 04:05:06")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A 300-character name and a 40-character nickname both exceed their field widths; the
        // round trip must keep 259 and 30 of them, one unit short of each field's room.
        SentFileEntry e{1.0, QString(300, 'n'), 1, 1, QString(40, 'p'), row.date};
        SentFileRecord r;
        // This is a full round trip: entry to record struct, struct to bytes, bytes to struct and
        // struct to entry, without touching any file.
        SentFileToRecord(e, r);
        const SentFileEntry back = SentFileFromRecord(DecodeSentFileRecord(
            reinterpret_cast<const std::uint8_t*>(EncodeSentFileRecord(r).constData())));
        EXPECT_EQ(back.FileName, QString(259, 'n'));
        EXPECT_EQ(back.PeerNick, QString(30, 'p'));
        // An 18-character date is one character short of the format, so every part becomes zero.
        // In the other row only the non-numeric year and day are zeroed, and the numeric parts
        // survive.
        EXPECT_EQ(back.DateText, row.loaded);
    }
}

TEST_F(TransferRecordsTest, SentFilesTornOrNonFiniteRecordsAreDropped)
{
    // Three records: a good one (610 bytes), one with a NaN id (610 bytes) and the first 300 bytes
    // of a third, 1,520 bytes in all.
    QByteArray bytes = SentRecordByHand(1, "a", 1, 1, "n", 2024, 1)
                       + SentRecordByHand(std::numeric_limits<double>::quiet_NaN(), "nan", 1, 1, "n", 2024, 1)
                       + SentRecordByHand(2, "b", 1, 1, "n", 2024, 1).left(300);
    WriteBytes("SentFiles.dat", bytes);
    std::vector<SentFileEntry> back;
    ASSERT_TRUE(LoadSentFiles(back));
    // Only "a" survives: the NaN record is skipped, and the 300-byte tail is shorter than one
    // record.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].FileName, QStringLiteral("a"));
    // The next append cuts the torn record off first, so it stays readable.
    ASSERT_TRUE(AppendSentFile(SentFileEntry{3, "c", 1, 1, "n", "2024-01-01 00:00:00"}));
    ASSERT_TRUE(LoadSentFiles(back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].FileName, QStringLiteral("c"));
    // 1,520 bytes minus the 300 torn bytes, plus a new 610, gives 1,830 = 3 x 610. The NaN record
    // stays on disk and is only skipped on load, which is why exactly two entries come back.
    EXPECT_EQ(ReadBytes("SentFiles.dat").size(), 3 * 610);
}

TEST_F(TransferRecordsTest, MissingFilesGiveEmptyResults)
{
    // The output containers start non-empty, so each loader must clear them even when its file is
    // absent.
    std::vector<SentFileEntry> sent{SentFileEntry{}};
    EXPECT_TRUE(LoadSentFiles(sent));
    EXPECT_TRUE(sent.empty());
    std::vector<ReceivedFileRecord> received{ReceivedFileRecord{}};
    // A missing received-files file reports failure, unlike the sent-files and receive-time
    // loaders, but it still leaves the vector empty.
    EXPECT_FALSE(LoadReceivedFiles(received));
    EXPECT_TRUE(received.empty());
    std::map<double, QString> when{{1.0, "x"}};
    EXPECT_TRUE(LoadReceivedWhen(when));
    EXPECT_TRUE(when.empty());
    // Trimming a file that does not exist counts as success.
    EXPECT_TRUE(TrimSentFiles());
    EXPECT_TRUE(TrimReceivedFiles());
    EXPECT_TRUE(TrimReceivedWhen());
}

TEST_F(TransferRecordsTest, TrimSentFilesKeepsTheFiftyLargestIds)
{
    struct Row { const char* name; int records; bool rewritten; };
    // Fifty records is exactly the limit and must leave the file byte for byte as it was;
    // fifty-one records force a rewrite.
    const Row rows[] = {{"FiftyAreLeftAlone", 50, false}, {"FiftyOneKeepTheLargest", 51, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QByteArray bytes;
        for (int i = 0; i < row.records; ++i) {
            // Out of order: 0, 26, 1, 27, ... so the smallest id sits first.
            const double id = (i % 2 == 0) ? i / 2 : 26 + i / 2;
            bytes += SentRecordByHand(id, QString::number(id), 1, 1, "n", 2024, 1);
        }
        WriteBytes("SentFiles.dat", bytes);
        ASSERT_TRUE(TrimSentFiles());
        const QByteArray after = ReadBytes("SentFiles.dat");
        if (!row.rewritten) {
            // At fifty records the file is not rewritten, not even reordered.
            EXPECT_EQ(after, bytes);
            continue;
        }
        std::vector<SentFileEntry> back;
        ASSERT_TRUE(LoadSentFiles(back));
        ASSERT_EQ(back.size(), 50u);
        for (std::size_t i = 0; i < back.size(); ++i)
            EXPECT_EQ(back[i].FileID, double(50 - i)) << i; // largest first; 0 is gone
    }
}

TEST_F(TransferRecordsTest, TrimSentFilesIsStableForEqualIds)
{
    // Fifty-two records all carry id 7; only their names, "0" to "51", tell them apart.
    QByteArray bytes;
    for (int i = 0; i < 52; ++i)
        bytes += SentRecordByHand(7, QString::number(i), 1, 1, "n", 2024, 1);
    WriteBytes("SentFiles.dat", bytes);
    ASSERT_TRUE(TrimSentFiles());
    std::vector<SentFileEntry> back;
    ASSERT_TRUE(LoadSentFiles(back));
    ASSERT_EQ(back.size(), 50u);
    // Among equal ids the trim keeps file order and drops the last two records, "50" and "51".
    EXPECT_EQ(back.front().FileName, "0");
    EXPECT_EQ(back.back().FileName, "49");
}

TEST_F(TransferRecordsTest, ReceivedFileAppendStoresAndTrims)
{
    // Fifty-one appends of ids 1..51; the fifty-first takes the count past fifty.
    for (int i = 1; i <= 51; ++i) {
        IncomingTransfer t;
        t.FileID = i;
        t.FileName = QStringLiteral("f%1").arg(i);
        // 5,000,000,000 does not fit in the 32-bit size field, so the record must hold 0xFFFFFFFF.
        t.FileSize = (i == 51) ? 5000000000ull : std::uint64_t(i);
        // The nickname is 35 characters long and is cut to 30 in the record.
        t.SenderNick = QString(35, 's');
        ASSERT_TRUE(AppendReceivedFile(t));
    }
    const QByteArray bytes = ReadBytes("ReceivedFiles.dat");
    ASSERT_EQ(bytes.size(), 50 * 594); // the 51st append trimmed the oldest away
    // The last record is the newest append, with the clamped size and the nickname cut to 30
    // characters.
    EXPECT_EQ(bytes.right(594), ReceivedRecordByHand(51, "f51", 0xFFFFFFFFu, QString(30, 's')));
    std::vector<ReceivedFileRecord> back;
    ASSERT_TRUE(LoadReceivedFiles(back));
    ASSERT_EQ(back.size(), 50u);
    // Id 1, the oldest, was trimmed away, so the first loaded record is id 2.
    EXPECT_EQ(back.front().FileID, 2.0);
}

// A file of this run from one peer.
TransferKey BobKey(double id) { return TransferKey{0x7F000001u, id}; }

// The restored entries of a FileID, in key order.
std::vector<FinishedFile> RestoredOf(double id)
{
    // Starting at address 0 finds the first key of this FileID, which relies on keys ordering by
    // FileID before Address. The loop stops at the first key of another FileID and keeps only
    // entries whose address marks them as restored. The caller holds g_IncomingLock.
    std::vector<FinishedFile> entries;
    for (auto it = g_ReceivedTransfers.lower_bound(TransferKey{0, id});
         it != g_ReceivedTransfers.end() && it->first.FileID == id; ++it)
        if (IsRestoredAddress(it->first.Address))
            entries.push_back(it->second);
    return entries;
}

TEST_F(TransferRecordsTest, RestoreTakesTheLastFiftyAndSkipsFilesOfThisRun)
{
    QByteArray bytes;
    // Ids 1..100, all with nickname "peer"; the last one carries the largest 32-bit size.
    for (int i = 1; i <= 100; ++i)
        bytes += ReceivedRecordByHand(i, QStringLiteral("r%1").arg(i), i == 100 ? 0xFFFFFFFFu : 10, "peer");
    // 17 junk bytes follow the last full record, fewer than one record's worth.
    WriteBytes("ReceivedFiles.dat", bytes + QByteArray(17, 'x')); // and a torn tail
    {
        // Finished in this run before the restore, so recorded already.
        CriticalSectionGuard guard(g_IncomingLock);
        FinishedFile known;
        known.FileID = 60;
        known.FileName = "r60";
        known.SenderNick = "peer";
        // This entry has the same id, name and nickname as record 60 of the file, but its key is
        // not a restored address.
        g_ReceivedTransfers[BobKey(60)] = known;
    }
    RestoreReceivedFiles();
    CriticalSectionGuard guard(g_IncomingLock);
    // Only the last fifty records, ids 51..100, are candidates. Record 60 is skipped because of
    // the entry already present, so 49 restored entries plus that entry make 50.
    EXPECT_EQ(g_ReceivedTransfers.size(), 50u);
    // The map's first key has id 51, so ids 1..50 were never restored.
    EXPECT_EQ(g_ReceivedTransfers.begin()->first.FileID, 51.0);
    // The skipped record left no restored entry for id 60, and RestoredOf does not count the entry
    // from this run.
    EXPECT_TRUE(RestoredOf(60).empty());
    ASSERT_EQ(RestoredOf(100).size(), 1u);
    const FinishedFile last = RestoredOf(100).front();
    EXPECT_EQ(last.FileName, "r100");
    EXPECT_EQ(last.SenderNick, "peer");
    // The 32-bit size comes back widened to 64 bits and unchanged, as 4,294,967,295.
    EXPECT_EQ(last.FileSize, 4294967295ull);
    // The record has no chunk count and no peer field, so a restored entry gets TotalChunks 1 and
    // PeerIp 0.
    EXPECT_EQ(last.TotalChunks, 1);
    EXPECT_EQ(last.PeerIp, 0u);
}

// Two peers' files of one FileID (the record holds no address): both are
// kept and listed, each with the time of its FileID; a file of this run of
// that id from a real address is a third entry with its own time.
TEST_F(TransferRecordsTest, TwoRecordsOfOneFileIdAreBothRestoredWithTheirTimes)
{
    // Records for ids 5, 5 and 6, in that order, none of them carrying an address.
    WriteBytes("ReceivedFiles.dat", ReceivedRecordByHand(5, "from-bob.txt", 10, "Bob")
                                        + ReceivedRecordByHand(5, "from-carl.txt", 20, "Carl")
                                        + ReceivedRecordByHand(6, "other.txt", 30, "Bob"));
    // The times are day 1 and then day 2 for id 5, and day 3 for id 6. The later record of id 5
    // wins, so both restored entries of id 5 get day 2.
    WriteBytes("ReceivedWhen.dat", WhenRecordByHand(5, 1) + WhenRecordByHand(5, 2) + WhenRecordByHand(6, 3));
    {
        CriticalSectionGuard guard(g_IncomingLock);
        FinishedFile live;
        live.FileID = 5;
        live.FileName = "live.txt";
        // A live entry of id 5 under a real address, with a name that differs from both records.
        g_ReceivedTransfers[BobKey(5)] = live;
        g_ReceivedWhen[BobKey(5)] = QStringLiteral("2024-03-15 10:15:30");
    }
    RestoreReceivedFiles();
    RestoreReceivedWhen();
    CriticalSectionGuard guard(g_IncomingLock);
    const std::vector<FinishedFile> five = RestoredOf(5);
    // Both records of id 5 are restored despite the live entry, and they are kept in file order.
    ASSERT_EQ(five.size(), 2u);
    EXPECT_EQ(five[0].FileName, "from-bob.txt");
    EXPECT_EQ(five[1].FileName, "from-carl.txt");
    // The map holds two restored entries of id 5, the live one of id 5 and the restored one of id
    // 6.
    EXPECT_EQ(g_ReceivedTransfers.size(), 4u);
    std::vector<QString> times;
    for (const auto& [key, text] : g_ReceivedWhen)
        times.push_back(text);
    // By key: the two restored of id 5, the live one of id 5, then id 6.
    EXPECT_EQ(times, (std::vector<QString>{QStringLiteral("2024-01-02 13:14:15"), QStringLiteral("2024-01-02 13:14:15"),
                                           QStringLiteral("2024-03-15 10:15:30"),
                                           QStringLiteral("2024-01-03 13:14:15")}));
    // The map is emptied here so these times do not reach later tests.
    g_ReceivedWhen.clear();
}

// Names from the file are a peer's choice: restored as they are shown, on one line.
TEST_F(TransferRecordsTest, RestoredNamesAreShownOnOneLine)
{
    // The name holds CR, LF and U+2028 (line separator); the nickname holds a tab and DEL.
    WriteBytes("ReceivedFiles.dat", ReceivedRecordByHand(1, QStringLiteral("a\r\nb\u2028.txt"), 10,
                                                         QStringLiteral("e\tve\x7f")));
    RestoreReceivedFiles();
    CriticalSectionGuard guard(g_IncomingLock);
    ASSERT_EQ(RestoredOf(1).size(), 1u);
    // Each line break, line separator and control character becomes one U+FFFD, so CR LF gives
    // two.
    EXPECT_EQ(RestoredOf(1).front().FileName, QStringLiteral("a\uFFFD\uFFFDb\uFFFD.txt"));
    EXPECT_EQ(RestoredOf(1).front().SenderNick, QStringLiteral("e\uFFFDve\uFFFD"));
}

TEST_F(TransferRecordsTest, ReceivedFilesShorterThanOneRecordFail)
{
    // 593 bytes, one byte short of a single received record.
    WriteBytes("ReceivedFiles.dat", QByteArray(593, '\0'));
    std::vector<ReceivedFileRecord> back;
    EXPECT_FALSE(LoadReceivedFiles(back));
    // Restoring from the same file adds nothing to g_ReceivedTransfers.
    RestoreReceivedFiles();
    CriticalSectionGuard guard(g_IncomingLock);
    EXPECT_TRUE(g_ReceivedTransfers.empty());
}

TEST_F(TransferRecordsTest, ReceivedWhenAppendTrimAndLoad)
{
    for (int i = 1; i <= 51; ++i) {
        platform::DateTime t;
        t.year = 2024;
        t.month = 1;
        // day = i % 28 + 1 keeps the day within 1..28; for id 2 the day is 3.
        t.day = i % 28 + 1;
        t.hour = 13;
        t.minute = 14;
        t.second = 15;
        ASSERT_TRUE(AppendReceivedWhen(i, t));
    }
    // Appending does not trim: all 51 records, 1,020 bytes, are still there.
    EXPECT_EQ(ReadBytes("ReceivedWhen.dat").size(), 51 * 20);
    ASSERT_TRUE(TrimReceivedWhen());
    const QByteArray bytes = ReadBytes("ReceivedWhen.dat");
    ASSERT_EQ(bytes.size(), 50 * 20);
    // The trim keeps the last fifty records, ids 2..51, so the file now starts with id 2 on day 3.
    EXPECT_EQ(bytes.left(20), WhenRecordByHand(2, 3));
    std::map<double, QString> when;
    ASSERT_TRUE(LoadReceivedWhen(when));
    EXPECT_EQ(when.size(), 50u);
    EXPECT_EQ(when.at(2), QStringLiteral("2024-01-03 13:14:15"));
}

TEST_F(TransferRecordsTest, ReceivedWhenLaterRecordWinsAndBadSizesAreRefused)
{
    // Two records for id 5: day 1, then day 9.
    WriteBytes("ReceivedWhen.dat", WhenRecordByHand(5, 1) + WhenRecordByHand(5, 9));
    std::map<double, QString> when;
    ASSERT_TRUE(LoadReceivedWhen(when));
    EXPECT_EQ(when.at(5), QStringLiteral("2024-01-09 13:14:15"));

    // Fifty good records are followed by ten stray bytes, and 1,010 is not a multiple of 20.
    QByteArray odd;
    for (int i = 0; i < 50; ++i)
        odd += WhenRecordByHand(i, 1);
    odd += QByteArray(10, '\0'); // 1,010 bytes
    WriteBytes("ReceivedWhen.dat", odd);
    // A size that is not a whole number of records makes the load fail, and it also clears the map
    // filled earlier in this test.
    EXPECT_FALSE(LoadReceivedWhen(when));
    EXPECT_TRUE(when.empty());
    // The trim reports success but leaves a badly sized file untouched, byte for byte.
    EXPECT_TRUE(TrimReceivedWhen());
    EXPECT_EQ(ReadBytes("ReceivedWhen.dat"), odd);
}

TEST(TransferRecordDecoders, HostileBytes)
{
    std::vector<SentFileEntry> sent;
    // 609 bytes, one short of a sent record, decode to no entries.
    DecodeSentFiles(QByteArray(609, '\xFF'), sent);
    EXPECT_TRUE(sent.empty());
    // All-ones FileIDs are NaN: skipped, never a map key.
    std::map<double, QString> when;
    // Forty bytes make two receive-time records; decoding succeeds but keeps neither.
    EXPECT_TRUE(DecodeReceivedWhen(QByteArray(40, '\xFF'), when));
    EXPECT_TRUE(when.empty());
    std::vector<ReceivedFileRecord> received;
    // One full received record whose id is NaN: its size is accepted, but the record is skipped as
    // an entry.
    EXPECT_TRUE(DecodeReceivedFiles(QByteArray(594, '\xFF'), received));
    EXPECT_TRUE(received.empty());
    // Empty input counts as a valid file with zero records.
    EXPECT_TRUE(DecodeReceivedWhen(QByteArray(), when));
}

} // namespace
