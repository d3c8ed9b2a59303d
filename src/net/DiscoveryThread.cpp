#include "net/DiscoveryThread.h"

#include "core/Globals.h"
#include "core/KnownPeers.h"
#include "core/WorkerMessages.h"
#include "net/PeerTable.h"
#include "net/SendSocket.h"
#include "platform/Clock.h"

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
    int SendTo(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& to) override
    {
        return SendOnSendSocket(data, length, to);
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
    if (!environment.Sleep)
        environment.Sleep = [](std::uint32_t ms) { platform::SleepMs(ms); };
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
}

TDiscoveryThread::~TDiscoveryThread()
{
    Terminate();
    WaitFor();
}

void TDiscoveryThread::SendHello(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& to)
{
    FSendSocket->SendTo(data, length, to); // nothing sent here is confirmed
}

void TDiscoveryThread::Execute()
{
    RunStartup();
    FLastAnnounceTick = 0;
    while (!Terminated() && g_AppClosing.load(std::memory_order_relaxed) == 0)
        RunDiscoveryPass();
}

void TDiscoveryThread::RunStartup()
{
    // Runs whole even when termination is asked for meanwhile.
    FEnvironment.Sleep(kDelayBeforePingsMs);
    PingRecordedPeers();
    FEnvironment.Sleep(kDelayBeforeFirstSweepMs);
    DiscoverySweep();
    FLastSweepTick = platform::TickCount();
}

void TDiscoveryThread::RunDiscoveryPass()
{
    const std::uint32_t now = platform::TickCount();
    if (std::uint32_t(now - FLastAnnounceTick) >= kAnnounceIntervalMs) {
        UnicastHelloToPeers();
        FLastAnnounceTick = now;
    }
    FEnvironment.Sleep(kPauseBeforeScanMs);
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
    const HelloPacketBytes packet = BuildHelloPacket(kHelloReply);
    std::vector<PeerAddress> addresses;
    {
        CriticalSectionGuard guard(g_PeersLock);
        addresses.reserve(g_Peers.size());
        for (const auto& [uid, entry] : g_Peers)
            addresses.push_back(entry.Addr);
    }
    for (const PeerAddress& address : addresses)
        SendHello(packet.data(), packet.size(), EndpointOf(address));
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
        const std::vector<platform::Ipv4Endpoint> targets = SweepTargetsFor(adapter.address);
        if (targets.empty())
            continue;
        const std::unique_ptr<DiscoverySocket> socket = FEnvironment.Sockets->NewSocket();
        // From the adapter's own address, so the datagram leaves on that subnet.
        if (!socket->Open() || !socket->Bind(adapter.address, 0))
            continue;
        for (const platform::Ipv4Endpoint& target : targets) {
            socket->SendTo(packet.data(), packet.size(), target);
            FEnvironment.Sleep(kPauseAfterSweepDatagramMs);
        }
    }
}
