#pragma once
// A real X server for the tests that read what a person sees: Xvfb on a
// display it picks itself, reachable only through its local socket (no TCP),
// and the titles of the windows mapped on it, read back from the server with
// the X utilities (xwininfo, xprop).
#include "support/ChildProcess.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

// Runs a program found on PATH with extra environment entries and returns
// its standard output; exitCode is -1 when it could not be started.
inline std::string RunAndCapture(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                                 int* exitCode = nullptr)
{
    if (exitCode)
        *exitCode = -1;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    std::vector<char*> args = ExecArray(argv);
    // The extra entries replace the inherited ones of the same name.
    const std::vector<std::string> envStrings = ChildEnvironment(extraEnv);
    std::vector<char*> envp = ExecArray(envStrings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (rc == 0) {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n > 0)
                text.append(chunk, static_cast<std::size_t>(n));
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (exitCode)
            *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::close(out[0]);
    return text;
}

class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() { Stop(); }

    // True once the server accepts clients; Display() then names it (":N").
    bool Start(std::string& error)
    {
        // Xvfb writes the display number once it listens.
        std::string number;
        const DaemonStart started = SpawnReportingDaemon(
            [](int fd) {
                return std::vector<std::string>{"Xvfb",   "-displayfd", std::to_string(fd), "-nolisten", "tcp",
                                                "-screen", "0",          "1280x800x24",      "-nocursor"};
            },
            FPid, number);
        if (started == DaemonStart::NoPipe) {
            error = "pipe failed";
            return false;
        }
        if (started == DaemonStart::NotStarted) {
            error = "Xvfb could not be started (is the xvfb package installed?)";
            return false;
        }
        if (started == DaemonStart::Silent) {
            error = "Xvfb did not report its display";
            Stop();
            return false;
        }
        FDisplay = ":" + number;
        return true;
    }

    void Stop() { StopDaemon(FPid); }

    const std::string& Display() const { return FDisplay; }

private:
    pid_t FPid = -1;
    std::string FDisplay;
};

struct XWindowTitle {
    std::string Id;
    std::string Title;
};

// The text of a property as xprop prints it: NAME = "text" with \" and \\.
inline bool ParseXpropText(const std::string& line, std::string& text)
{
    const std::size_t open = line.find(" = \"");
    if (open == std::string::npos)
        return false;
    text.clear();
    for (std::size_t i = open + 4; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            text += line[++i];
            continue;
        }
        if (c == '"')
            return true;
        text += c;
    }
    return false;
}

// Every top-level window that is mapped and viewable on the display, with
// the title a window manager shows (_NET_WM_NAME, else WM_NAME), in the
// server's stacking order.
inline std::vector<XWindowTitle> ViewableTopLevelTitles(const std::string& display)
{
    const std::vector<std::string> env = {"DISPLAY=" + display, "LC_ALL=C.UTF-8"};
    std::vector<XWindowTitle> windows;
    const std::string tree = RunAndCapture({"xwininfo", "-root", "-children"}, env);
    std::size_t at = 0;
    while (at < tree.size()) {
        std::size_t end = tree.find('\n', at);
        if (end == std::string::npos)
            end = tree.size();
        const std::string line = tree.substr(at, end - at);
        at = end + 1;
        const std::size_t id = line.find_first_not_of(' ');
        if (id == std::string::npos || line.compare(id, 2, "0x") != 0)
            continue;
        XWindowTitle window;
        window.Id = line.substr(id, line.find(' ', id) - id);
        const std::string info = RunAndCapture({"xwininfo", "-id", window.Id}, env);
        if (info.find("Map State: IsViewable") == std::string::npos)
            continue;
        const std::string name = RunAndCapture({"xprop", "-id", window.Id, "-notype", "_NET_WM_NAME"}, env);
        if (!ParseXpropText(name, window.Title)) {
            const std::string legacy = RunAndCapture({"xprop", "-id", window.Id, "-notype", "WM_NAME"}, env);
            ParseXpropText(legacy, window.Title);
        }
        windows.push_back(window);
    }
    return windows;
}

} // namespace testsupport
