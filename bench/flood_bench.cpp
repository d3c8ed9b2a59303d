// The real node under a flood of each hostile kind, 20 s at the highest rate
// one local sender reaches, from a host the node knows (it said hello, and
// the flood carries its UID): datagrams/s, resident memory before, at the end
// and 10 s later, the longest hello round trip during the flood, how soon the
// node's receive queue is empty once the flood stops, what the node sent back
// to the flooding host against what it sent, and the time a SIGTERM during
// the flood takes to close the node, beside the close time of an idle node.
// Goals: memory within 64 MiB of the idle node, hellos answered within 1 s,
// the receive queue empty within 1 s of the flood's end, no more datagrams
// nor bytes sent back than came, the close within 2 s of the idle close.
// Needs root; run inside its own namespaces: unshare --net --mount ./flood_bench [seconds]
// A node past 1 GiB above its idle memory is killed, so the machine keeps its memory.
#include "support/Flood.h"
#include "support/NetLab.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr std::uint16_t kReadPort = 57161;
constexpr std::uint16_t kProbePort = 40000;
constexpr std::uint16_t kFloodPort = 40100;
constexpr long kKillAboveIdleKiB = 1024 * 1024;
constexpr long kGoalAboveIdleKiB = 64 * 1024;
constexpr double kGoalHelloMs = 1000;
constexpr long kGoalDrainMs = 1000;
constexpr double kGoalCloseOverNormal = 2.0;
constexpr std::uint64_t kFloodCount = 1'000'000'000;

struct Row {
    const char* Kind = "";
    double Rate = 0;
    long Before = 0, End = 0, Later = 0; // KiB
    long Peak = 0;
    bool Killed = false;
    long LongestHelloMs = 0;
    int Unanswered = 0;
    double CloseSeconds = -1; // -1: not closed within the limit
    int ExitStatus = -1;
    std::uint64_t Sent = 0, SentBytes = 0; // by the flood
    std::uint64_t Back = 0, BackBytes = 0; // by the node, to the flooding host
    long Drops = -1;                       // at the node's sockets during the flood
    long DrainMs = -1;                     // receive queue empty after the flood's end; -1 not within 10 s
};

// Bytes waiting in the receive queue of a process's UDP port; -1 when unknown.
long ReceiveQueueBytes(pid_t pid, int port)
{
    const std::vector<std::string> row = UdpTableRow(pid, port);
    if (row.size() < 5)
        return -1;
    const std::size_t colon = row[4].find(':');
    return colon == std::string::npos ? -1 : std::stol(row[4].substr(colon + 1), nullptr, 16);
}

class Bench {
public:
    bool Up()
    {
        FLab = std::make_unique<NetLab>(2);
        if (!FLab->Ready()) {
            std::fprintf(stderr, "lab: %s\n", FLab->Error().c_str());
            return false;
        }
        FScratch = std::make_unique<ScratchFolder>();
        FNode = std::make_unique<LabNode>();
        NodeProfile profile{QStringLiteral("target"), 8001, true, "flood pass phrase"};
        profile.Discovery = false;
        profile.TestNode = false;
        if (!FNode->Launch(*FLab, 1, *FScratch / "", profile, QVN_NODE_BINARY) || !FNode->WaitUp()) {
            std::fprintf(stderr, "the node did not come up\n");
            return false;
        }
        if (!FProber.Open(*FLab, 2, kProbePort, 9901, Endpoint(FLab->Address(1), kReadPort), profile.Uid)
            || FProber.Ask(10s).count() < 0) {
            std::fprintf(stderr, "the idle node does not answer a hello\n");
            return false;
        }
        // The flooding host says hello, as a peer does, and floods from there.
        if (!FKnown.Open(*FLab, 2, kFloodPort, kFloodSenderUid, Endpoint(FLab->Address(1), kReadPort)))
            return false;
        FKnown.Start();
        int big = 4 << 20;
        setsockopt(FKnown.Fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        std::this_thread::sleep_for(1s);
        return true;
    }
    void Down()
    {
        FKnown.Stop();
        FNode.reset();
        FLab.reset();
        FScratch.reset();
    }
    // Seconds from SIGTERM to the end, -1 when it did not end within 30 s.
    double Close(int& status)
    {
        const auto asked = std::chrono::steady_clock::now();
        FNode->Process().Signal(SIGTERM);
        status = FNode->Process().WaitForExit(30s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        FNode->Process().Kill();
        return status < 0 ? -1 : seconds;
    }

    Row Flood(FloodKind kind, std::chrono::seconds length)
    {
        Row row;
        row.Kind = FloodKindName(kind);
        const pid_t pid = FNode->Process().Pid();
        row.Before = ProcessRssKiB(pid);
        MemoryGuard guard;
        guard.Start(pid, row.Before + kKillAboveIdleKiB);
        const sockaddr_in to = Endpoint(FLab->Address(1), kReadPort);
        FloodSender flood;
        const long dropsBefore = UdpReceiveBufferDrops(pid);
        const std::uint64_t backBefore = FKnown.Datagrams(), backBytesBefore = FKnown.Bytes();
        FProber.StartWatching(10s);
        flood.Start(FKnown.Fd(), to, kind, kFloodCount, length);
        const FloodFigures figures = flood.Wait();
        const auto ended = std::chrono::steady_clock::now();
        for (;;) {
            const auto waited = std::chrono::steady_clock::now() - ended;
            if (ReceiveQueueBytes(pid, kReadPort) == 0) {
                row.DrainMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
                break;
            }
            if (waited > 10s)
                break;
            std::this_thread::sleep_for(5ms);
        }
        // Hellos are asked for a while after the flood too: what it left
        // queued must not hold them up either.
        std::this_thread::sleep_for(3s);
        FProber.StopWatching();
        const long dropsAfter = UdpReceiveBufferDrops(pid);
        row.Drops = dropsBefore >= 0 && dropsAfter >= 0 ? dropsAfter - dropsBefore : -1;
        row.Sent = figures.Sent;
        row.SentBytes = figures.Bytes;
        row.Rate = figures.Rate();
        row.LongestHelloMs = FProber.Longest().count();
        row.Unanswered = FProber.Unanswered();
        row.End = ProcessRssKiB(pid);
        std::this_thread::sleep_for(7s);
        row.Later = ProcessRssKiB(pid);
        row.Back = FKnown.Datagrams() - backBefore;
        row.BackBytes = FKnown.Bytes() - backBytesBefore;
        if (!guard.Tripped()) {
            flood.Start(FKnown.Fd(), to, kind, kFloodCount, 60s);
            std::this_thread::sleep_for(1s);
            row.CloseSeconds = Close(row.ExitStatus);
            flood.Stop();
        }
        guard.Stop();
        row.Peak = guard.PeakKiB();
        row.Killed = guard.Tripped();
        return row;
    }

private:
    std::unique_ptr<NetLab> FLab;
    std::unique_ptr<ScratchFolder> FScratch;
    std::unique_ptr<LabNode> FNode;
    HelloProber FProber;
    KnownHost FKnown;
};

std::string Mib(long kib) { return kib < 0 ? std::string("?") : std::to_string((kib + 512) / 1024); }

} // namespace

int main(int argc, char* argv[])
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    if (!NetLab::Possible()) {
        std::fprintf(stderr, "needs root and ip, inside unshare --net --mount\n");
        return 1;
    }

    double normalClose = -1;
    int normalStatus = -1;
    {
        Bench bench;
        if (!bench.Up())
            return 1;
        normalClose = bench.Close(normalStatus);
        bench.Down();
    }
    std::printf("Flood of each kind, %d s at the sender's highest rate; idle close %.2f s (exit %d)\n\n", seconds,
                normalClose, normalStatus);
    std::printf("%-26s %12s  %-26s %14s %9s %8s  %-30s %s\n", "kind", "datagrams/s", "RSS MiB before->end->+10s",
                "longest hello", "drained", "drops", "sent back / came (datagrams, KB)", "close on SIGTERM during flood");
    std::fflush(stdout);

    std::vector<Row> rows;
    for (FloodKind kind : kSingleFloodKinds) {
        Bench bench;
        if (!bench.Up())
            return 1;
        const Row row = bench.Flood(kind, std::chrono::seconds(seconds));
        bench.Down();
        rows.push_back(row);
        char memory[64];
        std::snprintf(memory, sizeof memory, "%s -> %s -> %s%s", Mib(row.Before).c_str(), Mib(row.End).c_str(),
                      Mib(row.Later).c_str(), row.Killed ? " (killed >1 GiB)" : "");
        char hello[32];
        std::snprintf(hello, sizeof hello, "%ld ms%s", row.LongestHelloMs, row.Unanswered ? " (lost)" : "");
        char close[48];
        if (row.Killed)
            std::snprintf(close, sizeof close, "-");
        else if (row.CloseSeconds < 0)
            std::snprintf(close, sizeof close, "not within 30 s");
        else
            std::snprintf(close, sizeof close, "%.2f s (exit %d)", row.CloseSeconds, row.ExitStatus);
        char drained[24];
        std::snprintf(drained, sizeof drained, row.DrainMs < 0 ? ">10 s" : "%ld ms", row.DrainMs);
        char back[64];
        std::snprintf(back, sizeof back, "%llu / %llu, %llu / %llu", static_cast<unsigned long long>(row.Back),
                      static_cast<unsigned long long>(row.Sent), static_cast<unsigned long long>(row.BackBytes / 1024),
                      static_cast<unsigned long long>(row.SentBytes / 1024));
        std::printf("%-26s %12.0f  %-26s %14s %9s %8ld  %-32s %s\n", row.Kind, row.Rate, memory, hello, drained, row.Drops,
                    back, close);
        std::fflush(stdout);
    }

    std::printf("\nGoals: RSS within %ld MiB of idle, hellos within %.0f ms, receive queue empty within %ld ms of the "
                "flood's end, no more sent back than came, close within %.1f s of the idle close\n",
                kGoalAboveIdleKiB / 1024, kGoalHelloMs, kGoalDrainMs, kGoalCloseOverNormal);
    for (const Row& row : rows) {
        const bool memory = !row.Killed && std::max(row.End, row.Later) <= row.Before + kGoalAboveIdleKiB;
        const bool hello = row.Unanswered == 0 && row.LongestHelloMs <= kGoalHelloMs;
        const bool close = row.CloseSeconds >= 0 && row.ExitStatus == 0 && normalClose >= 0
                           && row.CloseSeconds <= normalClose + kGoalCloseOverNormal;
        const bool drained = row.DrainMs >= 0 && row.DrainMs <= kGoalDrainMs;
        const bool back = row.Back <= row.Sent && row.BackBytes <= row.SentBytes;
        std::printf("%-26s memory %-6s hello %-6s keeps up %-6s sent back %-6s close %s\n", row.Kind,
                    memory ? "met" : "missed", hello ? "met" : "missed", drained ? "met" : "missed",
                    back ? "met" : "missed", close ? "met" : "missed");
    }
    return 0;
}
