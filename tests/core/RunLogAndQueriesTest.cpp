/*
 * Checks the run-log writer and several small system helpers against a fake clock and a per-test
 * node folder. The log file name is built from a local time. Saving writes UTF-8 with a byte-order
 * mark and CRLF endings, and a second save within the same second replaces the first file instead
 * of adding another. Tick arithmetic is checked across the 32-bit wrap, and the elapsed-time wait
 * is driven by a thread that advances the fake clock. The memory, disk and debug-output queries
 * are read through a capturing debug sink, which each test removes again before asserting.
 */
#include "core/RunLog.h"
#include "core/SystemQueries.h"
#include "platform/DebugSink.h"
#include "support/FakeClock.h"
#include "support/NodeFolderFixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <atomic>
#include <fstream>
#include <thread>

namespace {

// Run-log tests reuse the node-folder fixture for its WriteBytes, ReadBytes, Path and FFolder
// helpers.
class RunLog : public testsupport::NodeFolderFixture {};

TEST_F(RunLog, NameFollowsTheLocalTime)
{
    platform::DateTime t;
    t.year = 2026;
    t.month = 3;
    t.day = 7;
    t.hour = 9;
    t.minute = 5;
    t.second = 1;
    // Each field is zero-padded to two digits and the year keeps only its last two, so
    // single-digit months, hours or minutes still give a fixed-width name that sorts by time.
    EXPECT_EQ(RunLogFileName(t), QStringLiteral("Quilvane_Node_Log_260307_090501.txt"));
}

TEST_F(RunLog, SavedAsUtf8WithMarkAndCrLfAndReplacedWithinTheSameSecond)
{
    // The second argument is seconds times 1e9, so both saves below fall in one fixed second and
    // the expected name can be rebuilt from LocalNow.
    testsupport::FakeClock clock(0, 1797258330LL * 1000000000LL);
    testsupport::FakeClock::Installed installed(clock);
    // The first run carries non-ASCII text and an emoji; none of it may remain, because the later
    // save in the same second overwrites the file.
    SaveRunLog({QStringLiteral("MemoLog"), QStringLiteral("Welcome, Zoë 😀")});
    SaveRunLog({QStringLiteral("MemoLog"), QStringLiteral("second run")});

    const QDir folder(RunLogFolder());
    const QStringList logs = folder.entryList(QDir::Files);
    // Exactly one file proves the second save reused the name instead of creating another.
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs.front(), RunLogFileName(platform::LocalNow()));
    QFile file(folder.filePath(logs.front()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The byte-order mark, then every line ended by CR LF including the last; only the second
    // run's lines are left.
    EXPECT_EQ(file.readAll(), QByteArray("\xEF\xBB\xBFMemoLog\r\nsecond run\r\n"));
}

TEST_F(RunLog, FailureIsSwallowed)
{
    // A file where the log folder should be: nothing can be saved, nothing breaks.
    WriteBytes("Quilvane_Node_Logs", "not a folder");
    // This call must return normally although the folder cannot be made; the check below shows the
    // blocking file was neither replaced nor removed.
    SaveRunLog({QStringLiteral("MemoLog")});
    EXPECT_EQ(ReadBytes("Quilvane_Node_Logs"), QByteArray("not a folder"));
}

TEST(TickSpan, AcrossTheWrap)
{
    // TickSpan(now, start) is now minus start in unsigned 32-bit arithmetic: start 0xFFFFFFFF - 99
    // is 100 ticks before the wrap, now is 100 after it, giving 200.
    EXPECT_EQ(TickSpan(5000, 3000), 2000u);
    EXPECT_EQ(TickSpan(100, 0xFFFFFFFFu - 99), 200u);
    EXPECT_EQ(TickSpan(7, 7), 0u);
}

TEST(WaitElapsedMs, WaitsForTheTickCountToAdvance)
{
    struct Case {
        std::uint32_t ms;
        std::uint32_t start;
    } cases[] = {{0, 1000}, {60, 1000}, {60, 0xFFFFFFF0u}};
    for (const Case& c : cases) {
        testsupport::FakeClock clock(c.start);
        testsupport::FakeClock::Installed installed(clock);
        std::atomic<bool> done{false};
        // The ticker moves the fake tick count on by one every 200 microseconds; without it
        // WaitElapsedMs would never see time pass.
        std::thread ticker([&] {
            while (!done.load()) {
                clock.advance(1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        WaitElapsedMs(c.ms);
        // Unsigned subtraction keeps the measured wait right in the wrapping case.
        const std::uint32_t waited = clock.tickCount() - c.start;
        done = true;
        ticker.join();
        // Even a zero-millisecond request must see at least one tick pass, hence the floor of 1.
        EXPECT_GE(waited, std::max<std::uint32_t>(c.ms, 1)) << c.ms << " from " << c.start;
    }
}

TEST(SystemQueries, MemoryAndDiskAnswerOrSayMinusOne)
{
    EXPECT_GT(AvailableMemoryMB(), 0);
    // A path that does not exist yet and an empty path both still give a non-negative answer here.
    EXPECT_GE(FreeDiskSpaceMB(QStringLiteral("/tmp/does/not/exist/yet")), 0);
    EXPECT_GE(FreeDiskSpaceMB(QString()), 0);

    std::string debug;
    // The sink appends into a local string; it is reset to nullptr before asserting so nothing
    // later writes into this freed local.
    platform::SetDebugSink([&debug](std::string_view text) { debug.append(text); });
    // The reporting variant returns -1 for the same missing path and writes a failure message with
    // the path and the error code to the sink.
    EXPECT_EQ(FreeDiskSpaceMBReported(QStringLiteral("/tmp/does/not/exist/yet")), -1);
    platform::SetDebugSink(nullptr);
    EXPECT_NE(debug.find("failed\nPath: /tmp/does/not/exist/yet\nGetLastError: 2\n"), std::string::npos) << debug;
}

TEST(SystemQueries, DebugOutputPassesUtf8Unchanged)
{
    std::string debug;
    platform::SetDebugSink([&debug](std::string_view text) { debug.append(text); });
    DebugOutput(QStringLiteral("Grüße"));
    DebugOutput(QString());
    DebugOutputA("raw");
    platform::SetDebugSink(nullptr);
    // The empty QString adds nothing and the narrow text is appended as it is, so the sink holds
    // exactly the concatenation.
    EXPECT_EQ(debug, "Grüßeraw");
}

TEST_F(RunLog, FolderWritableProbe)
{
    // The probe has a name of its own: a file of the old probe's name stays.
    WriteBytes("__writetest.tmp", "left over");
    EXPECT_TRUE(IsFolderWritable(QString::fromStdString(FFolder)));
    EXPECT_EQ(ReadBytes("__writetest.tmp"), QByteArray("left over"));
    // A folder that does not exist reports not writable.
    EXPECT_FALSE(IsFolderWritable(QString::fromStdString(Path("missing"))));
}

} // namespace
