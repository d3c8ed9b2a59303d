// Datagrams handled per second by the receive path (read from the socket,
// then the dispatch and its handler) against a bare receive loop on the same
// socket set-up, over loopback. Each round fills the socket's queue first and
// then times only the draining of it, so the sender's speed does not count.
// Run inside its own network namespace: unshare --net sh -c 'ip link set lo up; ./receive_bench'
#include "core/Globals.h"
#include "core/LittleEndian.h"
#include "net/DatagramDispatch.h"
#include "net/IdentityDatagrams.h"
#include "net/TextMessages.h"
#include "net/UdpReceiverThread.h"
#include "platform/UdpSocket.h"
#include "transfer/NodeThreads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr std::uint16_t kPort = 47555;
constexpr int kPerRound = 5000;
constexpr int kRounds = 15;

using Datagram = std::vector<std::uint8_t>;

struct Sockets {
    platform::UdpSocket receiver;
    platform::UdpSocket sender;
    bool Open()
    {
        // The receiver's own buffer sizes: 16 MiB in, 1 MiB out.
        return receiver.Open() && receiver.SetReceiveBuffer(16777216) && receiver.SetSendBuffer(1048576)
               && receiver.Bind(platform::kLoopbackAddress, kPort) && sender.Open() && sender.SetSendBuffer(16777216);
    }
};

bool Fill(Sockets& s, const std::vector<Datagram>& datagrams)
{
    for (const Datagram& d : datagrams)
        if (s.sender.SendTo(d.data(), d.size(), {platform::kLoopbackAddress, kPort}) != int(d.size()))
            return false;
    return true;
}

// Median datagrams per second of draining kPerRound queued datagrams.
double Rate(Sockets& s, const std::function<std::vector<Datagram>(int)>& make,
            const std::function<void(const std::uint8_t*, std::size_t, const platform::Ipv4Endpoint&)>& handle)
{
    std::vector<double> rates;
    std::uint8_t buffer[kMaxDatagram];
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<Datagram> datagrams = make(round);
        if (!Fill(s, datagrams))
            return -1;
        int got = 0;
        const auto start = std::chrono::steady_clock::now();
        while (got < kPerRound) {
            if (s.receiver.WaitReadable(1000) != platform::UdpSocket::Wait::Readable)
                return -1; // lost datagrams: the figure would be meaningless
            for (;;) {
                platform::Ipv4Endpoint from;
                const int n = s.receiver.ReceiveFrom(buffer, sizeof buffer, &from);
                if (n < 0)
                    break;
                if (n > 0 && std::size_t(n) <= sizeof buffer)
                    handle(buffer, std::size_t(n), from);
                ++got;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rates.push_back(kPerRound / seconds);
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

std::vector<Datagram> Hellos(int)
{
    std::vector<Datagram> out;
    for (int i = 0; i < kPerRound; ++i) {
        AppSettingsRecord settings;
        SetDefaultAppSettings(settings);
        settings.Uid = 3000 + i % 100; // a LAN of a hundred nodes
        SetFieldText(settings.NickName, QStringLiteral("Node") + QString::number(i % 100));
        HelloPacketBytes bytes;
        EncodeHelloPacket(MakeHelloPacket(R_HELLO_REPLY, settings), bytes);
        out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
}

std::vector<Datagram> ChatTexts(int round)
{
    std::vector<Datagram> out;
    ChatParts parts;
    for (int i = 0; i < kPerRound; ++i) {
        // Two-part texts of 600 bytes from a known peer.
        BuildChatParts(QByteArray(600, 'm'), 1e6 * (round + 1) + i, 3001.0, nullptr, parts);
        for (const QByteArray& d : parts.Datagrams)
            if (int(out.size()) < kPerRound)
                out.emplace_back(d.begin(), d.end());
    }
    return out;
}

} // namespace

int main()
{
    InitUnit1Globals();
    CreateTransferLocks();
    CreateSentFilesLock();
    g_AppSettings.Uid = 1000.0;
    Sockets sockets;
    if (!sockets.Open()) {
        std::fprintf(stderr, "cannot open loopback sockets (run inside unshare --net with lo up)\n");
        return 1;
    }
    const auto thread = MakeNodeReceiver(nullptr); // never started: this loop stands in for its burst
    std::uint64_t sink = 0;
    auto bare = [&](const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint&) {
        sink += data[0] + length;
    };
    auto ours = [&](const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& from) {
        thread->HandleDatagram(data, length, from);
    };
    struct Row {
        const char* name;
        std::function<std::vector<Datagram>(int)> make;
    } rows[] = {{"hello (208 B)", Hellos}, {"chat part (525/125 B)", ChatTexts}};
    std::printf("%-24s %14s %14s %8s\n", "datagrams", "bare /s", "receive /s", "ratio");
    for (const Row& row : rows) {
        const double o = Rate(sockets, row.make, ours);
        const double b = Rate(sockets, row.make, bare);
        std::printf("%-24s %14.0f %14.0f %8.2f\n", row.name, b, o, b > 0 ? o / b : 0.0);
    }
    std::printf("(checksum %llu, chat lines kept %zu)\n", static_cast<unsigned long long>(sink), g_MessageLog.size());
    return 0;
}
