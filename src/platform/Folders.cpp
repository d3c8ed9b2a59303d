#include "platform/Folders.h"

#include "platform/Random.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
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

std::string NextWritabilityProbeName()
{
    // Unique per call and not guessable: nothing can be waiting under the
    // name, and a name that is taken is simply passed over.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t token = 0;
    RandomBytes(&token, sizeof token);
    char name[64];
    std::snprintf(name, sizeof name, ".qvn-probe-%ld-%llu-%016llx.tmp", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)), static_cast<unsigned long long>(token));
    return name;
}

bool IsFolderWritable(const std::string& folder, const std::function<std::string()>& nextProbeName)
{
    if (folder.empty())
        return false;
    const std::string base = WithTrailingSlash(folder);
    // Really create a file: permission bits say nothing for root, nor for a
    // read-only mount. Only a new file of our own counts: O_EXCL refuses any
    // name that is there already (a FIFO, a device, a link even when it
    // leads nowhere), so the probe never waits and never writes elsewhere.
    for (int attempt = 0; attempt < kWritabilityProbeAttempts; ++attempt) {
        const std::string probe = base + nextProbeName();
        int fd;
        do
            fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        0600);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool IsFolderWritable(const std::string& folder)
{
    return IsFolderWritable(folder, NextWritabilityProbeName);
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
