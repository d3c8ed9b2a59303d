#pragma once
// Scratch folders for the platform tests: a temporary folder that removes
// itself, and tmpfs mounts that exist only in the test's own mount namespace.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace platformtest {

class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/qvn-platform-XXXXXX";
        if (mkdtemp(pattern))
            FPath = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        if (!FPath.empty())
            std::filesystem::remove_all(FPath, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return FPath; }

private:
    std::string FPath;
};

inline std::string NamespaceOf(const char* link)
{
    char buffer[PATH_MAX];
    ssize_t n = readlink(link, buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

inline int ParentOf(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// True when this process runs in a mount namespace that an ancestor of it
// made: some ancestor (init included) is readable and lives in another one.
// An ancestor that cannot be read proves nothing.
inline bool InOwnMountNamespace()
{
    const std::string mine = NamespaceOf("/proc/self/ns/mnt");
    if (mine.empty())
        return false;
    for (int pid = getppid(); pid > 0; pid = pid == 1 ? 0 : ParentOf(pid)) {
        const std::string theirs = NamespaceOf(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str());
        if (!theirs.empty() && theirs != mine)
            return true;
    }
    return false;
}

// Empty when mounts may be made here; otherwise why not ("skip: ..." when the
// test cannot run here). Mounts are made only in a mount namespace of our own,
// never in the host's.
inline std::string WhyNoPrivateMounts()
{
    if (!InOwnMountNamespace())
        return "skip: not in a mount namespace of its own (run under unshare --mount)";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string(errno == EPERM ? "skip: " : "") + "cannot make mounts private: " + std::strerror(errno);
    return {};
}

// A tmpfs mounted on a new folder, unmounted and removed again at the end.
class ScratchMount {
public:
    // Empty error when mounted.
    std::string Mount(const std::string& folder, const char* options, bool readOnly)
    {
        std::string why = WhyNoPrivateMounts();
        if (!why.empty())
            return why;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options) != 0)
            return std::string(errno == EPERM ? "skip: " : "") + "mount tmpfs: " + std::strerror(errno);
        FFolder = folder;
        if (readOnly && mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return std::string("remount read-only: ") + std::strerror(errno);
        return {};
    }
    ~ScratchMount()
    {
        if (!FFolder.empty())
            umount2(FFolder.c_str(), MNT_DETACH);
    }

private:
    std::string FFolder;
};

} // namespace platformtest

// Skips the test when no private mount may be made (not root, no namespace of
// its own); any other mount failure fails it.
#define QVN_MOUNT_OR_SKIP(scratch, folder, options, readOnly)                     \
    do {                                                                          \
        const std::string why_ = (scratch).Mount((folder), (options), (readOnly)); \
        if (why_.rfind("skip: ", 0) == 0)                                         \
            GTEST_SKIP() << why_;                                                 \
        if (!why_.empty())                                                        \
            FAIL() << why_;                                                       \
    } while (0)
