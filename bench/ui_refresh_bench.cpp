// The cost of one peer grid refresh with 200 peers, on the offscreen platform:
// a refresh that the redraw rule skips, a rebuild whose cells are all
// unchanged, and a rebuild while KnownPeers.dat names peers that are not live
// (the file is read at every such rebuild). Prints the median in microseconds.
#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/KnownPeers.h"
#include "net/NetGlobals.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "ui/TForm1.h"

#include <QApplication>
#include <QFile>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

constexpr int kPeers = 200;
constexpr int kRounds = 301;

class SteppedClock : public platform::Clock {
public:
    std::uint32_t tickCount() override { return FTick; }
    std::int64_t unixTimeNs() override { return 0; }
    std::uint64_t performanceCounter() override { return ++FCounter; }
    std::uint32_t FTick = 1000000;
    std::uint64_t FCounter = 0;
};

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
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
        before();
        const auto start = std::chrono::steady_clock::now();
        refresh();
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::nth_element(times.begin(), times.begin() + kRounds / 2, times.end());
    return times[kRounds / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    char pattern[] = "/tmp/qvn-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const platform::DataFolderChoice folder{std::string(pattern) + "/", true};
    platform::ResetDataFolderForTest(&folder);
    InitUnit1Globals();
    QApplication app(argc, argv);
    CreateTransferLocks();
    SteppedClock clock;
    platform::setClock(&clock);

    {
        TForm1 form;
        FillPeers(clock.FTick);
        form.UpdatePeerGrid();

        const double skipped = MedianMicroseconds([&] { clock.FTick += 1; }, [&] { form.UpdatePeerGrid(); });
        // More than 5,000 ms past the stamp: rebuilt, but no cell changes.
        const double unchanged = MedianMicroseconds(
            [&] {
                clock.FTick += 5001;
                FillPeers(clock.FTick);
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
        clock.FTick += 5001;
        form.UpdatePeerGrid();
        const double withFile = MedianMicroseconds([&] { clock.FTick += 1; }, [&] { form.UpdatePeerGrid(); });

        std::printf("peer grid, %d live peers: refresh skipped by the redraw rule  %8.1f us (median of %d)\n", kPeers,
                    skipped, kRounds);
        std::printf("peer grid, %d live peers: rebuild, no cell changed           %8.1f us\n", kPeers, unchanged);
        std::printf("peer grid, %d live + %d remembered: rebuild reading the file  %8.1f us\n", kPeers, kPeers,
                    withFile);
    }
    platform::setClock(nullptr);
    platform::ResetDataFolderForTest(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return 0;
}
