#pragma once
#include <cstdint>

// A send idle for more than five minutes is dropped.
constexpr std::uint32_t kSendContextIdleLimitMs = 300001;

// A receiver asks again only for files it has seen: one whose every
// datagram it lost (a full socket) it can never ask for. A send that is
// neither confirmed nor asked for anything kOfferAgainAfterMs after its last
// chunk goes out is offered again, at most kMaxOffersAgain times: its last
// chunk goes again as a later chunk (R_FILE_CHUNK, also for chunk 0 of a
// file of one chunk). A receiver that saved the file answers with its
// receipt again, one that never saw it asks for chunk 0 and takes the file.
// A receiver that keeps no record of finished files drops a later chunk of
// a transfer it does not hold, so it never takes the file twice; the whole
// first chunk would make it start the file anew.
constexpr std::uint32_t kOfferAgainAfterMs = 10000;
constexpr std::uint8_t kMaxOffersAgain = 5;

// Drops every SendContext idle for kSendContextIdleLimitMs or more, with a
// "[system]" chat line for each that never got its receipt, and offers the
// silent ones again (above). Does nothing while a sender or resend run is
// active. Receiver thread, once a second; it never waits on the network.
void SweepUnconfirmedSends();
