#include "platform/Folders.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string WithTrailingSlash(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

std::string AbsoluteEnv(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return {};
    return value;
}

std::string WithoutTrailingSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::mutex g_DataFolderLock;
std::optional<DataFolderChoice> g_DataFolder;

} // namespace

std::string ExecutableFolder()
{
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || std::size_t(length) >= sizeof buffer)
        return {};
    std::string path(buffer, std::size_t(length));
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash + 1);
}

std::string AppDataFolder()
{
    std::string folder = AbsoluteEnv("XDG_DATA_HOME");
    if (folder.empty()) {
        std::string home = AbsoluteEnv("HOME");
        if (home.empty())
            return {};
        folder = WithoutTrailingSlash(home) + "/.local/share";
    }
    return WithoutTrailingSlash(folder);
}

std::string DefaultDownloadFolder()
{
    std::string home = AbsoluteEnv("HOME");
    if (home.empty())
        return {};
    home = WithoutTrailingSlash(home);
    return home == "/" ? "/QVDownloads" : home + "/QVDownloads";
}

DataFolderChoice ChooseDataFolder(const std::string& executableFolder, const std::string& appDataFolder)
{
    std::string beside = WithTrailingSlash(executableFolder);
    // Without a per-user folder there is nowhere else to go; the saves there
    // report their own failures.
    if (appDataFolder.empty() || IsFolderWritable(beside))
        return {beside, true};
    std::string fallback = WithoutTrailingSlash(appDataFolder);
    fallback = (fallback == "/" ? std::string() : fallback) + "/QuilvaneNode/";
    ForceDirectories(fallback);
    return {fallback, false};
}

const DataFolderChoice& DataFolder()
{
    std::lock_guard<std::mutex> lock(g_DataFolderLock);
    if (!g_DataFolder)
        g_DataFolder = ChooseDataFolder(ExecutableFolder(), AppDataFolder());
    return *g_DataFolder;
}

void ResetDataFolderForTest(const DataFolderChoice* forced)
{
    std::lock_guard<std::mutex> lock(g_DataFolderLock);
    if (forced)
        g_DataFolder = *forced;
    else
        g_DataFolder.reset();
}

bool IsFolderWritable(const std::string& folder)
{
    if (folder.empty())
        return false;
    // Really create a file: permission bits say nothing for root, nor for a
    // read-only mount.
    std::string probe = WithTrailingSlash(folder) + "__writetest.tmp";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

bool ForceDirectories(const std::string& folder)
{
    if (folder.empty())
        return false;
    std::string path = WithoutTrailingSlash(folder);
    // Create each level from the top and judge only the result: a level that
    // exists already, or that another process creates meanwhile, is fine.
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/')
            mkdir(path.substr(0, at).c_str(), 0755);
    }
    return DirectoryExists(path);
}

bool NonFolderExists(const std::string& path)
{
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path)
{
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool NameExists(const std::string& path)
{
    struct stat st{};
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

} // namespace platform
