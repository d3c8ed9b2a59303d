#pragma once
// Datagrams of the threads that must never wait on the network (the window,
// the receiver, discovery): one bounded queue, served by one thread of its
// own that waits for room in the socket. Texts, waves and receipts are
// served first, in order; a hello when none of those waits, or after at most
// kEntriesBeforeHello of them; at most one hello waits per address.
#include "platform/UdpSocket.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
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
// a group text, a round of hellos), so that the queue's bound counts them once.
struct DatagramBytes {
    std::vector<std::uint8_t> Bytes;
    std::size_t QueuedCopies = 0; // under the queue's lock
};
using DatagramPayload = std::shared_ptr<DatagramBytes>;
DatagramPayload MakeDatagramPayload(const void* data, std::size_t length);

// The addresses a group text goes to, shared by all its parts.
struct DatagramTargets {
    std::vector<platform::Ipv4Endpoint> List;
    std::size_t QueuedCopies = 0; // under the queue's lock
};
using DatagramTargetList = std::shared_ptr<DatagramTargets>;
DatagramTargetList MakeDatagramTargets(std::vector<platform::Ipv4Endpoint> list);

// What a hand-over came to. Queued is not sent: a queued datagram either
// leaves later or its notice hears that it was given up.
enum class SendResult {
    Sent,    // through the wire within the call
    Queued,  // waits in the queue
    Refused, // not taken; LastSocketError() says why
};

// Told of every datagram of its hand-over that the queue gives up. Called
// with no lock of the queue held, on the queue's thread or the closing one.
class GiveUpNotice {
public:
    enum class Why {
        NoRoom, // the socket had no room for it for the give-up time
        Error,  // a hard error of the socket
        Close,  // the node closed before it could go
    };
    virtual ~GiveUpNotice() = default;
    virtual void GivenUp(const platform::Ipv4Endpoint& to, Why why) = 0;
    // What the close's line names for what this notice saw given up there;
    // empty when it is not named.
    virtual QString CloseName() const { return {}; }
};
using GiveUpNoticePtr = std::shared_ptr<GiveUpNotice>;

struct OutboundStats {
    std::size_t Queued = 0;      // texts, waves and receipts waiting now, one per target
    std::size_t QueuedHellos = 0; // hellos waiting now, at most one per address
    std::size_t QueuedBytes = 0; // what the bound counts of all that is held
    std::uint64_t Accepted = 0;  // handed over (sent at once or queued)
    std::uint64_t Refused = 0;   // refused because the queue was full or stopped
    std::uint64_t Sent = 0;      // left through the wire
    std::uint64_t Dropped = 0;   // given up: a hard error, the give-up time, or the close
    std::uint64_t Replaced = 0;  // hellos that a newer one to the same address replaced
};

// What the close could not send.
struct CloseDrainReport {
    std::uint64_t Datagrams = 0; // texts, waves and receipts given up
    QStringList Named;           // the notices' names of them, each once
    bool ThreadEnded = true;     // false: its thread is still in a send
};

class OutboundDatagrams {
public:
    struct Limits {
        // Queue entries: one per text part, wave or receipt (a part of a
        // group text is one entry for all its targets). 255-part texts to
        // every peer, 512 of them at once, and waves of hundreds of transfers.
        std::size_t Entries = 131072;
        // What the bound counts: each payload and each target list once,
        // and kEntryCost per entry and per hello. A 255-part group text to
        // 4,096 peers is ~183 KB; a round of hellos to 4,096 entries ~330 KB.
        // Nearly three times the sending socket's 3 MiB buffer.
        std::size_t Bytes = 8u << 20;
        // Hellos waiting at once, one per address: the peer table's 4,096
        // entries and as many strangers answered.
        std::size_t Hellos = 8192;
        // A datagram for which no room came this long is given up, as the
        // file senders give up a chunk (30 tries of 1 s).
        std::uint32_t GiveUpMs = 30000;
    };
    // Bookkeeping an entry or a hello is counted for, beside its bytes.
    static constexpr std::size_t kEntryCost = 64;
    // A waiting hello goes after at most this many texts, waves and receipts.
    static constexpr std::size_t kEntriesBeforeHello = 8;

    explicit OutboundDatagrams(DatagramWire& wire);
    OutboundDatagrams(DatagramWire& wire, Limits limits);
    ~OutboundDatagrams(); // stops and waits for its thread
    OutboundDatagrams(const OutboundDatagrams&) = delete;
    OutboundDatagrams& operator=(const OutboundDatagrams&) = delete;

    // A text part, wave or receipt: sent at once when nothing of its kind
    // waits before it and the wire has room, else queued ahead of every
    // hello. Refused (LastSocketError()): WSAEWOULDBLOCK when the queue is
    // full, WSAESHUTDOWN once the node is closing and the thread has stopped,
    // or the wire's error of a send at once. The notice hears of a queued
    // datagram that is given up.
    SendResult Send(const void* data, std::size_t length, const platform::Ipv4Endpoint& to,
                    GiveUpNoticePtr notice = nullptr);
    // Every part to every target, parts in order, or nothing (Refused).
    SendResult QueueParts(const std::vector<DatagramPayload>& parts, const DatagramTargetList& targets,
                          GiveUpNoticePtr notice = nullptr);
    // A hello, which repeats: sent at once when nothing waits and the wire
    // has room; else it waits behind texts, waves and receipts (at most
    // kEntriesBeforeHello of them go before it), replacing one that waits
    // for the same address. Refused (WSAEWOULDBLOCK) once what the queue
    // holds reaches half its bound, or Hellos wait; each with its own line.
    SendResult SendHello(const DatagramPayload& payload, const platform::Ipv4Endpoint& to);
    SendResult SendHello(const void* data, std::size_t length, const platform::Ipv4Endpoint& to);

    // The close: hellos are dropped; texts, waves and receipts go on going
    // out until none waits or the deadline; then the thread is stopped
    // (waiting at most stopLimitMs) and what is left is given up, its
    // notices told (Why::Close).
    CloseDrainReport DrainForClose(std::chrono::steady_clock::time_point deadline, std::uint32_t stopLimitMs);

    // Stops the thread, waiting at most limitMs; what is still queued is
    // given up (Why::Close). False when the thread did not end in time: it
    // is left to end by itself (it only touches this object, which must then
    // live on). A later send starts a new thread unless the node is closing.
    bool Stop(std::uint32_t limitMs);

    OutboundStats Stats() const;
    Limits Bounds() const { return FLimits; }

private:
    bool TryAtOnce(std::unique_lock<std::mutex>& lock, const std::uint8_t* data, std::size_t length,
                   const platform::Ipv4Endpoint& to, SendResult& result);
    struct SendingThread;
    struct Entry {
        DatagramPayload Payload;
        DatagramTargetList Targets;
        std::size_t Next = 0; // the target the next datagram goes to
        GiveUpNoticePtr Notice;
    };
    struct Hello {
        DatagramPayload Payload;
        std::uint64_t Order = 0;
    };
    struct GivenUp {
        GiveUpNoticePtr Notice;
        platform::Ipv4Endpoint To;
    };
    static std::uint64_t KeyOf(const platform::Ipv4Endpoint& to)
    {
        return (std::uint64_t(to.address) << 16) | to.port;
    }
    static platform::Ipv4Endpoint EndpointOfKey(std::uint64_t key)
    {
        return {std::uint32_t(key >> 16), std::uint16_t(key & 0xFFFF)};
    }

    void Serve(SendingThread& thread);
    bool AdmitEntries(const std::vector<Entry>& entries);   // under FLock
    bool NoteRefusal(std::size_t count, bool hellos);      // under FLock; true: a new stretch
    bool NoteHelloCountRefusal();                           // under FLock; true: a new filling
    void Release(DatagramPayload& payload);                 // under FLock
    void Release(DatagramTargetList& targets);              // under FLock
    // Under FLock: takes the head entry's next datagram off.
    void PopEntryDatagram(bool sent, std::vector<GivenUp>* givenUp);
    void PopHello(std::uint64_t key, bool sent);
    void DropHellos();
    bool EnsureThread(); // under FLock
    static void Tell(const std::vector<GivenUp>& givenUp, GiveUpNotice::Why why);
    // Under the lock, which it leaves unlocked: stops the thread.
    bool StopThread(std::unique_lock<std::mutex>& lock, std::uint32_t limitMs);
    std::vector<GivenUp> TakeAllEntries(); // under FLock

    DatagramWire& FWire;
    const Limits FLimits;
    mutable std::mutex FLock;
    std::condition_variable FWake;
    std::deque<Entry> FQueue;
    std::size_t FQueuedDatagrams = 0;
    // Hellos by address, and the order they came in (stale keys are skipped).
    std::map<std::uint64_t, Hello> FHellos;
    std::map<std::uint64_t, std::uint64_t> FHelloOrder; // order -> address key
    std::uint64_t FNextHelloOrder = 0;
    std::size_t FQueuedBytes = 0;
    // A datagram is on its way through the wire (the thread's, or a send at
    // once): nobody else sends meanwhile, so the order holds.
    bool FWireBusy = false;
    bool FDraining = false;          // the close's drain has begun: hellos are not taken
    bool FFullReported = false;      // a stretch of full-queue refusals was reported
    bool FHalfReported = false;      // a stretch of hello refusals was reported
    bool FHelloCountReported = false; // refusals for the count of hellos were reported
    std::size_t FEntriesSinceHello = 0; // texts, waves and receipts sent while hellos waited
    OutboundStats FCounts;
    std::unique_ptr<SendingThread> FThread;
};
