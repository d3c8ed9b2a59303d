// The folders received files and voice messages go to, made on demand.
#include "core/AppSettings.h"
#include "core/Globals.h"
#include "support/NodeFolderFixture.h"
#include "transfer/TransferLimits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

namespace {

namespace fs = std::filesystem;

struct FolderCase {
    const char* name;
    const char* downloadFolder; // below the node folder
    bool voice;
    const char* made;           // the folder that must exist afterwards
};

void PrintTo(const FolderCase& row, std::ostream* os) { *os << row.name; }

// A download folder that does not exist yet (a first start, a folder set by
// hand) is made with the FILES folder: recordings and received files must
// not fail for it.
const FolderCase kCases[] = {
    {"FilesInAnExistingDownloadFolder", "downloads", false, "downloads/FILES"},
    {"FilesWithTheMissingDownloadFolder", "not/yet/there", false, "not/yet/there/FILES"},
    {"VoiceInAnExistingDownloadFolder", "downloads", true, "downloads/FILES/VOICE"},
    {"VoiceWithTheMissingDownloadFolder", "not/yet/there", true, "not/yet/there/FILES/VOICE"},
    {"TrailingSlashOfTheDownloadFolder", "downloads/", true, "downloads/FILES/VOICE"},
};

class ReceivedFolders : public testsupport::NodeFolderFixture, public ::testing::WithParamInterface<FolderCase> {
protected:
    void SetDownloadFolder(const QString& folder)
    {
        CriticalSectionGuard guard(g_SettingsLock);
        SetFieldText(g_AppSettings.DownloadFolder, folder);
    }
};

TEST_P(ReceivedFolders, AreMadeWithEveryMissingParent)
{
    const FolderCase& row = GetParam();
    fs::create_directories(Path("downloads"));
    SetDownloadFolder(QString::fromStdString(Path(row.downloadFolder)));
    if (row.voice)
        EnsureVoiceFolder();
    else
        EnsureFilesFolder();
    EXPECT_TRUE(fs::is_directory(Path(row.made)));
    if (!row.voice) {
        EXPECT_FALSE(fs::exists(Path(row.made) + "/VOICE")) << "only a voice message makes FILES/VOICE";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceivedFolders, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// No download folder set: nothing is made anywhere, not even beside the node.
TEST_F(ReceivedFolders, AnEmptyDownloadFolderMakesNothing)
{
    SetDownloadFolder(QString());
    EnsureVoiceFolder();
    EXPECT_TRUE(fs::is_empty(Path("")));
}

} // namespace
