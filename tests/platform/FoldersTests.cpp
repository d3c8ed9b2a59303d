#include "platform/Folders.h"
#include "ScratchFolders.h"
#include "support/RowNames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using platformtest::ScratchMount;
using platformtest::TempFolder;
using testsupport::PrintTo; // a row prints as its name

namespace {

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : FName(name)
    {
        if (const char* old = std::getenv(name))
            FOld = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (FOld)
            setenv(FName, FOld->c_str(), 1);
        else
            unsetenv(FName);
    }

private:
    const char* FName;
    std::optional<std::string> FOld;
};

} // namespace

TEST(ExecutableFolder, HoldsThisExecutable)
{
    const std::string folder = platform::ExecutableFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(platform::NonFolderExists(folder + "platform_tests"));
}

struct AppDataCase {
    const char* name;
    const char* xdgDataHome;
    const char* home;
    const char* appData;
    const char* downloads;
};

class AppData : public testing::TestWithParam<AppDataCase> {};

TEST_P(AppData, ComesFromTheEnvironment)
{
    const AppDataCase& c = GetParam();
    ScopedEnv xdg("XDG_DATA_HOME", c.xdgDataHome);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(platform::AppDataFolder(), c.appData);
    EXPECT_EQ(platform::DefaultDownloadFolder(), c.downloads);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, AppData,
    testing::Values(AppDataCase{"XdgWins", "/data/xdg/", "/home/u", "/data/xdg", "/home/u/QVDownloads"},
                    AppDataCase{"HomeWhenNoXdg", nullptr, "/home/u/", "/home/u/.local/share", "/home/u/QVDownloads"},
                    // The XDG rules ignore relative paths.
                    AppDataCase{"RelativeXdgIgnored", "rel/xdg", "/home/u", "/home/u/.local/share", "/home/u/QVDownloads"},
                    AppDataCase{"NothingAbsolute", "rel", "rel", "", ""}), testsupport::RowName{});

TEST(IsFolderWritable, EmptiesAndRemovesAnExistingProbe)
{
    TempFolder temp;
    const std::string probe = temp.path() + "/__writetest.tmp";
    WriteFile(probe, "left over from an earlier run");
    EXPECT_TRUE(platform::IsFolderWritable(temp.path()));
    EXPECT_FALSE(platform::NonFolderExists(probe));
    EXPECT_TRUE(platform::IsFolderWritable(temp.path() + "/"));
    EXPECT_FALSE(platform::NonFolderExists(probe));
}

TEST(IsFolderWritable, MissingFolderIsNotWritableAndNotCreated)
{
    TempFolder temp;
    const std::string missing = temp.path() + "/not-there";
    EXPECT_FALSE(platform::IsFolderWritable(missing));
    EXPECT_FALSE(platform::DirectoryExists(missing));
}

TEST(ForceDirectories, CreatesEveryMissingLevel)
{
    TempFolder temp;
    const std::string nested = temp.path() + "/a/b/c/";
    EXPECT_TRUE(platform::ForceDirectories(nested));
    EXPECT_TRUE(platform::DirectoryExists(temp.path() + "/a/b/c"));
    EXPECT_TRUE(platform::ForceDirectories(nested)) << "an existing folder is success";
}

TEST(ForceDirectories, FailsBelowAFile)
{
    TempFolder temp;
    WriteFile(temp.path() + "/file", "x");
    EXPECT_FALSE(platform::ForceDirectories(temp.path() + "/file/sub"));
    EXPECT_FALSE(platform::ForceDirectories(""));
}

TEST(ChooseDataFolder, WritableExecutableFolderIsUsedBeside)
{
    TempFolder exe, appData;
    const auto choice = platform::ChooseDataFolder(exe.path(), appData.path());
    EXPECT_TRUE(choice.besideExecutable);
    EXPECT_EQ(choice.folder, exe.path() + "/");
    EXPECT_FALSE(platform::DirectoryExists(appData.path() + "/QuilvaneNode"));
}

// Root ignores permission bits, so a read-only mount is the only honest way to
// give the executable a folder that cannot be written.
class ReadOnlyExecutableFolder : public testing::Test {
protected:
    void SetUp() override { QVN_MOUNT_OR_SKIP(FMount, FRoot.path() + "/exe", "size=64k", true); }
    std::string exeFolder() const { return FRoot.path() + "/exe/"; }

    TempFolder FRoot;
    ScratchMount FMount;
};

TEST_F(ReadOnlyExecutableFolder, IsNotWritable)
{
    EXPECT_FALSE(platform::IsFolderWritable(exeFolder()));
    EXPECT_FALSE(platform::ForceDirectories(exeFolder() + "sub"));
}

TEST_F(ReadOnlyExecutableFolder, FallsBackToTheCreatedAppDataFolder)
{
    TempFolder appData;
    const std::string base = appData.path() + "/share";
    const auto choice = platform::ChooseDataFolder(exeFolder(), base);
    EXPECT_FALSE(choice.besideExecutable);
    EXPECT_EQ(choice.folder, base + "/QuilvaneNode/");
    EXPECT_TRUE(platform::DirectoryExists(choice.folder));
    EXPECT_TRUE(platform::IsFolderWritable(choice.folder));
}

TEST(DataFolder, IsDecidedOnceAndCanBeForcedForTests)
{
    const platform::DataFolderChoice forced{"/forced/", false};
    platform::ResetDataFolderForTest(&forced);
    EXPECT_EQ(platform::DataFolder().folder, "/forced/");
    EXPECT_FALSE(platform::DataFolder().besideExecutable);

    platform::ResetDataFolderForTest(nullptr);
    const auto expected = platform::ChooseDataFolder(platform::ExecutableFolder(), platform::AppDataFolder());
    const platform::DataFolderChoice& first = platform::DataFolder();
    EXPECT_EQ(first.folder, expected.folder);
    EXPECT_EQ(first.besideExecutable, expected.besideExecutable);
    EXPECT_EQ(&platform::DataFolder(), &first);
    platform::ResetDataFolderForTest(nullptr);
}

TEST(FileAndDirectoryExists, TellFilesFromFolders)
{
    TempFolder temp;
    WriteFile(temp.path() + "/f", "");
    EXPECT_TRUE(platform::NonFolderExists(temp.path() + "/f"));
    EXPECT_FALSE(platform::DirectoryExists(temp.path() + "/f"));
    EXPECT_FALSE(platform::NonFolderExists(temp.path()));
    EXPECT_TRUE(platform::DirectoryExists(temp.path()));
    EXPECT_FALSE(platform::NonFolderExists(temp.path() + "/none"));
}

// The name itself counts, whatever it is: the chat log is not saved over a
// name that a load could not read, a link that leads nowhere included.
TEST(NameExists, CountsEveryKindOfNameAndNothingElse)
{
    TempFolder temp;
    WriteFile(temp.path() + "/f", "");
    ASSERT_EQ(::symlink((temp.path() + "/gone").c_str(), (temp.path() + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((temp.path() + "/fifo").c_str(), 0600), 0);
    EXPECT_TRUE(platform::NameExists(temp.path() + "/f"));
    EXPECT_TRUE(platform::NameExists(temp.path()));
    EXPECT_TRUE(platform::NameExists(temp.path() + "/dangling"));
    EXPECT_FALSE(platform::NonFolderExists(temp.path() + "/dangling"));
    EXPECT_TRUE(platform::NameExists(temp.path() + "/fifo"));
    EXPECT_FALSE(platform::NameExists(temp.path() + "/none"));
    EXPECT_FALSE(platform::NameExists(""));
}
