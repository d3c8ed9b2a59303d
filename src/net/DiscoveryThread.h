#pragma once
#include "net/IdentityDatagrams.h"
#include "platform/Adapters.h"
#include "platform/UdpSocket.h"
#include "platform/Workers.h"

#include <cstdint>
#include <functional>
#include <vector>

// Broadcasts go to the three read ports a stranger may use.
constexpr std::uint16_t kDiscoveryReadPorts[3] = {57161, 57162, 57163};

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 (host-order address).
bool IsPrivateIpv4(std::uint32_t address);
// Where the sweep sends for one adapter address a.b.c.d: a.b.c.1 then
// a.b.c.254 (whatever the prefix length), each on the three read ports.
// Empty for an address that is not private.
std::vector<platform::Ipv4Endpoint> SweepTargetsFor(std::uint32_t address);

// Finds peers: pings, broadcasts, sweeps, announcements and the liveness scan.
class TDiscoveryThread : public platform::WorkerThread {
public:
    // The seams of the thread: how it sleeps, how it lists adapters, and
    // (when set) where its datagrams on g_SendSocket go instead of the socket.
    struct Environment {
        std::function<void(std::uint32_t)> Sleep;
        std::function<std::vector<platform::AdapterAddress>()> ListAdapters;
        std::function<void(const std::uint8_t*, std::size_t, const platform::Ipv4Endpoint&)> Send;
        // Whether files are being sent (with or without counting running
        // senders): the node sets the file transfer's answer; unset, none are.
        std::function<bool(bool)> OutgoingTransfers;
    };

    TDiscoveryThread();
    explicit TDiscoveryThread(Environment environment);
    ~TDiscoveryThread() override;

    // The start-up phase: pings, first sweep, FLastSweepTick.
    void RunStartup();
    // One pass of the loop (announcement, liveness scan, sweep, sleep).
    void RunDiscoveryPass();

    void PingRecordedPeers();
    void BroadcastHello();
    void UnicastHelloToPeers();
    void DiscoverySweep();

    std::uint32_t LastSweepTick() const { return FLastSweepTick; }
    std::uint32_t LastAnnounceTick() const { return FLastAnnounceTick; }

protected:
    void Execute() override;

private:
    void SendHello(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& to);
    Environment FEnvironment;
    std::uint32_t FLastSweepTick = 0;
    std::uint32_t FLastAnnounceTick = 0;
};
