// Opening the node's files by name: only regular files are read, and no open
// waits for a writer. Rewrites through a marked temporary file that keep the
// old file's mode.
#include "ScratchFolders.h"
#include "platform/FileIO.h"
#include "support/FifoTrap.h"
#include "support/RowNames.h"
#include "support/SaveFlushHold.h"

#include <gtest/gtest.h>

#include <ostream>

#include <dirent.h>
#include <set>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platformtest::TempFolder;
using testsupport::PrintTo; // a row prints as its name

// Each kind of entry that can sit at the opened path; the rows say which must open.
enum class Kind { Regular, SymlinkToRegular, Fifo, SymlinkToFifo, Folder, CharDevice, Missing, DanglingSymlink };

struct Row {
    const char* name;
    Kind kind;
    bool opens;
    int errnoWhenRefused; // 0: any
};

// Only missing and dangling paths expect ENOENT; the rest use 0, and the test then requires errno
// not to be ENOENT, since something exists there.
const Row kRows[] = {
    {"regular", Kind::Regular, true, 0},
    {"symlink_to_regular", Kind::SymlinkToRegular, true, 0},
    {"fifo", Kind::Fifo, false, 0},
    {"symlink_to_fifo", Kind::SymlinkToFifo, false, 0},
    {"folder", Kind::Folder, false, 0},
    {"char_device", Kind::CharDevice, false, 0},
    {"missing", Kind::Missing, false, ENOENT},
    {"dangling_symlink", Kind::DanglingSymlink, false, ENOENT},
};

// Lets gtest print a row as its name.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class OpenForRead : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        // Without the folder every case would fail for an unrelated reason.
        ASSERT_FALSE(FFolder.path().empty());
        FPath = FFolder.path() + "/AppSettings.dat";
        const std::string target = FFolder.path() + "/target";
        switch (GetParam().kind) {
        case Kind::Regular:
            Write(FPath);
            break;
        case Kind::SymlinkToRegular:
            Write(target);
            ASSERT_EQ(::symlink(target.c_str(), FPath.c_str()), 0);
            break;
        case Kind::Fifo:
            // The trap's FIFO records whether something opened it for reading; TearDown fails the
            // test if so.
            FTrap = std::make_unique<testsupport::FifoTrap>(FPath);
            ASSERT_TRUE(FTrap->Made());
            break;
        case Kind::SymlinkToFifo:
            FTrap = std::make_unique<testsupport::FifoTrap>(target);
            ASSERT_TRUE(FTrap->Made());
            ASSERT_EQ(::symlink(target.c_str(), FPath.c_str()), 0);
            break;
        case Kind::Folder:
            ASSERT_EQ(::mkdir(FPath.c_str(), 0700), 0);
            break;
        case Kind::CharDevice:
            // Uses /dev/null as the character device instead of a path in the folder.
            FPath = "/dev/null";
            break;
        case Kind::Missing:
            break;
        case Kind::DanglingSymlink:
            // The link names target, which is never created.
            ASSERT_EQ(::symlink(target.c_str(), FPath.c_str()), 0);
            break;
        }
    }
    void TearDown() override
    {
        if (FTrap) {
            EXPECT_FALSE(FTrap->Sprung()) << "the FIFO was opened for reading and would have blocked";
        }
        FTrap.reset();
    }
    // Ten known bytes, so the whole read and the four-byte head can be checked exactly.
    static void Write(const std::string& path) { std::ofstream(path) << "0123456789"; }

    TempFolder FFolder;
    std::string FPath;
    std::unique_ptr<testsupport::FifoTrap> FTrap;
};

TEST_P(OpenForRead, OnlyRegularFilesOpenAndNothingWaits)
{
    const Row& row = GetParam();
    // Cleared so a leftover ENOENT from setup cannot decide the errno checks.
    errno = 0;
    platform::FileDescriptor fd = platform::OpenRegularFileForRead(FPath);
    EXPECT_EQ(fd.Valid(), row.opens);
    if (!row.opens) {
        if (row.errnoWhenRefused != 0) {
            EXPECT_EQ(errno, row.errnoWhenRefused);
        } else {
            EXPECT_NE(errno, ENOENT) << "something is there, so the refusal must not read as a missing file";
        }
    }
    if (fd.Valid()) {
        // The descriptor reads normally: the open's no-wait flag is cleared.
        const int flags = ::fcntl(fd.Get(), F_GETFL);
        // Read-only, blocking again after the open, and close-on-exec so started programs do not
        // inherit it.
        EXPECT_EQ(flags & O_NONBLOCK, 0);
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
        EXPECT_NE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
    }

    std::string whole;
    std::string head;
    // Both readers must accept and refuse exactly as the open did; 1024 and 4 are byte limits, so
    // the head is the first four bytes of the ten written.
    EXPECT_EQ(platform::ReadWholeFile(FPath, whole, 1024), row.opens);
    EXPECT_EQ(platform::ReadFileHead(FPath, head, 4), row.opens);
    if (row.opens) {
        EXPECT_EQ(whole, "0123456789");
        EXPECT_EQ(head, "0123");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OpenForRead, ::testing::ValuesIn(kRows), testsupport::RowName{});

TEST(FileDescriptor, MovesOwnershipAndClosesOnce)
{
    TempFolder folder;
    const std::string path = folder.path() + "/f";
    std::ofstream(path) << "x";
    platform::FileDescriptor first = platform::OpenRegularFileForRead(path);
    ASSERT_TRUE(first.Valid());
    const int number = first.Get();
    platform::FileDescriptor second(std::move(first));
    // After the move only second owns the number; F_GETFD failing after Close shows the number was
    // really closed.
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), number);
    EXPECT_TRUE(second.Close());
    EXPECT_FALSE(second.Valid());
    EXPECT_EQ(::fcntl(number, F_GETFD), -1);
}

// The names in a folder (no "." and "..").
std::set<std::string> NamesIn(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        // readdir also lists . and .., which are skipped so only real entries are compared.
        while (const dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    // Keeps the permission, set-id and sticky bits; a failed stat returns 0177777, which no masked
    // mode can equal.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0177777;
}

// Only a save's own temporary name carries the marker; a person's copies of
// the node's files, of any suffix, do not.
TEST(SaveTempNames, OnlyTheMarkedFormNamesAFile)
{
    struct Row {
        const char* name;
        const char* target; // "" when the name is no save's
    };
    // A save name is a dot, the target, the marker and exactly six letters or digits; a missing
    // dot, five or seven characters, a hyphen, an empty suffix or an empty target all give no
    // target.
    const Row rows[] = {
        {".MessageLog.txt.qvn-save-aB3xZ9", "MessageLog.txt"},
        {".Quilvane_Node_Log_260102_030405.txt.qvn-save-000000", "Quilvane_Node_Log_260102_030405.txt"},
        {"MessageLog.txt.aB3xZ9", ""},
        {"AppSettings.dat.backup", ""},
        {"MessageLog.txt.251217", ""},
        {"SentFiles.dat.old001", ""},
        {"MessageLog.txt.qvn-save-aB3xZ9", ""},
        {".MessageLog.txt.qvn-save-aB3xZ", ""},
        {".MessageLog.txt.qvn-save-aB3xZ9q", ""},
        {".MessageLog.txt.qvn-save-aB3-Z9", ""},
        {".MessageLog.txt.qvn-save-", ""},
        {".qvn-save-aB3xZ9", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(platform::SaveTempTarget(row.name), row.target) << row.name;
    std::string pattern = platform::SaveTempPattern("KnownPeers.dat");
    ASSERT_GE(pattern.size(), 6u);
    // Filling the pattern's last six characters as a save would must give a name that maps back to
    // its target.
    pattern.replace(pattern.size() - 6, 6, "k9Zq0A");
    EXPECT_EQ(platform::SaveTempTarget(pattern), "KnownPeers.dat");
}

// A save held at its flush (a stalled disk) has exactly one marked name
// beside its file, which names that file; the rename takes it away.
TEST(AtomicReplaceFile, ItsTemporaryFileCarriesTheMarker)
{
    TempFolder folder;
    const std::string path = folder.path() + "/KnownPeers.dat";
    std::ofstream(path) << "old";
    // Holds the save at its flush until Release, so the folder can be listed while the temporary
    // file exists.
    testsupport::SaveFlushHold hold;
    std::thread save([&] { EXPECT_TRUE(platform::AtomicReplaceFile(path, "new")); });
    EXPECT_TRUE(hold.AwaitHeld());
    std::set<std::string> during = NamesIn(folder.path());
    hold.Release();
    save.join();
    // The old file plus exactly one temporary file.
    ASSERT_EQ(during.size(), 2u);
    during.erase("KnownPeers.dat");
    EXPECT_EQ(platform::SaveTempTarget(*during.begin()), "KnownPeers.dat") << *during.begin();
    // After the rename only the target remains, holding the new bytes.
    EXPECT_EQ(NamesIn(folder.path()), std::set<std::string>{"KnownPeers.dat"});
    std::string bytes;
    ASSERT_TRUE(platform::ReadWholeFile(path, bytes, 16));
    EXPECT_EQ(bytes, "new");
}

// A rewrite keeps the permission bits of the file it replaces (a person's
// chmod); a new file takes what the umask leaves of 0666; a given mode is
// exactly that mode.
TEST(AtomicReplaceFile, KeepsTheModeOfTheFileItReplaces)
{
    struct Row {
        const char* proves;
        int before;    // -1: no file yet
        int given;     // -1: keep the old file's mode
        mode_t after;
    };
    const Row rows[] = {
        {"a new file follows the umask", -1, -1, 0640},
        {"a private file stays private", 0600, -1, 0600},
        {"a group-readable file stays so", 0640, -1, 0640},
        {"bits the umask would clear are kept", 0666, -1, 0666},
        {"an execute bit a person set is kept", 0750, -1, 0750},
        {"set-id bits are not carried to a data file", 04750, -1, 0750},
        {"a given mode wins over the old file's", 0644, 0600, 0600},
        {"a given mode for a new file", -1, 0600, 0600},
    };
    // With umask 027 a new file gets 0666 & ~027 = 0640, the first row's expectation; the old
    // umask is put back after the loop.
    const mode_t umaskBefore = ::umask(027);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        TempFolder folder;
        const std::string path = folder.path() + "/MessageLog.txt";
        if (row.before >= 0) {
            std::ofstream(path) << "old";
            // chmod after creating sets the old file's mode exactly, whatever the umask cleared.
            ASSERT_EQ(::chmod(path.c_str(), mode_t(row.before)), 0);
        }
        // A third argument gives the mode outright; without it the old file's mode is kept, minus
        // set-id bits, as in 04750 to 0750.
        const bool saved = row.given < 0 ? platform::AtomicReplaceFile(path, "new")
                                         : platform::AtomicReplaceFile(path, "new", unsigned(row.given));
        EXPECT_TRUE(saved);
        EXPECT_EQ(ModeOf(path), row.after);
    }
    ::umask(umaskBefore);
}

} // namespace
