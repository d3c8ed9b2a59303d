/*
 * Sends one file to a peer as UDP chunk datagrams. Start lets at most kMaxRunningSenders worker
 * threads run and queues up to kMaxWaitingSenders more; each worker runs its own send, then takes
 * the waiting senders in order. Execute opens and checks the file, resolves the peer and waits for
 * a place in that receiver's shared window, which is keyed by IP and port, grows on prompt
 * receipts and narrows on late ones. It then records a SendContext in g_SendContexts under
 * g_SendLock, sends the first chunk three times and sends the later chunks, paced, through
 * SendFileReader's read-ahead buffer. A send that goes out whole keeps its window place until its
 * receipt; any other send gives the place back.
 */
#include "transfer/FileSenderThread.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/MessageLogFile.h"
#include "core/SystemQueries.h"
#include "core/WorkerMessages.h"
#include "crypto/CryptoKeys.h"
#include "crypto/SealedFrame.h"
#include "net/PeerTable.h"
#include "net/SendSocket.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/NativePath.h"
#include "platform/UdpSocket.h"
#include "platform/Workers.h"
#include "transfer/SendQueue.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferLimits.h"

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace transfer;

// Closing here means a descriptor held by the object is closed when the object goes.
SendFile::~SendFile() { Close(); }

// Close comes first, so reopening never leaks the previous descriptor. Release hands the
// descriptor's ownership to FFd, and Close closes it later.
bool SendFile::Open(const QString& path)
{
    Close();
    const QByteArray name = path.toLocal8Bit();
    if (name.isEmpty())
        return false;
    // A send takes regular files only; a FIFO is refused without waiting for a writer.
    platform::FileDescriptor file = platform::OpenRegularFileForRead(platform::NativePath(name));
    if (!file.Valid())
        return false;
    FFd = file.Release();
    return true;
}

// Returns -1 when no file is open or fstat fails; Execute reports that as a failed size query.
std::int64_t SendFile::Size() const
{
    struct stat info {};
    if (FFd < 0 || ::fstat(FFd, &info) != 0)
        return -1;
    return static_cast<std::int64_t>(info.st_size);
}

// Reads with pread until capacity is filled or the file ends, retrying on EINTR. A short count
// therefore only means end of file, and 0 means the offset is at or past the end. The bound check
// keeps offset plus capacity within INT64_MAX, so the off_t arithmetic cannot wrap.
std::int64_t SendFile::ReadUpTo(std::uint64_t offset, std::uint8_t* out, std::size_t capacity) const
{
    if (FFd < 0 || offset > std::uint64_t(INT64_MAX) - capacity)
        return -1;
    std::size_t done = 0;
    while (done < capacity) {
        const ssize_t n = ::pread(FFd, out + done, capacity - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

// True only when exactly length bytes were read; a file that ends early counts as a failure.
bool SendFile::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t length) const
{
    return ReadUpTo(offset, out, length) == static_cast<std::int64_t>(length);
}

// Can be called any number of times. FFd of -1 marks the file closed, and Size and ReadUpTo check
// for it.
void SendFile::Close()
{
    if (FFd >= 0)
        ::close(FFd);
    FFd = -1;
}

// Example: blockBytes of 1 MiB and a 300-byte file give min 300, which is then raised to
// kLaterChunkPlainBytes, so a buffer is never smaller than one later chunk.
SendFileReader::SendFileReader(const SendFile& file, std::size_t blockBytes, std::uint64_t fileSize)
    : FFile(file),
      // At least one whole chunk, so that every read can be served.
      FCapacity(std::max<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes, fileSize)),
                                      kLaterChunkPlainBytes)),
      // Not zeroed: only bytes read from the file are ever copied out.
      FBuffer(new std::uint8_t[FCapacity])
{
}

// Fails in the same cases as View, and copies only when View succeeds.
bool SendFileReader::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t length)
{
    const std::uint8_t* bytes = View(offset, length);
    if (bytes == nullptr)
        return false;
    std::memcpy(out, bytes, length);
    return true;
}

// Returns a pointer into the buffer that stays valid only until the next View or ReadAt, since
// either may refill it. Null when length exceeds the buffer, or when a refill returns fewer than
// length bytes.
const std::uint8_t* SendFileReader::View(std::uint64_t offset, std::size_t length)
{
    if (length > FCapacity)
        return nullptr;
    // Written with subtractions so that offset plus length can never overflow. Example: the buffer
    // holds 4096 bytes from offset 0, and a request for 200 at offset 4000 leaves only 96, so the
    // buffer is refilled from 4000.
    const bool inside = offset >= FBufferOffset && offset - FBufferOffset <= FBufferUsed
                        && FBufferUsed - (offset - FBufferOffset) >= length;
    if (!inside) {
        // Refill from offset with as much as the file still holds.
        FBufferOffset = offset;
        // Zeroed before the read, so a failed refill leaves no stale bytes counted as held.
        FBufferUsed = 0;
        const std::int64_t got = FFile.ReadUpTo(offset, FBuffer.get(), FCapacity);
        if (got < static_cast<std::int64_t>(length))
            return nullptr;
        FBufferUsed = static_cast<std::size_t>(got);
    }
    return FBuffer.get() + (offset - FBufferOffset);
}

// Fills the block's first-chunk fields only when the block counts as first. Sealed payloads are
// sealed with the chunk index; plain payloads longer than the capacity are refused. False on a
// sealing failure, an oversize payload or an encoding failure. Execute treats false as fatal for
// chunk 0 and as a skipped chunk for later ones.
bool BuildChunkDatagram(const ChunkHeader& head, std::uint32_t index, const std::uint8_t* bytes, std::uint32_t length,
                        const crypto::SealContext* seal, std::uint8_t (&out)[kChunkDatagramSize], bool asLaterChunk)
{
    FileChunkBlock block;
    block.ChunkIndex = index;
    block.AsLaterChunk = asLaterChunk;
    block.FileID = head.FileID;
    block.SenderUid = head.SenderUid;
    if (block.IsFirst()) {
        // FitFileNameUtf8 fits the name into the fixed field; its byte count becomes NameLen.
        block.NameLen = static_cast<std::uint8_t>(FitFileNameUtf8(block.FileName.data(), int(kFileNameFieldSize), head.FileName));
        block.FileSize = head.FileSize;
        block.TotalChunks = head.TotalChunks;
        block.Mode = head.Mode;
    }
    const std::size_t capacity = block.PayloadCapacity();
    if (seal != nullptr) {
        std::size_t sealedLength = 0;
        if (!crypto::SealFrame(*seal, index, bytes, length, block.Payload.data(), capacity, sealedLength))
            return false;
        block.ChunkLen = static_cast<std::uint32_t>(sealedLength);
    } else {
        if (length > capacity)
            return false;
        std::memcpy(block.Payload.data(), bytes, length);
        block.ChunkLen = length;
    }
    return EncodeFileChunkDatagram(block, out);
}

// Counts the send under g_SendLock and posts the button refresh after the lock is let go.
void SenderStarted()
{
    {
        CriticalSectionGuard guard(g_SendLock);
        ++g_RunningSenders;
    }
    PostToMainWindow(WM_SEND_BUTTONS, 0);
}

// The floor at zero keeps an unmatched call from wrapping the count. g_RunningSenders counts sends
// that got past their window wait; s_RunningSenders counts worker threads.
void SenderFinished()
{
    {
        CriticalSectionGuard guard(g_SendLock);
        if (g_RunningSenders > 0)
            --g_RunningSenders;
    }
    PostSendButtonsState();
}

// Copies the UID and address out under g_PeersLock, so the caller can use them without the lock.
// False for an invalid UID or a peer with no entry.
bool ResolveSendPeer(const SendPeer& peer, double& uid, PeerAddress& address)
{
    // Only valid UIDs are keys; a NaN would match any entry of an ordered map.
    if (!IsValidUid(peer.Uid))
        return false;
    CriticalSectionGuard guard(g_PeersLock);
    const auto found = g_Peers.find(peer.Uid);
    if (found == g_Peers.end())
        return false;
    uid = found->second.Uid;
    address = found->second.Addr;
    return true;
}

// The text after the last '/'. With no slash, lastIndexOf gives -1 and mid(0) returns the whole
// path; backslashes are not split on.
QString SendFileNameOf(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

namespace {

// The senders' turns. Held only to count and to queue; nothing waits under it.
std::mutex s_TurnsMutex;
// Worker threads alive in RunTurns, at most kMaxRunningSenders.
std::size_t s_RunningSenders = 0;                         // s_TurnsMutex
// Senders admitted but not yet run; the shared_ptr keeps each one alive until a worker takes it.
std::deque<std::shared_ptr<TFileSenderThread>> s_Waiting; // s_TurnsMutex

// A relaxed load is enough here: only the flag itself is read, and no other data is published with
// it.
bool ClosingNow() { return g_AppClosing.load(std::memory_order_relaxed) != 0; }

// The next waiting sender, or null when none waits (the thread then stops
// counting as a running sender).
std::shared_ptr<TFileSenderThread> NextTurn()
{
    // The decrement happens under the same lock as the empty check. If it were split off, Start
    // could queue a sender behind a thread that is about to exit, and that sender would never run.
    const std::lock_guard<std::mutex> guard(s_TurnsMutex);
    if (s_Waiting.empty()) {
        --s_RunningSenders;
        return nullptr;
    }
    std::shared_ptr<TFileSenderThread> next = std::move(s_Waiting.front());
    s_Waiting.pop_front();
    return next;
}

// One sender's thread: its send, then those that wait, in order.
void RunTurns(std::shared_ptr<TFileSenderThread> sender)
{
    // During a close, each remaining waiting sender is dropped (it only posts its done message)
    // instead of run, so the queue still drains.
    while (sender != nullptr) {
        // A send that throws must not hold up the senders waiting behind it.
        try {
            if (ClosingNow())
                sender->Drop();
            else
                sender->Execute();
        } catch (...) {
            DebugOutputA("A file sender ended with an exception.\n");
        }
        sender = NextTurn();
    }
}

} // namespace

namespace {
// What a window may grow and shrink to; tests fix it at one size.
struct WindowBounds {
    // Held as doubles so that fractional growth from each receipt adds up over time.
    double Least = double(kSendWindowLeastFiles);
    double First = double(kSendWindowFiles);
    double Most = double(kSendWindowMostFiles);
};

// InFlight counts places taken and not yet released. Waiting counts threads blocked in
// TakeSendWindowPlace, which keeps the entry from being erased under them. Room wakes those
// threads.
struct ReceiverWindow {
    std::size_t InFlight = 0;
    double Files = 0; // the window now
    std::uint32_t LastProgress = 0; // its last receipt, or when it filled
    std::optional<std::uint32_t> LastNarrowed;
    int Waiting = 0;
    std::condition_variable Room;
};
// A leaf: nothing else is taken while it is held.
std::mutex s_WindowMutex;
std::map<std::uint64_t, ReceiverWindow> s_Windows; // s_WindowMutex; by WindowKey
WindowBounds s_WindowBounds;                        // s_WindowMutex

// Truncates the window: a Files value of 4.75 allows 4 places.
std::size_t FilesOf(const ReceiverWindow& window) { return static_cast<std::size_t>(window.Files); }

// Never narrows at or below least, and narrows at most once per kSendWindowNarrowEveryMs. Were the
// factor 0.5, a window of 8 would become 4, unless least is higher.
void Narrow(ReceiverWindow& window, std::uint32_t now, double least)
{
    if (window.Files <= least || (window.LastNarrowed && TickSpan(now, *window.LastNarrowed) < kSendWindowNarrowEveryMs))
        return;
    window.LastNarrowed = now;
    window.Files = std::max(least, window.Files * kSendWindowNarrowing);
}

// The IP goes in the high bits and the port in the low 16, giving one window per endpoint.
std::uint64_t WindowKey(const PeerAddress& peer) { return std::uint64_t(peer.Ip) << 16 | peer.Port; }
} // namespace

void TakeSendWindowPlace(const PeerAddress& peer)
{
    std::unique_lock<std::mutex> lock(s_WindowMutex);
    // operator[] creates a missing entry with Files 0, which the next line replaces with the first
    // size.
    ReceiverWindow& window = s_Windows[WindowKey(peer)];
    if (window.Files == 0)
        window.Files = s_WindowBounds.First;
    ++window.Waiting;
    // Waits while the window is full. The wait ends anyway when the app closes or when no progress
    // has come for kSendWindowQuietMs, and the place is then taken past the window, so a receiver
    // that went silent blocks no one for good. The 50 ms wait_for lets those checks be seen
    // without a notify.
    while (window.InFlight >= FilesOf(window) && !ClosingNow()
           && TickSpan(platform::TickCount(), window.LastProgress) < kSendWindowQuietMs)
        window.Room.wait_for(lock, std::chrono::milliseconds(50));
    --window.Waiting;
    // The take that fills the window stamps LastProgress, so the quiet span counts from the moment
    // the window filled.
    if (++window.InFlight == FilesOf(window))
        window.LastProgress = platform::TickCount();
}

// Returns without change for an unknown or empty window, so an extra release cannot underflow
// InFlight.
void ReleaseSendWindowPlace(const PeerAddress& peer, bool progress, std::uint32_t receiptDelayMs)
{
    const std::lock_guard<std::mutex> guard(s_WindowMutex);
    const auto it = s_Windows.find(WindowKey(peer));
    if (it == s_Windows.end() || it->second.InFlight == 0)
        return;
    ReceiverWindow& window = it->second;
    --window.InFlight;
    // A prompt receipt grows the window by kSendWindowGrowthPerReceipt, up to Most. A late one
    // narrows it, but not below First. A delay between the two thresholds leaves it as it is. A
    // give-back, with progress false, changes neither the size nor LastProgress.
    if (progress) {
        const std::uint32_t now = platform::TickCount();
        window.LastProgress = now;
        // A receipt that came long after the file's last chunk went waited
        // in a queue: the receiver takes less than it is offered.
        if (receiptDelayMs <= kSendWindowPromptReceiptMs)
            window.Files = std::min(s_WindowBounds.Most, window.Files + kSendWindowGrowthPerReceipt);
        else if (receiptDelayMs > kSendWindowLateReceiptMs)
            Narrow(window, now, s_WindowBounds.First);
    }
    // The entry is erased only when nothing is in flight and no one waits; otherwise one waiter is
    // woken.
    if (window.InFlight == 0 && window.Waiting == 0)
        s_Windows.erase(it);
    else
        window.Room.notify_one();
}

// Narrows down to Least, below the First floor that late receipts use, with the same rate limit.
// Does nothing for a peer with no window.
void NarrowSendWindow(const PeerAddress& peer)
{
    const std::lock_guard<std::mutex> guard(s_WindowMutex);
    const auto it = s_Windows.find(WindowKey(peer));
    if (it == s_Windows.end())
        return;
    Narrow(it->second, platform::TickCount(), s_WindowBounds.Least);
}

// 0 for a peer with no window.
std::size_t SendWindowFiles(const PeerAddress& peer)
{
    const std::lock_guard<std::mutex> guard(s_WindowMutex);
    const auto it = s_Windows.find(WindowKey(peer));
    return it == s_Windows.end() ? 0 : FilesOf(it->second);
}

std::size_t SendWindowInFlight(const PeerAddress& peer)
{
    const std::lock_guard<std::mutex> guard(s_WindowMutex);
    const auto it = s_Windows.find(WindowKey(peer));
    return it == s_Windows.end() ? 0 : it->second.InFlight;
}

// files 0 restores the default bounds. Any other value fixes all three bounds to it, so the window
// never grows or narrows.
void ResetSendWindowsForTest(std::size_t files)
{
    const std::lock_guard<std::mutex> guard(s_WindowMutex);
    s_Windows.clear();
    s_WindowBounds = WindowBounds{};
    if (files != 0)
        s_WindowBounds = WindowBounds{double(files), double(files), double(files)};
}

SenderTurns CurrentSenderTurns()
{
    const std::lock_guard<std::mutex> guard(s_TurnsMutex);
    return SenderTurns{s_RunningSenders, s_Waiting.size()};
}

// The turn is decided under s_TurnsMutex. Run raises the count before the thread exists, so
// concurrent Starts see it at once. A failed thread start undoes the count, and the sender is
// queued only while another worker is running, whose NextTurn takes it under the same lock. Full
// or unstartable sends fail with started false, so SenderFinished is not called.
bool TFileSenderThread::Start(const QString& path, const SendPeer& peerKey, QObject* ownerForm, int progressMsg,
                              const QString& displayName, int doneMsg, bool pauseAfterFile, int modeOverride)
{
    // Shared, so the waiting queue and the worker's lambda can each hold it.
    auto sender = std::make_shared<TFileSenderThread>(path, peerKey, ownerForm, progressMsg, displayName, doneMsg,
                                                      pauseAfterFile, modeOverride);
    enum class Turn { Run, Wait, Full } turn = Turn::Full;
    {
        const std::lock_guard<std::mutex> guard(s_TurnsMutex);
        if (s_RunningSenders < kMaxRunningSenders) {
            ++s_RunningSenders;
            turn = Turn::Run;
        } else if (s_Waiting.size() < kMaxWaitingSenders) {
            s_Waiting.push_back(sender);
            turn = Turn::Wait;
        }
    }
    if (turn == Turn::Wait)
        return true;
    if (turn == Turn::Run) {
        if (platform::StartDetachedWorker([sender] { RunTurns(sender); }))
            return true;
        const std::lock_guard<std::mutex> guard(s_TurnsMutex);
        --s_RunningSenders;
        // No thread now, but one that runs takes it in its turn.
        if (s_RunningSenders > 0 && s_Waiting.size() < kMaxWaitingSenders) {
            s_Waiting.push_back(sender);
            return true;
        }
    }
    sender->Fail((turn == Turn::Full ? QStringLiteral("Too many files waiting to be sent: ")
                                     : QStringLiteral("Cannot start sending: "))
                     + path,
                 false);
    return false;
}

TFileSenderThread::TFileSenderThread(const QString& path, const SendPeer& peerKey, QObject* ownerForm, int progressMsg,
                                     const QString& displayName, int doneMsg, bool pauseAfterFile, int modeOverride)
    : FFilePath(path), FPeerKey(peerKey), FOwnerForm(ownerForm), FPauseAfterFile(pauseAfterFile),
      FModeOverride(modeOverride), FProgressMsg(progressMsg), FDisplayName(displayName), FDoneMsg(doneMsg)
{
}

QObject* TFileSenderThread::Owner() const
{
    // Null once Form1 is cleared, so later posts to the owner are skipped.
    return Form1.load(std::memory_order_acquire) != nullptr ? FOwnerForm : nullptr;
}

void TFileSenderThread::PostSenderStatus()
{
    if (!FStatus.isEmpty())
        PostLogLine(FStatus);
}

void TFileSenderThread::PostProgress(int percent, const QString& name)
{
    // Progress is posted only with an owner and a nonzero message id.
    QObject* owner = Owner();
    if (owner == nullptr || FProgressMsg == 0)
        return;
    PostTextToWindow(owner, FProgressMsg, percent,
                     QStringLiteral("Sending file \"") + name + QStringLiteral("\" to ") + FDisplayName
                         + QStringLiteral(" : ") + QString::number(percent) + QStringLiteral("%"));
}

void TFileSenderThread::PostDone()
{
    QObject* owner = Owner();
    if (owner != nullptr && FDoneMsg != 0)
        PostToWindow(owner, FDoneMsg, 0);
}

// A send dropped before it started posts only its done message, with no status line.
void TFileSenderThread::Drop() { PostDone(); }

// Pass started true only after SenderStarted, so the running count stays balanced.
void TFileSenderThread::Fail(const QString& text, bool started)
{
    FStatus = text;
    PostSenderStatus();
    if (started)
        SenderFinished();
    PostDone();
}

namespace {
bool Closing() { return g_AppClosing.load(std::memory_order_relaxed) != 0; }

// A failure of one send names its file and peer: with many files in flight
// nothing else tells which one failed.
QString OfFileTo(const QString& name, const QString& peer)
{
    return QStringLiteral(" of \"") + name + QStringLiteral("\" to ") + peer;
}

// The status line of a datagram that could not be sent, with the socket's code.
QString SendFailedText(const QString& what, const QString& name, const QString& peer)
{
    return QStringLiteral("Send failed for ") + what + OfFileTo(name, peer) + QStringLiteral(", WSA=")
           + QString::number(platform::LastSocketError());
}

// A send that said it failed: its receipt, should the receiver still fetch
// the file whole, is told as the file going after all.
void MarkSendFailed(double fileId)
{
    // Sets the flag only if the send's context is still recorded.
    CriticalSectionGuard guard(g_SendLock);
    const auto found = g_SendContexts.find(fileId);
    if (found != g_SendContexts.end())
        found->second.SendFailed = 1;
}

// Sleep(0) is a yield, not a sleep of no length.
void PauseMs(std::int32_t ms)
{
    if (ms <= 0)
        platform::YieldProcessor();
    else
        platform::SleepMs(static_cast<std::uint32_t>(ms));
}
} // namespace

void GiveBackSendWindowPlace(double fileId)
{
    // InWindow is cleared under g_SendLock before the release, so a second call finds 0 and
    // returns. s_WindowMutex is a leaf, which makes taking it inside g_SendLock allowed.
    CriticalSectionGuard guard(g_SendLock);
    const auto found = g_SendContexts.find(fileId);
    if (found == g_SendContexts.end() || found->second.InWindow == 0)
        return;
    found->second.InWindow = 0;
    ReleaseSendWindowPlace(found->second.PeerAddr, false);
}

void TFileSenderThread::Execute()
{
    SendFile file;
    if (!file.Open(FFilePath)) {
        Fail(QStringLiteral("Cannot open file for sending: ") + FFilePath, false);
        return;
    }
    // Read once: it sizes both the read-ahead buffer and the pause after the file.
    const std::int32_t speed = g_SendSpeed.load(std::memory_order_relaxed);

    const std::int64_t position = file.Size();
    if (position < 0) {
        file.Close();
        Fail(QStringLiteral("File size query failed: ") + FFilePath, false);
        return;
    }
    const auto size = static_cast<std::uint64_t>(position);
    if (size > MaxTransferFileSize()) {
        file.Close();
        Fail(QStringLiteral("File size exceeds ") + MaxTransferFileSizeText() + QStringLiteral(" limit: \"")
                 + SendFileNameOf(FFilePath) + QStringLiteral("\" to ") + FDisplayName,
             false);
        return;
    }
    // An empty file would announce a transfer that no receiver accepts.
    if (size == 0) {
        file.Close();
        Fail(QStringLiteral("\u26A0\uFE0F Cannot send an empty file: ") + FFilePath, false);
        return;
    }

    SendFileReader reader(file, static_cast<std::size_t>(SendReadBufferBytes(speed)), size);
    const QString name = SendFileNameOf(FFilePath);
    const double fileId = MakeTransferId();
    // Sealed when the setting asks for it and the key is ready. An FModeOverride of 0 or more
    // replaces the mode with its low byte.
    std::uint8_t mode = (SettingsEncrypt() && crypto::IsCryptoKeyReady()) ? kModeSealedFile : kModePlainFile;
    if (FModeOverride >= 0)
        mode = static_cast<std::uint8_t>(FModeOverride & 0xFF);
    const bool sealed = IsSealedMode(mode);
    const std::uint32_t first = FirstChunkBytes(sealed);
    const std::uint32_t later = LaterChunkBytes(sealed);
    const std::uint32_t total = TotalChunksFor(size, sealed);

    SendContext context;
    context.FileID = fileId;
    context.FileName = name;
    context.FilePath = FFilePath;
    context.FileSize = size;
    context.TotalChunks = total;
    context.LastActivityTick = platform::TickCount();
    context.PeerNick = FPeerKey.Nick;
    context.Confirmed = 0;
    context.StartTick = context.LastActivityTick;
    context.Encrypted = sealed ? 1 : 0;
    context.Mode = mode;
    context.Voice = IsVoiceMode(mode) ? 1 : 0;

    // The peer's entry is followed: what goes, goes where its hellos say it is now.
    std::uint32_t addressChanges = PeerAddressChanges();
    if (!ResolveSendPeer(FPeerKey, context.PeerUid, context.PeerAddr)) {
        file.Close();
        Fail(QStringLiteral("Cannot send file(s): peer not found: \"") + name + QStringLiteral("\" to ") + FDisplayName,
             false);
        return;
    }
    platform::Ipv4Endpoint to = EndpointOf(context.PeerAddr);
    // Looks again only when the change counter has moved. If the UID is no longer found, the old
    // endpoint stays. context.PeerAddr is never updated, so the window key stays the first
    // address.
    const auto followPeer = [&] {
        const std::uint32_t changes = PeerAddressChanges();
        if (changes == addressChanges)
            return;
        addressChanges = changes;
        PeerAddress now;
        if (PeerAddressByUid(context.PeerUid, now))
            to = EndpointOf(now);
    };

    // May block until the receiver's window has room, the app closes or the quiet span passes.
    TakeSendWindowPlace(context.PeerAddr);
    // The close ended the wait: nothing is recorded or sent.
    if (Closing()) {
        ReleaseSendWindowPlace(context.PeerAddr, false);
        file.Close();
        Drop();
        return;
    }
    // Set before the context is stored, so GiveBackSendWindowPlace finds the place to release.
    context.InWindow = 1;
    SenderStarted();
    {
        CriticalSectionGuard guard(g_SendLock);
        context.LastSentTick = platform::TickCount(); // the first chunk goes next
        g_SendContexts[fileId] = context;
    }
    // A send that ends without going out whole gives its place back; one
    // that went out keeps it until its receipt.
    struct WindowPlace {
        double FileId;
        bool Kept = false;
        ~WindowPlace()
        {
            if (!Kept)
                GiveBackSendWindowPlace(FileId);
        }
    } place{fileId};

    crypto::SealContext seal{};
    if (sealed)
        crypto::InitSealContext(seal);
    const crypto::SealContext* sealer = sealed ? &seal : nullptr;

    ChunkHeader head;
    head.FileID = fileId;
    head.SenderUid = SettingsUid();
    head.FileName = name;
    head.FileSize = size;
    head.TotalChunks = total;
    head.Mode = mode;

    std::uint8_t bytes[kLaterChunkPlainBytes];
    std::uint8_t datagram[kChunkDatagramSize];
    // Calls Fail with started true, which balances SenderStarted; the WindowPlace destructor then
    // gives the place back.
    const auto failSend = [&](const QString& text) {
        file.Close();
        MarkSendFailed(fileId);
        Fail(text, true);
    };
    // Example: a 100-byte file goes as one chunk of 100, and the loop below never runs because
    // offset already equals size.
    const auto len0 = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, first));
    if (!reader.ReadAt(0, bytes, len0)) {
        failSend(QStringLiteral("Read failed for first chunk") + OfFileTo(name, FDisplayName));
        return;
    }
    if (!BuildChunkDatagram(head, 0, bytes, len0, sealer, datagram)) {
        failSend(QStringLiteral("Encryption failed for first chunk") + OfFileTo(name, FDisplayName));
        return;
    }
    // Three copies, so that the receiver's record exists before later chunks
    // arrive even when one copy is lost.
    for (int copy = 0; copy < 3; ++copy) {
        // Copies go 20 ms apart, and followPeer runs before each one.
        if (copy > 0)
            platform::SleepMs(20);
        followPeer();
        if (!SendWholeOnSendSocket(datagram, sizeof datagram, to)) {
            failSend(SendFailedText(QStringLiteral("first chunk"), name, FDisplayName));
            return;
        }
    }

    PostProgress(1, name);
    std::uint32_t lastPercent = 1;
    // Gives the receiver time to create its record before the later chunks start.
    platform::SleepMs(60);

    bool cutShort = false;
    std::uint32_t stamped = 0; // the tick the send was last stamped with
    std::uint64_t offset = len0;
    // k is the chunk index and offset drives the loop, so a skipped chunk still moves both
    // forward.
    for (std::uint32_t k = 1; offset < size; ++k) {
        if (Closing()) {
            cutShort = true;
            break;
        }
        const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(later, size - offset));
        // A file that shrank (or failed) under the sender is not reported
        // as sent: the receiver could never finish it.
        // Built straight from the read-ahead block: one copy less per chunk.
        const std::uint8_t* chunk = reader.View(offset, len);
        // A read that comes up short, such as from a file that shrank, fails the whole send.
        if (chunk == nullptr) {
            failSend(QStringLiteral("Read failed for chunk ") + QString::number(k) + OfFileTo(name, FDisplayName));
            return;
        }
        // A later chunk that fails to seal is logged and left out, and the send goes on without
        // it.
        if (!BuildChunkDatagram(head, k, chunk, len, sealer, datagram)) {
            PostLogLine(QStringLiteral("Encryption failed for chunk ") + QString::number(k)
                        + OfFileTo(name, FDisplayName));
            offset += len;
            continue;
        }
        followPeer();
        if (!SendWholeOnSendSocket(datagram, sizeof datagram, to)) {
            // A send failure during a close counts as cut short, with no failure status.
            if (Closing()) {
                cutShort = true;
                break;
            }
            failSend(SendFailedText(QStringLiteral("chunk ") + QString::number(k), name, FDisplayName));
            return;
        }
        // Stamped once a millisecond: within one the stamp would not change,
        // and at the link's rate the lock would be taken for every chunk.
        if (const std::uint32_t now = platform::TickCount(); now != stamped) {
            stamped = now;
            CriticalSectionGuard guard(g_SendLock);
            auto found = g_SendContexts.find(fileId);
            if (found != g_SendContexts.end())
                found->second.LastActivityTick = found->second.LastSentTick = now;
        }
        const std::uint32_t percent = SendPercentAfterChunk(k, total);
        // Posts only when the percent has changed and is at most 1 or a multiple of 5, which keeps
        // posts few.
        if (percent != lastPercent && (percent <= 1 || percent % 5 == 0) && Owner() != nullptr && FProgressMsg != 0) {
            PostProgress(static_cast<int>(percent), name);
            lastPercent = percent;
        }
        const ChunkPause pause = PacingAfterChunk(k, g_ChunkDelayMs.load(std::memory_order_relaxed),
                                                  g_BurstChunks.load(std::memory_order_relaxed),
                                                  g_BurstPauseMs.load(std::memory_order_relaxed));
        // A negative delayMs means no delay for each chunk. A burstMs of 0 yields through PauseMs.
        if (pause.delayMs >= 0)
            PauseMs(pause.delayMs);
        PauseMs(pause.burstMs);
        offset += len;
    }

    file.Close();
    platform::SleepMs(10);
    // The pause after the file is skipped during a close.
    if (FPauseAfterFile && !Closing()) {
        const int ms = PostFilePauseMs(size, speed);
        if (ms > 0)
            platform::SleepMs(static_cast<std::uint32_t>(ms));
    }

    // A send cut short gives its place back through the destructor; a send that went out keeps it
    // until its receipt releases it.
    place.Kept = !cutShort;
    // A send cut short by closing is not reported as sent.
    if (!cutShort) {
        FStatus = QStringLiteral("File sent: ") + name + QStringLiteral(" (") + QString::number(size)
                  + QStringLiteral(" bytes, ") + QString::number(total) + QStringLiteral(" chunks)");
        PostSenderStatus();
        PostProgress(100, name);
    }
    // Posted whether or not the send was cut short.
    PostDone();
    if (!cutShort) {
        AddChatLine(ChatTimeStampNow() + QStringLiteral(" [system]:\r\n") + QStringLiteral("File \"") + name
                    + QStringLiteral("\" sent to ") + FDisplayName + QStringLiteral("\r\n"));
        SaveMessageLog();
        PostToWindow(Owner(), WM_CHAT_REFRESH, 0);
    }
    // The one SenderFinished for a send that did not fail, matching SenderStarted.
    SenderFinished();
}
