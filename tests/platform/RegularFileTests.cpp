/*
 * Checks that RegularFileSize reports a size only for a regular file, including one reached
 * through a link. For FIFOs, links to them, folders, devices, missing paths and an empty path it
 * returns false with the size set to zero. A FIFO without a writer must not make the call block or
 * be left open.
 */
#include "platform/RegularFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(RegularFileSize, OnlyARegularFileHasASizeAndNothingBlocks)
{
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's path.
    char pattern[] = "/tmp/qvn-regular-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    {
        std::ofstream file(folder + "/ten.bin", std::ios::binary);
        file << "0123456789";
    }
    std::ofstream(folder + "/empty.bin").close();
    ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);
    // A link to the FIFO shows that links are followed and the FIFO behind one is still refused.
    ASSERT_EQ(::symlink((folder + "/pipe").c_str(), (folder + "/link-to-pipe").c_str()), 0);

    struct Row {
        const char* Name;
        std::string Path;
        bool Regular;
        std::uint64_t Size;
    };
    const Row rows[] = {
        {"RegularFile", folder + "/ten.bin", true, 10},
        {"EmptyFile", folder + "/empty.bin", true, 0},
        // A FIFO with no writer: a blocking open for reading would never return.
        {"Fifo", folder + "/pipe", false, 0},
        {"LinkToAFifo", folder + "/link-to-pipe", false, 0},
        {"Folder", folder, false, 0},
        {"Device", "/dev/null", false, 0},
        {"Missing", folder + "/missing", false, 0},
        {"EmptyPath", "", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // 99 shows that every refusal sets size to 0 rather than leaving it as it was.
        std::uint64_t size = 99;
        EXPECT_EQ(platform::RegularFileSize(row.Path, size), row.Regular);
        EXPECT_EQ(size, row.Size);
    }
    // Nothing holds the FIFO open for reading afterwards.
    errno = 0;
    // A non-blocking open for writing fails with ENXIO when no process has the FIFO open for
    // reading, so success here would mean RegularFileSize left a reader behind.
    const int writer = ::open((folder + "/pipe").c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_LT(writer, 0);
    EXPECT_EQ(errno, ENXIO);
    if (writer >= 0)
        ::close(writer);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace
