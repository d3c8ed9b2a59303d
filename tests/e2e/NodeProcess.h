#pragma once
// A scratch folder and a node process for the tests that start the real
// node binary; the process is killed if a test leaves it running.
#include "support/ChildProcess.h"
#include "support/ScratchFolder.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace e2e {

class Scratch : public testsupport::ScratchFolder {
public:
    Scratch() : ScratchFolder("qvn-e2e") {}

    // The node binary copied into bin/ as a user would unpack it, and an
    // empty home/ beside it.
    bool InstallNode() const
    {
        std::error_code ec;
        std::filesystem::create_directories(Bin(), ec);
        std::filesystem::create_directories(Home(), ec);
        return std::filesystem::copy_file(QVN_NODE_BINARY, Bin() + "/QuilvaneNode", ec);
    }
    std::string Bin() const { return *this / "bin"; }
    std::string Home() const { return *this / "home"; }
};

// What a node runs with: its own home and data folder, and the Qt platform.
inline std::vector<std::string> NodeEnvironment(const std::string& home, const std::string& platform = "offscreen")
{
    return {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "QT_QPA_PLATFORM=" + platform};
}

// A node process; killed if a test leaves it running.
class NodeProcess {
public:
    // argv[0] is looked up on PATH.
    bool Start(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env)
    {
        std::vector<char*> args = testsupport::ExecArray(argv);
        // The test's own home, data folder and display never reach the node.
        const std::vector<std::string> envStrings =
            testsupport::ChildEnvironment(env, {"HOME", "XDG_DATA_HOME", "QT_QPA_PLATFORM", "DISPLAY"});
        std::vector<char*> envp = testsupport::ExecArray(envStrings);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&FPid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }
    // True when the node holds a UDP socket on the port (its own namespace's table).
    bool HasUdpPort(int port) const { return testsupport::ProcessHasUdpPort(FPid, port); }
    // Exit status, or -1 when it did not end in time.
    int WaitForExit(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    void Signal(int sig) const { ::kill(FPid, sig); }
    // SIGTERM, the normal close, once the node has had a moment to settle
    // after coming up; its exit status as WaitForExit gives it.
    int Close(std::chrono::milliseconds limit)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Signal(SIGTERM);
        return WaitForExit(limit);
    }
    ~NodeProcess()
    {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
    }

private:
    pid_t FPid = -1;
};

using testsupport::WaitUntil;

} // namespace e2e
