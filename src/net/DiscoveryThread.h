#pragma once
#include "net/IdentityDatagrams.h"
#include "net/PeerEntry.h"
#include "platform/Adapters.h"
#include "platform/UdpSocket.h"
#include "platform/Workers.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Broadcasts go to the three read ports a stranger may use.
constexpr std::uint16_t kDiscoveryReadPorts[3] = {57161, 57162, 57163};

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 (host-order address).
bool IsPrivateIpv4(std::uint32_t address);
// Where the sweep sends for one adapter address a.b.c.d: a.b.c.1 then
// a.b.c.254 (whatever the prefix length), each on the three read ports.
// Empty for an address that is not private.
std::vector<platform::Ipv4Endpoint> SweepTargetsFor(std::uint32_t address);

// A datagram socket as discovery uses it.
class DiscoverySocket {
public:
    virtual ~DiscoverySocket() = default;
    virtual bool Open() = 0;
    virtual bool Bind(std::uint32_t address, std::uint16_t port) = 0;
    virtual bool SetBroadcast(bool on) = 0;
    // Bytes sent, or -1 with platform::LastSocketError() set.
    virtual int SendTo(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& to) = 0;
};

// Where the discovery thread gets its sockets from.
class DiscoverySocketFactory {
public:
    virtual ~DiscoverySocketFactory() = default;
    // A socket of the thread's own, not yet open (one per adapter in a sweep).
    virtual std::unique_ptr<DiscoverySocket> NewSocket() = 0;
    // The node's g_SendSocket, shared with every sender: Open makes sure it
    // exists (bound to the write port); the thread never closes it.
    virtual std::unique_ptr<DiscoverySocket> SharedSendSocket() = 0;
};

// Finds peers: pings, broadcasts, sweeps, announcements and the liveness scan.
class TDiscoveryThread : public platform::WorkerThread {
public:
    // What the thread calls: how it sleeps, how it lists adapters and where
    // its sockets come from (not owned; the node's when null).
    struct Environment {
        // Unset: a sleep that Terminate() ends at once.
        std::function<void(std::uint32_t)> Sleep;
        std::function<std::vector<platform::AdapterAddress>()> ListAdapters;
        DiscoverySocketFactory* Sockets = nullptr;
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

    // Terminated, or the node is closing: every loop of the thread looks at
    // this between datagrams and after each sleep.
    bool Stopping() const;
    // Addresses of the current announcement round not yet handed over.
    std::size_t PendingHellos() const { return FPendingHellos.size(); }
    // The UID after which the next announcement round starts.
    double LastHelloUid() const { return FLastHelloUid; }

    std::uint32_t LastSweepTick() const { return FLastSweepTick; }
    std::uint32_t LastAnnounceTick() const { return FLastAnnounceTick; }

protected:
    void Execute() override;

private:
    // False when the send queue refused it (full).
    bool SendHello(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& to);
    void SendPendingHellos();
    void SleepUnlessStopping(std::uint32_t ms);
    Environment FEnvironment;
    struct PendingHello {
        double Uid = 0.0;
        PeerAddress Addr;
    };
    std::vector<PendingHello> FPendingHellos;
    // The UID of the last entry whose hello was handed over: the next round
    // starts after it.
    double FLastHelloUid = 0.0;
    bool FHelloRoundStarted = false;
    std::unique_ptr<DiscoverySocket> FSendSocket;
    std::uint32_t FLastSweepTick = 0;
    std::uint32_t FLastAnnounceTick = 0;
};
