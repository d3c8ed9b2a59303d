#include "net/UdpReceiverThread.h"

#include "core/Globals.h"
#include "core/SystemQueries.h"
#include "core/WorkerMessages.h"
#include "net/ChatReassembly.h"
#include "net/SendSocket.h"
#include "platform/Clock.h"

#include <exception>
#include <unistd.h>

namespace {
constexpr int kReceiveBufferBytes = 16777216;
constexpr int kSendBufferBytes = 1048576;
constexpr std::uint32_t kSweepAfterBurstMs = 50;
constexpr std::uint32_t kSecondPassMs = 1000;
constexpr std::uint32_t kPeerRefreshMs = 250;
constexpr int kQuietWaitMs = 10;
// A first chunk sets the burst counter here, so the next datagram of no
// listed kind gives the processor away and ends the burst.
constexpr int kBurstAfterFirstChunk = 50000;
constexpr int kBurstYieldAt = 49999;

// The once-a-second pass. It is looked for after every datagram as well as
// in the quiet loop, so that steady traffic, which never lets a burst end,
// cannot put it off.
void RunSecondPassIfDue(TUdpReceiverThread& thread, ReceiverCadence& cadence)
{
    const std::uint32_t now = platform::TickCount();
    if (!cadence.SecondPassDue(now))
        return;
    FileDatagramHandler* const files = thread.FileHandler();
    PruneChatAssembly(thread.ChatAssemblies());
    if (files != nullptr)
        files->SweepIncoming(thread);
    cadence.RestartSeconds(now);
    if (files != nullptr)
        files->SweepOutgoing(thread);
}
} // namespace

bool ReceiverCadence::SweepDueAfterBurst(std::uint32_t now)
{
    if (TickSpan(now, FLastMaintenanceTick) < kSweepAfterBurstMs) {
        FSweepHeldBack = true;
        return false;
    }
    FLastMaintenanceTick = now;
    FSweepHeldBack = false;
    return true;
}

bool ReceiverCadence::SecondPassDue(std::uint32_t now)
{
    return TickSpan(now, FLastSecondTick) > kSecondPassMs;
}

TUdpReceiverThread::TUdpReceiverThread(QObject* ownerForm, std::unique_ptr<FileDatagramHandler> files)
    : FCadence(platform::TickCount()), FOwnerForm(ownerForm), FFiles(std::move(files))
{
}

TUdpReceiverThread::~TUdpReceiverThread()
{
    Terminate();
    WaitFor();
}

bool TUdpReceiverThread::Stopping() const
{
    return Terminated() || g_AppClosing.load(std::memory_order_relaxed) != 0;
}

void TUdpReceiverThread::PostSetUpLine(const QString& line)
{
    if (OwnerForm())
        PostLogLine(line);
}

DispatchResult TUdpReceiverThread::HandleDatagram(const std::uint8_t* data, std::size_t length,
                                                  const platform::Ipv4Endpoint& from)
{
    if (data == nullptr || length == 0 || length > kMaxDatagram)
        return DispatchResult::Unlisted;
    try {
        return DispatchDatagram(*this, data, length, from);
    } catch (const std::exception& error) {
        const QString line = QStringLiteral("Exception in datagram handler: ") + QString::fromLocal8Bit(error.what());
        DebugOutput(line);
        PostLogLine(line);
    } catch (...) {
        const QString line = QStringLiteral("Exception in datagram handler.");
        DebugOutput(line);
        PostLogLine(line);
    }
    return DispatchResult::Listed;
}

void TUdpReceiverThread::RequestPeerGridRefresh()
{
    const std::uint32_t now = platform::TickCount();
    QObject* const owner = OwnerForm();
    if (owner == nullptr)
        return;
    if (FLastPeersPost != 0 && TickSpan(now, FLastPeersPost) < kPeerRefreshMs)
        return;
    FLastPeersPost = now;
    PostToWindow(owner, WM_PEERS_REFRESH, 0);
}

bool TUdpReceiverThread::SetUpSocket()
{
    PostSetUpLine(QStringLiteral("UDP thread started..."));
    if (!FSocket.Open()) {
        PostSetUpLine(QStringLiteral("Socket creation failed."));
        return false;
    }
    // The socket is non-blocking from its creation, so there is no separate switch to fail.
    SetSocketBuffers(FSocket.Descriptor(), kReceiveBufferBytes, kSendBufferBytes);
    const auto port = static_cast<std::uint16_t>(g_ReadPort.load() & 0xFFFF);
    if (!FSocket.Bind(0, port)) {
        PostSetUpLine(QStringLiteral("Socket bind failed."));
        FSocket.Close();
        return false;
    }
    FBoundPort.store(port, std::memory_order_release);
    PostSetUpLine(QStringLiteral("Socket bind OK on port ") + QString::number(port));
    DisableUdpConnReset(FSocket.Descriptor());
    SetSocketBuffers(FSocket.Descriptor(), kReceiveBufferBytes, kSendBufferBytes);
    FCadence.RestartSeconds(platform::TickCount());
    return true;
}

bool TUdpReceiverThread::ReceiveBurst()
{
    // poll, not the pending-byte count: an empty datagram reads as 0 pending
    // bytes although it waits in the queue.
    if (FSocket.WaitReadable(0) != platform::UdpSocket::Wait::Readable)
        return false;
    if (Stopping())
        return true;
    int burst = 0;
    for (;;) {
        platform::Ipv4Endpoint from;
        const int got = FSocket.ReceiveFrom(FBuffer, sizeof FBuffer, &from);
        if (got < 0) {
            const int error = platform::LastSocketError();
            if (error != platform::WSAEWOULDBLOCK)
                PostLogLine(QStringLiteral("recvfrom() error: ") + QString::number(error));
            return true;
        }
        // The kernel cut it to the buffer; Windows reports this as an error.
        if (static_cast<std::size_t>(got) > sizeof FBuffer) {
            PostLogLine(QStringLiteral("recvfrom() error: ") + QString::number(platform::WSAEMSGSIZE));
            return true;
        }
        if (got == 0)
            return true;
        const DispatchResult result = HandleDatagram(FBuffer, static_cast<std::size_t>(got), from);
        RunSecondPassIfDue(*this, FCadence);
        // A flood never lets a burst end by itself: a stop is seen after
        // every datagram.
        if (Stopping())
            return true;
        if (result != DispatchResult::Unlisted) {
            if (result == DispatchResult::FirstChunk)
                burst = kBurstAfterFirstChunk;
            continue;
        }
        if (burst >= kBurstYieldAt) {
            platform::YieldProcessor();
            return true;
        }
        // The next receive tells whether more is pending.
        ++burst;
    }
}

void TUdpReceiverThread::ReceiveLoop()
{
    if (Stopping())
        return;
    for (;;) {
        if (ReceiveBurst()) {
            if (Stopping())
                return;
            // A wave answered whole is followed at once, not 50 ms later.
            const std::uint32_t now = platform::TickCount();
            if (FFiles != nullptr && (FCadence.SweepDueAfterBurst(now) || FFiles->SweepWanted(now)))
                FFiles->SweepIncoming(*this);
            const auto wait = FSocket.WaitReadable(FCadence.WaitMs());
            if (wait == platform::UdpSocket::Wait::Readable) {
                FCadence.WaitSignalled();
                if (Stopping())
                    return;
                continue;
            }
            FCadence.WaitTimedOut();
        }
        RunSecondPassIfDue(*this, FCadence);
        if (FFiles != nullptr) {
            const std::uint32_t now = platform::TickCount();
            if (FCadence.HeldBackSweepDue(now) || FFiles->SweepWanted(now))
                FFiles->SweepIncoming(*this);
        }
        // The quiet pause; a datagram ends it early.
        if (FSocket.WaitReadable(kQuietWaitMs) == platform::UdpSocket::Wait::Failed)
            platform::SleepMs(kQuietWaitMs);
        if (Stopping())
            return;
    }
}

void TUdpReceiverThread::ReceiverShutdown()
{
    if (FFiles != nullptr)
        FFiles->Shutdown(*this);
    if (FSocket.IsOpen())
        FSocket.Close();
    FBoundPort.store(0, std::memory_order_release);
    if (!Terminated()) {
        Terminate();
        platform::SleepMs(100);
    }
    DebugOutputA("Thread end reached. (finally) \n");
}

void TUdpReceiverThread::Execute()
{
    bool setUp = false;
    try {
        setUp = SetUpSocket();
        if (setUp)
            ReceiveLoop();
    } catch (...) {
        // Only the maintenance can get here (datagram handlers are caught
        // one by one); the thread ends as after any other stop.
        setUp = false;
    }
    ReceiverShutdown();
    if (setUp)
        DebugOutputA("Thread end reached.\n");
}
