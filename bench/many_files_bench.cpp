// Many files between real nodes, and the sender's sustained speed, in one run
// on a LAN of network namespaces. Prints figures; asserts nothing.
//   1. 500 small files at once from one peer ("Send File to Peer..." with 500
//      picked): files/s to the last receipt and the receiver's RSS; then the
//      same bytes as one file, and the ratio of the two times (goal: the 500
//      within 2x the one file).
//   2. One-byte files as fast as a sender goes (a host speaking the file
//      protocol, at most 256 waiting for their receipt): files/s and the
//      receiver's RSS (goal: within 64 MiB of idle).
//   3. Send speed 5, one file of 1 GiB (by default) from node to node, against
//      a bare sender with the same pacing on the same link to the same
//      receiver, alternated; medians and the ratio (goal: node >= 0.95x).
//   4. Three senders picking 2,000 files of 20 KB each for one node at the
//      same moment: time to the last receipt against the same bytes as one
//      file (goal: within 2x) and the receiver's RSS (goal: within idle +
//      64 MiB).
//   5. 5,000 files of 20 KB picked at once by one sender: the same figures.
//   6. The receiver's download folder stalls its writes for 5 s while files
//      arrive and it sends one of its own: the longest its window's event
//      loop went without a turn, and its slowest answer (goal: under 50 ms).
// Run as root inside its own namespaces:
//   unshare --net --mount sh -c 'ip link set lo up; ./many_files_bench [MiB=1024] [runs=3] [round=all]'
// where round is all, files, bytes, speed, crowd, pick or stall. With
// QVN_BENCH_TRACE set, rounds 4 and 5 print the receipts so far as they wait.
#include "LabBench.h"
#include "support/ChunkPeer.h"
#include "support/Flood.h"
#include "support/NetLab.h"
#include "transfer/TransferDatagrams.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <thread>

using namespace std::chrono_literals;
using namespace testsupport;
namespace fs = std::filesystem;

using labbench::Since;
using labbench::MakeFile;

namespace {

constexpr std::uint16_t kReadPort = 57161;
constexpr double kHostUid = 9101;
constexpr int kSmallFiles = 500;
constexpr std::size_t kSmallFileBytes = 20000;
constexpr long kGoalAboveIdleKiB = 64 * 1024;

double Median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string Mib(long kib) { return kib < 0 ? std::string("?") : std::to_string((kib + 512) / 1024); }

// The sender's sends by name: confirmed or not.
int ConfirmedWithPrefix(LabNode& sender, const QString& prefix)
{
    int count = 0;
    for (const auto& [name, confirmed] : sender.SendsByName())
        count += confirmed && name.startsWith(prefix) ? 1 : 0;
    return count;
}

// Resident memory of a process sampled every 5 ms on a thread of its own; the peak.
struct RssWatch {
    MemoryGuard Guard;
    explicit RssWatch(pid_t pid) { Guard.Start(pid, 1l << 40); }
    long Peak() { return Guard.PeakKiB(); }
};

// Namespaces: 1 tx, 2 rx, 3 the bare sender, 4 and 5 two more senders.
struct Lab {
    ScratchFolder Scratch;
    std::unique_ptr<NetLab> Net;
    std::vector<std::unique_ptr<LabNode>> Nodes;
    std::vector<std::unique_ptr<LabNode>> More;
    ChunkPeer Host;
    LabNode& Tx() { return *Nodes[0]; }
    LabNode& Rx() { return *Nodes[1]; }

    bool Up()
    {
        Net = std::make_unique<NetLab>(5);
        if (!Net->Ready()) {
            std::printf("no lab: %s\n", Net->Error().c_str());
            return false;
        }
        const std::vector<NodeProfile> profiles = {{QStringLiteral("tx"), 9001, false, ""},
                                                   {QStringLiteral("rx"), 9002, false, ""}};
        const std::string failed = StartNodes(*Net, Scratch / "", profiles, QVN_TEST_NODE_BINARY, Nodes);
        if (!failed.empty()) {
            std::printf("%s\n", failed.c_str());
            return false;
        }
        const std::vector<NodeProfile> more = {{QStringLiteral("tx2"), 9003, false, ""},
                                               {QStringLiteral("tx3"), 9004, false, ""}};
        const std::string moreFailed = StartNodes(*Net, Scratch / "", more, QVN_TEST_NODE_BINARY, More, 4);
        if (!moreFailed.empty()) {
            std::printf("%s\n", moreFailed.c_str());
            return false;
        }
        if (!EveryoneListsEveryone(Nodes, {9001, 9002, 9003, 9004}, 30s)
            || !EveryoneListsEveryone(More, {9001, 9002, 9003, 9004}, 30s)) {
            std::printf("the nodes did not find each other\n");
            return false;
        }
        for (auto* nodes : {&Nodes, &More})
            for (auto& node : *nodes) {
                node->Command("speed 5");
                fs::create_directories(node->Folder() + "/out");
            }
        if (!Host.Open(*Net, 3, Net->Address(3), kReadPort, kHostUid, QStringLiteral("bare"),
                       Endpoint(Net->Address(2), kReadPort)))
            return false;
        Host.Hello();
        return WaitUntil(
            [&] {
                for (const PeerRow& row : Rx().Peers())
                    if (row.Uid == kHostUid && row.Active)
                        return true;
                return false;
            },
            10s, 100ms);
    }
};

// 1: 500 files at once, then the same bytes as one file.
void ManySmallFiles(Lab& lab, long idle)
{
    std::string paths;
    for (int i = 0; i < kSmallFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "small-%03d.bin", i);
        const std::string path = lab.Tx().Folder() + "/out/" + name;
        WriteAll(path, PatternBytes(kSmallFileBytes, 1000 + static_cast<std::uint32_t>(i)));
        paths += " " + path;
    }
    const std::string one = lab.Tx().Folder() + "/out/one-of-the-same-bytes.bin";
    MakeFile(one, std::uint64_t(kSmallFiles) * kSmallFileBytes);

    const long txIdle = ProcessRssKiB(lab.Tx().Process().Pid());
    RssWatch watch(lab.Rx().Process().Pid());
    RssWatch txWatch(lab.Tx().Process().Pid());
    const auto start = std::chrono::steady_clock::now();
    lab.Tx().Command("sendpeer rx" + paths);
    int confirmed = 0;
    WaitUntil([&] { return (confirmed = ConfirmedWithPrefix(lab.Tx(), QStringLiteral("small-"))) == kSmallFiles; }, 120s, 100ms);
    const double many = Since(start);
    const long after = ProcessRssKiB(lab.Rx().Process().Pid());

    const auto oneStart = std::chrono::steady_clock::now();
    lab.Tx().Command("sendfile rx " + one);
    const bool oneDone = WaitUntil([&] { return lab.Tx().SendsByName()[QStringLiteral("one-of-the-same-bytes.bin")]; }, 120s, 20ms);
    const double single = Since(oneStart);

    std::printf("500 small files at once (%zu B each): %d/%d confirmed in %.2f s = %.1f files/s; "
                "rx RSS idle %s MiB, peak %s MiB, after %s MiB; tx RSS idle %s MiB, peak %s MiB\n",
                kSmallFileBytes, confirmed, kSmallFiles, many, confirmed / many, Mib(idle).c_str(),
                Mib(watch.Peak()).c_str(), Mib(after).c_str(), Mib(txIdle).c_str(), Mib(txWatch.Peak()).c_str());
    std::printf("the same %d bytes as one file: %s in %.2f s; 500 files / one file = %.2fx (goal <= 2x)  RSS %s\n",
                kSmallFiles * int(kSmallFileBytes), oneDone ? "confirmed" : "NOT confirmed", single, many / single,
                watch.Peak() <= idle + kGoalAboveIdleKiB ? "within 64 MiB of idle" : "MORE than 64 MiB above idle");
}

// 2: one-byte files from the host as fast as it goes, at most 256 unconfirmed.
void OneByteFiles(Lab& lab, long idle, std::chrono::seconds length)
{
    constexpr std::size_t kWindow = 256;
    RssWatch watch(lab.Rx().Process().Pid());
    const auto start = std::chrono::steady_clock::now();
    auto lastHello = start;
    std::size_t sent = 0;
    while (Since(start) < static_cast<double>(length.count())) {
        if (std::chrono::steady_clock::now() - lastHello > 5s) {
            lab.Host.Hello();
            lab.Host.ForgetConfirmed();
            lastHello = std::chrono::steady_clock::now();
        }
        if (sent - lab.Host.ConfirmedCount() < kWindow) {
            const double id = 20250202000000.0 + static_cast<double>(sent) / 256.0;
            lab.Host.Add(id, QStringLiteral("byte-%1.bin").arg(sent), QByteArray(1, 'b'));
            for (int copy = 0; copy < 3; ++copy)
                lab.Host.SendChunk(id, 0);
            ++sent;
            continue;
        }
        lab.Host.Serve(5ms);
    }
    lab.Host.Serve(2s);
    const double seconds = Since(start);
    const std::size_t confirmed = lab.Host.ConfirmedCount();
    const long after = ProcessRssKiB(lab.Rx().Process().Pid());
    std::printf("one-byte files as fast as a sender goes (%lld s, at most %zu unconfirmed): %zu sent, %zu confirmed "
                "= %.1f files/s; rx RSS idle %s MiB, peak %s MiB, after %s MiB (%s)\n",
                static_cast<long long>(length.count()), kWindow, sent, confirmed, static_cast<double>(confirmed) / seconds,
                Mib(idle).c_str(), Mib(watch.Peak()).c_str(), Mib(after).c_str(),
                watch.Peak() <= idle + kGoalAboveIdleKiB ? "within 64 MiB of idle" : "MORE than 64 MiB above idle");
}

// 3: speed 5, node against bare sender, alternated.
void SustainedSpeed(Lab& lab, std::uint64_t size, int runs)
{
    const std::string source = lab.Scratch / "sustained.bin";
    MakeFile(source, size);
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        std::printf("cannot map the source\n");
        return;
    }
    const QByteArray bytes = QByteArray::fromRawData(static_cast<const char*>(mapped), static_cast<qsizetype>(size));
    std::vector<double> node, bare;
    // What the receiver's socket dropped during each send: a slow disk
    // behind the receiver shows here, and the sender pays for it in waves.
    std::vector<long> nodeDrops, bareDrops;
    for (int run = 0; run < runs; ++run) {
        {
            const std::string name = "node-" + std::to_string(run) + ".bin";
            const std::string path = lab.Tx().Folder() + "/out/" + name;
            fs::remove(path);
            fs::create_hard_link(source, path);
            const std::string arrived = lab.Rx().FilesFolder() + name;
            const long dropsBefore = UdpReceiveBufferDrops(lab.Rx().Process().Pid());
            const auto start = std::chrono::steady_clock::now();
            lab.Tx().Command("sendfile rx " + path);
            // Timed to the file's final name at the receiver, polled from
            // outside so that neither sender is asked anything while it runs.
            const bool done = WaitUntil([&] { return fs::exists(arrived); }, 600s, 2ms);
            node.push_back(done ? static_cast<double>(size) / 1e6 / Since(start) : 0);
            nodeDrops.push_back(UdpReceiveBufferDrops(lab.Rx().Process().Pid()) - dropsBefore);
            if (!WaitUntil([&] { return lab.Tx().SendsByName()[QString::fromStdString(name)]; }, 30s, 100ms))
                std::printf("no receipt for %s\n", name.c_str());
            fs::remove(lab.Rx().FilesFolder() + name);
            fs::remove(path);
        }
        {
            const double id = 20250303000000.0 + run;
            lab.Host.Hello();
            lab.Host.Add(id, QStringLiteral("bare-%1.bin").arg(run), bytes);
            const long dropsBefore = UdpReceiveBufferDrops(lab.Rx().Process().Pid());
            const auto start = std::chrono::steady_clock::now();
            lab.Host.SendWhole(id);
            const std::string arrived = lab.Rx().FilesFolder() + "bare-" + std::to_string(run) + ".bin";
            while (!fs::exists(arrived) && Since(start) < 600)
                lab.Host.Serve(2ms);
            bare.push_back(fs::exists(arrived) ? static_cast<double>(size) / 1e6 / Since(start) : 0);
            bareDrops.push_back(UdpReceiveBufferDrops(lab.Rx().Process().Pid()) - dropsBefore);
            while (!lab.Host.Confirmed(id) && Since(start) < 630)
                lab.Host.Serve(20ms);
            if (!lab.Host.Confirmed(id))
                std::printf("no receipt for bare-%d.bin\n", run);
            lab.Host.ForgetConfirmed();
            fs::remove(lab.Rx().FilesFolder() + "bare-" + std::to_string(run) + ".bin");
        }
        std::printf("speed 5, %" PRIu64 " MiB, run %d: node %.1f MB/s (rx dropped %ld), bare sender %.1f MB/s "
                    "(rx dropped %ld)\n",
                    size >> 20, run + 1, node.back(), nodeDrops.back(), bare.back(), bareDrops.back());
    }
    const double n = Median(node), b = Median(bare);
    std::printf("speed 5 medians of %d: node %.1f MB/s, bare sender %.1f MB/s, node / bare = %.3fx (goal >= 0.95x)\n",
                runs, n, b, b > 0 ? n / b : 0.0);
    ::munmap(mapped, size);
    ::close(fd);
}

// Files of 20 KB named prefix-NNNNN.bin at the sender, as one command's list.
std::string MakeSmallFiles(LabNode& sender, const std::string& prefix, int count, std::uint32_t seed)
{
    std::string paths;
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%s-%05d.bin", prefix.c_str(), i);
        const std::string path = sender.Folder() + "/out/" + name;
        WriteAll(path, PatternBytes(kSmallFileBytes, seed + static_cast<std::uint32_t>(i)));
        paths += " " + path;
    }
    return paths;
}

// One file of the same bytes from tx, timed to its receipt.
double OneFileOfTheSameBytes(Lab& lab, const std::string& name, std::uint64_t size)
{
    const std::string path = lab.Tx().Folder() + "/out/" + name;
    MakeFile(path, size);
    const auto start = std::chrono::steady_clock::now();
    lab.Tx().Command("sendfile rx " + path);
    const bool done = WaitUntil([&] { return lab.Tx().SendsByName()[QString::fromStdString(name)]; }, 300s, 20ms);
    return done ? Since(start) : -1;
}

// 4 and 5: senders picking files of 20 KB at the same moment, then the same
// bytes as one file.
void PickedAtOnce(Lab& lab, long idle, const std::vector<LabNode*>& senders, int filesEach, const char* title)
{
    std::vector<std::string> commands;
    for (std::size_t s = 0; s < senders.size(); ++s)
        commands.push_back("sendpeer rx"
                           + MakeSmallFiles(*senders[s], std::string(title) + "-" + std::to_string(s), filesEach,
                                            20000 * static_cast<std::uint32_t>(s + 1)));
    const QString prefix = QString::fromLatin1(title) + QLatin1Char('-');
    const int total = filesEach * static_cast<int>(senders.size());
    RssWatch watch(lab.Rx().Process().Pid());
    const long dropsBefore = UdpReceiveBufferDrops(lab.Rx().Process().Pid());
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> clicks;
        for (std::size_t s = 0; s < senders.size(); ++s)
            clicks.emplace_back([&, s] { senders[s]->Command(commands[s]); });
    }
    int confirmed = 0;
    WaitUntil(
        [&] {
            confirmed = 0;
            for (LabNode* sender : senders)
                confirmed += ConfirmedWithPrefix(*sender, prefix);
            if (std::getenv("QVN_BENCH_TRACE"))
                std::fprintf(stderr, "%.1f s: %d\n", Since(start), confirmed);
            return confirmed == total;
        },
        300s, 200ms);
    const double many = Since(start);
    const long drops = UdpReceiveBufferDrops(lab.Rx().Process().Pid()) - dropsBefore;
    const long after = ProcessRssKiB(lab.Rx().Process().Pid());
    const std::uint64_t bytes = std::uint64_t(total) * kSmallFileBytes;
    const double single = OneFileOfTheSameBytes(lab, std::string(title) + "-one.bin", bytes);
    std::printf("%zu sender(s) picking %d files of %zu B each at once: %d/%d confirmed in %.2f s = %.1f files/s; "
                "rx RSS idle %s MiB, peak %s MiB (%s), after %s MiB; rx socket dropped %ld\n",
                senders.size(), filesEach, kSmallFileBytes, confirmed, total, many, confirmed / many, Mib(idle).c_str(),
                Mib(watch.Peak()).c_str(),
                watch.Peak() <= idle + kGoalAboveIdleKiB ? "within idle + 64 MiB" : "MORE than idle + 64 MiB",
                Mib(after).c_str(), drops);
    std::printf("the same %" PRIu64 " bytes as one file: %.2f s; the files / one file = %.2fx (goal <= 2x)\n", bytes,
                single, single > 0 ? many / single : 0.0);
}

// 6: the receiver's download folder stalls its writes while files arrive.
void StalledDownloadFolder(Lab& lab)
{
    constexpr int kStallMs = 5000;
    std::string paths;
    for (int i = 0; i < 4; ++i) {
        const std::string path = lab.Tx().Folder() + "/out/stall-" + std::to_string(i) + ".bin";
        MakeFile(path, (3u << 20) + 4099u * std::uint64_t(i));
        paths += " " + path;
    }
    const std::string own = lab.Rx().Folder() + "/out/rx-own.bin";
    MakeFile(own, 16u << 20);
    lab.Rx().Command("speed 1");
    lab.Tx().Command("speed 1");
    lab.Rx().Command("sendfile tx " + own);
    lab.Tx().Command("sendpeer rx" + paths);
    WaitUntil([&] { return lab.Rx().LargestTempFileBytes() > (256u << 10); }, 30s, 20ms);
    lab.Rx().Command("stallwrites " + std::to_string(kStallMs));
    lab.Rx().Command("lag");
    long worstLoop = 0;
    double worstAnswer = 0;
    const auto start = std::chrono::steady_clock::now();
    while (Since(start) < kStallMs / 1000.0 + 1.0) {
        const auto asked = std::chrono::steady_clock::now();
        const std::vector<std::string> lag = lab.Rx().Command("lag");
        worstAnswer = std::max(worstAnswer, Since(asked) * 1000.0);
        long ms = -1;
        if (lag.size() == 1 && std::sscanf(lag[0].c_str(), "lag %ld", &ms) == 1)
            worstLoop = std::max(worstLoop, ms);
        std::this_thread::sleep_for(20ms);
    }
    const bool through = WaitUntil(
        [&] {
            int confirmed = ConfirmedWithPrefix(lab.Tx(), QStringLiteral("stall-"));
            return confirmed == 4;
        },
        120s, 500ms);
    std::printf("download folder writes stalled %d ms: rx event loop worst gap %ld ms, worst answer %.1f ms "
                "(goal < 50 ms: %s); the files %s\n",
                kStallMs, worstLoop, worstAnswer, std::max<double>(worstLoop, worstAnswer) < 50 ? "met" : "NOT met",
                through ? "all confirmed afterwards" : "NOT all confirmed");
    lab.Rx().Command("speed 5");
    lab.Tx().Command("speed 5");
}

} // namespace

int main(int argc, char** argv)
{
    if (!NetLab::Possible()) {
        std::printf("many_files_bench needs root and ip (run it inside unshare --net --mount)\n");
        return 0;
    }
    const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string rounds = argc > 3 ? argv[3] : "all";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Lab lab;
    if (!lab.Up())
        return 1;
    std::this_thread::sleep_for(1s);
    const long idle = ProcessRssKiB(lab.Rx().Process().Pid());
    if (rounds == "all" || rounds == "files")
        ManySmallFiles(lab, idle);
    if (rounds == "all" || rounds == "bytes")
        OneByteFiles(lab, idle, 20s);
    if (rounds == "all" || rounds == "crowd")
        PickedAtOnce(lab, idle, {&lab.Tx(), lab.More[0].get(), lab.More[1].get()}, 2000, "crowd");
    if (rounds == "all" || rounds == "pick")
        PickedAtOnce(lab, idle, {&lab.Tx()}, 5000, "pick");
    if (rounds == "all" || rounds == "stall")
        StalledDownloadFolder(lab);
    if (rounds == "all" || rounds == "speed")
        SustainedSpeed(lab, size, runs);
    SignalNodes(lab.Nodes);
    SignalNodes(lab.More);
    for (auto* nodes : {&lab.Nodes, &lab.More})
        for (auto& node : *nodes)
            std::printf("close %s: exit status %d\n", node->Profile().Nick.toStdString().c_str(), node->Stop(60s));
    return 0;
}
