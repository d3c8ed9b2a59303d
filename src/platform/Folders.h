#pragma once
// Where the node keeps its files. "Beside the executable" is the folder of the
// executable when it can be written; otherwise the per-user data folder.
#include <functional>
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

// True when a file can be created in the folder: a new file of its own name
// is created and removed again. Whatever already has a name in the folder is
// left alone.
bool IsFolderWritable(const std::string& folder);
// The same with the probe names from nextProbeName. A name that is taken is
// passed over, at most kWritabilityProbeAttempts names in all; names made by
// chance collide so rarely that running out means something makes names in
// the folder on purpose, and the folder is not counted as writable.
constexpr int kWritabilityProbeAttempts = 16;
bool IsFolderWritable(const std::string& folder, const std::function<std::string()>& nextProbeName);
// ".qvn-probe-<pid>-<count>-<64 random bits>.tmp": a new name on every call.
std::string NextWritabilityProbeName();

// Creates the folder with all missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& folder);

// Something other than a folder is at the path (a symbolic link is followed).
bool NonFolderExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Anything has the name: a file, a folder, a FIFO, a symbolic link even when
// it leads nowhere.
bool NameExists(const std::string& path);

} // namespace platform
