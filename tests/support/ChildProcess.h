#pragma once
// What the test helpers that start programs share: the argument and
// environment arrays handed to exec, waiting for a condition, daemons that
// report one line once they are ready, and a look at the UDP ports a
// running process holds.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

// The strings as the null-terminated array exec and posix_spawn take; valid
// while the strings live unchanged.
inline std::vector<char*> ExecArray(const std::vector<std::string>& strings)
{
    std::vector<char*> array;
    for (const std::string& s : strings)
        array.push_back(const_cast<char*>(s.c_str()));
    array.push_back(nullptr);
    return array;
}

// The environment of a child: the given entries first, then the test's own
// entries, less those whose key a given entry sets or that dropKeys names.
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env,
                                                 const std::vector<std::string>& dropKeys = {})
{
    std::vector<std::string> strings = env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& mine : env)
            replaced = replaced || mine.compare(0, key.size(), key) == 0;
        for (const std::string& drop : dropKeys)
            replaced = replaced || drop + "=" == key;
        if (!replaced)
            strings.push_back(entry);
    }
    return strings;
}

template <typename Predicate>
bool WaitUntil(Predicate ready, std::chrono::milliseconds limit, std::chrono::milliseconds step = 20ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(step);
    }
    return ready();
}

enum class DaemonStart { Ready, NoPipe, NotStarted, Silent };

// Starts a program found on PATH with its output discarded, handing it the
// write end of a pipe (argvFor gets its descriptor number), and reads the
// line it writes there once it is ready, for at most 20 s. pid is the
// child's whenever it was started, also when it stayed Silent (the caller
// then stops it).
inline DaemonStart SpawnReportingDaemon(const std::function<std::vector<std::string>(int)>& argvFor, pid_t& pid,
                                        std::string& line)
{
    pid = -1;
    line.clear();
    int fds[2];
    if (::pipe(fds) != 0)
        return DaemonStart::NoPipe;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::vector<std::string> argv = argvFor(fds[1]);
    std::vector<char*> args = ExecArray(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid = -1;
        return DaemonStart::NotStarted;
    }
    pollfd waitFor{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&waitFor, 1, 100) <= 0)
            continue;
        char c = 0;
        if (::read(fds[0], &c, 1) <= 0 || c == '\n')
            break;
        line += c;
    }
    ::close(fds[0]);
    return line.empty() ? DaemonStart::Silent : DaemonStart::Ready;
}

// Ends a daemon SpawnReportingDaemon started and reaps it; pid is -1 after.
inline void StopDaemon(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// The fields of the row for a local UDP port in the table of the process's
// network namespace; empty when there is none.
inline std::vector<std::string> UdpTableRow(pid_t pid, int port)
{
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        if (words.size() > 1 && words[1].size() >= 5 && words[1].substr(words[1].size() - 5) == hex)
            return words;
    }
    return {};
}

// True when the process holds a UDP socket on the port (read from its own
// namespace's table).
inline bool ProcessHasUdpPort(pid_t pid, int port)
{
    // Until the process has left the test's network namespace, the table it
    // shows is the test's own, where other tests may hold the same port.
    std::error_code ec;
    const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
    if (ec || theirs == std::filesystem::read_symlink("/proc/self/ns/net", ec))
        return false;
    return !UdpTableRow(pid, port).empty();
}

} // namespace testsupport
