#pragma once
#include <cstdint>

// A send idle for more than five minutes is dropped.
constexpr std::uint32_t kSendContextIdleLimitMs = 300001;

// A receiver asks again only for files it has seen: one whose every
// datagram it lost (a full socket) it can never ask for. A send that is
// neither confirmed nor asked for anything kOfferAgainAfterMs after its last
// chunk goes out has its first chunk sent again, whole, as a request for
// chunk 0 would bring it, at most kMaxOffersAgain times; a receiver that
// has saved the file already answers with its receipt again.
constexpr std::uint32_t kOfferAgainAfterMs = 10000;
constexpr std::uint8_t kMaxOffersAgain = 5;

// Drops every SendContext idle for kSendContextIdleLimitMs or more, with a
// "[system]" chat line for each that never got its receipt, and offers the
// silent ones again (above). Does nothing while a sender or resend run is
// active. Receiver thread, once a second; it never waits on the network.
void SweepUnconfirmedSends();
