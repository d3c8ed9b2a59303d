#pragma once
// How much the file senders let wait in the sending socket's system queue:
// a few tens of milliseconds of what the link takes, measured as it goes
// from the socket's unsent bytes, so that a text, a wave or a receipt handed
// to the system behind them leaves within that time. A link faster than the
// senders never holds them back (its queue stays empty).
#include <cstdint>

// What may wait, as time on the link.
constexpr std::uint32_t kHoldBackMs = 30;
// What may always wait, in datagrams: a slow link still has a few in hand.
constexpr std::uint32_t kHoldBackFloorDatagrams = 4;
// Drain rates are taken over at least this long.
constexpr std::uint32_t kHoldBackRateWindowMs = 20;
// The longest one wait before the queue is looked at again.
constexpr std::uint32_t kHoldBackMaxWaitMs = 20;
// While the link takes everything at once (the queue empty at the last look)
// the queue is looked at only every this many datagrams: a look costs the
// fast sender more than the send.
constexpr std::uint32_t kHoldBackLookEvery = 8;

class SendHoldBack {
public:
    // Before a file sender hands over a datagram, with `unsent` waiting in the
    // socket now (the system's units): how long to wait before looking again;
    // 0 sends now. now is a millisecond clock.
    std::uint32_t WaitBeforeSendMs(int unsent, std::uint32_t now);
    // The datagram went: the unsent figures just before and after the send.
    void Sent(int unsentBefore, int unsentAfter);

    // Whether the next datagram needs a look at the queue; without one it is
    // sent at once (and counted by SentUnlooked).
    bool NeedsLook() const { return FLastUnsent > 0 || FUnlooked >= kHoldBackLookEvery - 1; }
    void SentUnlooked() { ++FUnlooked; }

    // What may wait now, in the system's units.
    std::uint64_t BudgetUnits() const;
    // The link's drain measured, in the system's units per millisecond.
    double DrainPerMs() const { return FDrainPerMs; }

private:
    void Measure(int unsent, std::uint32_t now);

    double FDrainPerMs = 0.0;
    // One datagram as the system counts it (the kernel's bookkeeping
    // included); a file chunk's, until one is measured.
    double FDatagramUnits = 2304.0;
    std::int64_t FLastUnsent = 0;
    bool FStarted = false;
    std::uint32_t FWindowStart = 0;
    std::uint64_t FWindowDrained = 0;
    bool FWindowBusy = true; // the queue never ran empty in the window
    std::uint32_t FUnlooked = 0; // datagrams sent since the last look
};
