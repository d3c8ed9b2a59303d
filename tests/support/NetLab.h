#pragma once
// A small LAN of network namespaces for tests that run real nodes: one
// namespace per node, each joined by a veth pair to a bridge that lives in a
// namespace of its own. Everything it makes is removed in its destructor, also
// when a test fails. Nothing it starts can reach beyond the bridge.
#include "core/AppSettings.h"
#include "core/SettingsFile.h"
#include "platform/FileIO.h"
#include "support/ChildProcess.h"
#include "support/LineProtocol.h"
#include "support/NodeFiles.h"
#include "support/ScratchFolder.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// Runs a program to its end; its exit status, or -1 when it could not run.
// Output goes to /dev/null unless outputPath is given.
inline int RunProgram(const std::vector<std::string>& argv, const std::string& outputPath = "/dev/null")
{
    std::vector<char*> args = ExecArray(argv);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0)
            dup2(in, STDIN_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file descriptor that closes itself.
using UniqueFd = platform::FileDescriptor;

// One process started inside a node namespace, with pipes on its standard
// input and output so that a test can talk to it line by line. Its standard
// error goes to a file. Killed in the destructor if still running.
class LabProcess {
public:
    LabProcess() = default;
    LabProcess(const LabProcess&) = delete;
    LabProcess& operator=(const LabProcess&) = delete;
    ~LabProcess() { Kill(); }

    // netnsPath: /run/netns/<name>. env entries replace the same keys of the
    // test's own environment.
    bool Start(const std::string& netnsPath, const std::vector<std::string>& argv, const std::string& cwd,
               const std::vector<std::string>& env, const std::string& stderrPath)
    {
        std::vector<char*> args = ExecArray(argv);
        const std::vector<std::string> envStrings = ChildEnvironment(env);
        std::vector<char*> envp = ExecArray(envStrings);

        UniqueFd ns(open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd err(open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        int inPipe[2];
        int outPipe[2];
        if (!ns.Valid() || !err.Valid() || pipe2(inPipe, O_CLOEXEC) != 0)
            return false;
        if (pipe2(outPipe, O_CLOEXEC) != 0) {
            ::close(inPipe[0]);
            ::close(inPipe[1]);
            return false;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            // Only system calls until exec: the test process has threads.
            if (setns(ns.Get(), CLONE_NEWNET) != 0 || chdir(cwd.c_str()) != 0)
                _exit(126);
            dup2(inPipe[0], STDIN_FILENO);
            dup2(outPipe[1], STDOUT_FILENO);
            dup2(err.Get(), STDERR_FILENO);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        ::close(inPipe[0]);
        ::close(outPipe[1]);
        FIn.Reset(inPipe[1]);
        FOut.Reset(outPipe[0]);
        if (pid < 0) {
            FIn.Reset();
            FOut.Reset();
            return false;
        }
        fcntl(FOut.Get(), F_SETFL, O_NONBLOCK);
        FPid = pid;
        return true;
    }

    pid_t Pid() const { return FPid; }
    bool Running()
    {
        Reap(false);
        return FPid > 0;
    }
    void Signal(int sig) const
    {
        if (FPid > 0)
            ::kill(FPid, sig);
    }

    bool WriteLine(const std::string& line)
    {
        if (!FIn.Valid())
            return false;
        const std::string bytes = line + "\n";
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(FIn.Get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void CloseInput() { FIn.Reset(); }

    // One line of output (without its LF); false at the time limit or at the end.
    bool ReadLine(std::string& line, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (FBuffer.TakeLine(line))
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !FOut.Valid())
                return false;
            pollfd p{FOut.Get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[65536];
            const ssize_t n = ::read(FOut.Get(), chunk, sizeof chunk);
            if (n == 0) {
                FOut.Reset();
                return false;
            }
            if (n > 0)
                FBuffer.Append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends a command and collects the lines of its answer up to the line
    // "end"; false when the answer did not come whole in time.
    // Every command gets exactly one answer, in order: the answers of
    // commands that timed out are skipped first, so no late answer is taken
    // for the one asked now.
    bool Ask(const std::string& command, std::vector<std::string>& answer, std::chrono::milliseconds limit = 10s)
    {
        answer.clear();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const auto left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        };
        std::string line;
        while (FLateAnswers > 0) {
            if (!ReadLine(line, left()))
                return false;
            if (line == "end")
                --FLateAnswers;
        }
        if (!WriteLine(command))
            return false;
        while (ReadLine(line, left())) {
            if (line == "end")
                return true;
            answer.push_back(line);
        }
        ++FLateAnswers;
        answer.clear();
        return false;
    }

    // True when the process holds a UDP socket on the port (read from its own
    // namespace's table).
    bool HasUdpPort(int port) const { return FPid > 0 && ProcessHasUdpPort(FPid, port); }

    // Resident memory in KiB, -1 when unknown.
    long RssKiB() const
    {
        std::ifstream status("/proc/" + std::to_string(FPid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return -1;
    }

    // Exit status (128 + signal when killed), -1 when it did not end in time.
    int WaitForExit(std::chrono::milliseconds limit)
    {
        if (!WaitUntil([&] { return Reap(false); }, limit, 10ms))
            return -1;
        return FStatus;
    }

    // SIGTERM (the normal close) and wait; SIGKILL when it does not end in time.
    int Stop(std::chrono::milliseconds limit = 30s)
    {
        if (FPid <= 0)
            return FStatus;
        Signal(SIGTERM);
        const int status = WaitForExit(limit);
        if (status < 0)
            Kill();
        return status;
    }

    void Kill()
    {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            Reap(true);
        }
    }

private:
    bool Reap(bool block)
    {
        if (FPid <= 0)
            return true;
        int status = 0;
        const pid_t got = waitpid(FPid, &status, block ? 0 : WNOHANG);
        if (got != FPid)
            return false;
        FPid = -1;
        FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    pid_t FPid = -1;
    int FStatus = -1;
    UniqueFd FIn;
    UniqueFd FOut;
    LineBuffer FBuffer;
    int FLateAnswers = 0;
};

// The LAN: nodes 1..N at 10.77.0.(10+i)/24 unless other addresses are given.
class NetLab {
public:
    static constexpr const char* kInterface = "eth0";

    // Whether this process may make namespaces at all: root, with ip, and
    // allowed to add one (a container may forbid it). Tried once.
    static bool Possible()
    {
        static const bool possible = [] {
            if (geteuid() != 0)
                return false;
            const std::string probe = "qvn-" + std::to_string(getpid()) + "-probe";
            if (RunProgram({"ip", "netns", "add", probe}) != 0)
                return false;
            RunProgram({"ip", "netns", "del", probe});
            return true;
        }();
        return possible;
    }

    explicit NetLab(int nodeCount) : NetLab(DefaultAddresses(nodeCount)) {}
    explicit NetLab(const std::vector<std::string>& addresses) : FAddresses(addresses)
    {
        static int instance = 0;
        FPrefix = "qvn-" + std::to_string(getpid()) + "-" + std::to_string(++instance);
        FReady = Build();
    }
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;
    ~NetLab() { TearDown(); }

    bool Ready() const { return FReady; }
    const std::string& Error() const { return FError; }
    int NodeCount() const { return static_cast<int>(FAddresses.size()); }

    // Nodes are numbered from 1.
    std::string Namespace(int node) const { return FPrefix + "-n" + std::to_string(node); }
    std::string NamespacePath(int node) const { return "/run/netns/" + Namespace(node); }
    std::string BridgeNamespace() const { return FPrefix + "-br"; }
    const std::string& Address(int node) const { return FAddresses.at(static_cast<std::size_t>(node - 1)); }
    std::uint32_t AddressHostOrder(int node) const
    {
        in_addr a{};
        inet_pton(AF_INET, Address(node).c_str(), &a);
        return ntohl(a.s_addr);
    }

    // Runs a program inside a node's namespace to its end; its exit status.
    int RunIn(int node, std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {"ip", "netns", "exec", Namespace(node)});
        return RunProgram(argv);
    }

    // Shapes a node's way out with tbf: rate as tc takes it ("64kbit"), a
    // queue of queueLimit ("64mb"). A queue deeper than the sending socket's
    // buffer makes the kernel hold a fast sender back instead of dropping.
    bool ShapeWayOut(int node, const std::string& rate, const std::string& queueLimit) const
    {
        return RunIn(node, {"tc", "qdisc", "add", "dev", kInterface, "root", "tbf", "rate", rate, "burst", "16kb", "limit",
                            queueLimit})
               == 0;
    }

    // Bytes waiting in a shaped node's way out (the qdisc's backlog, as the
    // shaping rate counts them); -1 when unknown.
    long WayOutBacklogBytes(int node) const
    {
        const std::string out
            = (std::filesystem::temp_directory_path() / (FPrefix + "-backlog-" + std::to_string(node) + ".txt")).string();
        if (RunProgram({"ip", "netns", "exec", Namespace(node), "tc", "-s", "qdisc", "show", "dev", kInterface}, out) != 0)
            return -1;
        std::ifstream in(out);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::remove(out.c_str());
        const std::size_t at = text.find("backlog ");
        if (at == std::string::npos)
            return -1;
        // tc writes a figure near a whole KiB or MiB in that unit ("3061Kb").
        char* unit = nullptr;
        const long value = std::strtol(text.c_str() + at + 8, &unit, 10);
        if (unit[0] == 'K' && unit[1] == 'b')
            return value << 10;
        if (unit[0] == 'M' && unit[1] == 'b')
            return value << 20;
        if (unit[0] == 'G' && unit[1] == 'b')
            return value << 30;
        return value;
    }

    // Every node knows every other node's link address for good, so that no
    // neighbour question waits in a node's outgoing queue: a node whose way
    // out is shaped nearly shut would otherwise answer none in time, and its
    // peers could no longer reach it.
    bool PinNeighbours() const
    {
        std::vector<std::string> macs;
        for (int i = 1; i <= NodeCount(); ++i) {
            char path[] = "/tmp/qvn-link-XXXXXX";
            const int fd = mkstemp(path);
            if (fd < 0)
                return false;
            ::close(fd);
            RunProgram({"ip", "-n", Namespace(i), "-o", "link", "show", kInterface}, path);
            const std::string text = ReadAll(path).toStdString();
            unlink(path);
            const std::size_t at = text.find("link/ether ");
            if (at == std::string::npos)
                return false;
            macs.push_back(text.substr(at + 11, 17));
        }
        for (int i = 1; i <= NodeCount(); ++i)
            for (int j = 1; j <= NodeCount(); ++j)
                if (i != j
                    && RunProgram({"ip", "-n", Namespace(i), "neigh", "replace", Address(j), "lladdr",
                                   macs[static_cast<std::size_t>(j - 1)], "dev", kInterface, "nud", "permanent"})
                           != 0)
                    return false;
        return true;
    }

    // Loads an nftables script into a node's namespace.
    bool Nft(int node, const std::string& script) const
    {
        char path[] = "/tmp/qvn-nft-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0)
            return false;
        const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
        ::close(fd);
        const bool ok = written && RunIn(node, {"nft", "-f", path}) == 0;
        unlink(path);
        return ok;
    }
    // Drops about percent % of the UDP datagrams that reach a node's port.
    bool DropUdpPercent(int node, std::uint16_t port, int percent) const
    {
        return Nft(node, "table inet qvnloss {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
                         "  udp dport " + std::to_string(port) + " numgen random mod 100 < " + std::to_string(percent)
                             + " drop\n }\n}\n");
    }
    // Drops about percent % of the UDP datagrams from one source address that
    // reach a node's port, in a table of its own (qvnlossfrom). With
    // spareFirstChunks, datagrams whose type byte is 0xF3 always pass: under
    // heavy loss all three copies of a first chunk are often lost, and such
    // a file then waits for its sender to offer it again.
    bool DropUdpPercentFrom(int node, std::uint16_t port, const std::string& source, int percent,
                            bool spareFirstChunks = false) const
    {
        return Nft(node, "table inet qvnlossfrom {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
                         "  ip saddr " + source + " udp dport " + std::to_string(port)
                             + (spareFirstChunks ? " @th,64,8 != 0xf3" : "") + " numgen random mod 100 < "
                             + std::to_string(percent) + " drop\n }\n}\n");
    }
    // Drops every file chunk (type bytes 0xF3 and 0xF4) from one source
    // address that reaches a node's port, in a table of its own
    // (qvnchunksfrom): a receiver whose socket overflowed for a while.
    bool DropFileChunksFrom(int node, std::uint16_t port, const std::string& source) const
    {
        return DropTypesFrom(node, port, source, "qvnchunksfrom", {"0xf3", "0xf4"});
    }
    // Drops every file receipt (type byte 0xF8) from one source address that
    // reaches a node's port, in a table of its own (qvnreceiptsfrom).
    bool DropReceiptsFrom(int node, std::uint16_t port, const std::string& source) const
    {
        return DropTypesFrom(node, port, source, "qvnreceiptsfrom", {"0xf8"});
    }
    // Drops the datagrams of the given type bytes from one source address
    // that reach a node's port, in the named table.
    bool DropTypesFrom(int node, std::uint16_t port, const std::string& source, const std::string& table,
                       const std::vector<std::string>& types) const
    {
        const std::string match = "  ip saddr " + source + " udp dport " + std::to_string(port) + " @th,64,8 ";
        std::string rules;
        for (const std::string& type : types)
            rules += match + type + " drop\n";
        return Nft(node, "table inet " + table + " {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
                             + rules + " }\n}\n");
    }
    // Removes an nftables table of a node's namespace.
    bool DeleteNftTable(int node, const std::string& table) const
    {
        return RunIn(node, {"nft", "delete", "table", "inet", table}) == 0;
    }
    // One more address on a node's interface (same /24), so one namespace can
    // stand for many hosts.
    bool AddAddress(int node, const std::string& address) const
    {
        return RunProgram({"ip", "-n", Namespace(node), "addr", "add", address + "/24", "dev", kInterface}) == 0;
    }
    // Drops every datagram a node receives for the limited broadcast address.
    bool DropBroadcasts(int node) const
    {
        return Nft(node, "table inet qvnbcast {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
                         "  ip daddr 255.255.255.255 drop\n }\n}\n");
    }

    // A UDP socket made inside a node's namespace (it stays there for its
    // whole life), bound to address:port (0.0.0.0 / 0 for any); invalid on
    // failure. With foreign, the address may be another node's: what it
    // sends carries that source address (a host forging another's).
    UniqueFd OpenUdpSocket(int node, const std::string& address = "0.0.0.0", std::uint16_t port = 0,
                           bool foreign = false) const
    {
        int result = -1;
        const std::string path = NamespacePath(node);
        // The namespace belongs to the thread that enters it; this one ends here.
        std::thread worker([&] {
            UniqueFd ns(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!ns.Valid() || setns(ns.Get(), CLONE_NEWNET) != 0)
                return;
            UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
            if (!s.Valid())
                return;
            const int on = 1;
            setsockopt(s.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (foreign && (setsockopt(s.Get(), SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0
                            || setsockopt(s.Get(), SOL_IP, IP_FREEBIND, &on, sizeof on) != 0))
                return;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &local.sin_addr);
            if (bind(s.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                return;
            result = s.Release();
        });
        worker.join();
        return UniqueFd(result);
    }

    // Starts a program inside a node's namespace.
    bool Start(LabProcess& process, int node, const std::vector<std::string>& argv, const std::string& cwd,
               const std::vector<std::string>& env, const std::string& stderrPath) const
    {
        return process.Start(NamespacePath(node), argv, cwd, env, stderrPath);
    }

private:
    static std::vector<std::string> DefaultAddresses(int count)
    {
        std::vector<std::string> addresses;
        for (int i = 1; i <= count; ++i)
            addresses.push_back("10.77.0." + std::to_string(10 + i));
        return addresses;
    }

    bool Ip(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (RunProgram(argv) == 0)
            return true;
        std::string text;
        for (const std::string& a : argv)
            text += a + " ";
        FError = "failed: " + text;
        return false;
    }

    bool AddNamespace(const std::string& name)
    {
        if (!Ip({"netns", "add", name}))
            return false;
        FMade.push_back(name);
        return Ip({"-n", name, "link", "set", "lo", "up"});
    }

    bool Build()
    {
        if (geteuid() != 0) {
            FError = "not root";
            return false;
        }
        const std::string br = BridgeNamespace();
        if (!AddNamespace(br) || !Ip({"-n", br, "link", "add", "br0", "type", "bridge"})
            || !Ip({"-n", br, "link", "set", "br0", "up"}))
            return false;
        for (int i = 1; i <= NodeCount(); ++i) {
            const std::string ns = Namespace(i);
            const std::string port = "vn" + std::to_string(i);
            if (!AddNamespace(ns)
                || !Ip({"-n", br, "link", "add", port, "type", "veth", "peer", "name", kInterface, "netns", ns})
                || !Ip({"-n", br, "link", "set", port, "master", "br0"}) || !Ip({"-n", br, "link", "set", port, "up"})
                || !Ip({"-n", ns, "addr", "add", Address(i) + "/24", "dev", kInterface})
                || !Ip({"-n", ns, "link", "set", kInterface, "up"})
                // The limited broadcast needs a route of its own.
                || !Ip({"-n", ns, "route", "add", "255.255.255.255/32", "dev", kInterface}))
                return false;
        }
        return true;
    }

    void TearDown()
    {
        for (auto it = FMade.rbegin(); it != FMade.rend(); ++it)
            RunProgram({"ip", "netns", "del", *it});
        FMade.clear();
    }

    std::vector<std::string> FAddresses;
    std::string FPrefix;
    std::vector<std::string> FMade;
    std::string FError;
    bool FReady = false;
};

// ------------------------------------------------ nodes of ours in the lab

namespace fs = std::filesystem;

struct NodeProfile {
    QString Nick;
    double Uid = 0;
    bool Encrypt = false;
    std::string PassPhrase = {};
    bool Discovery = true;
    std::uint16_t ReadPort = 57161;
    bool TestNode = true; // qvn_test_node; else the plain QuilvaneNode
    std::uint16_t WritePort = 57297;
    // The lab node whose namespace (and address) it runs in; 0: its own.
    // Two profiles of one namespace are two nodes on one machine.
    int Namespace = 0;
};

struct PeerRow {
    double Uid = 0;
    std::string Address; // ip:port
    bool Active = false;
    QString Nick;
};

// One node in its own folder (binary, settings, home) inside a lab namespace.
class LabNode {
public:
    // binary: the program to copy into the node's folder and run there.
    bool Launch(const NetLab& lab, int index, const std::string& root, const NodeProfile& profile, const std::string& binary)
    {
        FProfile = profile;
        FFolder = root + "/node" + std::to_string(index);
        const std::string home = FFolder + "/home";
        fs::create_directories(home + "/data");
        fs::create_directories(FFolder + "/run");
        fs::permissions(FFolder + "/run", fs::perms::owner_all);
        const std::string copy = FFolder + "/" + fs::path(binary).filename().string();
        std::error_code ec;
        fs::copy_file(binary, copy, ec);
        if (ec)
            return false;

        AppSettingsRecord settings;
        SetDefaultAppSettings(settings);
        settings.Uid = profile.Uid;
        SetFieldText(settings.NickName, profile.Nick);
        settings.Encrypt = profile.Encrypt ? 1 : 0;
        std::snprintf(settings.PassPhrase, sizeof settings.PassPhrase, "%s", profile.PassPhrase.c_str());
        settings.Discovery = profile.Discovery ? 1 : 0;
        settings.ReadPort = profile.ReadPort;
        settings.WritePort = profile.WritePort;
        SetFieldText(settings.DownloadFolder, QString::fromStdString(FFolder + "/FILES"));
        QFile file(QString::fromStdString(FFolder + "/AppSettings.dat"));
        if (!file.open(QIODevice::WriteOnly) || file.write(EncodeAppSettings(settings)) != kSettingsFileSize)
            return false;
        file.close();

        return lab.Start(FProcess, profile.Namespace != 0 ? profile.Namespace : index, {copy}, FFolder, Environment(),
                         FFolder + "/stderr.txt");
    }
    // What the node runs with: its own home, data and runtime folders, offscreen.
    std::vector<std::string> Environment() const
    {
        const std::string home = FFolder + "/home";
        return {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_RUNTIME_DIR=" + FFolder + "/run",
                "QT_QPA_PLATFORM=offscreen"};
    }

    // The node is up once its receiver holds the read port (and, for a test
    // node, its command line answers).
    bool WaitUp(std::chrono::milliseconds limit = 30s)
    {
        if (!WaitUntil([&] { return FProcess.HasUdpPort(FProfile.ReadPort) || !FProcess.Running(); }, limit))
            return false;
        if (!FProcess.Running())
            return false;
        std::vector<std::string> answer;
        return !FProfile.TestNode || (FProcess.Ask("ping", answer) && answer == std::vector<std::string>{"pong"});
    }

    std::vector<PeerRow> Peers()
    {
        std::vector<PeerRow> rows;
        std::vector<std::string> answer;
        if (!FProcess.Ask("peers", answer))
            return rows;
        for (const std::string& line : answer) {
            if (line.rfind("peer ", 0) != 0)
                continue;
            std::istringstream fields(line);
            std::string word, uid, address, active;
            fields >> word >> uid >> address >> active;
            std::string nick;
            std::getline(fields, nick);
            if (!nick.empty() && nick[0] == ' ')
                nick.erase(0, 1);
            rows.push_back({std::strtod(uid.c_str(), nullptr), address, active == "1", Unescape(nick)});
        }
        return rows;
    }
    std::vector<QString> Chat()
    {
        std::vector<QString> lines;
        std::vector<std::string> answer;
        if (FProcess.Ask("chat", answer))
            for (const std::string& line : answer)
                if (line.rfind("line ", 0) == 0)
                    lines.push_back(Unescape(line.substr(5)));
        return lines;
    }
    // The status lines of the node's window.
    std::vector<QString> MemoLog()
    {
        std::vector<QString> lines;
        for (const std::string& line : Command("memolog"))
            if (line.rfind("memo ", 0) == 0)
                lines.push_back(Unescape(line.substr(5)));
        return lines;
    }
    bool MemoContains(const QString& text)
    {
        const std::vector<QString> lines = MemoLog();
        return std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(text); });
    }
    bool ChatContains(const QString& text)
    {
        const std::vector<QString> lines = Chat();
        return std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(text); });
    }
    std::vector<std::string> Command(const std::string& line)
    {
        std::vector<std::string> answer;
        FProcess.Ask(line, answer, 30s);
        return answer;
    }
    // Whether the node lists a finished transfer of this name and size.
    bool ListsReceived(const QString& name, std::size_t size)
    {
        for (const std::string& line : Command("received")) {
            if (line.rfind("recv ", 0) != 0)
                continue;
            std::istringstream fields(line.substr(5));
            std::string id, bytes;
            fields >> id >> bytes;
            std::string rest;
            std::getline(fields, rest);
            if (!rest.empty() && rest[0] == ' ')
                rest.erase(0, 1);
            if (Unescape(rest) == name && std::stoull(bytes) == size)
                return true;
        }
        return false;
    }

    // The node's sends by file name: whether a receipt came for any of them.
    std::map<QString, bool> SendsByName()
    {
        std::map<QString, bool> sends;
        for (const std::string& line : Command("sent")) {
            if (line.rfind("send ", 0) != 0)
                continue;
            std::istringstream fields(line.substr(5));
            std::string id, flag, rest;
            fields >> id >> flag;
            std::getline(fields, rest);
            bool& confirmed = sends[Unescape(rest.substr(rest.empty() ? 0 : 1))];
            confirmed = confirmed || flag == "1";
        }
        return sends;
    }

    // True when the peer table lists exactly these UIDs, all active.
    bool ListsActive(const std::vector<double>& uids)
    {
        const std::vector<PeerRow> rows = Peers();
        if (rows.size() != uids.size())
            return false;
        for (const PeerRow& row : rows)
            if (!row.Active || std::find(uids.begin(), uids.end(), row.Uid) == uids.end())
                return false;
        return true;
    }

    // A chat line whose label and text are these (after the 19-character stamp).
    bool HasChatText(const QString& label, const QString& text)
    {
        const QString tail = QStringLiteral(" [") + label + QStringLiteral("]:\r\n") + text + QStringLiteral("\r\n");
        for (const QString& line : Chat())
            if (line.size() == 19 + tail.size() && line.endsWith(tail))
                return true;
        return false;
    }

    // Entries of the peer table that count as active.
    std::size_t ActivePeerCount()
    {
        const std::vector<PeerRow> rows = Peers();
        return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const PeerRow& row) { return row.Active; }));
    }
    // Bytes waiting in the test node's sending socket, and the socket's
    // buffer size (both as the kernel counts them); -1 when unknown.
    std::pair<long, long> SendQueue()
    {
        const std::vector<std::string> answer = Command("sendqueue");
        long queued = -1;
        long size = -1;
        if (answer.size() != 1 || std::sscanf(answer[0].c_str(), "queued %ld %ld", &queued, &size) != 2)
            return {-1, -1};
        return {queued, size};
    }

    // Where the files it receives go (its download folder is <folder>/FILES).
    std::string FilesFolder() const { return FFolder + "/FILES/FILES/"; }
    // The size of the largest file still arriving (its temporary file); 0 when none.
    std::uintmax_t LargestTempFileBytes() const
    {
        std::uintmax_t size = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(FilesFolder(), ec))
            if (entry.path().filename().string().rfind(".tmp_", 0) == 0)
                size = std::max(size, entry.file_size());
        return size;
    }

    int Stop(std::chrono::milliseconds limit = 30s) { return FProcess.Stop(limit); }
    LabProcess& Process() { return FProcess; }
    const NodeProfile& Profile() const { return FProfile; }
    const std::string& Folder() const { return FFolder; }
    std::string StderrText() const { return ReadAll(FFolder + "/stderr.txt").toStdString(); }

private:
    NodeProfile FProfile;
    std::string FFolder;
    LabProcess FProcess;
};

// What a sanitizer build wrote on a node's standard error; empty when it
// reported nothing.
inline std::string SanitizerReport(const std::string& stderrText)
{
    return stderrText.find("runtime error:") != std::string::npos || stderrText.find("Sanitizer") != std::string::npos
               ? stderrText
               : std::string();
}

// One node per NodeProfile, on lab nodes firstNode, firstNode + 1, ...: all launched,
// then all waited for, so they start in parallel. Empty when every node came
// up, else what went wrong.
inline std::string StartNodes(const NetLab& lab, const std::string& root, const std::vector<NodeProfile>& profiles,
                              const std::function<std::string(const NodeProfile&)>& binaryOf,
                              std::vector<std::unique_ptr<LabNode>>& nodes, int firstNode = 1)
{
    nodes.clear();
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        nodes.push_back(std::make_unique<LabNode>());
        const int index = firstNode + static_cast<int>(i);
        if (!nodes[i]->Launch(lab, index, root, profiles[i], binaryOf(profiles[i])))
            return "node " + std::to_string(index) + " did not launch";
    }
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (!nodes[i]->WaitUp())
            return "node " + std::to_string(firstNode + static_cast<int>(i))
                   + " did not come up: " + nodes[i]->StderrText();
    return {};
}

// The same, every node running the one binary.
inline std::string StartNodes(const NetLab& lab, const std::string& root, const std::vector<NodeProfile>& profiles,
                              const std::string& binary, std::vector<std::unique_ptr<LabNode>>& nodes,
                              int firstNode = 1)
{
    return StartNodes(lab, root, profiles, [&](const NodeProfile&) { return binary; }, nodes, firstNode);
}

// Every test node lists every node of uids (itself included) as active, within limit.
inline bool EveryoneListsEveryone(const std::vector<std::unique_ptr<LabNode>>& nodes, const std::vector<double>& uids,
                                  std::chrono::milliseconds limit = 25s)
{
    return WaitUntil(
        [&] {
            for (const auto& node : nodes)
                if (node->Profile().TestNode && !node->ListsActive(uids))
                    return false;
            return true;
        },
        limit, 200ms);
}

// Asks every node to close at once (they close in parallel).
inline void SignalNodes(const std::vector<std::unique_ptr<LabNode>>& nodes, int sig = SIGTERM)
{
    for (const auto& node : nodes)
        if (node)
            node->Process().Signal(sig);
}

// SIGTERM (the normal close) and the time until the process has ended. A
// process still running after limit is killed; status is then -1 and the
// time returned is the limit.
inline std::chrono::milliseconds TimedClose(LabProcess& process, std::chrono::milliseconds limit, int& status)
{
    const auto asked = std::chrono::steady_clock::now();
    process.Signal(SIGTERM);
    status = process.WaitForExit(limit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    if (status < 0)
        process.Kill();
    return status < 0 ? limit : took;
}

} // namespace testsupport
