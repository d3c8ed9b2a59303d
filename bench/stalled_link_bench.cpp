// A node on a link that has nearly stalled (64 kbit/s, a queue of 64 MB),
// a speed-5 file transfer keeping its sending socket's buffer full and 300
// active peers: the main thread's time for a group text to all of them
// (median and worst of 20), the time SIGTERM takes to close the node, and
// the close of the same node idle, in the same lab. Goals: the worst text
// under 50 ms; the close within 2 s of the idle close.
// Then texts before hellos: a node on a 1 Mbit/s way out, a speed-5
// transfer keeping its socket full and 4,096 peers known, each at an
// address of its own (an announcement round queues a hello for each): the
// time from a group text to its arrival at the far node (median and worst
// of 20, each typed once the one before
// has left the send queue), against the time what was already in the
// way out took to drain. Goal: every text within that drain time + 1 s.
// First, texts beside a transfer: private and group texts typed while a
// speed-5 transfer fills a 1 Mbit/s and a 256 kbit/s way out, the time to
// their arrival at the far node (median and worst of 20); goal under 1 s.
// Needs root and tc; run inside its own namespaces:
//   unshare --net --mount sh -c 'ip link set lo up; ./stalled_link_bench [beside]'
#include "support/Flood.h"
#include "support/NetLab.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using std::chrono::milliseconds;

constexpr std::uint16_t kReadPort = 57161;
constexpr std::uint16_t kCrowdPort = 41000;
constexpr int kPeers = 300; // the node itself and the far node included
constexpr int kTexts = 20;
constexpr double kGoalWorstTextMs = 50;
constexpr milliseconds kGoalCloseAboveIdle = 2s;
// A text not back by then is given up. One that held the window longer than
// kHeld ends the series: twenty of them would take hours.
constexpr milliseconds kTextLimit = 300s;
constexpr double kHeldMs = 1000;
constexpr milliseconds kCloseLimit = 120s;

constexpr int kCrowdedPeers = 4096;
constexpr double kSlowLinkBitsPerSecond = 1e6;
constexpr double kGoalArrivalAboveDrainMs = 1000;
constexpr milliseconds kArrivalLimit = 120s;
// At least this between two texts of the series.
constexpr milliseconds kTextSpacing = 1s;

const NodeProfile kNear{QStringLiteral("near"), 6301, false, ""};
const NodeProfile kFar{QStringLiteral("far"), 6302, false, ""};

// The main thread's time of one text as the test node reports it; -1 when
// the node did not answer within the limit.
double GroupTextMs(LabNode& node, int serial)
{
    std::vector<std::string> answer;
    if (!node.Process().Ask("timedgroup bench text " + std::to_string(serial), answer, kTextLimit))
        return -1;
    for (const std::string& line : answer)
        if (line.rfind("took_us ", 0) == 0)
            return static_cast<double>(std::stoll(line.substr(8))) / 1000.0;
    return -1;
}

double Seconds(milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

// What waits in the node's send queue: texts, waves and receipts, and hellos.
bool QueueWaiting(LabNode& node, long& prompt, long& hellos)
{
    const std::vector<std::string> answer = node.Command("sendqueue");
    long queued = 0, size = 0;
    return answer.size() == 1 && std::sscanf(answer[0].c_str(), "queued %ld %ld %ld %ld", &queued, &size, &prompt, &hellos) == 4;
}

double MsSince(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// One group text of the second series: when it was typed, what the way out
// held ahead of it, and when it reached the far node.
struct Arrival {
    QString Text;
    long HellosWaiting = -1; // in the node's send queue when it was typed
    std::chrono::steady_clock::time_point Typed;
    double DrainMs = 0;
    double ArrivedMs = -1; // -1: not within the limit
};

// Node 1's way out shaped to rate, near (1) and far (2) up and listing each
// other, and a speed-5 transfer of a file of `bytes` from near to far under
// way; false when the lab failed.
bool StartFilling(NetLab& lab, const std::string& rate, const std::string& folder, std::size_t bytes, std::uint32_t seed,
                  std::vector<std::unique_ptr<LabNode>>& nodes)
{
    if (!lab.Ready() || !lab.PinNeighbours() || !lab.ShapeWayOut(1, rate, "64mb")) {
        std::fprintf(stderr, "lab: %s\n", lab.Error().c_str());
        return false;
    }
    const std::string failed = StartNodes(lab, folder, {kNear, kFar}, QVN_TEST_NODE_BINARY, nodes);
    if (!failed.empty() || !EveryoneListsEveryone(nodes, {6301, 6302})) {
        std::fprintf(stderr, "the nodes did not come up: %s\n", failed.c_str());
        return false;
    }
    LabNode& node = *nodes[0];
    node.Command("speed 5");
    const std::string file = node.Folder() + "/filling.bin";
    WriteAll(file, PatternBytes(bytes, seed));
    node.Command("sendfile far " + file);
    return true;
}

// The figures of the texts-before-hellos series; false when the lab failed.
bool TextsBeforeHellos(const ScratchFolder& scratch, std::vector<Arrival>& arrivals, std::size_t& listed,
                       bool& full)
{
    NetLab lab(3);
    std::vector<std::unique_ptr<LabNode>> nodes;
    if (!StartFilling(lab, "1mbit", scratch / "crowded", 64u << 20, 3, nodes))
        return false;
    LabNode& node = *nodes[0];
    full = WaitUntil(
        [&] {
            const auto [queued, size] = node.SendQueue();
            return size > 0 && queued > 0;
        },
        30s, 100ms);
    PeerCrowd crowd;
    crowd.Open(lab, 3, kCrowdPort, 700000, kCrowdedPeers - 2, Endpoint(lab.Address(1), kReadPort), true);
    crowd.Start();
    WaitUntil([&] { return node.ActivePeerCount() >= std::size_t(kCrowdedPeers); }, 30s, 250ms);
    listed = node.ActivePeerCount();
    // An announcement round to every entry is under way by then.
    std::this_thread::sleep_for(8s);

    for (int i = 0; i < kTexts; ++i) {
        // Each text meets what the socket holds and the hellos due, not the
        // rest of the one before: its 4,096 datagrams enter a full socket
        // only as room frees.
        long prompt = 0, hellos = 0;
        WaitUntil([&] { return QueueWaiting(node, prompt, hellos) && prompt == 0; }, kArrivalLimit, 50ms);
        Arrival a;
        a.HellosWaiting = hellos;
        a.Text = QStringLiteral("ahead of the hellos ") + QString::number(i);
        // tc now and then reports a backlog of a packet or two while seconds
        // of data wait; what waits cannot drain in milliseconds, so the
        // largest of three readings stands.
        long backlog = 0;
        for (int reading = 0; reading < 3; ++reading)
            backlog = std::max(backlog, lab.WayOutBacklogBytes(1));
        a.DrainMs = double(backlog) * 8 / kSlowLinkBitsPerSecond * 1000;
        a.Typed = std::chrono::steady_clock::now();
        node.Command("group " + Escape(a.Text));
        arrivals.push_back(a);
        // Watched at the far node a while before the next is typed.
        const auto next = a.Typed + kTextSpacing;
        while (std::chrono::steady_clock::now() < next) {
            const std::vector<QString> chat = nodes[1]->Chat();
            for (Arrival& seen : arrivals)
                if (seen.ArrivedMs < 0)
                    for (const QString& line : chat)
                        if (line.endsWith(QStringLiteral("]:\r\n") + seen.Text + QStringLiteral("\r\n")))
                            seen.ArrivedMs = MsSince(seen.Typed);
            std::this_thread::sleep_for(20ms);
        }
    }
    const auto limit = std::chrono::steady_clock::now() + kArrivalLimit;
    while (std::chrono::steady_clock::now() < limit
           && std::any_of(arrivals.begin(), arrivals.end(), [](const Arrival& a) { return a.ArrivedMs < 0; })) {
        const std::vector<QString> chat = nodes[1]->Chat();
        for (Arrival& seen : arrivals)
            if (seen.ArrivedMs < 0)
                for (const QString& line : chat)
                    if (line.endsWith(QStringLiteral("]:\r\n") + seen.Text + QStringLiteral("\r\n")))
                        seen.ArrivedMs = MsSince(seen.Typed);
        std::this_thread::sleep_for(20ms);
    }
    crowd.Stop();
    for (const auto& n : nodes)
        n->Process().Signal(SIGTERM);
    for (const auto& n : nodes)
        n->Process().WaitForExit(30s);
    return true;
}

// Texts beside a transfer: private and group texts, in turn, typed once a
// second while a speed-5 transfer fills a way out of the given rate; the
// time from each to its arrival at the far node (-1: not within the limit).
bool TextsBesideATransfer(const ScratchFolder& scratch, const char* rate, std::vector<double>& arrivals,
                          long& unsentSeen)
{
    NetLab lab(2);
    std::vector<std::unique_ptr<LabNode>> nodes;
    if (!StartFilling(lab, rate, scratch / (std::string("beside-") + rate), 48u << 20, 4, nodes))
        return false;
    LabNode& node = *nodes[0];
    WaitUntil([&] { return node.SendQueue().first > 0; }, 30s, 50ms);
    std::this_thread::sleep_for(2s);
    unsentSeen = 0;
    for (int i = 0; i < kTexts; ++i) {
        unsentSeen = std::max(unsentSeen, node.SendQueue().first);
        const QString text = QStringLiteral("beside the file ") + QString::number(i);
        const auto typed = std::chrono::steady_clock::now();
        node.Command((i % 2 == 0 ? "private far " : "group ") + Escape(text));
        double arrived = -1;
        const QString ending = QStringLiteral("]:\r\n") + text + QStringLiteral("\r\n");
        while (arrived < 0 && MsSince(typed) < double(kArrivalLimit.count())) {
            for (const QString& line : nodes[1]->Chat())
                if (line.endsWith(ending))
                    arrived = MsSince(typed);
            if (arrived < 0)
                std::this_thread::sleep_for(10ms);
        }
        arrivals.push_back(arrived);
        std::this_thread::sleep_until(typed + kTextSpacing);
    }
    for (const auto& n : nodes)
        n->Process().Signal(SIGTERM);
    for (const auto& n : nodes)
        n->Process().WaitForExit(30s);
    return true;
}

void PrintMedianAndWorst(const char* what, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        std::printf("%s: none\n", what);
    else
        std::printf("%s: median %.0f ms, worst %.0f ms\n", what, values[values.size() / 2], values.back());
}

} // namespace

int main(int argc, char** argv)
{
    if (!NetLab::Possible() || RunProgram({"tc", "-V"}) != 0) {
        std::fprintf(stderr, "needs root, ip and tc, inside unshare --net --mount\n");
        return 1;
    }
    ScratchFolder scratch;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Texts beside a transfer first; "beside" runs only these.
    bool besideMet = true;
    for (const char* rate : {"1mbit", "256kbit"}) {
        std::vector<double> arrivals;
        long unsent = 0;
        if (!TextsBesideATransfer(scratch, rate, arrivals, unsent)) {
            besideMet = false;
            continue;
        }
        const bool allCame = std::none_of(arrivals.begin(), arrivals.end(), [](double ms) { return ms < 0; });
        std::printf("Texts beside a transfer, %s out, speed 5, private and group in turn (%zu): most unsent in the "
                    "sending socket %ld bytes%s\n",
                    rate, arrivals.size(), unsent, allCame ? "" : "; some did not arrive");
        PrintMedianAndWorst("  typed to arrival at the far node", arrivals);
        std::sort(arrivals.begin(), arrivals.end());
        besideMet = besideMet && allCame && !arrivals.empty() && arrivals.back() < 1000;
    }
    std::printf("Goal: every text beside a transfer under 1 s: %s\n\n", besideMet ? "met" : "missed");
    if (argc > 1 && std::string(argv[1]) == "beside")
        return 0;
    NetLab lab(3);
    if (!lab.Ready() || !lab.PinNeighbours() || !lab.ShapeWayOut(1, "64kbit", "64mb")) {
        std::fprintf(stderr, "lab: %s\n", lab.Error().c_str());
        return 1;
    }

    // Idle: up, greeted, the far node listed, nothing under way.
    std::vector<std::unique_ptr<LabNode>> nodes;
    std::string failed = StartNodes(lab, scratch / "idle", {kNear, kFar}, QVN_TEST_NODE_BINARY, nodes);
    if (!failed.empty() || !EveryoneListsEveryone(nodes, {6301, 6302})) {
        std::fprintf(stderr, "the nodes did not come up: %s\n", failed.c_str());
        return 1;
    }
    std::unique_ptr<LabNode> farSide = std::move(nodes[1]);
    std::this_thread::sleep_for(3s);
    int idleStatus = 0;
    const milliseconds idleClose = TimedClose(nodes[0]->Process(), kCloseLimit, idleStatus);

    // Busy: the same node again, a file that keeps its socket full, the crowd.
    failed = StartNodes(lab, scratch / "busy", {kNear}, QVN_TEST_NODE_BINARY, nodes);
    LabNode& node = *nodes[0];
    if (!failed.empty() || !WaitUntil([&] { return node.ListsActive({6301, 6302}); }, 25s, 200ms)) {
        std::fprintf(stderr, "the node did not come up again: %s\n", failed.c_str());
        return 1;
    }
    node.Command("speed 5");
    const std::string file = node.Folder() + "/stalled.bin";
    WriteAll(file, PatternBytes(24u << 20, 7));
    node.Command("sendfile far " + file);
    const bool full = WaitUntil(
        [&] {
            const auto [queued, size] = node.SendQueue();
            return size > 0 && queued > 0;
        },
        30s, 100ms);
    PeerCrowd crowd;
    crowd.Open(lab, 3, kCrowdPort, 700000, kPeers - 2, Endpoint(lab.Address(1), kReadPort));
    crowd.Start();
    const bool listed = WaitUntil([&] { return node.ActivePeerCount() >= std::size_t(kPeers); }, 30s, 250ms);
    const auto [queued, size] = node.SendQueue();

    std::vector<double> texts;
    bool lost = false; // a text not back within kTextLimit
    bool held = false; // a text that held the window longer than kHeldMs
    for (int i = 0; i < kTexts && !held; ++i) {
        const double ms = GroupTextMs(node, i);
        lost = ms < 0;
        held = lost || ms > kHeldMs;
        if (!lost)
            texts.push_back(ms);
        std::this_thread::sleep_for(100ms);
    }
    int busyStatus = 0;
    const milliseconds busyClose = TimedClose(node.Process(), kCloseLimit, busyStatus);
    crowd.Stop();
    farSide->Process().Signal(SIGTERM);
    farSide->Process().WaitForExit(30s);

    std::printf("Stalled link: 64 kbit/s out, a speed-5 transfer, %d peers%s%s\n", kPeers,
                full ? "" : " (the transfer did not start)", listed ? "" : " (not all peers listed)");
    std::printf("sending socket before the texts: %ld of %ld bytes queued\n", queued, size);
    std::sort(texts.begin(), texts.end());
    if (texts.empty())
        std::printf("group text, main thread: the first did not come back within %.0f s\n", Seconds(kTextLimit));
    else
        std::printf("group text, main thread: median %.2f ms, worst %s%.2f ms (%zu of %d texts%s)\n",
                    texts[texts.size() / 2], lost ? "over " : "", lost ? Seconds(kTextLimit) * 1000 : texts.back(),
                    texts.size(), kTexts, held ? "; the series stopped at a text that held the window" : "");
    std::printf("idle close: %.2f s (exit %d)\n", Seconds(idleClose), idleStatus);
    if (busyStatus < 0)
        std::printf("close: not within %.0f s\n", Seconds(kCloseLimit));
    else
        std::printf("close: %.2f s (exit %d)\n", Seconds(busyClose), busyStatus);
    const bool textMet = !held && texts.size() == std::size_t(kTexts) && texts.back() < kGoalWorstTextMs;
    const bool closeMet = busyStatus == 0 && busyClose <= idleClose + kGoalCloseAboveIdle;

    std::vector<Arrival> arrivals;
    std::size_t listedCrowd = 0;
    bool crowdFull = false;
    const bool crowdRan = TextsBeforeHellos(scratch, arrivals, listedCrowd, crowdFull);
    std::vector<double> took, drains, above, hellosWaiting;
    std::size_t lostTexts = 0;
    for (const Arrival& a : arrivals) {
        drains.push_back(a.DrainMs);
        hellosWaiting.push_back(double(a.HellosWaiting));
        if (a.ArrivedMs < 0) {
            ++lostTexts;
            continue;
        }
        took.push_back(a.ArrivedMs);
        above.push_back(a.ArrivedMs - a.DrainMs);
    }
    std::printf("\nTexts before hellos: 1 Mbit/s out, a speed-5 transfer, %zu peers listed of %d%s\n", listedCrowd,
                kCrowdedPeers, crowdFull ? "" : " (the transfer did not start)");
    if (!crowdRan) {
        std::printf("the lab did not come up\n");
    } else {
        PrintMedianAndWorst("group text to its arrival at the far node", took);
        PrintMedianAndWorst("drain of what was ahead in the way out", drains);
        PrintMedianAndWorst("arrival beyond that drain", above);
        for (std::size_t i = 0; i < arrivals.size(); ++i)
            std::printf("  text %2zu: drain %6.0f ms, arrived after %6.0f ms, %ld hellos waiting\n", i,
                        arrivals[i].DrainMs, arrivals[i].ArrivedMs, arrivals[i].HellosWaiting);
        std::sort(hellosWaiting.begin(), hellosWaiting.end());
        if (!hellosWaiting.empty())
            std::printf("hellos waiting in the send queue when a text was typed: median %.0f, most %.0f\n",
                        hellosWaiting[hellosWaiting.size() / 2], hellosWaiting.back());
        if (lostTexts > 0)
            std::printf("%zu of %d texts did not arrive within %.0f s\n", lostTexts, kTexts, Seconds(kArrivalLimit));
    }
    const bool arrivalMet = crowdRan && lostTexts == 0 && !above.empty()
                            && *std::max_element(above.begin(), above.end()) <= kGoalArrivalAboveDrainMs;

    std::printf("\nGoals: worst text under %.0f ms: %s; close within %.0f s of the idle close: %s; every group text "
                "within the drain + %.0f s: %s\n",
                kGoalWorstTextMs, textMet ? "met" : "missed", Seconds(kGoalCloseAboveIdle), closeMet ? "met" : "missed",
                kGoalArrivalAboveDrainMs / 1000, arrivalMet ? "met" : "missed");
    return 0;
}
