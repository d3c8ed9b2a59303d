#include "platform/SystemInfo.h"
#include "ScratchFolders.h"

#include <gtest/gtest.h>

#include <cerrno>

using platformtest::ScratchMount;
using platformtest::TempFolder;

TEST(FreeSpace, OfAPathNotYetCreatedBelowTmp)
{
    TempFolder temp;
    const auto space = platform::FreeSpaceOfNearest(temp.path() + "/not/yet/made.bin");
    EXPECT_TRUE(space.ok) << space.error;
    EXPECT_GT(space.bytesAvailable, 0u);
}

TEST(FreeSpace, OfAMissingPathItselfFailsWithItsErrno)
{
    TempFolder temp;
    const auto space = platform::FreeSpaceOf(temp.path() + "/missing");
    EXPECT_FALSE(space.ok);
    EXPECT_EQ(space.error, ENOENT);
}

TEST(FreeSpace, EmptyPathAsksTheCurrentFolder)
{
    const auto space = platform::FreeSpaceOfNearest("");
    EXPECT_TRUE(space.ok) << space.error;
}

// A tmpfs of a known size shows that the nearest ancestor is asked, not some
// other volume further up.
TEST(FreeSpace, NearestAncestorOnItsOwnVolume)
{
    TempFolder root;
    ScratchMount scratch;
    const std::string volume = root.path() + "/vol";
    QVN_MOUNT_OR_SKIP(scratch, volume, "size=1m", false);
    const auto space = platform::FreeSpaceOfNearest(volume + "/a/b/c.bin");
    ASSERT_TRUE(space.ok) << space.error;
    EXPECT_EQ(space.bytesAvailable, 1048576u);
}

TEST(MountPoint, OfKnownPaths)
{
    EXPECT_EQ(platform::MountPointOf("/proc/self"), "/proc/");
    EXPECT_EQ(platform::MountPointOf("/proc/self/status"), "/proc/");
    EXPECT_EQ(platform::MountPointOf("/"), "/");
}

// mountinfo escapes a space as \040; the mount point must come back decoded,
// and "/x y" must not match a sibling "/x yz".
TEST(MountPoint, WithASpaceInItsName)
{
    TempFolder root;
    ScratchMount scratch;
    const std::string volume = root.path() + "/with space";
    QVN_MOUNT_OR_SKIP(scratch, volume, "size=64k", false);
    EXPECT_EQ(platform::MountPointOf(volume + "/not/yet"), volume + "/");
    EXPECT_EQ(platform::MountPointOf(volume), volume + "/");
    EXPECT_NE(platform::MountPointOf(volume + "z"), volume + "/");
}

TEST(AvailableMemory, IsReported)
{
    EXPECT_GT(platform::AvailableMemoryBytes(), 0);
}
