// Files of fixed-size records: whole records read from the head or the end,
// and appends that keep the records aligned whatever happened before.
#include "platform/FileIO.h"
#include "ScratchFolders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sys/stat.h>

using platformtest::ScratchMount;
using platformtest::TempFolder;

namespace {

// Record size used throughout: n whole records plus t torn bytes make a file of 4n + t bytes.
constexpr std::size_t kRecord = 4;

// Records "0000", "1111", ... then `torn` bytes of a record cut short.
std::string RecordBytes(int records, int torn = 0)
{
    // Record i is four copies of the digit i mod 10, so a record's bytes show its position; for
    // example, RecordBytes(2, 3) is "00001111ttt".
    std::string bytes;
    for (int i = 0; i < records; ++i)
        bytes += std::string(kRecord, char('0' + i % 10));
    return bytes + std::string(std::size_t(torn), 't');
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string FileContents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One read: the file is built from records and torn, and the expected output is a slice of the
// untorn file.
struct ReadCase {
    const char* name;
    int records;
    int torn;
    bool fromEnd;
    std::uint64_t maxBytes;
    int firstKept; // index of the first record read
    int keptCount;
};

void PrintTo(const ReadCase& row, std::ostream* os) { *os << row.name; }

// Traced: HeadStopsAtTheLimit reads 5 records with limit 8 and gets "00001111". With limit 11, two
// records take 8 bytes and a third would not fit whole, so two are kept.
// EndIsCountedFromTheLastWholeRecord has 23 bytes; the 3 torn bytes are skipped and the last 8
// whole-record bytes are records 3 and 4.
const ReadCase kReadCases[] = {
    {"EmptyFileReadsNothing", 0, 0, false, 100, 0, 0},
    {"HeadOfAShortFileIsAllOfIt", 3, 0, false, 100, 0, 3},
    {"HeadStopsAtTheLimit", 5, 0, false, 8, 0, 2},
    {"LimitBetweenRecordsRoundsDown", 5, 0, false, 11, 0, 2},
    {"HeadLeavesTheTornRecordOut", 3, 2, false, 100, 0, 3},
    {"EndTakesTheLastRecords", 5, 0, true, 8, 3, 2},
    {"EndIsCountedFromTheLastWholeRecord", 5, 3, true, 8, 3, 2},
    {"OnlyATornRecordReadsNothing", 0, 3, true, 100, 0, 0},
};

class ReadWholeRecords : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadWholeRecords, ReadsTheRecordsItShould)
{
    const ReadCase& row = GetParam();
    TempFolder temp;
    const std::string path = temp.path() + "/records.dat";
    WriteFile(path, RecordBytes(row.records, row.torn));
    std::string out;
    std::uint64_t size = 0;
    ASSERT_EQ(platform::ReadWholeRecords(path, kRecord, row.maxBytes, row.fromEnd, out, size),
              platform::RecordRead::Ok);
    // size is the full file length, torn bytes included, even when fewer bytes are returned.
    EXPECT_EQ(size, std::uint64_t(row.records) * kRecord + std::uint64_t(row.torn));
    EXPECT_EQ(out, RecordBytes(row.records).substr(std::size_t(row.firstKept) * kRecord,
                                                   std::size_t(row.keptCount) * kRecord));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadWholeRecords, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ReadWholeRecordsOf, AMissingFileIsToldFromOneThatCannotBeRead)
{
    TempFolder temp;
    std::string out = "stale";
    // out and size start non-empty, so the test shows that Missing clears them.
    std::uint64_t size = 7;
    EXPECT_EQ(platform::ReadWholeRecords(temp.path() + "/none.dat", kRecord, 100, false, out, size),
              platform::RecordRead::Missing);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(size, 0u);
    // A folder or a FIFO exists but cannot be read as records, so the result is Failed, not
    // Missing; a blocking open of the writerless FIFO would hang this test.
    EXPECT_EQ(platform::ReadWholeRecords(temp.path(), kRecord, 100, false, out, size), platform::RecordRead::Failed);
    const std::string fifo = temp.path() + "/fifo.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(platform::ReadWholeRecords(fifo, kRecord, 100, true, out, size), platform::RecordRead::Failed);
}

TEST(AppendRecord, CreatesTheFileAndAddsRecordsInOrder)
{
    TempFolder temp;
    const std::string path = temp.path() + "/records.dat";
    // The file does not exist before the first append, which creates it.
    ASSERT_TRUE(platform::AppendRecord(path, "0000"));
    ASSERT_TRUE(platform::AppendRecord(path, "1111"));
    EXPECT_EQ(FileContents(path), RecordBytes(2));
}

// A crash in an earlier run left part of a record: it is cut off first, so
// the new record starts where a reader expects one.
TEST(AppendRecord, CutsATornRecordOffBeforeAppending)
{
    TempFolder temp;
    const std::string path = temp.path() + "/records.dat";
    // Two records and three torn bytes; after the append the torn bytes are gone and "2222"
    // follows "1111" directly.
    WriteFile(path, RecordBytes(2, 3));
    ASSERT_TRUE(platform::AppendRecord(path, "2222"));
    EXPECT_EQ(FileContents(path), RecordBytes(3));
}

TEST(AppendRecord, RefusesWhatIsNotARegularFile)
{
    TempFolder temp;
    EXPECT_FALSE(platform::AppendRecord(temp.path(), "0000"));
    const std::string fifo = temp.path() + "/fifo.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(platform::AppendRecord(fifo, "0000"));
    // A missing parent folder is not created.
    EXPECT_FALSE(platform::AppendRecord(temp.path() + "/missing/records.dat", "0000"));
}

// A full disk stops a record part-way: the part written is cut back and the
// file keeps whole records only.
TEST(AppendRecord, AWriteThatFailsPartWayIsCutBack)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/small";
    ScratchMount scratch;
    // On an 8k tmpfs, two 3000-byte records fit, but the third goes past the space left, so its
    // write fails after only part of it is written.
    QVN_MOUNT_OR_SKIP(scratch, folder, "size=8k", false);
    const std::string path = folder + "/records.dat";
    const std::string record(3000, 'r');
    ASSERT_TRUE(platform::AppendRecord(path, record));
    ASSERT_TRUE(platform::AppendRecord(path, record));
    EXPECT_FALSE(platform::AppendRecord(path, record));
    // The part of the third record that was written has been cut back.
    EXPECT_EQ(FileContents(path), record + record);
}

} // namespace
