#include "net/OutboundDatagrams.h"

#include "core/Globals.h"
#include "core/WorkerMessages.h"
#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

namespace {
// The thread looks at the stop and closing flags at least this often while
// it waits for room.
constexpr std::uint32_t kRoomWaitSliceMs = 50;
// The kernel found no buffer at all for the moment: a short pause, not a wait.
constexpr std::uint32_t kNoBufferPauseMs = 5;

bool IsTransient(int error)
{
    return error == platform::WSAEWOULDBLOCK || error == platform::WSAENOBUFS;
}

bool Closing()
{
    return g_AppClosing.load(std::memory_order_relaxed) != 0;
}
} // namespace

DatagramPayload MakeDatagramPayload(const void* data, std::size_t length)
{
    auto payload = std::make_shared<DatagramBytes>();
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    payload->Bytes.assign(bytes, bytes + length);
    return payload;
}

// A service of the socket rather than a worker: it does not count among the
// live workers that the close waits for, it is stopped on its own.
struct OutboundDatagrams::SendingThread {
    std::thread Thread;
    bool Stop = false;  // under the queue's lock
    bool Ended = false; // under the queue's lock
};

OutboundDatagrams::OutboundDatagrams(DatagramWire& wire) : OutboundDatagrams(wire, Limits{}) {}

OutboundDatagrams::OutboundDatagrams(DatagramWire& wire, Limits limits) : FWire(wire), FLimits(limits) {}

OutboundDatagrams::~OutboundDatagrams()
{
    Stop(UINT32_MAX);
}

bool OutboundDatagrams::EnsureThread()
{
    if (FThread)
        return true;
    // Once the close has begun, nothing new goes out through the queue.
    if (Closing())
        return false;
    auto thread = std::make_unique<SendingThread>();
    try {
        thread->Thread = std::thread([this, serving = thread.get()] { Serve(*serving); });
    } catch (const std::system_error&) {
        return false;
    }
    FThread = std::move(thread);
    return true;
}

bool OutboundDatagrams::Refuse(std::size_t count, int error)
{
    FCounts.Refused += count;
    platform::SetLastSocketError(error);
    if (error != platform::WSAEWOULDBLOCK || FFullReported)
        return false;
    FFullReported = true;
    return true;
}

bool OutboundDatagrams::Admit(const std::vector<OutboundDatagram>& datagrams, Urgency urgency)
{
    // Hellos leave half of the queue to texts, waves and receipts.
    const std::size_t share = urgency == Urgency::Background ? 2 : 1;
    std::size_t newBytes = 0;
    for (const OutboundDatagram& d : datagrams)
        if (d.Payload->QueuedCopies++ == 0)
            newBytes += d.Payload->Bytes.size();
    if (FQueue.size() + datagrams.size() > FLimits.Datagrams / share
        || FQueuedBytes + newBytes > FLimits.Bytes / share) {
        for (const OutboundDatagram& d : datagrams)
            --d.Payload->QueuedCopies;
        return false;
    }
    FQueuedBytes += newBytes;
    return true;
}

namespace {
void ReportFull()
{
    PostLogLine(QStringLiteral("Send queue full: datagrams are refused until it drains"));
}
} // namespace

int OutboundDatagrams::Send(const void* data, std::size_t length, const platform::Ipv4Endpoint& to, Urgency urgency)
{
    std::unique_lock<std::mutex> lock(FLock);
    if (!EnsureThread()) {
        Refuse(1, platform::WSAESHUTDOWN);
        return -1;
    }
    if (FQueue.empty() && !FWireBusy) {
        // Nothing waits before it: one try at once, never waiting.
        FWireBusy = true;
        lock.unlock();
        const int sent = FWire.TrySend(static_cast<const std::uint8_t*>(data), length, to);
        const int error = sent < 0 ? platform::LastSocketError() : 0;
        lock.lock();
        FWireBusy = false;
        FWake.notify_all();
        if (sent >= 0 || !IsTransient(error)) {
            if (sent >= 0) {
                ++FCounts.Accepted;
                ++FCounts.Sent;
            }
            platform::SetLastSocketError(error);
            return sent;
        }
        // No room: it waits at the head, before whatever came meanwhile.
        const std::vector<OutboundDatagram> one{{MakeDatagramPayload(data, length), to}};
        if (!Admit(one, urgency)) {
            const bool report = Refuse(1, platform::WSAEWOULDBLOCK);
            lock.unlock();
            if (report)
                ReportFull();
            return -1;
        }
        FQueue.push_front(one.front());
        ++FCounts.Accepted;
        return int(length);
    }
    lock.unlock();
    return QueueAll({{MakeDatagramPayload(data, length), to}}, urgency) ? int(length) : -1;
}

bool OutboundDatagrams::QueueAll(const std::vector<OutboundDatagram>& datagrams, Urgency urgency)
{
    std::unique_lock<std::mutex> lock(FLock);
    if (!EnsureThread()) {
        Refuse(datagrams.size(), platform::WSAESHUTDOWN);
        return false;
    }
    if (!Admit(datagrams, urgency)) {
        const bool report = Refuse(datagrams.size(), platform::WSAEWOULDBLOCK);
        lock.unlock();
        if (report)
            ReportFull();
        return false;
    }
    FQueue.insert(FQueue.end(), datagrams.begin(), datagrams.end());
    FCounts.Accepted += datagrams.size();
    FWake.notify_all();
    return true;
}

void OutboundDatagrams::PopFront(bool sent)
{
    OutboundDatagram& front = FQueue.front();
    if (--front.Payload->QueuedCopies == 0)
        FQueuedBytes -= front.Payload->Bytes.size();
    FQueue.pop_front();
    ++(sent ? FCounts.Sent : FCounts.Dropped);
    if (FQueue.empty())
        FFullReported = false;
}

void OutboundDatagrams::Serve(SendingThread& thread)
{
    using Steady = std::chrono::steady_clock;
    // When the head first found no room; only this thread takes the head off.
    Steady::time_point firstTry;
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
        FWake.wait(lock, [&] { return thread.Stop || (!FQueue.empty() && !FWireBusy); });
        if (thread.Stop) {
            thread.Ended = true;
            FWake.notify_all();
            return;
        }
        const OutboundDatagram head = FQueue.front();
        FWireBusy = true;
        lock.unlock();
        const int sent = FWire.TrySend(head.Payload->Bytes.data(), head.Payload->Bytes.size(), head.To);
        const int error = sent < 0 ? platform::LastSocketError() : 0;
        bool done = sent >= 0 || !IsTransient(error);
        if (!done) {
            if (firstTry == Steady::time_point{})
                firstTry = Steady::now();
            // Once the close has begun nobody waits for room any more; and a
            // link that takes nothing for so long loses the datagram.
            if (Closing() || Steady::now() - firstTry >= std::chrono::milliseconds(FLimits.GiveUpMs))
                done = true;
        }
        lock.lock();
        FWireBusy = false;
        if (done) {
            PopFront(sent >= 0);
            firstTry = {};
            continue;
        }
        if (error == platform::WSAENOBUFS) {
            FWake.wait_for(lock, std::chrono::milliseconds(kNoBufferPauseMs), [&] { return thread.Stop; });
            continue;
        }
        lock.unlock();
        const bool waited = FWire.WaitForRoom(kRoomWaitSliceMs);
        lock.lock();
        if (!waited)
            FWake.wait_for(lock, std::chrono::milliseconds(kRoomWaitSliceMs), [&] { return thread.Stop; });
    }
}

bool OutboundDatagrams::Stop(std::uint32_t limitMs)
{
    std::unique_lock<std::mutex> lock(FLock);
    std::unique_ptr<SendingThread> thread = std::move(FThread);
    bool ended = true;
    if (thread) {
        thread->Stop = true;
        FWake.notify_all();
        const auto hasEnded = [&] { return thread->Ended; };
        if (limitMs == UINT32_MAX)
            FWake.wait(lock, hasEnded);
        else
            ended = FWake.wait_for(lock, std::chrono::milliseconds(limitMs), hasEnded);
        lock.unlock();
        if (ended) {
            thread->Thread.join();
        } else {
            // It ends by itself, touching only this queue and its own record.
            thread->Thread.detach();
            (void)thread.release();
        }
        lock.lock();
    }
    if (ended)
        while (!FQueue.empty())
            PopFront(false);
    return ended;
}

OutboundStats OutboundDatagrams::Stats() const
{
    std::lock_guard<std::mutex> lock(FLock);
    OutboundStats stats = FCounts;
    stats.Queued = FQueue.size();
    stats.QueuedBytes = FQueuedBytes;
    return stats;
}
