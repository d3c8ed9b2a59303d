// The cost of one peer grid refresh with 200 peers, on the offscreen platform:
// a refresh that the redraw rule skips, a rebuild whose cells are all
// unchanged, and a rebuild while KnownPeers.dat names peers that are not live
// (the file is read at every such rebuild). Prints the median in microseconds.
#include "WindowBench.h"
#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/KnownPeers.h"
#include "net/NetGlobals.h"
#include "ui/TForm1.h"

#include <QFile>
#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kPeers = 200;
constexpr int kRounds = 301;

void FillPeers(std::uint32_t now)
{
    CriticalSectionGuard guard(g_PeersLock);
    for (int i = 1; i <= kPeers; ++i) {
        PeerEntry& peer = g_Peers[1000.0 + i];
        peer.Uid = 1000.0 + i;
        SetFieldText(peer.NickName, QStringLiteral("peer-%1").arg(i));
        peer.Addr.Ip = htonl(0x0A4D0000u + static_cast<std::uint32_t>(i));
        peer.Addr.Port = htons(57161);
        peer.LastSeenTick = now;
        peer.Active = 1;
    }
}

double MedianMicroseconds(const std::function<void()>& before, const std::function<void()>& refresh)
{
    return bench::MedianMicroseconds(kRounds, before, refresh);
}

} // namespace

int main(int argc, char* argv[])
{
    bench::WindowBench bench(argc, argv);
    if (!bench.Ready())
        return 1;
    {
        TForm1 form;
        FillPeers(bench.Now());
        form.UpdatePeerGrid();

        const double skipped = MedianMicroseconds([&] { bench.Advance(1); }, [&] { form.UpdatePeerGrid(); });
        // More than 5,000 ms past the stamp: rebuilt, but no cell changes.
        const double unchanged = MedianMicroseconds(
            [&] {
                bench.Advance(5001);
                FillPeers(bench.Now());
            },
            [&] { form.UpdatePeerGrid(); });

        std::vector<KnownPeerRecord> remembered;
        for (int i = 1; i <= kPeers; ++i) {
            KnownPeerRecord record;
            record.Uid = 5000.0 + i;
            SetFieldText(record.NickName, QStringLiteral("known-%1").arg(i));
            record.Address = 0x0A4E0000u + static_cast<std::uint32_t>(i);
            record.Port = 57161;
            remembered.push_back(record);
        }
        const std::string bytes = EncodeKnownPeers(remembered);
        QFile file(KnownPeersPath());
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
            return 1;
        file.close();
        // Past the stamp, so the file is read; from then on the counts differ at every call.
        bench.Advance(5001);
        form.UpdatePeerGrid();
        const double withFile = MedianMicroseconds([&] { bench.Advance(1); }, [&] { form.UpdatePeerGrid(); });

        std::printf("peer grid, %d live peers: refresh skipped by the redraw rule  %8.1f us (median of %d)\n", kPeers,
                    skipped, kRounds);
        std::printf("peer grid, %d live peers: rebuild, no cell changed           %8.1f us\n", kPeers, unchanged);
        std::printf("peer grid, %d live + %d remembered: rebuild reading the file  %8.1f us\n", kPeers, kPeers,
                    withFile);
    }
    return 0;
}
