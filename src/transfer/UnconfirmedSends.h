#pragma once
#include <cstdint>

// A send idle for more than five minutes is dropped.
constexpr std::uint32_t kSendContextIdleLimitMs = 300001;

// Drops every SendContext idle for kSendContextIdleLimitMs or more, with a
// "[system]" chat line for each that never got its receipt. Does nothing
// while a sender or resend run is active. Receiver thread, once a second.
void SweepUnconfirmedSends();
