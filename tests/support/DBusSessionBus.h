#pragma once
// A bus daemon of the test's own, in a scratch folder: no service is ever
// started on demand, so only what the test registers answers on it.
#include "support/ChildProcess.h"

#include <fstream>
#include <string>
#include <vector>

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
        // The daemon writes its address once it listens.
        std::string address;
        const DaemonStart started = SpawnReportingDaemon(
            [&config](int fd) {
                return std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork",
                                                "--print-address=" + std::to_string(fd)};
            },
            FPid, address);
        if (started == DaemonStart::NoPipe) {
            error = "pipe failed";
            return false;
        }
        if (started == DaemonStart::NotStarted) {
            error = "dbus-daemon could not be started";
            return false;
        }
        if (started == DaemonStart::Silent) {
            error = "dbus-daemon did not report its address";
            Stop();
            return false;
        }
        FAddress = address;
        return true;
    }

    void Stop() { StopDaemon(FPid); }

    const std::string& Address() const { return FAddress; }

private:
    pid_t FPid = -1;
    std::string FAddress;
};

} // namespace testsupport
