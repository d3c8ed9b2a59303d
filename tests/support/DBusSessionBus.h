#pragma once
// A bus daemon of the test's own, in a scratch folder: no service is ever
// started on demand, so only what the test registers answers on it.
#include "support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

class DBusSessionBus {
public:
    DBusSessionBus() = default;
    DBusSessionBus(const DBusSessionBus&) = delete;
    DBusSessionBus& operator=(const DBusSessionBus&) = delete;
    ~DBusSessionBus() { Stop(); }

    // True once the daemon listens; Address() then names it.
    bool Start(const std::string& folder, std::string& error)
    {
        const std::string config = folder + "/bus.conf";
        {
            std::ofstream out(config);
            out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                   "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:path="
                << folder << "/bus</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                   "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
            if (!out) {
                error = "cannot write " + config;
                return false;
            }
        }
        int fds[2];
        if (::pipe(fds) != 0) {
            error = "pipe failed";
            return false;
        }
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        std::vector<std::string> argv = {"dbus-daemon", "--config-file=" + config, "--nofork",
                                         "--print-address=" + std::to_string(fds[1])};
        std::vector<char*> args = ExecArray(argv);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&FPid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            FPid = -1;
            error = "dbus-daemon could not be started";
            return false;
        }
        // The daemon writes its address once it listens.
        std::string address;
        pollfd waitFor{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::poll(&waitFor, 1, 100) <= 0)
                continue;
            char c = 0;
            if (::read(fds[0], &c, 1) <= 0 || c == '\n')
                break;
            address += c;
        }
        ::close(fds[0]);
        if (address.empty()) {
            error = "dbus-daemon did not report its address";
            Stop();
            return false;
        }
        FAddress = address;
        return true;
    }

    void Stop()
    {
        if (FPid <= 0)
            return;
        ::kill(FPid, SIGTERM);
        while (::waitpid(FPid, nullptr, 0) < 0 && errno == EINTR) {
        }
        FPid = -1;
    }

    const std::string& Address() const { return FAddress; }

private:
    pid_t FPid = -1;
    std::string FAddress;
};

} // namespace testsupport
