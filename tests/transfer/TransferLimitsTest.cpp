/*
 * Checks the send-pacing tables, the pause after a file, the fitting of UTF-8 names into a fixed
 * field, the file-size check, the volume path helpers and the bound on incoming open files. Each
 * test drives a function through a table of rows and compares what it returns. ApplySendSpeed
 * differs: it writes the g_SendSpeed, g_ChunkDelayMs, g_BurstChunks and g_BurstPauseMs globals,
 * which the test reads back. The size check runs on sparse files and a FIFO in a temporary folder,
 * and the descriptor test changes the process soft limit and restores it.
 */
#include "core/Globals.h"
#include "support/FifoTrap.h"
#include "transfer/TransferLimits.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <array>
#include <cstring>
#include <sys/resource.h>

namespace {

TEST(SendPacing, TableByClampedSpeed)
{
    struct Row { int speed; int used; int delay; int burst; int pause; int buffer; };
    // Speeds are clamped to 1..5, so 0 and −7 act as 1 and 6 and 9 as 5. A higher speed never
    // lengthens the burst pause or shrinks the burst or the read buffer.
    const Row rows[] = {
        {0, 1, 0, 128, 5, 524288},  {1, 1, 0, 128, 5, 524288},  {2, 2, 0, 192, 3, 524288},
        {3, 3, 10, 192, 2, 524288}, {4, 4, 10, 256, 2, 786432}, {5, 5, 10, 512, 1, 1048576},
        {6, 5, 10, 512, 1, 1048576}, {-7, 1, 0, 128, 5, 524288}, {9, 5, 10, 512, 1, 1048576},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.speed);
        ApplySendSpeed(row.speed);
        EXPECT_EQ(g_SendSpeed.load(), row.used);
        EXPECT_EQ(g_ChunkDelayMs.load(), row.delay);
        EXPECT_EQ(g_BurstChunks.load(), row.burst);
        EXPECT_EQ(g_BurstPauseMs.load(), row.pause);
        EXPECT_EQ(SendReadBufferBytes(g_SendSpeed.load()), row.buffer);
        // SendPacingFor takes the unclamped speed and still gives the clamped row's buffer.
        EXPECT_EQ(SendPacingFor(row.speed).ReadBufferBytes, row.buffer);
    }
}

TEST(SendPacing, SleepsAfterALaterChunk)
{
    struct Row { const char* name; std::uint32_t k; int delay; int burst; int pause; int wantDelay; int wantBurst; };
    // A delay of 10 is a marker for no sleep (−1), while 0 or less is a yield. A burst pause comes
    // when the chunks sent, k + 1, are a multiple of the burst, as 128 for k = 127, and never when
    // the burst count is 0.
    const Row rows[] = {
        {"MarkerTenMeansNoSleep", 5, 10, 192, 2, -1, 0},
        {"ZeroIsAYield", 5, 0, 192, 2, 0, 0},
        {"NegativeCountsAsZero", 5, -3, 192, 2, 0, 0},
        {"BurstWhenChunksSentIsAMultiple", 127, 0, 128, 5, 0, 5},
        {"NoBurstOneBefore", 126, 0, 128, 5, 0, 0},
        {"BurstCountZeroNeverPauses", 127, 0, 0, 5, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ChunkPause p = PacingAfterChunk(row.k, row.delay, row.burst, row.pause);
        EXPECT_EQ(p.delayMs, row.wantDelay);
        EXPECT_EQ(p.burstMs, row.wantBurst);
    }
}

TEST(PostFilePause, ByteCountsAndSpeeds)
{
    struct Row { const char* name; std::uint64_t size; int speed; int ms; };
    // At speed 1 the pause grows from 50 ms for an empty file to 2000 ms for 1 GiB. Speed 5 never
    // waits, speed 0 counts as 1, and one byte still waits 25 ms at speed 3.
    const Row rows[] = {
        {"EmptyAtSpeed1", 0, 1, 50},         {"OneMiBAtSpeed1", 1048576, 1, 60},
        {"HundredMiBAtSpeed2", 100ull << 20, 2, 787}, {"OneGiBAtSpeed1", 1ull << 30, 1, 2000},
        {"ThreeGiBAtSpeed4", 3ull << 30, 4, 500}, {"AnySizeAtSpeed5", 1ull << 30, 5, 0},
        {"SpeedZeroIsSpeed1", 1048576, 0, 60}, {"OneByteIsTheFloor", 1, 3, 25},
        {"LimitSizeAtSpeed3", 59055800320ull, 3, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PostFilePauseMs(row.size, row.speed), row.ms);
    }
}

// A 100-byte name field with the byte count FitFileNameUtf8 wrote into it.
struct Fitted {
    std::array<std::uint8_t, 100> field;
    int n;
};
Fitted Fit(const QString& name)
{
    Fitted f;
    // Filled with 0xCC so the test can see that every byte behind the name is zeroed.
    f.field.fill(0xCC);
    f.n = FitFileNameUtf8(f.field.data(), 100, name);
    return f;
}
QString Text(const Fitted& f) { return QString::fromUtf8(reinterpret_cast<const char*>(f.field.data()), f.n); }

TEST(FitFileNameUtf8, TheCasesAtTheLimit)
{
    const QString two = QString(60, QChar(0x00E9)); // é, two UTF-8 bytes each
    const QString four = QString::fromUtf8("\xF0\x9F\x98\x80"); // one four-byte character
    struct Row { const char* name; QString in; int n; QString out; };
    // At most 99 bytes are kept and characters are never split. 60 é plus .pdf keeps 47 é (94
    // bytes) and the 4-byte .pdf for 98, since 48 é would reach 100; 30 four-byte characters keep
    // 24, 96 bytes. A dot first or last, or an extension too long to keep, falls back to a plain
    // cut.
    const Row rows[] = {
        {"NinetyNineBytesWhole", QString(99, 'a'), 99, QString(99, 'a')},
        {"ExtensionKeptAsciiStem", QString(146, 'b') + ".txt", 99, QString(95, 'b') + ".txt"},
        {"ExtensionKeptTwoByteStem", two + ".pdf", 98, QString(47, QChar(0x00E9)) + ".pdf"},
        {"NoDotCutAtBoundary", QString(100, QChar(0x00E9)), 98, QString(49, QChar(0x00E9))},
        {"DotFirstIsPlainCut", "." + QString(120, 'c'), 99, "." + QString(98, 'c')},
        {"DotLastIsPlainCut", QString(120, 'd') + ".", 99, QString(99, 'd')},
        {"LongExtensionNotKept", "x." + QString(99, 'e'), 99, "x." + QString(97, 'e')},
        {"FourByteCharactersNotSplit", four.repeated(30), 96, four.repeated(24)},
        {"Empty", QString(), 0, QString()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Fitted f = Fit(row.in);
        EXPECT_EQ(f.n, row.n);
        EXPECT_EQ(Text(f), row.out);
        for (std::size_t i = std::size_t(f.n); i < f.field.size(); ++i)
            ASSERT_EQ(f.field[i], 0) << "byte " << i << " behind the name must be zero";
    }
}

TEST(FitFileNameUtf8, TinyAndMissingFields)
{
    std::uint8_t one = 0xCC;
    // A one-byte field has no room: it gets 0 written and 0 is returned.
    EXPECT_EQ(FitFileNameUtf8(&one, 1, QStringLiteral("abc")), 0);
    EXPECT_EQ(one, 0);
    // A null field returns 0.
    EXPECT_EQ(FitFileNameUtf8(nullptr, 100, QStringLiteral("abc")), 0);
    std::uint8_t big[300];
    // A 300-byte field is capped at 255 bytes.
    EXPECT_EQ(FitFileNameUtf8(big, 300, QString(400, 'z')), 255);
}

TEST(CheckFileSize, PureOutcomes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString atLimit = dir.filePath("limit.bin");
    const QString beyond = dir.filePath("beyond.bin");
    // Sparse files: no disk space is used.
    for (auto [path, size] : {std::pair{atLimit, qint64(MaxTransferFileSize())}, std::pair{beyond, qint64(MaxTransferFileSize() + 1)}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
    }
    // The check the window makes of a picked file: a FIFO with no writer is
    // refused without being opened for reading.
    const QString fifo = dir.filePath("pipe");
    // FifoTrap makes the FIFO and records whether it was opened for reading, which the last check
    // reads.
    testsupport::FifoTrap trap(fifo.toStdString());
    ASSERT_TRUE(trap.Made());
    struct Row { const char* name; QString path; FileSizeCheck result; const char* message; };
    const Row rows[] = {
        {"ExactlyTheLimitPasses", atLimit, FileSizeCheck::Ok, ""},
        {"OneByteMoreIsRefused", beyond, FileSizeCheck::TooLarge, "File exceeds the 55 GB limit."},
        {"MissingFile", dir.filePath("none"), FileSizeCheck::CannotOpen, "Cannot open file."},
        {"AFolderIsNoFile", dir.path(), FileSizeCheck::CannotOpen, "Cannot open file."},
        {"NoPathNoMessage", QString(), FileSizeCheck::NoPath, ""},
        {"AFifoIsNoFile", fifo, FileSizeCheck::CannotOpen, "Cannot open file."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each result maps to one message, and Ok and NoPath give an empty one.
        const FileSizeCheck got = CheckFileSizeOf(row.path);
        EXPECT_EQ(got, row.result);
        EXPECT_EQ(FileSizeCheckMessage(got), QString::fromUtf8(row.message));
    }
    EXPECT_FALSE(trap.Sprung()) << "the FIFO was opened for reading and would have blocked";
}

TEST(VolumePaths, UncShareRoots)
{
    struct Row { const char* path; bool root; };
    // Only \\server\share with both parts filled and no trailing separator is a share root; a
    // POSIX path never is.
    const Row rows[] = {{"\\\\server\\share", true}, {"\\\\server\\share\\", false}, {"\\\\server\\share\\dir", false},
                        {"\\\\server\\", false},      {"\\\\server", false},          {"\\\\s\\x", true},
                        {"/srv/share", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(IsUncShareRoot(QString::fromLatin1(row.path)), row.root);
    }
}

TEST(VolumePaths, RootsOfPaths)
{
    // Surrounding spaces and quotes are dropped, and a drive letter or a share root gets a
    // trailing backslash.
    EXPECT_EQ(VolumeRootOf(QStringLiteral("\"C:\" ")), QStringLiteral("C:\\"));
    EXPECT_EQ(VolumeRootOf(QStringLiteral("\\\\server\\share")), QStringLiteral("\\\\server\\share\\"));
    // A real folder is answered with its mount point, '/'-joined.
    const QString root = VolumeRootOf(QStringLiteral("  \"/proc/self\" "));
    // /proc/self lies on the /proc mount, which comes back with a trailing slash.
    EXPECT_EQ(root, QStringLiteral("/proc/"));
    // A path that does not exist still gives an answer with no backslash.
    EXPECT_FALSE(VolumeRootOf(QStringLiteral("/tmp/some/missing/folder")).contains(QLatin1Char('\\')));
    EXPECT_EQ(MaxTransferFileSizeText(), QStringLiteral("55 GB"));
}

} // namespace

namespace {

// Half of what the soft limit leaves beyond the reserve, 16 to 1,024.
TEST(IncomingOpenFiles, FollowTheDescriptorSoftLimit)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Row {
        rlim_t soft;
        std::size_t bound;
    };
    // The rows agree with a reserve of 256. 320 leaves 64, half of which is 32, and 1024 gives
    // 384. 8192 would give 3968 and is held at 1024, while 200 and 288 fall to the floor of 16.
    const Row rows[] = {{200, 16}, {288, 16}, {320, 32}, {1024, 384}, {8192, 1024}};
    for (const Row& row : rows) {
        // A soft limit above the hard one cannot be set, so such rows are skipped.
        if (row.soft > saved.rlim_max)
            continue;
        rlimit limit = saved;
        limit.rlim_cur = row.soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        EXPECT_EQ(IncomingOpenFilesBound(), row.bound) << row.soft;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

} // namespace
