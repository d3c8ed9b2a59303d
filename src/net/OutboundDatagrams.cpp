#include "net/OutboundDatagrams.h"

#include "core/Globals.h"
#include "core/WorkerMessages.h"
#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstring>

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

class OutboundDatagrams::SendingThread final : public platform::WorkerThread {
public:
    explicit SendingThread(OutboundDatagrams& owner) : FOwner(owner) {}
    ~SendingThread() override
    {
        Terminate();
        WaitFor();
    }
    bool Pause(std::uint32_t ms) { return SleepUnlessTerminated(ms); }

protected:
    void Execute() override { FOwner.Serve(*this); }

private:
    OutboundDatagrams& FOwner;
};

OutboundDatagrams::OutboundDatagrams(DatagramWire& wire) : OutboundDatagrams(wire, Limits{}) {}

OutboundDatagrams::OutboundDatagrams(DatagramWire& wire, Limits limits) : FWire(wire), FLimits(limits) {}

OutboundDatagrams::~OutboundDatagrams()
{
    Stop(UINT32_MAX);
}

bool OutboundDatagrams::EnsureThread()
{
    if (FThread && !FThread->Finished())
        return true;
    // Once the close has begun, nothing new goes out through the queue.
    if (Closing())
        return false;
    FThread.reset(); // a thread that ended by itself is joined here at once
    auto thread = std::make_unique<SendingThread>(*this);
    if (!thread->Start())
        return false;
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
        FWake.wait(lock, [&] { return thread.Terminated() || (!FQueue.empty() && !FWireBusy); });
        if (thread.Terminated())
            return;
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
        lock.unlock();
        if (error == platform::WSAENOBUFS || !FWire.WaitForRoom(kRoomWaitSliceMs))
            thread.Pause(error == platform::WSAENOBUFS ? kNoBufferPauseMs : kRoomWaitSliceMs);
        lock.lock();
    }
}

bool OutboundDatagrams::Stop(std::uint32_t limitMs)
{
    std::unique_ptr<SendingThread> thread;
    {
        std::lock_guard<std::mutex> lock(FLock);
        thread = std::move(FThread);
        if (thread)
            thread->Terminate();
        FWake.notify_all();
    }
    bool ended = true;
    if (thread) {
        ended = limitMs == UINT32_MAX ? (thread->WaitFor(), true) : thread->WaitFor(limitMs);
        if (!ended)
            (void)thread.release(); // ends by itself; it only touches this queue
    }
    std::lock_guard<std::mutex> lock(FLock);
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
