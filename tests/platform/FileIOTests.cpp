// Opening the node's files by name: only regular files are read, and no open
// waits for a writer.
#include "ScratchFolders.h"
#include "platform/FileIO.h"
#include "support/FifoTrap.h"
#include "support/RowNames.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platformtest::TempFolder;
using testsupport::PrintTo; // a row prints as its name

enum class Kind { Regular, SymlinkToRegular, Fifo, SymlinkToFifo, Folder, CharDevice, Missing, DanglingSymlink };

struct Row {
    const char* name;
    Kind kind;
    bool opens;
    int errnoWhenRefused; // 0: any
};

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

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class OpenForRead : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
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
            FPath = "/dev/null";
            break;
        case Kind::Missing:
            break;
        case Kind::DanglingSymlink:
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
    static void Write(const std::string& path) { std::ofstream(path) << "0123456789"; }

    TempFolder FFolder;
    std::string FPath;
    std::unique_ptr<testsupport::FifoTrap> FTrap;
};

TEST_P(OpenForRead, OnlyRegularFilesOpenAndNothingWaits)
{
    const Row& row = GetParam();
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
        EXPECT_EQ(flags & O_NONBLOCK, 0);
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
        EXPECT_NE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
    }

    std::string whole;
    std::string head;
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
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), number);
    EXPECT_TRUE(second.Close());
    EXPECT_FALSE(second.Valid());
    EXPECT_EQ(::fcntl(number, F_GETFD), -1);
}

} // namespace
