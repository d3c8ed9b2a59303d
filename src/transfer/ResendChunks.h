#pragma once
// Answers to receivers that ask again for chunks they miss.
#include "platform/UdpSocket.h"
#include "transfer/SendContext.h"

#include <cstddef>
#include <cstdint>

// A request's FileID may be a little off from the stored key.
constexpr double kSendContextTolerance = 0.0015;

// The send a chunk request or a receipt names: the exact key, else the first
// key (ascending) within the tolerance, inclusive; found only when the
// datagram came from the send's peer (IsFromSendPeer), and then stamped with
// the current tick unless `stamp` is false. `named` tells whether any send has
// that FileID, from its peer or not. Takes g_SendLock (re-entrant); the caller
// holds it while it uses the pointer (only the receiver thread removes contexts).
SendContext* FindSendContext(double fileId, const platform::Ipv4Endpoint& source, bool& named, bool stamp = true);
// Stamps the context with exactly this key, if any.
void TouchSendContext(double fileId);

// Where a send's datagrams go now: the address its peer's entry holds (moved
// only by that UID's own hellos), else, with the entry gone, the one it
// started with.
PeerAddress CurrentSendPeerAddress(const SendContext& context);

// Whether a datagram came from the send's peer where its entry is now: its
// address, not its port (requests and receipts leave from the peer's write
// port, which no hello tells). Our FileIDs are unique within this node, so
// two receivers at one address never name one send.
bool IsFromSendPeer(const SendContext& context, const platform::Ipv4Endpoint& source);

// Resend work is bounded: one run at a time per send, at most
// kMaxResendWorkers runs at once in all. A batch that arrives while its send
// has a run going (or waits for a free worker) joins that send's pending
// indexes, duplicates merged, at most kMaxPendingResendChunks of them; the
// worker takes them next. What falls beyond that bound is asked for again
// by the receiver's next wave.
constexpr int kMaxResendWorkers = 4;
constexpr std::size_t kMaxPendingResendChunks = 2000;

class TResendBatchThread {
public:
    static constexpr int kMaxChunks = 1000;

    // Copies the context and up to 1,000 indexes and hands them to the
    // send's resend run, starting a worker (which frees itself) when the
    // send has none and one is free. False when the request could not be
    // kept or no thread could be made.
    static bool Start(const SendContext& context, const std::int32_t* indexes, int count);
    // The send offered again (UnconfirmedSends.h): its last chunk, in the
    // later chunks' layout also when it is chunk 0, through the same runs.
    static bool Offer(const SendContext& context);

    TResendBatchThread(const SendContext& context, const std::int32_t* indexes, int count);
    TResendBatchThread(const TResendBatchThread&) = delete;
    TResendBatchThread& operator=(const TResendBatchThread&) = delete;

    void Execute();
    int Count() const { return FCount; }

private:
    SendContext FContext;
    std::uint32_t FChunks[kMaxChunks];
    std::int32_t FCount = 0;
};

// For tests: resend workers running now, and the most that ran at once
// since the last reset.
int ResendWorkersRunning();
int ResendWorkersPeak();
void ResetResendWorkersPeak();
// Indexes of this send that wait for a worker to take them.
std::size_t ResendChunksWaiting(double fileId);

// Stands for the offer among a run's indexes; no request can ask for it.
constexpr std::uint32_t kOfferChunk = 0xFFFFFFFFu;

// Resends the listed chunks once each, unpaced, to the send's peer; counts
// in g_RunningSenders while it runs. kOfferChunk sends the offer.
void ResendChunks(const SendContext& context, const std::uint32_t* indexes, int count);
// One chunk of a plain transfer, on the receiver thread (sent without waiting
// for room in the socket buffer, so the receiver never stalls); a sealed transfer is
// resent only through batches.
void ResendOneChunk(const SendContext& context, std::uint32_t chunkIndex);
