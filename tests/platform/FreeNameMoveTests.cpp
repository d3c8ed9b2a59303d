// Moving a file to a name only while nothing has it, by each of the ways a
// file system may offer: a taken name is left as it was, and moves racing
// for one name never both get it.
#include "ScratchFolders.h"
#include "platform/FileIO.h"
#include "support/RowNames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::FreeNameMethod;
using platform::FreeNameMove;
using platformtest::TempFolder;
using testsupport::PrintTo; // a row prints as its name

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct MethodRow {
    const char* name;
    FreeNameMethod method;
};

const MethodRow kMethods[] = {
    {"no_replace_rename", FreeNameMethod::NoReplaceRename},
    {"hard_link", FreeNameMethod::HardLink},
    {"claimed_name", FreeNameMethod::ClaimedName},
};

class FreeNameMoves : public ::testing::TestWithParam<MethodRow> {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(FFolder.path().empty());
        FFrom = FFolder.path() + "/from";
        FTo = FFolder.path() + "/to";
        WriteFile(FFrom, "new bytes");
    }
    FreeNameMove Move() { return platform::MoveToFreeNameBy(GetParam().method, FFrom, FTo); }

    TempFolder FFolder;
    std::string FFrom;
    std::string FTo;
};

TEST_P(FreeNameMoves, AFreeNameGetsTheFileAndTheOldNameIsGone)
{
    ASSERT_EQ(Move(), FreeNameMove::Moved);
    EXPECT_EQ(ReadFile(FTo), "new bytes");
    EXPECT_NE(::access(FFrom.c_str(), F_OK), 0);
}

// Whatever has the name stays, and the file stays where it was.
TEST_P(FreeNameMoves, ATakenNameIsLeftAsItWas)
{
    WriteFile(FTo, "someone's file");
    EXPECT_EQ(Move(), FreeNameMove::Taken);
    EXPECT_EQ(ReadFile(FTo), "someone's file");
    EXPECT_EQ(ReadFile(FFrom), "new bytes");

    ASSERT_EQ(::unlink(FTo.c_str()), 0);
    ASSERT_EQ(::mkdir(FTo.c_str(), 0700), 0);
    EXPECT_EQ(Move(), FreeNameMove::Taken);
    struct stat info {};
    EXPECT_TRUE(::lstat(FTo.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
    ASSERT_EQ(::rmdir(FTo.c_str()), 0);

    // A link that points nowhere still has the name; nothing is made at its end.
    const std::string end = FFolder.path() + "/nowhere";
    ASSERT_EQ(::symlink(end.c_str(), FTo.c_str()), 0);
    EXPECT_EQ(Move(), FreeNameMove::Taken);
    EXPECT_TRUE(::lstat(FTo.c_str(), &info) == 0 && S_ISLNK(info.st_mode));
    EXPECT_NE(::access(end.c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(FFrom), "new bytes");
}

TEST_P(FreeNameMoves, AMissingSourceFailsAndClaimsNothing)
{
    ASSERT_EQ(::unlink(FFrom.c_str()), 0);
    EXPECT_EQ(Move(), FreeNameMove::Failed);
    EXPECT_NE(::access(FTo.c_str(), F_OK), 0);
}

// Eight files, each moved to the first free one of the names n0, n1, ...
// at the same moment: every file ends under a name of its own, whole.
TEST_P(FreeNameMoves, MovesRacingForOneNameEachKeepTheirFile)
{
    constexpr int kFiles = 8;
    constexpr int kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        const std::string folder = FFolder.path() + "/round" + std::to_string(round);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        for (int i = 0; i < kFiles; ++i)
            WriteFile(folder + "/src" + std::to_string(i), "file " + std::to_string(i));
        std::atomic<int> ready{0};
        std::vector<int> landed(kFiles, -1);
        {
            std::vector<std::jthread> movers;
            for (int i = 0; i < kFiles; ++i)
                movers.emplace_back([&, i] {
                    ++ready;
                    while (ready.load() < kFiles)
                        std::this_thread::yield();
                    const std::string from = folder + "/src" + std::to_string(i);
                    for (int n = 0; n < kFiles; ++n) {
                        const FreeNameMove moved =
                            platform::MoveToFreeNameBy(GetParam().method, from, folder + "/n" + std::to_string(n));
                        if (moved == FreeNameMove::Moved) {
                            landed[std::size_t(i)] = n;
                            return;
                        }
                        if (moved != FreeNameMove::Taken)
                            return;
                    }
                });
        }
        std::set<int> names;
        for (int i = 0; i < kFiles; ++i) {
            ASSERT_GE(landed[std::size_t(i)], 0) << "round " << round << ": file " << i << " found no name";
            names.insert(landed[std::size_t(i)]);
            EXPECT_EQ(ReadFile(folder + "/n" + std::to_string(landed[std::size_t(i)])), "file " + std::to_string(i));
        }
        EXPECT_EQ(names.size(), std::size_t(kFiles)) << "round " << round << ": two files got one name";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FreeNameMoves, ::testing::ValuesIn(kMethods), testsupport::RowName{});

// Across file systems no way can move the file: it fails, and the claim of
// the last way is taken back, so nothing is left under the name.
TEST(FreeNameMove, AcrossFileSystemsFailsAndLeavesNothingUnderTheName)
{
    TempFolder folder;
    platformtest::ScratchMount other;
    QVN_MOUNT_OR_SKIP(other, folder.path() + "/other", "size=1m", false);
    const std::string from = folder.path() + "/from";
    const std::string to = folder.path() + "/other/to";
    WriteFile(from, "bytes");
    for (const MethodRow& row : kMethods) {
        EXPECT_EQ(platform::MoveToFreeNameBy(row.method, from, to), FreeNameMove::Failed) << row.name;
        EXPECT_NE(::access(to.c_str(), F_OK), 0) << row.name;
    }
    EXPECT_EQ(platform::MoveToFreeName(from, to), FreeNameMove::Failed);
    EXPECT_EQ(ReadFile(from), "bytes");
}

TEST(FreeNameMove, ACopyOfADescriptorIsANewFileBesideThePath)
{
    TempFolder folder;
    const std::string source = folder.path() + "/source";
    WriteFile(source, std::string(200000, 'q'));
    const platform::FileDescriptor fd = platform::OpenRegularFileForRead(source);
    ASSERT_TRUE(fd.Valid());
    std::string copy;
    ASSERT_TRUE(platform::CopyDescriptorToNewFile(fd.Get(), folder.path() + "/target.txt", 0640, copy));
    EXPECT_EQ(copy.rfind(folder.path() + "/target.txt.copy_", 0), 0u) << copy;
    EXPECT_EQ(ReadFile(copy), std::string(200000, 'q'));
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_NE(::access((folder.path() + "/target.txt").c_str(), F_OK), 0);
}

} // namespace
