#pragma once
// Helpers of the peer-side network tests: a settings record with a valid
// identity, and a socket on loopback that collects what arrives.
#include "core/Globals.h"
#include "net/SendSocket.h"
#include "platform/UdpSocket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace peertest {

inline void SetIdentity(double uid, const QString& nick, std::uint16_t readPort = 57161)
{
    CriticalSectionGuard guard(g_SettingsLock);
    g_AppSettings.Uid = uid;
    SetFieldText(g_AppSettings.NickName, nick);
    g_AppSettings.ReadPort = readPort;
}

// Bound on 127.0.0.1 at a port; Collect() returns what has arrived.
class LoopbackReceiver {
public:
    explicit LoopbackReceiver(std::uint16_t port)
    {
        FOk = FSocket.Open() && FSocket.Bind(platform::kLoopbackAddress, port);
    }
    bool Ok() const { return FOk; }
    // What has arrived, waiting (boundedly) until at least `expected` came;
    // loopback delivers within the send call, the wait is only a safety net.
    std::vector<std::vector<std::uint8_t>> Collect(std::size_t expected = 0)
    {
        std::vector<std::vector<std::uint8_t>> all;
        std::uint8_t buffer[2048];
        for (;;) {
            const int n = FSocket.ReceiveFrom(buffer, sizeof buffer, nullptr);
            if (n >= 0) {
                all.emplace_back(buffer, buffer + std::min<int>(n, int(sizeof buffer)));
                continue;
            }
            if (all.size() >= expected || FSocket.WaitReadable(2000) != platform::UdpSocket::Wait::Readable)
                break;
        }
        return all;
    }

private:
    platform::UdpSocket FSocket;
    bool FOk = false;
};

// The shared sending socket for one test, closed again at the end.
class SendSocketScope {
public:
    SendSocketScope() { FOk = EnsureSendSocket(); }
    ~SendSocketScope() { CloseSendSocket(); }
    bool Ok() const { return FOk; }

private:
    bool FOk = false;
};

} // namespace peertest
