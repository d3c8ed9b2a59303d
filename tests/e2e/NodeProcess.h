#pragma once
// A scratch folder and a node process for the tests that start the real
// node binary; the process is killed if a test leaves it running.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace e2e {

class Scratch {
public:
    Scratch()
    {
        char pattern[] = "/tmp/qvn-e2e-XXXXXX";
        FPath = mkdtemp(pattern) ? pattern : "";
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    std::string operator/(const std::string& name) const { return FPath + "/" + name; }

private:
    std::string FPath;
};

// A node process; killed if a test leaves it running.
class NodeProcess {
public:
    // argv[0] is looked up on PATH.
    bool Start(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env)
    {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> envStrings = env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string key = entry.substr(0, entry.find('='));
            if (key != "HOME" && key != "XDG_DATA_HOME" && key != "QT_QPA_PLATFORM" && key != "DISPLAY")
                envStrings.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&FPid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }
    // True when the node holds a UDP socket on the port (its own namespace's table).
    bool HasUdpPort(int port) const
    {
        std::ifstream table("/proc/" + std::to_string(FPid) + "/net/udp");
        char hex[8];
        std::snprintf(hex, sizeof hex, ":%04X", port);
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            if (local.size() >= 5 && local.substr(local.size() - 5) == hex)
                return true;
        }
        return false;
    }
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

template <typename Predicate>
bool WaitUntil(Predicate ready, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

} // namespace e2e
