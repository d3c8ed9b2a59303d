// The cost of one files grid refresh with 1,000 transfers (250 arriving, 250
// received, 250 being sent, 250 sent), on the offscreen platform: the first
// fill of the grid, a refresh with nothing changed, and the progress timer's
// refresh 500 ms later (the estimates of the sends move). Prints medians in
// microseconds.
#include "core/Globals.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "transfer/TransferGlobals.h"
#include "ui/TForm1.h"

#include <QApplication>
#include <QTableWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

constexpr int kPerKind = 250;

class SteppedClock : public platform::Clock {
public:
    std::uint32_t tickCount() override { return FTick; }
    std::int64_t unixTimeNs() override { return 0; }
    std::uint64_t performanceCounter() override { return ++FCounter; }
    std::uint32_t FTick = 1000000;
    std::uint64_t FCounter = 0;
};

void FillTables(std::uint32_t now)
{
    {
        CriticalSectionGuard guard(g_IncomingLock);
        for (int i = 0; i < kPerKind; ++i) {
            IncomingTransfer& arriving = g_IncomingTransfers[1000.0 + i];
            arriving.FileID = 1000.0 + i;
            arriving.FileName = QStringLiteral("arriving-%1.iso").arg(i);
            arriving.SenderNick = QStringLiteral("carol");
            arriving.TotalChunks = 1000;
            arriving.ReceivedChunks.Reset(1000);
            for (std::uint32_t c = 0; c < static_cast<std::uint32_t>(i); ++c)
                arriving.ReceivedChunks.Set(c);
            IncomingTransfer& received = g_ReceivedTransfers[2000.0 + i];
            received.FileID = 2000.0 + i;
            received.FileName = i % 5 == 0 ? QStringLiteral("rec%1.wav").arg(i) : QStringLiteral("photo-%1.jpg").arg(i);
            received.SenderNick = QStringLiteral("dave");
            received.TotalChunks = 1;
            received.ReceivedChunks.Reset(1);
            received.ReceivedChunks.Set(0);
            g_ReceivedWhen[2000.0 + i] = QStringLiteral("2024-01-02 03:04:05");
        }
    }
    {
        CriticalSectionGuard guard(g_SendLock);
        for (int i = 0; i < kPerKind; ++i) {
            SendContext& context = g_SendContexts[3000.0 + i];
            context.FileID = 3000.0 + i;
            context.FileName = QStringLiteral("sending-%1.bin").arg(i);
            context.PeerNick = QStringLiteral("bob");
            context.FileSize = 4000000000ull;
            context.TotalChunks = 3418804;
            context.StartTick = now - static_cast<std::uint32_t>(i) * 1000;
        }
    }
    CriticalSectionGuard guard(g_SentFilesLock);
    for (int i = 0; i < kPerKind; ++i) {
        SentFileEntry entry;
        entry.FileID = 4000.0 + i;
        entry.FileName = QStringLiteral("sent-%1.txt").arg(i);
        entry.PeerNick = QStringLiteral("bob");
        entry.TotalChunks = 12;
        entry.DateText = QStringLiteral("2024-05-06 07:08:09");
        g_SentFiles.push_back(entry);
    }
}

void ClearTables()
{
    {
        CriticalSectionGuard guard(g_IncomingLock);
        g_IncomingTransfers.clear();
        g_ReceivedTransfers.clear();
        g_ReceivedWhen.clear();
    }
    {
        CriticalSectionGuard guard(g_SendLock);
        g_SendContexts.clear();
    }
    CriticalSectionGuard guard(g_SentFilesLock);
    g_SentFiles.clear();
}

double MedianMicroseconds(int rounds, const std::function<void()>& before, const std::function<void()>& refresh)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        before();
        const auto start = std::chrono::steady_clock::now();
        refresh();
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
    return times[static_cast<std::size_t>(rounds / 2)];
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
    CreateSentFilesLock();
    SteppedClock clock;
    platform::setClock(&clock);

    {
        TForm1 form;
        form.resize(1160, 720);
        // Each round empties the grid (the placeholder) and fills it anew.
        const double first = MedianMicroseconds(
            51,
            [&] {
                ClearTables();
                form.UpdateFilesGrid();
                FillTables(clock.FTick);
            },
            [&] { form.UpdateFilesGrid(); });
        const double unchanged = MedianMicroseconds(301, [] {}, [&] { form.UpdateFilesGrid(); });
        const double tick = MedianMicroseconds(301, [&] { clock.FTick += 500; }, [&] { form.UpdateFilesGrid(); });

        const int rows = form.StringGridFiles->rowCount();
        std::printf("files grid, %d transfers: first fill                 %9.1f us (median of 51)\n", rows, first);
        std::printf("files grid, %d transfers: refresh, nothing changed   %9.1f us (median of 301)\n", rows, unchanged);
        std::printf("files grid, %d transfers: timer refresh, sends moved %9.1f us (median of 301)\n", rows, tick);
    }
    platform::setClock(nullptr);
    platform::ResetDataFolderForTest(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return 0;
}
