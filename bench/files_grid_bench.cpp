// The cost of one files grid refresh with 1,000 transfers (250 arriving, 250
// received, 250 being sent, 250 sent), on the offscreen platform: the first
// fill of the grid, a refresh with nothing changed, and the progress timer's
// refresh 500 ms later (the estimates of the sends move). Prints medians in
// microseconds.
#include "WindowBench.h"
#include "support/TransferTables.h"
#include "ui/TForm1.h"

#include <QTableWidget>
#include <cstdio>

namespace {

constexpr int kPerKind = 250;

void FillTables(std::uint32_t now)
{
    using namespace testsupport;
    for (int i = 0; i < kPerKind; ++i) {
        AddIncoming(1000.0 + i, QStringLiteral("arriving-%1.iso").arg(i), QStringLiteral("carol"), 1000,
                    static_cast<std::uint32_t>(i));
        AddReceived(2000.0 + i, i % 5 == 0 ? QStringLiteral("rec%1.wav").arg(i) : QStringLiteral("photo-%1.jpg").arg(i),
                    QStringLiteral("dave"), QStringLiteral("2024-01-02 03:04:05"));
        AddSending(3000.0 + i, QStringLiteral("sending-%1.bin").arg(i), QStringLiteral("bob"), 4000000000ull, 3418804,
                   now - static_cast<std::uint32_t>(i) * 1000);
        AddSent(4000.0 + i, QStringLiteral("sent-%1.txt").arg(i), QStringLiteral("bob"), 12,
                QStringLiteral("2024-05-06 07:08:09"));
    }
}

} // namespace

int main(int argc, char* argv[])
{
    bench::WindowBench bench(argc, argv);
    if (!bench.Ready())
        return 1;
    {
        TForm1 form;
        form.resize(1160, 720);
        // Each round empties the grid (the placeholder) and fills it anew.
        const double first = bench::MedianMicroseconds(
            51,
            [&] {
                testsupport::ClearTransferTables();
                form.UpdateFilesGrid();
                FillTables(bench.Now());
            },
            [&] { form.UpdateFilesGrid(); });
        const double unchanged = bench::MedianMicroseconds(301, [] {}, [&] { form.UpdateFilesGrid(); });
        const double tick =
            bench::MedianMicroseconds(301, [&] { bench.Advance(500); }, [&] { form.UpdateFilesGrid(); });

        const int rows = form.StringGridFiles->rowCount();
        std::printf("files grid, %d transfers: first fill                 %9.1f us (median of 51)\n", rows, first);
        std::printf("files grid, %d transfers: refresh, nothing changed   %9.1f us (median of 301)\n", rows, unchanged);
        std::printf("files grid, %d transfers: timer refresh, sends moved %9.1f us (median of 301)\n", rows, tick);
    }
    return 0;
}
