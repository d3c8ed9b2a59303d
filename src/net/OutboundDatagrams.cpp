#include "net/OutboundDatagrams.h"

#include "core/Globals.h"
#include "core/WorkerMessages.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

namespace {
// The thread looks at the stop flag at least this often while it waits for room.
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

void ReportFull()
{
    PostLogLine(QStringLiteral("Send queue full: datagrams are refused until it drains"));
}

void ReportHalfFull()
{
    PostLogLine(QStringLiteral("Send queue half full: hellos are refused until it drains"));
}

void ReportHellosFull(std::size_t bound)
{
    PostLogLine(QStringLiteral("Send queue holds ") + QString::number(bound)
                + QStringLiteral(" hellos: hellos to further addresses are refused until half of them have gone"));
}
} // namespace

DatagramPayload MakeDatagramPayload(const void* data, std::size_t length)
{
    auto payload = std::make_shared<DatagramBytes>();
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    payload->Bytes.assign(bytes, bytes + length);
    return payload;
}

DatagramTargetList MakeDatagramTargets(std::vector<platform::Ipv4Endpoint> list)
{
    auto targets = std::make_shared<DatagramTargets>();
    targets->List = std::move(list);
    return targets;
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

bool OutboundDatagrams::AdmitEntries(const std::vector<Entry>& entries)
{
    std::size_t newBytes = 0;
    for (const Entry& e : entries) {
        if (e.Payload->QueuedCopies++ == 0)
            newBytes += e.Payload->Bytes.size();
        if (e.Targets->QueuedCopies++ == 0)
            newBytes += e.Targets->List.size() * sizeof(platform::Ipv4Endpoint);
        newBytes += kEntryCost;
    }
    if (FQueue.size() + entries.size() > FLimits.Entries || FQueuedBytes + newBytes > FLimits.Bytes) {
        for (const Entry& e : entries) {
            --e.Payload->QueuedCopies;
            --e.Targets->QueuedCopies;
        }
        return false;
    }
    FQueuedBytes += newBytes;
    for (const Entry& e : entries)
        FQueuedDatagrams += e.Targets->List.size() - e.Next;
    return true;
}

void OutboundDatagrams::Release(DatagramPayload& payload)
{
    if (--payload->QueuedCopies == 0)
        FQueuedBytes -= payload->Bytes.size();
}

void OutboundDatagrams::Release(DatagramTargetList& targets)
{
    if (--targets->QueuedCopies == 0)
        FQueuedBytes -= targets->List.size() * sizeof(platform::Ipv4Endpoint);
}

bool OutboundDatagrams::NoteRefusal(std::size_t count, bool hellos)
{
    FCounts.Refused += count;
    bool& reported = hellos ? FHalfReported : FFullReported;
    const bool report = !reported;
    reported = true;
    return report;
}

bool OutboundDatagrams::NoteHelloCountRefusal()
{
    ++FCounts.Refused;
    const bool report = !FHelloCountReported;
    FHelloCountReported = true;
    return report;
}

namespace {
// After the queue's lock is released: the line of a new stretch, and the error.
SendResult Refused(bool report, bool hellos)
{
    if (report)
        hellos ? ReportHalfFull() : ReportFull();
    platform::SetLastSocketError(platform::WSAEWOULDBLOCK);
    return SendResult::Refused;
}
} // namespace

// One try on the wire with the lock let go across it, never waiting. True
// when that settled the datagram (sent, or refused by a hard error); false
// when there was no room, so that it is queued.
bool OutboundDatagrams::TryAtOnce(std::unique_lock<std::mutex>& lock, const std::uint8_t* data, std::size_t length,
                                  const platform::Ipv4Endpoint& to, SendResult& result)
{
    FWireBusy = true;
    lock.unlock();
    const int sent = FWire.TrySend(data, length, to);
    const int error = sent < 0 ? platform::LastSocketError() : 0;
    lock.lock();
    FWireBusy = false;
    FWake.notify_all();
    if (sent >= 0) {
        ++FCounts.Accepted;
        ++FCounts.Sent;
        result = SendResult::Sent;
        return true;
    }
    if (!IsTransient(error)) {
        platform::SetLastSocketError(error);
        result = SendResult::Refused;
        return true;
    }
    return false;
}

SendResult OutboundDatagrams::Send(const void* data, std::size_t length, const platform::Ipv4Endpoint& to,
                                   GiveUpNoticePtr notice)
{
    std::unique_lock<std::mutex> lock(FLock);
    if (!EnsureThread()) {
        ++FCounts.Refused;
        platform::SetLastSocketError(platform::WSAESHUTDOWN);
        return SendResult::Refused;
    }
    bool atHead = false;
    if (FQueue.empty() && !FWireBusy) {
        // Nothing of its kind waits before it: one try at once, never waiting.
        SendResult result;
        if (TryAtOnce(lock, static_cast<const std::uint8_t*>(data), length, to, result))
            return result;
        // No room: it waits at the head, before whatever came meanwhile.
        atHead = true;
    }
    const std::vector<Entry> one{{MakeDatagramPayload(data, length), MakeDatagramTargets({to}), 0, std::move(notice)}};
    if (!AdmitEntries(one)) {
        const bool report = NoteRefusal(1, false);
        lock.unlock();
        return Refused(report, false);
    }
    if (atHead)
        FQueue.push_front(one.front());
    else
        FQueue.push_back(one.front());
    ++FCounts.Accepted;
    FWake.notify_all();
    return SendResult::Queued;
}

SendResult OutboundDatagrams::QueueParts(const std::vector<DatagramPayload>& parts, const DatagramTargetList& targets,
                                         GiveUpNoticePtr notice)
{
    std::unique_lock<std::mutex> lock(FLock);
    const std::size_t datagrams = parts.size() * targets->List.size();
    if (!EnsureThread()) {
        FCounts.Refused += datagrams;
        platform::SetLastSocketError(platform::WSAESHUTDOWN);
        return SendResult::Refused;
    }
    if (datagrams == 0)
        return SendResult::Queued;
    std::vector<Entry> entries;
    entries.reserve(parts.size());
    for (const DatagramPayload& part : parts)
        entries.push_back({part, targets, 0, notice});
    if (!AdmitEntries(entries)) {
        const bool report = NoteRefusal(datagrams, false);
        lock.unlock();
        return Refused(report, false);
    }
    FQueue.insert(FQueue.end(), entries.begin(), entries.end());
    FCounts.Accepted += datagrams;
    FWake.notify_all();
    return SendResult::Queued;
}

SendResult OutboundDatagrams::SendHello(const void* data, std::size_t length, const platform::Ipv4Endpoint& to)
{
    return SendHello(MakeDatagramPayload(data, length), to);
}

SendResult OutboundDatagrams::SendHello(const DatagramPayload& payload, const platform::Ipv4Endpoint& to)
{
    std::unique_lock<std::mutex> lock(FLock);
    if (FDraining || !EnsureThread()) {
        ++FCounts.Refused;
        platform::SetLastSocketError(platform::WSAESHUTDOWN);
        return SendResult::Refused;
    }
    if (FQueue.empty() && FHellos.empty() && !FWireBusy) {
        SendResult result;
        if (TryAtOnce(lock, payload->Bytes.data(), payload->Bytes.size(), to, result))
            return result;
    }
    const std::uint64_t key = KeyOf(to);
    const auto waiting = FHellos.find(key);
    const std::size_t newBytes = (payload->QueuedCopies == 0 ? payload->Bytes.size() : 0)
                                 + (waiting == FHellos.end() ? kEntryCost : 0);
    // Hellos leave half of the queue to texts, waves and receipts.
    if (FQueuedBytes + newBytes > FLimits.Bytes / 2) {
        const bool report = NoteRefusal(1, true);
        lock.unlock();
        return Refused(report, true);
    }
    if (waiting == FHellos.end() && FHellos.size() >= FLimits.Hellos) {
        const bool report = NoteHelloCountRefusal();
        lock.unlock();
        if (report)
            ReportHellosFull(FLimits.Hellos);
        platform::SetLastSocketError(platform::WSAEWOULDBLOCK);
        return SendResult::Refused;
    }
    ++payload->QueuedCopies;
    FQueuedBytes += newBytes;
    ++FCounts.Accepted;
    if (waiting != FHellos.end()) {
        // The newer one goes in the older one's place in the order.
        Release(waiting->second.Payload);
        waiting->second.Payload = payload;
        ++FCounts.Replaced;
    } else {
        const std::uint64_t order = FNextHelloOrder++;
        FHellos.emplace(key, Hello{payload, order});
        FHelloOrder.emplace(order, key);
    }
    FWake.notify_all();
    return SendResult::Queued;
}

void OutboundDatagrams::PopEntryDatagram(bool sent, std::vector<GivenUp>* givenUp)
{
    Entry& front = FQueue.front();
    if (!sent && givenUp != nullptr)
        givenUp->push_back({front.Notice, front.Targets->List[front.Next]});
    ++(sent ? FCounts.Sent : FCounts.Dropped);
    --FQueuedDatagrams;
    if (++front.Next >= front.Targets->List.size()) {
        Release(front.Payload);
        Release(front.Targets);
        FQueuedBytes -= kEntryCost;
        FQueue.pop_front();
    }
    if (FQueue.empty())
        FFullReported = false;
}

void OutboundDatagrams::PopHello(std::uint64_t key, bool sent)
{
    const auto found = FHellos.find(key);
    if (found == FHellos.end())
        return;
    ++(sent ? FCounts.Sent : FCounts.Dropped);
    Release(found->second.Payload);
    FQueuedBytes -= kEntryCost;
    FHelloOrder.erase(found->second.Order);
    FHellos.erase(found);
    if (FHellos.empty() || FQueuedBytes < FLimits.Bytes / 4)
        FHalfReported = false;
    // A count at the bound drains by one per hello sent: said again only
    // once it has come well down, not for every place that frees.
    if (FHellos.size() <= FLimits.Hellos / 2)
        FHelloCountReported = false;
}

void OutboundDatagrams::DropHellos()
{
    while (!FHellos.empty())
        PopHello(FHellos.begin()->first, false);
}

std::vector<OutboundDatagrams::GivenUp> OutboundDatagrams::TakeAllEntries()
{
    std::vector<GivenUp> givenUp;
    while (!FQueue.empty())
        PopEntryDatagram(false, &givenUp);
    DropHellos();
    return givenUp;
}

void OutboundDatagrams::Tell(const std::vector<GivenUp>& givenUp, GiveUpNotice::Why why)
{
    for (const GivenUp& g : givenUp)
        if (g.Notice)
            g.Notice->GivenUp(g.To, why);
}

void OutboundDatagrams::Serve(SendingThread& thread)
{
    using Steady = std::chrono::steady_clock;
    // The datagram at the head when it first found no room.
    const void* triedPayload = nullptr;
    std::uint64_t triedKey = 0;
    Steady::time_point firstTry;
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
        FWake.wait(lock, [&] { return thread.Stop || ((!FQueue.empty() || !FHellos.empty()) && !FWireBusy); });
        if (thread.Stop) {
            thread.Ended = true;
            FWake.notify_all();
            return;
        }
        // Texts, waves and receipts first; a hello when none waits, or once
        // kEntriesBeforeHello of them went while it waited, so that a stream
        // of them never keeps a hello (the answer a peer waits for to keep
        // us active) for longer than a few datagrams.
        const bool hello = FQueue.empty() || (!FHellos.empty() && FEntriesSinceHello >= kEntriesBeforeHello);
        DatagramPayload payload;
        platform::Ipv4Endpoint to;
        std::uint64_t helloKey = 0;
        std::size_t entryNext = 0;
        if (!hello) {
            const Entry& head = FQueue.front();
            payload = head.Payload;
            entryNext = head.Next;
            to = head.Targets->List[head.Next];
        } else {
            helloKey = FHelloOrder.begin()->second;
            payload = FHellos.at(helloKey).Payload;
            to = EndpointOfKey(helloKey);
        }
        if (payload.get() != triedPayload || KeyOf(to) != triedKey) {
            triedPayload = payload.get();
            triedKey = KeyOf(to);
            firstTry = {};
        }
        FWireBusy = true;
        lock.unlock();
        const int sent = FWire.TrySend(payload->Bytes.data(), payload->Bytes.size(), to);
        const int error = sent < 0 ? platform::LastSocketError() : 0;
        bool done = sent >= 0 || !IsTransient(error);
        GiveUpNotice::Why why = GiveUpNotice::Why::Error;
        if (!done) {
            if (firstTry == Steady::time_point{})
                firstTry = Steady::now();
            // A link that takes nothing for so long loses the datagram.
            if (Steady::now() - firstTry >= std::chrono::milliseconds(FLimits.GiveUpMs)) {
                done = true;
                why = GiveUpNotice::Why::NoRoom;
            }
        }
        lock.lock();
        FWireBusy = false;
        if (done) {
            triedPayload = nullptr;
            std::vector<GivenUp> givenUp;
            if (!hello) {
                // The close may have taken everything meanwhile.
                if (!FQueue.empty() && FQueue.front().Payload == payload && FQueue.front().Next == entryNext)
                    PopEntryDatagram(sent >= 0, &givenUp);
                FEntriesSinceHello = FHellos.empty() ? 0 : FEntriesSinceHello + 1;
            } else {
                FEntriesSinceHello = 0;
                const auto found = FHellos.find(helloKey);
                // One that replaced it meanwhile still goes.
                if (found != FHellos.end() && (found->second.Payload == payload || sent < 0))
                    PopHello(helloKey, sent >= 0);
            }
            FWake.notify_all();
            if (!givenUp.empty()) {
                lock.unlock();
                Tell(givenUp, why);
                lock.lock();
            }
            continue;
        }
        FWake.notify_all();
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

bool OutboundDatagrams::StopThread(std::unique_lock<std::mutex>& lock, std::uint32_t limitMs)
{
    std::unique_ptr<SendingThread> thread = std::move(FThread);
    if (!thread)
        return true;
    thread->Stop = true;
    FWake.notify_all();
    const auto hasEnded = [&] { return thread->Ended; };
    bool ended = true;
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
    return ended;
}

bool OutboundDatagrams::Stop(std::uint32_t limitMs)
{
    std::unique_lock<std::mutex> lock(FLock);
    const bool ended = StopThread(lock, limitMs);
    const std::vector<GivenUp> givenUp = TakeAllEntries();
    lock.unlock();
    Tell(givenUp, GiveUpNotice::Why::Close);
    return ended;
}

CloseDrainReport OutboundDatagrams::DrainForClose(std::chrono::steady_clock::time_point deadline,
                                                  std::uint32_t stopLimitMs)
{
    std::unique_lock<std::mutex> lock(FLock);
    FDraining = true;
    // Hellos repeat; nobody needs one from a node that is going.
    DropHellos();
    FWake.notify_all();
    if (FThread)
        FWake.wait_until(lock, deadline, [&] { return FQueue.empty() && !FWireBusy; });
    const bool ended = StopThread(lock, stopLimitMs);
    const std::vector<GivenUp> givenUp = TakeAllEntries();
    // From here it is as after Stop: closing, nothing starts its thread again.
    FDraining = false;
    lock.unlock();
    Tell(givenUp, GiveUpNotice::Why::Close);
    CloseDrainReport report;
    report.ThreadEnded = ended;
    report.Datagrams = givenUp.size();
    std::set<const GiveUpNotice*> named;
    for (const GivenUp& g : givenUp) {
        if (!g.Notice || !named.insert(g.Notice.get()).second)
            continue;
        const QString name = g.Notice->CloseName();
        if (!name.isEmpty())
            report.Named << name;
    }
    return report;
}

OutboundStats OutboundDatagrams::Stats() const
{
    std::lock_guard<std::mutex> lock(FLock);
    OutboundStats stats = FCounts;
    stats.Queued = FQueuedDatagrams;
    stats.QueuedHellos = FHellos.size();
    stats.QueuedBytes = FQueuedBytes;
    return stats;
}
