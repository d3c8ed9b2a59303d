// A FIFO named like one of the node's files is refused by its reader at once:
// start-up never waits for a writer that will not come.
#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/KnownPeers.h"
#include "core/MessageLogFile.h"
#include "core/SettingsFile.h"
#include "core/WavFile.h"
#include "support/FifoTrap.h"
#include "support/NodeFolderFixture.h"
#include "support/RowNames.h"
#include "transfer/TransferRecords.h"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <sys/stat.h>

namespace {

using testsupport::PrintTo; // a row prints as its name

struct Row {
    const char* name;
    const char* file;
    // Runs every reader of that file; true when each refused it as it should.
    std::function<bool()> readersRefuse;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

bool SettingsRefused()
{
    const double uidBefore = g_AppSettings.Uid;
    return !LoadAppSettings() && g_AppSettings.Uid == uidBefore;
}

bool KnownPeersRefused()
{
    std::vector<KnownPeerRecord> list;
    return !LoadKnownPeers(list) && list.empty();
}

bool MessageLogRefused()
{
    ResetMessageLogLoadForTest();
    AddChatLine(QStringLiteral("a line of this run"));
    // Not read, and said so: the next save replaces it (without opening it).
    QString problem;
    const bool refused = !LoadMessageLog(&problem) && !problem.isEmpty();
    CriticalSectionGuard guard(g_MessageLogLock);
    return refused && g_MessageLog.empty();
}

bool SentFilesRefused()
{
    std::vector<SentFileEntry> entries;
    return !LoadSentFiles(entries) && !TrimSentFiles();
}

bool ReceivedFilesRefused()
{
    std::vector<ReceivedFileRecord> records;
    const bool refused = !LoadReceivedFiles(records) && !TrimReceivedFiles();
    RestoreReceivedFiles();
    return refused;
}

bool ReceivedWhenRefused()
{
    std::map<double, QString> when;
    return !LoadReceivedWhen(when) && when.empty() && !TrimReceivedWhen();
}

bool WavRefused(const std::string& path)
{
    WavInfo info;
    WavReader reader;
    return InspectWavFile(path, info) == WavCheck::Unreadable && reader.Open(path) == WavCheck::Unreadable;
}

class FifoInNodeFolder : public testsupport::NodeFolderFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(FifoInNodeFolder, ReaderRefusesItWithoutOpeningIt)
{
    const Row& row = GetParam();
    const std::string path = Path(row.file);
    bool refused = false;
    {
        testsupport::FifoTrap trap(path);
        ASSERT_TRUE(trap.Made());
        refused = row.readersRefuse ? row.readersRefuse() : WavRefused(path);
        EXPECT_FALSE(trap.Sprung()) << "the FIFO was opened for reading and would have blocked";
        // Nothing replaced it behind the reader's back.
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    EXPECT_TRUE(refused);
}

const Row kRows[] = {
    {"settings", "AppSettings.dat", SettingsRefused},
    {"known_peers", "KnownPeers.dat", KnownPeersRefused},
    {"message_log", "MessageLog.txt", MessageLogRefused},
    {"sent_files", "SentFiles.dat", SentFilesRefused},
    {"received_files", "ReceivedFiles.dat", ReceivedFilesRefused},
    {"received_when", "ReceivedWhen.dat", ReceivedWhenRefused},
    {"voice_message", "voice.wav", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Files, FifoInNodeFolder, ::testing::ValuesIn(kRows), testsupport::RowName{});

} // namespace
