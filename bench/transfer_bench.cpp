// File transfer between two real nodes on a LAN of network namespaces:
// goodput, re-requests and CPU at each send speed, plain and sealed; the
// ceiling of the same link for a plain UDP sender; the cost of loss; the
// receiver's memory for a transfer that declares 50 GB. Prints figures;
// asserts nothing. Run it as root inside
//   unshare --net --mount sh -c 'ip link set lo up; ./transfer_bench'
// so that nothing it sends can leave the machine.
//   transfer_bench [MiB=1024] [loss_MiB=16] [all|speeds|ceiling|loss|memory]
#include "LabBench.h"
#include "support/Flood.h"
#include "support/NetLab.h"
#include "transfer/FileSenderThread.h"
#include "transfer/TransferDatagrams.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <regex>

using namespace std::chrono_literals;
using testsupport::LabNode;
using testsupport::NetLab;
using testsupport::NodeProfile;
using testsupport::WaitUntil;
namespace fs = std::filesystem;

using labbench::Since;
using labbench::MakeFile;

namespace {

// Destination port for chunk datagrams. DeclaredFiftyGb aims its hand-built chunks at it, and both
// nft rules in the loss rounds match only UDP sent to it.
constexpr std::uint16_t kReadPort = 57161;

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in field 2 sits in parentheses and may itself hold spaces or ')', so the
    // last ')' marks where it ends. An unreadable file reads as empty text and gives -1.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // close + 2 skips the ')' and the space after it, so the stream starts at field 3, the state.
    // That is why the counter below starts at 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 14 and 15 are utime and stime in clock ticks. Reading stops after field 15 or when
    // the text runs out, which leaves a missing field at 0.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    // Converts ticks to seconds: 250 + 50 ticks at 100 ticks per second give 3.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Finds the /proc/<pid>/status line that starts with key, such as "VmHWM:", and returns the number
// after the key; stol skips the spaces and stops before the unit. Returns -1 when no line matches
// or the file cannot be read.
long StatusKiB(pid_t pid, const char* key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::strlen(key)));
    return -1;
}

// Compares the two files in 1 MiB blocks read side by side.
bool SameFiles(const std::string& a, const std::string& b)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        // Files of different sizes show as unequal read counts in the block where the shorter one
        // ends. memcmp compares only the bytes actually read.
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0)
            return false;
        // Both files ended together with nothing left over, so every block matched; two empty
        // files compare equal.
        if (x.gcount() == 0)
            return true;
    }
}

// Transfer polls this every 50 ms. A send counts as done once the sender's table of sends by name
// marks the name true.
bool Confirmed(LabNode& sender, const std::string& name)
{
    return sender.SendsByName()[QString::fromStdString(name)];
}

// Results of one Transfer call. Seconds stays -1 when the sender never confirmed within the limit.
// Waves and RequestedChunks are summed from the receiver's NACK memo lines logged during the run,
// and the CPU fields are differences of CpuSeconds across the run.
struct RunFigures {
    bool Whole = false;
    double Seconds = -1;
    long RequestedChunks = 0;
    int Waves = 0;
    double SenderCpu = 0;
    double ReceiverCpu = 0;
};

// One file from tx to rx; timed from the command to the receipt at the sender.
RunFigures Transfer(LabNode& tx, LabNode& rx, const std::string& source, const std::string& name, int speed,
                    std::chrono::seconds limit)
{
    RunFigures f;
    const std::string path = tx.Folder() + "/out/" + name;
    // The outgoing file is a hard link to the one source, so each run gets its own name in tx's
    // out folder without copying the data. Any stale link is removed first because
    // create_hard_link throws if the path exists.
    fs::remove(path);
    fs::create_hard_link(source, path);
    // The speed is set before the send command so the whole run goes at that speed.
    tx.Command("speed " + std::to_string(speed));
    // Only memo lines added after this index belong to this run, and the scan below starts there.
    const std::size_t memoBefore = rx.MemoLog().size();
    const double txCpu = CpuSeconds(tx.Process().Pid());
    const double rxCpu = CpuSeconds(rx.Process().Pid());
    const auto start = std::chrono::steady_clock::now();
    tx.Command("sendfile " + rx.Profile().Nick.toStdString() + " " + path);
    // Waits until the sender confirms the name or the limit passes. If it never confirms, Seconds
    // stays -1 and Whole is false.
    const bool done = WaitUntil([&] { return Confirmed(tx, name); }, limit, 50ms);
    f.Seconds = done ? Since(start) : -1;
    f.SenderCpu = CpuSeconds(tx.Process().Pid()) - txCpu;
    f.ReceiverCpu = CpuSeconds(rx.Process().Pid()) - rxCpu;
    const std::vector<QString> memo = rx.MemoLog();
    // Each match adds one wave and its chunk count. For example, "NACK wave #3 requested 120
    // chunks" adds 1 to Waves and 120 to RequestedChunks.
    const std::regex wave(R"(NACK wave #\d+ requested (\d+) chunk)");
    for (std::size_t i = memoBefore; i < memo.size(); ++i) {
        std::smatch m;
        const std::string line = memo[i].toStdString();
        if (std::regex_search(line, m, wave)) {
            ++f.Waves;
            f.RequestedChunks += std::stol(m[1]);
        }
    }
    // The receiver's copy lands under FILES/FILES in its folder. It is compared byte for byte,
    // then it and the link are removed so the files do not pile up between runs.
    const std::string received = rx.Folder() + "/FILES/FILES/" + name;
    f.Whole = done && SameFiles(source, received);
    fs::remove(received);
    fs::remove(path);
    return f;
}

void PrintRun(const char* what, int speed, std::uint64_t size, const RunFigures& f, const char* extra = "")
{
    // MB here are decimal. A 1024 MiB file prints as 1073.7 MB, and goodput is that figure divided
    // by Seconds, or 0 for a failed run.
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("%-8s speed=%d  %7.1f MB  %s  time=%8.2f s  goodput=%7.2f MB/s  waves=%4d re-requested=%7ld  "
                "cpu tx=%6.2f s rx=%6.2f s %s\n",
                what, speed, mb, f.Whole ? "whole " : "FAILED", f.Seconds, f.Seconds > 0 ? mb / f.Seconds : 0.0,
                f.Waves, f.RequestedChunks, f.SenderCpu, f.ReceiverCpu, extra);
}

// The fastest rate (datagrams/s) of 1,201-byte datagrams from node `from` to
// node `to` that arrives whole for one second, doubling then bisecting.
void Ceiling(const NetLab& lab, int from, int to)
{
    // The sender uses an ephemeral port; the receiver is bound to 40999 on node to's address.
    testsupport::UniqueFd tx = lab.OpenUdpSocket(from, lab.Address(from), 0);
    testsupport::UniqueFd rx = lab.OpenUdpSocket(to, lab.Address(to), 40999);
    const int big = 8 << 20;
    // 8 << 20 is 8 MiB. The FORCE options need root and may exceed the system buffer maximums, so
    // a one-second burst is less likely to overflow a socket buffer.
    setsockopt(rx.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(tx.Get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(40999);
    dest.sin_addr.s_addr = htonl(lab.AddressHostOrder(to));
    std::vector<char> datagram(transfer::kChunkDatagramSize, 'c');
    // In one trial, a drain thread counts arrivals while this thread paces sends to rate for one
    // second. sent counts only sendto calls that succeeded.
    const auto trial = [&](double rate, long& sent, long& got) {
        std::atomic<bool> stop{false};
        std::atomic<long> received{0};
        std::thread drain([&] {
            char buffer[2048];
            // The 50 ms poll timeout lets the drain thread notice stop within about 50 ms. After
            // each wakeup it empties the queue without blocking.
            while (!stop.load()) {
                pollfd p{rx.Get(), POLLIN, 0};
                if (poll(&p, 1, 50) > 0)
                    while (recv(rx.Get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                        ++received;
            }
        });
        sent = 0;
        const auto start = std::chrono::steady_clock::now();
        while (Since(start) < 1.0) {
            // Sends are paced by schedule. After 0.25 s at 100,000/s, due is 25,000, and the inner
            // loop sends until sent catches up, so a late wakeup causes a burst rather than a
            // lower rate.
            const long due = static_cast<long>(Since(start) * rate);
            while (sent < due) {
                if (sendto(tx.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest)
                    > 0)
                    ++sent;
                else
                    std::this_thread::yield();
            }
        }
        // The 200 ms grace lets datagrams still in flight reach the drain thread; anything later
        // counts as lost.
        std::this_thread::sleep_for(200ms);
        stop = true;
        drain.join();
        got = received.load();
    };
    double good = 0, bad = 0;
    long sent = 0, got = 0;
    // The rate doubles from 25,000/s through 50,000, 100,000 and so on up to 3,200,000, at most
    // eight trials. The first rate that loses a datagram becomes bad, and the last clean rate
    // becomes good.
    for (double rate = 25000; rate <= 3.2e6; rate *= 2) {
        trial(rate, sent, got);
        if (got < sent) {
            bad = rate;
            break;
        }
        good = rate;
        // Setting bad to 0 skips the bisection and prints the result as sender-bound.
        if (sent < rate * 0.9) { // the sender itself cannot go faster
            bad = 0;
            break;
        }
    }
    // Five bisection steps follow. Between 400,000 clean and 800,000 lossy, the first probe is
    // 600,000, and the final gap is 1/32 of the first. If every doubling was clean, bad stays 0
    // and the loop never runs.
    for (int i = 0; i < 5 && bad > good; ++i) {
        const double mid = (good + bad) / 2;
        trial(mid, sent, got);
        (got < sent ? bad : good) = mid;
    }
    // The wire figure counts all 1,201 bytes of each datagram; the payload figure counts only the
    // plain later-chunk bytes each one carries.
    std::printf("ceiling  plain UDP 1,201-byte datagrams, no loss for 1 s: %.0f datagrams/s = %.1f MB/s on the wire "
                "(%.1f MB/s of plain chunk payload)%s\n",
                good, good * 1201 / 1e6, good * transfer::LaterChunkBytes(false) / 1e6,
                bad == 0 ? " (sender-bound)" : "");
}

// A first chunk that declares 50 GB, and a few later ones, from tx's own
// address; the receiver's peak resident memory before and after.
void DeclaredFiftyGb(const NetLab& lab, LabNode& rx, int fromNode, double senderUid)
{
    const pid_t pid = rx.Process().Pid();
    // VmHWM is the peak resident size, so the after value shows any growth even if the receiver
    // has since given the memory back.
    const long before = StatusKiB(pid, "VmHWM:");
    // The socket is opened in fromNode's namespace on that node's address, so the forged chunks
    // come from the sender's own address. They are aimed at node 2 on kReadPort.
    testsupport::UniqueFd s = lab.OpenUdpSocket(fromNode, lab.Address(fromNode), 0);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(kReadPort);
    dest.sin_addr.s_addr = htonl(lab.AddressHostOrder(2));
    ChunkHeader head;
    head.FileID = 777777.5;
    head.SenderUid = senderUid;
    head.FileName = QStringLiteral("declared-50GB.bin");
    // The file size is 50,000,000,000 bytes in decimal. TotalChunks is derived from it the same
    // way a plain send would derive it.
    head.FileSize = 50ull * 1000 * 1000 * 1000;
    head.TotalChunks = transfer::TotalChunksFor(head.FileSize, false);
    head.Mode = transfer::kModePlainFile;
    std::vector<std::uint8_t> bytes(transfer::kChunkDatagramSize, 0x5A);
    // Sends 64 datagrams of 0x5A filler: index 0 carries FirstChunkBytes of payload and indexes 1
    // to 63 carry LaterChunkBytes. Everything past them is never sent.
    for (std::uint32_t index = 0; index < 64; ++index) {
        std::uint8_t out[transfer::kChunkDatagramSize];
        const std::uint32_t length = index == 0 ? transfer::FirstChunkBytes(false) : transfer::LaterChunkBytes(false);
        // A datagram that cannot be built ends the round with a message before anything is
        // measured.
        if (!BuildChunkDatagram(head, index, bytes.data(), length, nullptr, out)) {
            std::printf("memory   could not build chunk %u\n", index);
            return;
        }
        sendto(s.Get(), out, sizeof out, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
    }
    std::this_thread::sleep_for(3s); // one request wave included
    std::printf("memory   receiver VmHWM before %ld KiB, after a first chunk declaring 50 GB (%u chunks) and 63 more: "
                "%ld KiB (VmRSS now %ld KiB)\n",
                before, head.TotalChunks, StatusKiB(pid, "VmHWM:"), StatusKiB(pid, "VmRSS:"));
}

// What the counter of an nft table's one rule counted so far.
long CountedByRule(const NetLab& lab, int node, const char* table)
{
    // The nft listing goes to a temporary file named after this process id, is read back, and is
    // then removed.
    const std::string out = (fs::temp_directory_path() / ("qvn-loss-" + std::to_string(getpid()) + ".txt")).string();
    // Runs nft inside the node's namespace. A nonzero exit, for instance when the table does not
    // exist, gives -1.
    if (testsupport::RunProgram({"ip", "netns", "exec", lab.Namespace(node), "nft", "list", "table", "inet", table},
                                out)
        != 0)
        return -1;
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(out);
    std::smatch m;
    // Takes the first "counter packets N" in the listing; each table main builds has exactly one
    // counter rule.
    return std::regex_search(text, m, std::regex(R"(counter packets (\d+))")) ? std::stol(m[1]) : -1;
}

} // namespace

int main(int argc, char** argv)
{
    // Exits with status 0 when the lab cannot be built.
    if (!NetLab::Possible()) {
        std::printf("transfer_bench needs root and ip (run it inside unshare --net --mount)\n");
        return 0;
    }
    // Shifting by 20 turns MiB into bytes, so the default 1024 becomes 1,073,741,824. An argument
    // that is not a number parses as 0.
    const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
    const std::uint64_t lossSize = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16) << 20;
    const std::string rounds = argc > 3 ? argv[3] : "all";
    // Line buffering makes each figure appear as soon as its line is printed, even when stdout is
    // piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    testsupport::ScratchFolder scratch;
    // 1 -> 2 in the clear, 3 -> 4 sealed.
    NetLab lab(4);
    if (!lab.Ready()) {
        std::printf("no lab: %s\n", lab.Error().c_str());
        return 1;
    }
    // The last two profiles set the flag and share one phrase, which makes nodes 3 and 4 the
    // sealed pair.
    const std::vector<NodeProfile> profiles = {{QStringLiteral("tx"), 9001, false, ""},
                                         {QStringLiteral("rx"), 9002, false, ""},
                                         {QStringLiteral("stx"), 9003, true, "bench phrase"},
                                         {QStringLiteral("srx"), 9004, true, "bench phrase"}};
    std::vector<std::unique_ptr<LabNode>> nodes;
    const std::string failed = testsupport::StartNodes(lab, scratch / "", profiles, QVN_TEST_NODE_BINARY, nodes);
    if (!failed.empty()) {
        std::printf("%s\n", failed.c_str());
        return 1;
    }
    std::vector<double> uids;
    for (const NodeProfile& profile : profiles)
        uids.push_back(profile.Uid);
    // Waits up to 30 s until each node lists every uid, so no round begins before the nodes have
    // found each other.
    if (!testsupport::EveryoneListsEveryone(nodes, uids, 30s)) {
        std::printf("the nodes did not find each other\n");
        return 1;
    }
    for (auto& node : nodes)
        fs::create_directories(node->Folder() + "/out");
    const std::string source = scratch / "source.bin";
    const auto madeAt = std::chrono::steady_clock::now();
    // The file is made once at the larger of the two sizes. It is copied and cut to lossSize for
    // the loss rounds, then cut to size itself, so both files are prefixes of the same content.
    MakeFile(source, std::max(size, lossSize));
    std::printf("source file of %" PRIu64 " MiB made in %.1f s\n", std::max(size, lossSize) >> 20, Since(madeAt));
    const std::string lossSource = scratch / "loss-source.bin";
    fs::copy_file(source, lossSource);
    fs::resize_file(lossSource, lossSize);
    fs::resize_file(source, size);

    LabNode& tx = *nodes[0];
    LabNode& rx = *nodes[1];
    if (rounds == "all" || rounds == "ceiling")
        Ceiling(lab, 1, 2);
    // Runs ten transfers: speeds 1 to 5 plain from tx to rx, then speeds 1 to 5 sealed from stx to
    // srx. Each run has its own file name.
    if (rounds == "all" || rounds == "speeds")
        for (int sealed = 0; sealed < 2; ++sealed)
            for (int speed = 1; speed <= 5; ++speed) {
                LabNode& from = *nodes[sealed ? 2 : 0];
                LabNode& to = *nodes[sealed ? 3 : 1];
                const std::string name = std::string(sealed ? "sealed" : "plain") + "-speed" + std::to_string(speed) + ".bin";
                PrintRun(sealed ? "sealed" : "plain", speed, size, Transfer(from, to, source, name, speed, 900s));
            }
    if (rounds == "all" || rounds == "loss") {
        // Rounds of the clean run and each loss, each loss set against its
        // own round's clean run, so that the machine's load drifts less into
        // the ratios.
        constexpr int kLossRounds = 3;
        // The loss percentages tried. Each one has its own vector of per-round results in ratios
        // and resentPerLost.
        const int percents[] = {1, 5, 20};
        std::vector<double> ratios[3], resentPerLost[3];
        for (int round = 1; round <= kLossRounds; ++round) {
            // A name of its own each round: a confirmed name is taken as done.
            const std::string suffix = "-r" + std::to_string(round) + ".bin";
            RunFigures clean;
            // The clean run goes through the same rules, matching nothing.
            for (int p = -1; p < 3; ++p) {
                // p = -1 is the clean run with a 0% rule.
                const int percent = p < 0 ? 0 : percents[p];
                // Counted, so that the chunks resent can be set against those lost.
                lab.Nft(2, "table inet qvnloss {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
                           "  udp dport " + std::to_string(kReadPort) + " numgen random mod 100 < " + std::to_string(percent)
                               + " counter drop\n }\n}\n");
                // Every chunk datagram the sender puts on the wire, first
                // pass, resends and offers alike (1,201 bytes behind the UDP header).
                lab.Nft(1, "table inet qvnsent {\n chain output {\n  type filter hook output priority 0; policy accept;\n"
                           "  udp dport " + std::to_string(kReadPort) + " udp length 1209 counter\n }\n}\n");
                // Drops caused by a full receive buffer at rx also count as lost, taken as the
                // difference across this run.
                const long socketDropsBefore = testsupport::UdpReceiveBufferDrops(rx.Process().Pid());
                const RunFigures f = Transfer(tx, rx, lossSource, "loss-" + std::to_string(percent) + suffix, 5, 900s);
                const long lost = CountedByRule(lab, 2, "qvnloss") + testsupport::UdpReceiveBufferDrops(rx.Process().Pid())
                                  - socketDropsBefore;
                // Subtracting the file's chunk count from every chunk datagram leaving node 1
                // leaves the resends. For example, 14,350 counted against 14,000 chunks gives 350
                // resent.
                const long resent = CountedByRule(lab, 1, "qvnsent") - long(transfer::TotalChunksFor(lossSize, false));
                // Deleting both tables after each run means the next run's rules start from fresh
                // counters.
                lab.RunIn(2, {"nft", "delete", "table", "inet", "qvnloss"});
                lab.RunIn(1, {"nft", "delete", "table", "inet", "qvnsent"});
                char what[16];
                std::snprintf(what, sizeof what, "loss %d%%", percent);
                // The clean run is kept only as the baseline for this round's loss runs.
                if (p < 0) {
                    clean = f;
                    char extra[80];
                    std::snprintf(extra, sizeof extra, " resent %ld", resent);
                    PrintRun(what, 5, lossSize, f, extra);
                    continue;
                }
                // The ratio is 0 when either run failed. For example, 12.0 s against a 4.0 s clean
                // run gives x3.00.
                const double ratio = clean.Seconds > 0 && f.Seconds > 0 ? f.Seconds / clean.Seconds : 0.0;
                ratios[p].push_back(ratio);
                resentPerLost[p].push_back(lost > 0 ? double(resent) / double(lost) : 0.0);
                char extra[200];
                std::snprintf(extra, sizeof extra, " time x%.2f of the clean run; lost %ld, resent %ld, resent per lost %.3f",
                              ratio, lost, resent, resentPerLost[p].back());
                PrintRun(what, 5, lossSize, f, extra);
            }
        }
        // Takes the vector by copy and sorts it. With three rounds, index 1 is the middle value.
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        for (int p = 0; p < 3; ++p)
            std::printf("loss %2d%% over %d rounds: median time x%.2f of the clean run (%.2f..%.2f), "
                        "median resent per lost %.3f\n",
                        percents[p], kLossRounds, median(ratios[p]), *std::min_element(ratios[p].begin(), ratios[p].end()),
                        *std::max_element(ratios[p].begin(), ratios[p].end()), median(resentPerLost[p]));
    }
    // The forged chunks come from node 1's namespace and carry tx's uid.
    if (rounds == "all" || rounds == "memory")
        DeclaredFiftyGb(lab, rx, 1, profiles[0].Uid);

    // Every node is signalled first, then each is given up to 60 s to exit. Its status and the
    // time it took are printed.
    testsupport::SignalNodes(nodes);
    for (auto& node : nodes) {
        const auto start = std::chrono::steady_clock::now();
        const int status = node->Stop(60s);
        std::printf("close %-4s exit status %d after %.1f s\n", node->Profile().Nick.toStdString().c_str(), status, Since(start));
    }
    return 0;
}
