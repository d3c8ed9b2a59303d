#pragma once
// Where the node keeps its files. "Beside the executable" is the folder of the
// executable when it can be written; otherwise the per-user data folder.
#include <string>

namespace platform {

// The folder of /proc/self/exe, with a trailing '/'.
std::string ExecutableFolder();

// $XDG_DATA_HOME, else $HOME/.local/share (the "application-data" folder),
// without a trailing '/'. Empty when neither variable gives an absolute path.
std::string AppDataFolder();

// $HOME/QVDownloads, absolute.
std::string DefaultDownloadFolder();

struct DataFolderChoice {
    std::string folder;     // with a trailing '/'
    bool besideExecutable;  // false: the per-user fallback is used
};

// Picks the folder for the node's own files: the executable's folder when a
// file can be created there, else AppDataFolder() + "/QuilvaneNode/" (created).
DataFolderChoice ChooseDataFolder(const std::string& executableFolder, const std::string& appDataFolder);

// The choice made once for this process (first call decides); later calls
// return the same folder. Tests may reset it.
const DataFolderChoice& DataFolder();
void ResetDataFolderForTest(const DataFolderChoice* forced);

// True when a file can be created in the folder (the probe is removed again).
bool IsFolderWritable(const std::string& folder);

// Creates the folder with all missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& folder);

// Something other than a folder is at the path (a symbolic link is followed).
bool NonFolderExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Anything has the name: a file, a folder, a FIFO, a symbolic link even when
// it leads nowhere.
bool NameExists(const std::string& path);

} // namespace platform
