#pragma once
// What the test helpers that start programs share: the argument and
// environment arrays handed to exec, waiting for a condition, and a look at
// the UDP ports a running process holds.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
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
