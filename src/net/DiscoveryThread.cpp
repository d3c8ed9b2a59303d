#include "net/DiscoveryThread.h"

#include "core/Globals.h"
#include "core/KnownPeers.h"
#include "core/WorkerMessages.h"
#include "net/PeerTable.h"
#include "net/SendSocket.h"
#include "platform/Clock.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace {
constexpr std::uint8_t kHello = 0xF6;      // asks for an answer
constexpr std::uint8_t kHelloReply = 0xF7; // asks for nothing

constexpr std::uint32_t kDelayBeforePingsMs = 500;
constexpr std::uint32_t kPauseAfterPingMs = 10;
constexpr std::uint32_t kDelayBeforeFirstSweepMs = 2000;
constexpr std::uint32_t kAnnounceIntervalMs = 7000;
constexpr std::uint32_t kPauseBeforeScanMs = 200;
constexpr std::uint32_t kSweepIntervalMs = 15000;
constexpr std::uint32_t kPauseAfterSweepDatagramMs = 1;
constexpr std::int32_t kBusySleepMs = 250;
constexpr std::int32_t kSleepStepMs = 50;
constexpr std::int32_t kLongestSleepMs = 1000;
// The closing flag is seen within this while the thread sleeps (Terminate()
// ends a sleep at once).
constexpr std::uint32_t kStopCheckSliceMs = 50;

// The node's sockets: the sweep's own, and g_SendSocket borrowed for each call.
class OwnSocket final : public DiscoverySocket {
public:
    bool Open() override { return FSocket.Open(); }
    bool Bind(std::uint32_t address, std::uint16_t port) override { return FSocket.Bind(address, port); }
    bool SetBroadcast(bool on) override { return FSocket.SetBroadcast(on); }
    int SendTo(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& to) override
    {
        return FSocket.SendTo(data, length, to);
    }

private:
    platform::UdpSocket FSocket;
};

class NodeSendSocket final : public DiscoverySocket {
public:
    bool Open() override { return EnsureSendSocket(); }
    // EnsureSendSocket binds it, to the write port.
    bool Bind(std::uint32_t, std::uint16_t) override { return false; }
    bool SetBroadcast(bool on) override
    {
        const int fd = g_SendSocket.load();
        if (fd == -1)
            return false;
        platform::UdpSocket borrowed = platform::UdpSocket::Adopt(fd);
        const bool done = borrowed.SetBroadcast(on);
        borrowed.Release();
        return done;
    }
    // Through the send queue, never waiting; at most one waits per address,
    // and none is taken while the queue is half full.
    int SendTo(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& to) override
    {
        return SendHelloOnSendSocket(data, length, to) == SendResult::Refused ? -1 : int(length);
    }
};

class NodeSockets final : public DiscoverySocketFactory {
public:
    std::unique_ptr<DiscoverySocket> NewSocket() override { return std::make_unique<OwnSocket>(); }
    std::unique_ptr<DiscoverySocket> SharedSendSocket() override { return std::make_unique<NodeSendSocket>(); }
};

TDiscoveryThread::Environment Completed(TDiscoveryThread::Environment environment)
{
    static NodeSockets nodeSockets;
    if (!environment.ListAdapters)
        environment.ListAdapters = [] { return platform::ListAdapters(); };
    if (!environment.Sockets)
        environment.Sockets = &nodeSockets;
    return environment;
}

bool OutgoingTransfersExist(const TDiscoveryThread::Environment& environment, bool countRunningSenders)
{
    return environment.OutgoingTransfers && environment.OutgoingTransfers(countRunningSenders);
}

bool PeersExist()
{
    CriticalSectionGuard guard(g_PeersLock);
    return !g_Peers.empty();
}
} // namespace

bool IsPrivateIpv4(std::uint32_t address)
{
    const std::uint32_t a = address >> 24;
    const std::uint32_t b = (address >> 16) & 0xFF;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

std::vector<platform::Ipv4Endpoint> SweepTargetsFor(std::uint32_t address)
{
    std::vector<platform::Ipv4Endpoint> targets;
    if (!IsPrivateIpv4(address))
        return targets;
    // Only the last octet is replaced, whatever the prefix: two hosts per address.
    const std::uint32_t network = address & 0xFFFFFF00u;
    for (std::uint32_t host : {1u, 254u})
        for (std::uint16_t port : kDiscoveryReadPorts)
            targets.push_back({network | host, port});
    return targets;
}

TDiscoveryThread::TDiscoveryThread() : TDiscoveryThread(Environment{}) {}

TDiscoveryThread::TDiscoveryThread(Environment environment)
    : FEnvironment(Completed(std::move(environment))), FSendSocket(FEnvironment.Sockets->SharedSendSocket()),
      FLastSweepTick(platform::TickCount())
{
    if (!FEnvironment.Sleep)
        FEnvironment.Sleep = [this](std::uint32_t ms) { SleepUnlessStopping(ms); };
}

bool TDiscoveryThread::Stopping() const
{
    return Terminated() || g_AppClosing.load(std::memory_order_relaxed) != 0;
}

void TDiscoveryThread::SleepUnlessStopping(std::uint32_t ms)
{
    // Terminate() ends the sleep at once; the closing flag is looked at
    // every slice.
    while (ms > 0 && !Stopping()) {
        const std::uint32_t slice = std::min(ms, kStopCheckSliceMs);
        if (!SleepUnlessTerminated(slice))
            return;
        ms -= slice;
    }
}

TDiscoveryThread::~TDiscoveryThread()
{
    Terminate();
    WaitFor();
}

bool TDiscoveryThread::SendHello(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& to)
{
    // Nothing sent here is confirmed; only a full send queue is looked at.
    return FSendSocket->SendTo(data, length, to) >= 0 || platform::LastSocketError() != platform::WSAEWOULDBLOCK;
}

void TDiscoveryThread::Execute()
{
    RunStartup();
    FLastAnnounceTick = 0;
    while (!Stopping())
        RunDiscoveryPass();
}

void TDiscoveryThread::RunStartup()
{
    // A close may come at any point: with thousands of recorded peers the
    // pings alone take a minute.
    FEnvironment.Sleep(kDelayBeforePingsMs);
    if (Stopping())
        return;
    PingRecordedPeers();
    if (Stopping())
        return;
    FEnvironment.Sleep(kDelayBeforeFirstSweepMs);
    if (Stopping())
        return;
    DiscoverySweep();
    FLastSweepTick = platform::TickCount();
}

void TDiscoveryThread::RunDiscoveryPass()
{
    const std::uint32_t now = platform::TickCount();
    if (std::uint32_t(now - FLastAnnounceTick) >= kAnnounceIntervalMs) {
        UnicastHelloToPeers();
        FLastAnnounceTick = now;
    } else if (!FPendingHellos.empty()) {
        SendPendingHellos(); // the rest of a round the send queue refused
    }
    FEnvironment.Sleep(kPauseBeforeScanMs);
    if (Stopping())
        return;
    ScanPeerLiveness(Form1.load());
    if (std::uint32_t(now - FLastSweepTick) >= kSweepIntervalMs) {
        DiscoverySweep();
        FLastSweepTick = now;
    }
    if (PeersExist() || OutgoingTransfersExist(FEnvironment, false))
        g_DiscoverySleepMs = kBusySleepMs;
    else if (g_DiscoverySleepMs < kLongestSleepMs)
        g_DiscoverySleepMs += kSleepStepMs;
    FEnvironment.Sleep(std::uint32_t(g_DiscoverySleepMs));
}

void TDiscoveryThread::PingRecordedPeers()
{
    std::vector<KnownPeerRecord> records;
    if (!LoadKnownPeers(records))
        return;
    const AppSettingsRecord settings = CopyHelloSettings();
    for (const KnownPeerRecord& record : records) {
        if (Stopping())
            return; // nobody reads the count any more
        std::uint8_t buffer[kCompactHelloBuffer];
        const std::size_t length = BuildCompactHello(kHello, settings, buffer, sizeof buffer);
        if (length != 0)
            SendHello(buffer, length, platform::Ipv4Endpoint{record.Address, record.Port});
        FEnvironment.Sleep(kPauseAfterPingMs);
    }
    if (!records.empty())
        PostLogLine(QStringLiteral("Directed ping(s) sent to recorded peers: ") + QString::number(records.size()));
}

void TDiscoveryThread::BroadcastHello()
{
    if (!FSendSocket->Open())
        return;
    const HelloPacketBytes packet = BuildHelloPacket(kHello);
    FSendSocket->SetBroadcast(true);
    for (std::uint16_t port : kDiscoveryReadPorts)
        SendHello(packet.data(), packet.size(), platform::Ipv4Endpoint{platform::kBroadcastAddress, port});
}

void TDiscoveryThread::UnicastHelloToPeers()
{
    // A new round replaces what is left of the last one, and starts after
    // the last entry that got its hello, so that no entry misses its hello
    // round after round because the queue refused the end of every round.
    FPendingHellos.clear();
    {
        CriticalSectionGuard guard(g_PeersLock);
        FPendingHellos.reserve(g_Peers.size());
        const auto resume = FHelloRoundStarted ? g_Peers.upper_bound(FLastHelloUid) : g_Peers.begin();
        for (auto it = resume; it != g_Peers.end(); ++it)
            FPendingHellos.push_back({it->first, it->second.Addr});
        for (auto it = g_Peers.begin(); it != resume; ++it)
            FPendingHellos.push_back({it->first, it->second.Addr});
    }
    SendPendingHellos();
}

void TDiscoveryThread::SendPendingHellos()
{
    const HelloPacketBytes packet = BuildHelloPacket(kHelloReply);
    std::size_t done = 0;
    while (done < FPendingHellos.size() && !Stopping()) {
        // A full send queue keeps the rest for the next pass, not for the
        // next round 7 s later.
        if (!SendHello(packet.data(), packet.size(), EndpointOf(FPendingHellos[done].Addr)))
            break;
        FLastHelloUid = FPendingHellos[done].Uid;
        FHelloRoundStarted = true;
        ++done;
    }
    FPendingHellos.erase(FPendingHellos.begin(), FPendingHellos.begin() + std::ptrdiff_t(done));
    if (Stopping())
        FPendingHellos.clear();
}

void TDiscoveryThread::DiscoverySweep()
{
    if (OutgoingTransfersExist(FEnvironment, true)) {
        // The adapter sweep would compete with the transfer's chunks.
        BroadcastHello();
        return;
    }
    const HelloPacketBytes packet = BuildHelloPacket(kHello);
    BroadcastHello();
    for (const platform::AdapterAddress& adapter : FEnvironment.ListAdapters()) {
        if (Stopping())
            return;
        const std::vector<platform::Ipv4Endpoint> targets = SweepTargetsFor(adapter.address);
        if (targets.empty())
            continue;
        const std::unique_ptr<DiscoverySocket> socket = FEnvironment.Sockets->NewSocket();
        // From the adapter's own address, so the datagram leaves on that subnet.
        if (!socket->Open() || !socket->Bind(adapter.address, 0))
            continue;
        for (const platform::Ipv4Endpoint& target : targets) {
            if (Stopping())
                return;
            socket->SendTo(packet.data(), packet.size(), target);
            FEnvironment.Sleep(kPauseAfterSweepDatagramMs);
        }
    }
}
