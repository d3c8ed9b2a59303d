// The file senders' hold-back against a fake socket whose link takes a set
// rate: what waits in the socket stays within a few tens of milliseconds of
// the link (a few datagrams on a slow one), the link is kept busy, and a link
// faster than the sender never holds it back.
#include "net/SendHoldBack.h"
#include "support/RowNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace {

using testsupport::PrintTo; // a row prints as its name

// What the system counts for one chunk datagram, and its bytes on the wire.
constexpr double kDatagramUnits = 2304;
constexpr double kWireBytes = 1201 + 8 + 20 + 14;

// A socket whose link takes PerMs units a millisecond; what it holds is what
// went in and has not left.
struct FakeSocket {
    double PerMs = 0; // < 0: the link takes everything at once
    double Held = 0;
    int Unsent() const { return static_cast<int>(Held); }
    void Pass() { Held = PerMs < 0 ? 0 : std::max(0.0, Held - PerMs); }
    void Take() { Held = PerMs < 0 ? 0 : Held + kDatagramUnits; }
};

double UnitsPerMs(double bitsPerSecond) { return bitsPerSecond / 8 / 1000 / kWireBytes * kDatagramUnits; }

struct LinkCase {
    const char* name;
    double Bits; // per second; < 0 faster than the sender, 0 stalled
};

class HoldBackOnALink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(HoldBackOnALink, KeepsWhatWaitsShortAndTheLinkBusy)
{
    const LinkCase& row = GetParam();
    FakeSocket socket;
    socket.PerMs = row.Bits < 0 ? -1.0 : UnitsPerMs(row.Bits);
    SendHoldBack holdBack;
    // A sender that could hand over 100 chunks a millisecond (speed 5, no
    // sleeps), for 3 s; the last 2 s are measured.
    constexpr std::uint32_t kRunMs = 3000, kWarmUpMs = 1000, kSenderPerMs = 100;
    std::uint32_t asleepUntil = 0, sentMeasured = 0, waits = 0;
    double mostHeld = 0;
    for (std::uint32_t now = 0; now < kRunMs; ++now) {
        socket.Pass();
        for (std::uint32_t n = 0; n < kSenderPerMs && now >= asleepUntil; ++n) {
            if (!holdBack.NeedsLook()) {
                holdBack.SentUnlooked();
                socket.Take();
                if (now >= kWarmUpMs)
                    ++sentMeasured;
                continue;
            }
            const std::uint32_t wait = holdBack.WaitBeforeSendMs(socket.Unsent(), now);
            if (wait > 0) {
                asleepUntil = now + wait;
                ++waits;
                break;
            }
            const int before = socket.Unsent();
            socket.Take();
            holdBack.Sent(before, socket.Unsent());
            if (now >= kWarmUpMs)
                ++sentMeasured;
        }
        if (now >= kWarmUpMs)
            mostHeld = std::max(mostHeld, socket.Held);
    }
    const double measuredMs = kRunMs - kWarmUpMs;
    const double floor = kHoldBackFloorDatagrams * kDatagramUnits;
    if (row.Bits < 0) {
        EXPECT_EQ(waits, 0u) << "a link faster than the sender held it back";
        EXPECT_EQ(sentMeasured, std::uint32_t(measuredMs) * kSenderPerMs);
        return;
    }
    // Beyond what may wait: the datagrams sent without a look after the
    // queue was seen empty.
    const double mayWait = std::max(floor, socket.PerMs * kHoldBackMs * 1.25) + kHoldBackLookEvery * kDatagramUnits;
    EXPECT_LE(mostHeld, mayWait) << "held " << mostHeld / std::max(socket.PerMs, 1e-9) << " ms of the link";
    if (row.Bits > 0) {
        const double carried = sentMeasured * kDatagramUnits;
        EXPECT_GE(carried, 0.95 * socket.PerMs * measuredMs) << "the link went idle";
    }
}

const LinkCase kLinks[] = {
    {"Stalled", 0},
    {"SlowRadio256kbit", 256e3},
    {"OneMbit", 1e6},
    {"HundredMbit", 100e6},
    {"LanFasterThanTheSender", -1},
};
INSTANTIATE_TEST_SUITE_P(Links, HoldBackOnALink, ::testing::ValuesIn(kLinks), testsupport::RowName{});

// A link that slows down (a radio moving away): within a second what waits
// is back to tens of milliseconds of the new rate, not of the old one.
TEST(SendHoldBack, FollowsALinkThatSlowsDown)
{
    FakeSocket socket;
    socket.PerMs = UnitsPerMs(100e6);
    SendHoldBack holdBack;
    std::uint32_t asleepUntil = 0;
    double mostHeldLate = 0;
    for (std::uint32_t now = 0; now < 4000; ++now) {
        if (now == 1000)
            socket.PerMs = UnitsPerMs(10e6);
        socket.Pass();
        while (now >= asleepUntil) {
            if (!holdBack.NeedsLook()) {
                holdBack.SentUnlooked();
                socket.Take();
                continue;
            }
            const std::uint32_t wait = holdBack.WaitBeforeSendMs(socket.Unsent(), now);
            if (wait > 0) {
                asleepUntil = now + wait;
                break;
            }
            const int before = socket.Unsent();
            socket.Take();
            holdBack.Sent(before, socket.Unsent());
        }
        if (now >= 2000)
            mostHeldLate = std::max(mostHeldLate, socket.Held);
    }
    EXPECT_LE(mostHeldLate / socket.PerMs, 2.0 * kHoldBackMs) << "ms of the slower link held";
    EXPECT_NEAR(holdBack.DrainPerMs(), socket.PerMs, socket.PerMs * 0.2);
}

// Without a figure from the system nothing is held back.
TEST(SendHoldBack, NoFigureHoldsNothing)
{
    SendHoldBack holdBack;
    for (std::uint32_t now = 0; now < 100; ++now) {
        EXPECT_EQ(holdBack.WaitBeforeSendMs(-1, now), 0u);
        holdBack.Sent(-1, -1);
    }
}

} // namespace
