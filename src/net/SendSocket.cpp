#include "net/SendSocket.h"
#include "net/SendHoldBack.h"

#include "core/Globals.h"
#include "core/SystemQueries.h"
#include "core/WorkerMessages.h"
#include "net/PeerTable.h"
#include "platform/Clock.h"
#include "platform/UdpSocket.h"
#include "platform/Workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include <mutex>
#include <sys/socket.h>

namespace {
std::mutex& SendSocketLock()
{
    static std::mutex lock; // private: nothing else is taken inside it
    return lock;
}
constexpr int kSendSocketReceiveBuffer = 1048576;
constexpr int kSendSocketSendBuffer = 3145728;
// Transient results of a send on a full link: the wait ran out, or the
// kernel found no buffer for the moment.
bool IsTransientSendError(int error)
{
    return error == platform::WSAEWOULDBLOCK || error == platform::WSAENOBUFS;
}

int ReadBufferSize(int socket, int option)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(socket, SOL_SOCKET, option, &value, &length) != 0)
        return 0;
    return value;
}

void Report(const QString& line)
{
    DebugOutput(line);
    PostLogLine(line);
}
} // namespace

void SetSocketBuffers(int socket, int receiveSize, int sendSize)
{
    // Root may pass net.core.rmem_max/wmem_max; others get what the sysctl allows.
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &receiveSize, sizeof receiveSize) != 0
        && ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize) != 0)
        DebugOutputA("Failed to set SO_RCVBUF");
    if (::setsockopt(socket, SOL_SOCKET, SO_SNDBUFFORCE, &sendSize, sizeof sendSize) != 0
        && ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize) != 0)
        DebugOutputA("Failed to set SO_SNDBUF");
    Report(QStringLiteral("Actual RCVBUF: ") + QString::number(ReadBufferSize(socket, SO_RCVBUF)));
    Report(QStringLiteral("Actual SNDBUF: ") + QString::number(ReadBufferSize(socket, SO_SNDBUF)));
}

int DisableUdpConnReset(int socket)
{
    return socket >= 0 ? 0 : -1;
}

namespace {
// A socket on the write port with the buffers and switches the node wants;
// false (nothing kept) when it cannot be made or bound. Under the lock.
bool OpenBoundSendSocket(platform::UdpSocket& socket)
{
    if (!socket.Open())
        return false;
    SetSocketBuffers(socket.Descriptor(), kSendSocketReceiveBuffer, kSendSocketSendBuffer);
    const auto port = static_cast<std::uint16_t>(g_WritePort.load() & 0xFFFF);
    if (!socket.Bind(0, port)) {
        DebugOutput(QStringLiteral("Send socket bind failed. WSA Error: ") + QString::number(platform::LastSocketError()));
        socket.Close();
        return false;
    }
    socket.SetBroadcast(true);
    // The file senders wait for room in the buffer instead of losing the
    // datagram; the time-out keeps a stalled link from holding a sender (or
    // the close that waits for it) for ever. Every other thread hands its
    // datagrams to the send queue, whose thread never blocks in a send.
    socket.SetBlocking(true);
    socket.SetSendTimeout(kSendSocketWaitMs);
    DisableUdpConnReset(socket.Descriptor());
    SetSocketBuffers(socket.Descriptor(), kSendSocketReceiveBuffer, kSendSocketSendBuffer);
    return true;
}
} // namespace

bool EnsureSendSocket()
{
    std::lock_guard<std::mutex> guard(SendSocketLock());
    if (g_SendSocket.load() != -1)
        return true;
    platform::UdpSocket socket;
    if (!OpenBoundSendSocket(socket))
        return false;
    // From here the descriptor belongs to g_SendSocket; CloseSendSocket closes it.
    g_SendSocket.store(socket.Release());
    return true;
}

bool RebindSendSocket()
{
    std::lock_guard<std::mutex> guard(SendSocketLock());
    platform::UdpSocket fresh;
    const bool bound = OpenBoundSendSocket(fresh);
    const int old = g_SendSocket.load();
    if (old == -1) {
        if (bound)
            g_SendSocket.store(fresh.Release());
        return bound;
    }
    platform::UdpSocket current = platform::UdpSocket::Adopt(old);
    if (!bound) {
        // As a close followed by a failed open: no socket until one binds.
        g_SendSocket.store(-1);
        current.Close();
        return false;
    }
    // The new socket takes over the old descriptor number, so a sender that
    // read the number before the change never writes into an unrelated file.
    if (!current.ReplaceWith(std::move(fresh))) {
        g_SendSocket.store(-1);
        current.Close();
        return false;
    }
    g_SendSocket.store(current.Release());
    return true;
}

void CloseSendSocket()
{
    std::lock_guard<std::mutex> guard(SendSocketLock());
    const int fd = g_SendSocket.exchange(-1);
    if (fd != -1) {
        platform::UdpSocket adopted = platform::UdpSocket::Adopt(fd);
        adopted.Close();
    }
}

namespace {
// One send on g_SendSocket, waiting for room or not.
int SendOnBorrowedSocket(const void* data, std::size_t length, const platform::Ipv4Endpoint& to, bool wait)
{
    const int fd = g_SendSocket.load();
    if (fd == -1) {
        // As a send on no socket reports it, not a code left from an earlier call.
        platform::SetLastSocketError(platform::WSAENOTSOCK);
        return -1;
    }
    // Borrowed for one call: the descriptor stays g_SendSocket's.
    platform::UdpSocket borrowed = platform::UdpSocket::Adopt(fd);
    const int sent = borrowed.SendTo(data, length, to, wait);
    borrowed.Release();
    return sent;
}

// The file senders' hold-back, shared by all of them: they take turns under
// its lock, which only waiting senders ever take.
struct HoldBackGate {
    std::mutex Lock;
    SendHoldBack HoldBack;
};

HoldBackGate& Gate()
{
    static auto* gate = new HoldBackGate; // outlives detached senders
    return *gate;
}

std::uint32_t SteadyMs()
{
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The waiting send, for the file senders and resend workers only: it waits
// while the socket holds what the link takes in kHoldBackMs, and for room in
// the buffer, in all at most about kSendSocketWaitMs before each try fails.
int WaitingSend(const void* data, std::size_t length, const platform::Ipv4Endpoint& to)
{
    HoldBackGate& gate = Gate();
    std::lock_guard<std::mutex> guard(gate.Lock);
    const int fd = g_SendSocket.load();
    if (fd == -1)
        return SendOnBorrowedSocket(data, length, to, true);
    platform::UdpSocket borrowed = platform::UdpSocket::Adopt(fd);
    if (!gate.HoldBack.NeedsLook()) {
        gate.HoldBack.SentUnlooked();
        const int sent = borrowed.SendTo(data, length, to, true);
        borrowed.Release();
        return sent;
    }
    const std::uint32_t start = SteadyMs();
    int unsent = borrowed.UnsentBytes();
    for (std::uint32_t wait = gate.HoldBack.WaitBeforeSendMs(unsent, start); wait > 0;
         wait = gate.HoldBack.WaitBeforeSendMs(unsent, SteadyMs())) {
        if (g_AppClosing.load(std::memory_order_relaxed) != 0 || SteadyMs() - start >= std::uint32_t(kSendSocketWaitMs)) {
            borrowed.Release();
            platform::SetLastSocketError(platform::WSAEWOULDBLOCK);
            return -1;
        }
        platform::SleepMs(wait);
        unsent = borrowed.UnsentBytes();
    }
    const int sent = borrowed.SendTo(data, length, to, true);
    const int error = platform::LastSocketError();
    // What one datagram adds shows only where the link does not take it at once.
    gate.HoldBack.Sent(unsent, unsent > 0 ? borrowed.UnsentBytes() : unsent);
    borrowed.Release();
    if (sent < 0)
        platform::SetLastSocketError(error);
    return sent;
}

// g_SendSocket as the send queue uses it: never waiting in a send.
class SendSocketWire final : public DatagramWire {
public:
    int TrySend(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& to) override
    {
        return SendOnBorrowedSocket(data, length, to, false);
    }
    bool WaitForRoom(std::uint32_t ms) override
    {
        const int fd = g_SendSocket.load();
        if (fd == -1)
            return false;
        platform::UdpSocket borrowed = platform::UdpSocket::Adopt(fd);
        const auto wait = borrowed.WaitWritable(int(ms));
        borrowed.Release();
        return wait != platform::UdpSocket::Wait::Failed;
    }
};

std::atomic<OutboundDatagrams*> g_OtherSendQueue{nullptr};

OutboundDatagrams& SendQueue()
{
    if (OutboundDatagrams* other = g_OtherSendQueue.load(std::memory_order_acquire))
        return *other;
    // Never destroyed: a close that gave up waiting for its thread leaves the
    // thread running on it.
    static auto* wire = new SendSocketWire;
    static auto* queue = new OutboundDatagrams(*wire);
    return *queue;
}

bool CanHandOver(std::size_t length)
{
    if (length > kMaxUdpPayload) {
        platform::SetLastSocketError(platform::WSAEMSGSIZE);
        return false;
    }
    if (g_SendSocket.load() == -1) {
        platform::SetLastSocketError(platform::WSAENOTSOCK);
        return false;
    }
    return true;
}
} // namespace

SendResult SendOnSendSocket(const void* data, std::size_t length, const platform::Ipv4Endpoint& to,
                            GiveUpNoticePtr notice)
{
    if (platform::ThreadMayWaitToSend()) {
        const int sent = WaitingSend(data, length, to);
        if (sent >= 0 && static_cast<std::size_t>(sent) == length)
            return SendResult::Sent;
        if (sent >= 0)
            platform::SetLastSocketError(platform::WSAEMSGSIZE);
        return SendResult::Refused;
    }
    if (!CanHandOver(length))
        return SendResult::Refused;
    return SendQueue().Send(data, length, to, std::move(notice));
}

SendResult SendHelloOnSendSocket(const DatagramPayload& payload, const platform::Ipv4Endpoint& to)
{
    if (!CanHandOver(payload->Bytes.size()))
        return SendResult::Refused;
    return SendQueue().SendHello(payload, to);
}

SendResult SendHelloOnSendSocket(const void* data, std::size_t length, const platform::Ipv4Endpoint& to)
{
    if (!CanHandOver(length))
        return SendResult::Refused;
    return SendQueue().SendHello(data, length, to);
}

SendResult QueueOnSendSocket(const std::vector<DatagramPayload>& parts, const DatagramTargetList& targets,
                             GiveUpNoticePtr notice)
{
    if (!CanHandOver(0))
        return SendResult::Refused;
    return SendQueue().QueueParts(parts, targets, std::move(notice));
}

OutboundStats SendQueueStats()
{
    return SendQueue().Stats();
}

bool StopSendQueue(std::uint32_t limitMs)
{
    return SendQueue().Stop(limitMs);
}

bool DrainSendQueueForClose(std::chrono::steady_clock::time_point deadline, QString& unsent)
{
    const CloseDrainReport report = SendQueue().DrainForClose(deadline, kSendQueueStopMs);
    unsent.clear();
    if (!report.Named.isEmpty())
        unsent = QStringLiteral("Some parts of the message failed to send before the close: ")
                 + report.Named.join(QStringLiteral("; "));
    return report.ThreadEnded;
}

void UseSendQueue(OutboundDatagrams* queue)
{
    g_OtherSendQueue.store(queue, std::memory_order_release);
}

bool SendWholeOnSendSocket(const void* data, std::size_t length, const platform::Ipv4Endpoint& to)
{
    if (!platform::ThreadMayWaitToSend()) {
        return SendOnSendSocket(data, length, to) != SendResult::Refused;
    }
    for (int attempt = 1;; ++attempt) {
        const int sent = WaitingSend(data, length, to);
        if (sent >= 0 && static_cast<std::size_t>(sent) == length)
            return true;
        if (sent >= 0) {
            platform::SetLastSocketError(platform::WSAEMSGSIZE);
            return false;
        }
        const int error = platform::LastSocketError();
        if (!IsTransientSendError(error) || attempt >= kSendAttempts
            || g_AppClosing.load(std::memory_order_relaxed) != 0)
            return false;
        // A time-out has waited already; a missing buffer has not.
        if (error == platform::WSAENOBUFS)
            platform::SleepMs(kNoBufferPauseMs);
    }
}

