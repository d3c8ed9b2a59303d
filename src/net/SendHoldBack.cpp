#include "net/SendHoldBack.h"

#include <algorithm>
#include <cmath>

void SendHoldBack::Measure(int unsent, std::uint32_t now)
{
    const std::int64_t reading = std::max(unsent, 0);
    if (!FStarted) {
        FStarted = true;
        FWindowStart = now;
        FLastUnsent = reading;
        return;
    }
    // What left since the last look. Datagrams the send queue handed over
    // meanwhile hide some of it, so the figure errs low.
    if (FLastUnsent > reading)
        FWindowDrained += static_cast<std::uint64_t>(FLastUnsent - reading);
    FLastUnsent = reading;
    if (reading == 0)
        FWindowBusy = false;
    const std::uint32_t span = now - FWindowStart;
    if (span < kHoldBackRateWindowMs)
        return;
    const double sample = double(FWindowDrained) / double(span);
    // A queue that stayed full drained at the link's rate; one that ran empty
    // only shows that the link takes at least that much.
    if (FWindowBusy)
        FDrainPerMs = FDrainPerMs <= 0.0 ? sample : FDrainPerMs + (sample - FDrainPerMs) / 4.0;
    else
        FDrainPerMs = std::max(FDrainPerMs, sample);
    FWindowStart = now;
    FWindowDrained = 0;
    FWindowBusy = reading > 0;
}

std::uint64_t SendHoldBack::BudgetUnits() const
{
    const double floor = FDatagramUnits * kHoldBackFloorDatagrams;
    return static_cast<std::uint64_t>(std::max(floor, FDrainPerMs * kHoldBackMs));
}

std::uint32_t SendHoldBack::WaitBeforeSendMs(int unsent, std::uint32_t now)
{
    if (unsent < 0)
        return 0; // no figure: nothing to go by
    FUnlooked = 0;
    Measure(unsent, now);
    const double after = double(unsent) + FDatagramUnits;
    const double budget = double(BudgetUnits());
    if (after <= budget)
        return 0;
    if (FDrainPerMs <= 0.0)
        return 1;
    const double ms = std::ceil((after - budget) / FDrainPerMs);
    return static_cast<std::uint32_t>(std::clamp(ms, 1.0, double(kHoldBackMaxWaitMs)));
}

void SendHoldBack::Sent(int unsentBefore, int unsentAfter)
{
    if (unsentBefore < 0 || unsentAfter < 0)
        return;
    // What one datagram adds, when the link did not take it at once.
    if (unsentAfter > unsentBefore)
        FDatagramUnits += (double(unsentAfter - unsentBefore) - FDatagramUnits) / 8.0;
    FLastUnsent = unsentAfter;
}
