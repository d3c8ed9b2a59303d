// The node's own files get what the umask leaves of 0666, as any file a
// program makes, and keep a mode a person gave them over every rewrite; only
// the settings (the pass phrase) stay the owner's alone.
#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/KnownPeers.h"
#include "core/MessageLogFile.h"
#include "core/RunLog.h"
#include "core/SettingsFile.h"
#include "core/WavFile.h"
#include "platform/NativePath.h"
#include "support/FakeClock.h"
#include "support/NodeFolderFixture.h"
#include "support/RowNames.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/TransferRecords.h"

#include <gtest/gtest.h>

#include <QDir>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace {

using testsupport::PrintTo;

struct ModeRow {
    const char* name;
    mode_t umask;
    mode_t own; // what every file of the node but the settings gets
};

class OwnFileModes : public testsupport::NodeFolderFixture, public ::testing::WithParamInterface<ModeRow> {
protected:
    void SetUp() override
    {
        NodeFolderFixture::SetUp();
        FBefore = ::umask(GetParam().umask);
    }
    void TearDown() override
    {
        ::umask(FBefore);
        NodeFolderFixture::TearDown();
    }
    // The mode of a file, or a value no mode has when it is missing.
    static mode_t ModeOf(const std::string& path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0177777;
    }

private:
    mode_t FBefore = 0;
};

// Each file through the routine that makes or rewrites it.
struct FileRow {
    const char* file;
    std::function<void(const std::string& folder)> make;
};

IncomingTransfer Received(int i)
{
    IncomingTransfer transfer;
    transfer.FileID = 20240101000000.0 + i;
    transfer.FileName = QStringLiteral("f%1.bin").arg(i);
    transfer.FileSize = 10;
    transfer.SenderNick = QStringLiteral("bob");
    return transfer;
}

const FileRow kFiles[] = {
    {"MessageLog.txt",
     [](const std::string&) {
         LoadMessageLog(); // as at start: a chat log on disk is rewritten only once loaded
         AddChatLine(QStringLiteral("2024-01-01 00:00:00 (You to Bob):\r\nprivate\r\n"));
         ASSERT_TRUE(SaveMessageLog());
     }},
    {"KnownPeers.dat",
     [](const std::string&) {
         KnownPeerRecord peer;
         peer.Uid = 1234.0;
         ASSERT_TRUE(SaveKnownPeerRecords({peer}));
     }},
    // Appended record by record, then rewritten by the trim past 50.
    {"ReceivedFiles.dat",
     [](const std::string&) {
         for (int i = 0; i < 52; ++i)
             ASSERT_TRUE(AppendReceivedFile(Received(i)));
     }},
    {"ReceivedWhen.dat",
     [](const std::string&) {
         for (int i = 0; i < 52; ++i)
             ASSERT_TRUE(AppendReceivedWhen(20240101000000.0 + i, platform::DateTime{2024, 1, 1, 0, 0, i % 60}));
         ASSERT_TRUE(TrimReceivedWhen());
     }},
    {"SentFiles.dat",
     [](const std::string&) {
         for (int i = 0; i < 52; ++i) {
             SentFileEntry entry;
             entry.FileID = 20240101000000.0 + i;
             entry.FileName = QStringLiteral("s.bin");
             entry.PeerNick = QStringLiteral("bob");
             ASSERT_TRUE(AppendSentFile(entry));
         }
         ASSERT_TRUE(TrimSentFiles());
     }},
    {"voice.wav",
     [](const std::string& folder) {
         WavWriter writer;
         std::string error;
         ASSERT_TRUE(writer.Open(folder + "voice.wav", WavFormat{}, error)) << error;
         const char samples[4] = {};
         ASSERT_TRUE(writer.Append(samples, sizeof samples));
         ASSERT_TRUE(writer.Finish(error)) << error;
     }},
};

TEST_P(OwnFileModes, FollowTheUmaskExceptTheSettings)
{
    for (const FileRow& row : kFiles) {
        SCOPED_TRACE(row.file);
        row.make(FFolder);
        EXPECT_EQ(ModeOf(Path(row.file)), GetParam().own);
    }

    SaveRunLog({QStringLiteral("MemoLog")});
    const QStringList logs = QDir(RunLogFolder()).entryList(QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(ModeOf(platform::NativePath(RunLogFolder() + QLatin1Char('/') + logs.front())), GetParam().own)
        << "the run log";

    // The settings hold the pass phrase: the owner's alone whatever the umask.
    SetDefaultAppSettings(g_AppSettings);
    ASSERT_TRUE(SaveAppSettings());
    EXPECT_EQ(ModeOf(Path("AppSettings.dat")), 0600u);
}

// A person's chmod of a file (a private chat log, a group-readable peer
// list) outlives every rewrite, whatever the umask; the settings go back to
// the owner's alone.
TEST_P(OwnFileModes, RewritesKeepTheModeAPersonGave)
{
    for (const mode_t given : {mode_t(0600), mode_t(0640)}) {
        for (const FileRow& row : kFiles) {
            if (std::string(row.file) == "voice.wav")
                continue; // made once, never rewritten
            SCOPED_TRACE(std::string(row.file) + " at " + std::to_string(given));
            row.make(FFolder);
            ASSERT_EQ(::chmod(Path(row.file).c_str(), given), 0);
            row.make(FFolder); // a rewrite (the record files: appends and a trim)
            EXPECT_EQ(ModeOf(Path(row.file)), given);
        }

        // A run log saved twice in one second: the second replaces the first.
        testsupport::FakeClock clock(0, std::int64_t(1767323045) * 1000000000);
        const testsupport::FakeClock::Installed installed(clock);
        SaveRunLog({QStringLiteral("MemoLog"), QStringLiteral("first")});
        const QStringList logs = QDir(RunLogFolder()).entryList(QDir::Files);
        ASSERT_EQ(logs.size(), 1);
        const std::string log = platform::NativePath(RunLogFolder() + QLatin1Char('/') + logs.front());
        ASSERT_EQ(::chmod(log.c_str(), given), 0);
        SaveRunLog({QStringLiteral("MemoLog"), QStringLiteral("second")});
        EXPECT_EQ(QDir(RunLogFolder()).entryList(QDir::Files), logs);
        EXPECT_EQ(ModeOf(log), given) << "the run log";
        QDir(RunLogFolder()).removeRecursively();
    }

    SetDefaultAppSettings(g_AppSettings);
    ASSERT_TRUE(SaveAppSettings());
    ASSERT_EQ(::chmod(Path("AppSettings.dat").c_str(), 0644), 0);
    ASSERT_TRUE(SaveAppSettings());
    EXPECT_EQ(ModeOf(Path("AppSettings.dat")), 0600u);
}

const ModeRow kModes[] = {
    {"Umask077", 077, 0600},
    {"Umask022", 022, 0644},
    {"Umask002", 002, 0664},
};
INSTANTIATE_TEST_SUITE_P(Table, OwnFileModes, ::testing::ValuesIn(kModes), testsupport::RowName{});

} // namespace
