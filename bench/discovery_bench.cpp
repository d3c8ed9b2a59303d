// Discovery at scale and memory under a flood, on a LAN of network
// namespaces. Prints figures; asserts nothing. Run it as root inside
//   unshare --net --mount sh -c 'ip link set lo up; ./discovery_bench'
// so that nothing it sends can leave the machine.
//   discovery_bench [nodes=20] [flood_seconds=20] [all|discovery|flood]
#include "LabBench.h"
#include "core/LittleEndian.h"
#include "net/IdentityDatagrams.h"
#include "support/HelloBytes.h"
#include "support/NetLab.h"

#include <cstdio>
#include <cstdlib>

using namespace std::chrono_literals;
using testsupport::LabNode;
using testsupport::NetLab;
using testsupport::NodeProfile;

using labbench::Since;

namespace {

// Seconds from the last node's start until every node lists every node
// (itself included) as active; -1 when that did not happen within the limit.
double DiscoveryRound(const char* name, int count, std::chrono::milliseconds stagger)
{
    testsupport::ScratchFolder scratch;
    NetLab lab(count);
    if (!lab.Ready()) {
        std::printf("%s: no lab: %s\n", name, lab.Error().c_str());
        return -1;
    }
    std::vector<std::unique_ptr<LabNode>> nodes;
    std::vector<double> uids;
    for (int i = 1; i <= count; ++i) {
        NodeProfile profile;
        profile.Nick = QStringLiteral("bench-%1").arg(i);
        // Node i gets UID 7000 + i, so node 1 is 7001. The same UIDs are collected so that each
        // node can be checked for listing all of them.
        profile.Uid = 7000 + i;
        // The read ports cycle through 57161, 57162 and 57163. Node 4 gets (4 - 1) % 3 = 0 and so
        // port 57161 again.
        profile.ReadPort = static_cast<std::uint16_t>(57161 + (i - 1) % 3);
        uids.push_back(profile.Uid);
        nodes.push_back(std::make_unique<LabNode>());
        if (!nodes.back()->Launch(lab, i, scratch / "", profile, QVN_TEST_NODE_BINARY)) {
            std::printf("%s: node %d did not start\n", name, i);
            return -1;
        }
        // There is no pause after the last launch, so lastStart falls right after it.
        if (i < count)
            std::this_thread::sleep_for(stagger);
    }
    const auto lastStart = std::chrono::steady_clock::now();
    for (auto& node : nodes)
        if (!node->WaitUp()) {
            std::printf("%s: a node did not come up: %s\n", name, node->StderrText().c_str());
            return -1;
        }
    const double up = Since(lastStart);
    std::vector<double> found(nodes.size(), -1);
    std::size_t done = 0;
    // Polls every 50 ms until every node has been seen complete or 60 s have passed since the last
    // start. Each node's time is recorded only once.
    while (done < nodes.size() && Since(lastStart) < 60) {
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (found[i] < 0 && nodes[i]->ListsActive(uids)) {
                found[i] = Since(lastStart);
                ++done;
            }
        std::this_thread::sleep_for(50ms);
    }
    double slowest = 0;
    double fastest = 1e9;
    for (double f : found) {
        slowest = std::max(slowest, f);
        if (f >= 0)
            fastest = std::min(fastest, f);
    }
    // If any node never completed, the round reports -1, whatever the maximum over the recorded
    // times was.
    if (done < nodes.size())
        slowest = -1;
    testsupport::SignalNodes(nodes);
    for (auto& node : nodes)
        node->Stop();
    std::printf("%-34s nodes=%d stagger=%lldms  all up after %.2fs  first complete %.2fs  every node lists every node "
                "active after %s  (goal: within 7 s of the last start)\n",
                name, count, static_cast<long long>(stagger.count()), up, fastest,
                slowest < 0 ? "NEVER (60 s)" : (std::to_string(slowest) + " s").c_str());
    return slowest;
}

std::vector<std::uint8_t> Hello(double uid, std::uint16_t readPort)
{
    const HelloPacketBytes bytes = testsupport::HelloFrom(0xF6, uid, QStringLiteral("flood"), readPort);
    return {bytes.begin(), bytes.end()};
}

// Part 1 of 2 of a text that never completes, 500 bytes of payload.
std::vector<std::uint8_t> OrphanPart(double messageId)
{
    // The datagram is 525 bytes: a 25-byte header ends at d[24], and the 500 'z' bytes after it
    // are the payload. Only the message ID changes from one call to the next.
    std::vector<std::uint8_t> d(525, 'z');
    d[0] = 0xE8;
    d[1] = 0xE8;
    LittleEndian::put32(&d[2], 1000);
    LittleEndian::putDouble(&d[6], messageId);
    LittleEndian::putDouble(&d[14], 7777);
    d[22] = 1;
    d[23] = 2;
    d[24] = 0;
    return d;
}

// One node; a stranger floods it for `seconds` with hellos of new UIDs and
// with first parts of texts that never complete, at a bounded rate.
void FloodRound(const char* name, int seconds, int hellosPerSecond, int partsPerSecond)
{
    testsupport::ScratchFolder scratch;
    NetLab lab(2);
    if (!lab.Ready()) {
        std::printf("%s: no lab: %s\n", name, lab.Error().c_str());
        return;
    }
    LabNode node;
    NodeProfile profile;
    profile.Nick = QStringLiteral("flooded");
    profile.Uid = 8001;
    if (!node.Launch(lab, 1, scratch / "", profile, QVN_TEST_NODE_BINARY) || !node.WaitUp()) {
        std::printf("%s: the node did not come up\n", name);
        return;
    }
    testsupport::UniqueFd stranger = lab.OpenUdpSocket(2, lab.Address(2), 40001);
    // A sink for what the node sends back (compact replies, announcements).
    testsupport::UniqueFd sink = lab.OpenUdpSocket(2, lab.Address(2), 57161);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(57161);
    to.sin_addr.s_addr = htonl(lab.AddressHostOrder(1));
    const auto send = [&](const std::vector<std::uint8_t>& d) {
        sendto(stranger.Get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    std::this_thread::sleep_for(1s);
    const long before = node.Process().RssKiB();
    std::printf("%s: hellos/s=%d parts/s=%d for %d s; VmRSS before: %ld KiB\n", name, hellosPerSecond, partsPerSecond,
                seconds, before);
    const auto start = std::chrono::steady_clock::now();
    double uid = 100000;
    double messageId = 1;
    long hellos = 0;
    long parts = 0;
    // Each second is split into ten 100 ms slices, each sending a tenth of the rate: 2000 hellos/s
    // is 200 per slice, and 5000 parts/s is 500. Any rate remainder below 10 is dropped. The slice
    // ends are measured from start, so lateness does not add up across slices.
    for (int tick = 1; tick <= seconds * 10; ++tick) {
        const auto sliceEnd = start + tick * 100ms;
        for (int i = 0; i < hellosPerSecond / 10; ++i, ++hellos)
            send(Hello(++uid, 57161));
        for (int i = 0; i < partsPerSecond / 10; ++i, ++parts)
            send(OrphanPart(++messageId));
        char drain[2048];
        // The sink is emptied without blocking on every slice so that its buffer never fills.
        // These datagrams are not counted, unlike the ones after the flood.
        while (recv(sink.Get(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        std::this_thread::sleep_until(sliceEnd);
        // This runs once per second. An Ask that waits out its 2 s pushes the following slices
        // past their ends, and they then send without pause until the schedule catches up.
        if (tick % 10 == 0) {
            std::vector<std::string> answer;
            const bool answers = node.Process().Ask("ping", answer, 2s);
            std::printf("  t=%2ds  sent hellos=%ld parts=%ld  VmRSS=%ld KiB  answers=%s\n", tick / 10, hellos, parts,
                        node.Process().RssKiB(), answers ? "yes" : "NO");
        }
    }
    // Pruning drops the orphans after 10 s; the peers stay.
    const auto floodEnd = std::chrono::steady_clock::now();
    double answersAgain = -1;
    long sinkDatagrams = 0;
    // The loop runs at least 12 passes and keeps going for up to 60 while the node has not
    // answered. A pass is not a second: a failed Ask waits up to 1 s and then sleeps another,
    // while a successful one skips the sleep.
    for (int s = 1; s <= 60 && (s <= 12 || answersAgain < 0); ++s) {
        char drain[2048];
        while (recv(sink.Get(), drain, sizeof drain, MSG_DONTWAIT) > 0)
            ++sinkDatagrams;
        std::vector<std::string> answer;
        if (answersAgain < 0 && node.Process().Ask("ping", answer, 1s))
            answersAgain = Since(floodEnd);
        else
            std::this_thread::sleep_for(1s);
        if (s % 3 == 0)
            std::printf("  quiet +%3ds  VmRSS=%ld KiB\n", s, node.Process().RssKiB());
    }
    std::printf("  the command line answered again %.1f s after the flood (-1: not within 60 s)\n", answersAgain);
    std::printf("  datagrams the node sent to the stranger's read port after the flood: %ld\n", sinkDatagrams);
    std::printf("  peers listed: %zu\n", node.Peers().size());
    const auto closeStart = std::chrono::steady_clock::now();
    const int status = node.Stop(60s);
    std::printf("  close: exit status %d after %.1f s\n", status, Since(closeStart));
}

} // namespace

int main(int argc, char** argv)
{
    // Without root and ip the program reports why and still exits 0.
    if (!NetLab::Possible()) {
        std::printf("discovery_bench needs root and ip (run it inside unshare --net --mount)\n");
        return 0;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 20;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::string rounds = argc > 3 ? argv[3] : "all";
    // Output is line-buffered so that each progress line appears as soon as it is printed, even
    // when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The value "flood" skips the discovery rounds and "discovery" skips the floods. Any other
    // value, "all" included, runs both.
    if (rounds != "flood") {
        DiscoveryRound("discovery, all started at once", count, 0ms);
        DiscoveryRound("discovery, one start every 500 ms", count, 500ms);
    }
    if (rounds != "discovery") {
        FloodRound("flood of new hellos", seconds, 2000, 0);
        FloodRound("flood of texts that never complete", seconds, 0, 5000);
        FloodRound("both floods", seconds, 2000, 5000);
    }
    return 0;
}
