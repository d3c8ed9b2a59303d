#pragma once
// Datagrams of the threads that must never wait on the network (the window,
// the receiver, discovery): one bounded queue, kept in order, served by one
// thread of its own that waits for room in the socket.
#include "platform/UdpSocket.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// Where queued datagrams go.
class DatagramWire {
public:
    virtual ~DatagramWire() = default;
    // One datagram, never waiting: bytes sent, or -1 with
    // platform::LastSocketError() set (WSAEWOULDBLOCK when there is no room).
    virtual int TrySend(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& to) = 0;
    // Waits up to ms for room; false when there is nothing to wait on.
    virtual bool WaitForRoom(std::uint32_t ms) = 0;
};

// The bytes of one datagram, shared by every target it goes to (the parts of
// a group text), so that the queue's byte bound counts them once.
struct DatagramBytes {
    std::vector<std::uint8_t> Bytes;
    std::size_t QueuedCopies = 0; // under the queue's lock
};
using DatagramPayload = std::shared_ptr<DatagramBytes>;
DatagramPayload MakeDatagramPayload(const void* data, std::size_t length);

struct OutboundDatagram {
    DatagramPayload Payload;
    platform::Ipv4Endpoint To;
};

struct OutboundStats {
    std::size_t Queued = 0;      // datagrams waiting now
    std::size_t QueuedBytes = 0; // their payload bytes, each shared payload once
    std::uint64_t Accepted = 0;  // handed over (sent at once or queued)
    std::uint64_t Refused = 0;   // refused because the queue was full or stopped
    std::uint64_t Sent = 0;      // left through the wire
    std::uint64_t Dropped = 0;   // given up: a hard error, the give-up time, or the close
};

class OutboundDatagrams {
public:
    struct Limits {
        // A 255-part group text to 512 peers is 130,560 datagrams: it fits
        // whole. About 40 bytes of bookkeeping each, so at most ~5 MB.
        std::size_t Datagrams = 131072;
        // Payload bytes; a group text's parts are counted once (~134 KB for
        // 255 parts), a round of hellos to 4,096 entries is ~850 KB. Nearly
        // three times the sending socket's 3 MiB buffer.
        std::size_t Bytes = 8u << 20;
        // A datagram for which no room came this long is given up, as the
        // file senders give up a chunk (30 tries of 1 s).
        std::uint32_t GiveUpMs = 30000;
    };
    enum class Urgency {
        Prompt,     // texts, waves, receipts: the whole queue
        Background, // hellos, which repeat: only while it is under half full
    };

    explicit OutboundDatagrams(DatagramWire& wire);
    OutboundDatagrams(DatagramWire& wire, Limits limits);
    ~OutboundDatagrams(); // stops and waits for its thread
    OutboundDatagrams(const OutboundDatagrams&) = delete;
    OutboundDatagrams& operator=(const OutboundDatagrams&) = delete;

    // Sent at once when nothing waits before it and the wire has room, else
    // queued. The length when sent or queued; -1 with LastSocketError():
    // WSAEWOULDBLOCK when the queue is full, WSAESHUTDOWN once the node is
    // closing and the thread has stopped, or the wire's error of a send at once.
    int Send(const void* data, std::size_t length, const platform::Ipv4Endpoint& to,
             Urgency urgency = Urgency::Prompt);
    // Every datagram queued, in order, or none (WSAEWOULDBLOCK / WSAESHUTDOWN).
    bool QueueAll(const std::vector<OutboundDatagram>& datagrams, Urgency urgency = Urgency::Prompt);

    // Stops the thread, waiting at most limitMs; what is still queued is
    // dropped. False when the thread did not end in time: it is left to end
    // by itself (it only touches this object, which must then live on). A
    // later send starts a new thread unless the node is closing.
    bool Stop(std::uint32_t limitMs);

    OutboundStats Stats() const;
    Limits Bounds() const { return FLimits; }

private:
    struct SendingThread;
    void Serve(SendingThread& thread);
    // Under FLock: room for these, counted in when true.
    bool Admit(const std::vector<OutboundDatagram>& datagrams, Urgency urgency);
    bool Refuse(std::size_t count, int error); // under FLock; true: report the stretch
    void PopFront(bool sent);                  // under FLock
    bool EnsureThread();                       // under FLock

    DatagramWire& FWire;
    const Limits FLimits;
    mutable std::mutex FLock;
    std::condition_variable FWake;
    std::deque<OutboundDatagram> FQueue;
    std::size_t FQueuedBytes = 0;
    // A datagram is on its way through the wire (the thread's, or a send at
    // once): nobody else sends meanwhile, so the order holds.
    bool FWireBusy = false;
    bool FFullReported = false; // a stretch of refusals was reported
    OutboundStats FCounts;
    std::unique_ptr<SendingThread> FThread;
};
