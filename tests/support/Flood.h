#pragma once
// What a hostile host on the lab LAN sends: datagrams of one kind, each with
// new ids, as fast as one socket gets them out; a prober that asks a node for
// its hello again and again and times the answer; and a guard that ends a
// node whose memory runs away, so a flood never takes the machine's memory.
// Used by the flood tests and the flood benchmark; the sockets are made inside
// a lab namespace (NetLab::OpenUdpSocket), so nothing leaves the bridge.
#include "core/LittleEndian.h"
#include "net/IdentityDatagrams.h"
#include "net/TextMessages.h"
#include "support/HelloBytes.h"
#include "support/NetLab.h"
#include "transfer/TransferDatagrams.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace testsupport {

enum class FloodKind {
    CompletedTexts,          // one-part plain texts, each with a new message id
    OversizeDatagrams,       // 2,100 bytes, longer than the node's receive buffer
    TruncatedChunkHeaders,   // first and later chunks cut inside their head
    UnknownLaterChunks,      // later chunks of FileIDs no first chunk announced
    HugeFirstChunks,         // plain first chunks announcing 50 GB, each a new FileID
    UnopenedSealedFirstChunks, // sealed first chunks whose frame does not open
    // All of the above but the texts, in turn: a flood of texts pushes every
    // other line out of the 50-line chat log before anyone could read it.
    Mixed,
};

constexpr FloodKind kSingleFloodKinds[] = {FloodKind::CompletedTexts,      FloodKind::OversizeDatagrams,
                                           FloodKind::TruncatedChunkHeaders, FloodKind::UnknownLaterChunks,
                                           FloodKind::HugeFirstChunks,     FloodKind::UnopenedSealedFirstChunks};

inline const char* FloodKindName(FloodKind kind)
{
    switch (kind) {
    case FloodKind::CompletedTexts: return "CompletedTexts";
    case FloodKind::OversizeDatagrams: return "OversizeDatagrams";
    case FloodKind::TruncatedChunkHeaders: return "TruncatedChunkHeaders";
    case FloodKind::UnknownLaterChunks: return "UnknownLaterChunks";
    case FloodKind::HugeFirstChunks: return "HugeFirstChunks";
    case FloodKind::UnopenedSealedFirstChunks: return "UnopenedSealedFirstChunks";
    case FloodKind::Mixed: return "Mixed";
    }
    return "?";
}

// So that test names and failure messages show the kind by its name.
inline void PrintTo(FloodKind kind, std::ostream* out) { *out << FloodKindName(kind); }

// The flooding host's UID: a valid node UID that never says hello.
constexpr double kFloodSenderUid = 777001;
constexpr std::size_t kOversizeDatagram = 2100;
constexpr std::uint64_t kHugeFileSize = 50'000'000'000ull;
constexpr std::uint64_t kSealedFloodFileSize = 100ull << 20;
constexpr std::size_t kFloodDatagramCapacity = kOversizeDatagram;

// Datagram number `serial` of a kind into out (kFloodDatagramCapacity bytes);
// its length. Ids grow with the serial, so no two datagrams share one. The
// datagrams that carry a sender UID carry senderUid.
inline std::size_t MakeFloodDatagram(FloodKind kind, std::uint64_t serial, std::uint8_t* out,
                                     double senderUid = kFloodSenderUid)
{
    if (kind == FloodKind::Mixed) {
        constexpr std::size_t kinds = std::size(kSingleFloodKinds) - 1;
        static_assert(kSingleFloodKinds[0] == FloodKind::CompletedTexts);
        return MakeFloodDatagram(kSingleFloodKinds[1 + serial % kinds], serial, out, senderUid);
    }
    const double id = 46'000'000'000'000.0 + static_cast<double>(serial);
    switch (kind) {
    case FloodKind::CompletedTexts: {
        char text[32];
        const int length = std::snprintf(text, sizeof text, "flood %llu", static_cast<unsigned long long>(serial));
        ChatPartHeader header;
        header.TextLength = static_cast<std::uint32_t>(length);
        header.MessageId = id;
        header.SenderUid = senderUid;
        header.PartNo = 1;
        header.PartCount = 1;
        header.Sealed = 0;
        EncodeChatPartHeader(header, out);
        std::memcpy(out + kChatPayloadOffset, text, static_cast<std::size_t>(length));
        return kChatPayloadOffset + static_cast<std::size_t>(length);
    }
    case FloodKind::OversizeDatagrams:
        std::memset(out, 0xE8, kOversizeDatagram);
        LittleEndian::put64(out + 2, serial);
        return kOversizeDatagram;
    case FloodKind::TruncatedChunkHeaders: {
        // Every length that is too short for the head, first and later chunks in turn.
        const bool first = serial % 2 == 0;
        const std::size_t head = first ? 1 + transfer::kFirstChunkPayloadOffset : 1 + transfer::kLaterChunkPayloadOffset;
        const std::size_t length = 2 + (serial / 2) % (head - 2);
        std::memset(out, 0x5A, length);
        out[0] = first ? transfer::R_FILE_FIRST_CHUNK : transfer::R_FILE_CHUNK;
        if (length >= 17)
            LittleEndian::putDouble(out + 9, id);
        return length;
    }
    case FloodKind::UnknownLaterChunks:
    case FloodKind::HugeFirstChunks:
    case FloodKind::UnopenedSealedFirstChunks: {
        transfer::FileChunkBlock block;
        block.FileID = id;
        block.SenderUid = senderUid;
        for (std::size_t i = 0; i < block.Payload.size(); ++i)
            block.Payload[i] = static_cast<std::uint8_t>(serial * 31 + i * 7);
        if (kind == FloodKind::UnknownLaterChunks) {
            block.ChunkIndex = 1 + static_cast<std::uint32_t>(serial % 1000);
            block.ChunkLen = transfer::kLaterChunkPlainBytes;
        } else {
            const bool sealed = kind == FloodKind::UnopenedSealedFirstChunks;
            block.ChunkIndex = 0;
            block.Mode = sealed ? transfer::kModeSealedFile : transfer::kModePlainFile;
            block.FileSize = sealed ? kSealedFloodFileSize : kHugeFileSize;
            block.TotalChunks = transfer::TotalChunksFor(block.FileSize, sealed);
            block.ChunkLen = transfer::kFirstChunkPlainBytes;
            char name[40];
            const int length = std::snprintf(name, sizeof name, "flood-%llu.bin", static_cast<unsigned long long>(serial));
            block.NameLen = static_cast<std::uint8_t>(length);
            std::memcpy(block.FileName.data(), name, static_cast<std::size_t>(length));
            if (sealed) {
                // The head of a frame (version bytes, some key id, nonce,
                // sequence 0) around bytes no key opens.
                const std::uint8_t version[4] = {0x01, 0x01, 0x01, 0x0C};
                std::memcpy(block.Payload.data(), version, 4);
                LittleEndian::put32(block.Payload.data() + 4, static_cast<std::uint32_t>(serial * 2654435761u));
                LittleEndian::put64(block.Payload.data() + 8, serial);
                LittleEndian::put32(block.Payload.data() + 16, 0);
            }
        }
        std::uint8_t datagram[transfer::kChunkDatagramSize];
        if (!transfer::EncodeFileChunkDatagram(block, datagram))
            return 0;
        std::memcpy(out, datagram, sizeof datagram);
        return sizeof datagram;
    }
    case FloodKind::Mixed:
        break;
    }
    return 0;
}

inline sockaddr_in Endpoint(const std::string& address, std::uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    return to;
}

struct FloodFigures {
    std::uint64_t Sent = 0;
    std::uint64_t Bytes = 0;
    double Seconds = 0;
    double Rate() const { return Seconds > 0 ? static_cast<double>(Sent) / Seconds : 0; }
};

// Sends one kind from its own thread, in batches of sendmmsg, until it has
// sent maxCount datagrams, maxTime has passed, or it is stopped; as fast as
// it can, or at most perSecond datagrams a second when that is given. Serials
// go on from one flood to the next, so a second flood brings new ids again.
class FloodSender {
public:
    FloodSender() = default;
    FloodSender(const FloodSender&) = delete;
    FloodSender& operator=(const FloodSender&) = delete;
    ~FloodSender() { Stop(); }

    // fd: a UDP socket made in the flooding namespace; the caller keeps it open.
    void Start(int fd, const sockaddr_in& to, FloodKind kind, std::uint64_t maxCount, std::chrono::milliseconds maxTime,
               double perSecond = 0, double senderUid = kFloodSenderUid)
    {
        Stop();
        FStop.store(false);
        FDone.store(false);
        FThread = std::thread([=, this] { Run(fd, to, kind, maxCount, maxTime, perSecond, senderUid); });
    }
    bool Done() const { return FDone.load(); }
    // Waits for the end it set itself.
    FloodFigures Wait()
    {
        if (FThread.joinable())
            FThread.join();
        return FFigures;
    }
    FloodFigures Stop()
    {
        FStop.store(true);
        return Wait();
    }

private:
    void Run(int fd, sockaddr_in to, FloodKind kind, std::uint64_t maxCount, std::chrono::milliseconds maxTime,
             double perSecond, double senderUid)
    {
        constexpr std::size_t kBatch = 32;
        std::vector<std::uint8_t> buffers(kBatch * kFloodDatagramCapacity);
        mmsghdr messages[kBatch];
        iovec vectors[kBatch];
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + maxTime;
        std::uint64_t sent = 0, bytes = 0;
        while (sent < maxCount && !FStop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
            if (perSecond > 0)
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(sent) / perSecond)));
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, maxCount - sent));
            for (std::size_t i = 0; i < count; ++i) {
                std::uint8_t* const buffer = buffers.data() + i * kFloodDatagramCapacity;
                vectors[i] = {buffer, MakeFloodDatagram(kind, FNextSerial + i, buffer, senderUid)};
                messages[i] = {};
                messages[i].msg_hdr.msg_name = &to;
                messages[i].msg_hdr.msg_namelen = sizeof to;
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = sendmmsg(fd, messages, static_cast<unsigned>(count), 0);
            if (n <= 0) {
                if (n < 0 && errno != EINTR && errno != ENOBUFS && errno != EAGAIN)
                    break;
                continue;
            }
            sent += static_cast<std::uint64_t>(n);
            for (int i = 0; i < n; ++i)
                bytes += vectors[i].iov_len;
            FNextSerial += static_cast<std::uint64_t>(n);
        }
        FFigures.Sent = sent;
        FFigures.Bytes = bytes;
        FFigures.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        FDone.store(true);
    }

    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FDone{false};
    std::uint64_t FNextSerial = 0;
    FloodFigures FFigures;
};

// Asks a node for its hello from the flooding host, as a peer that knows the
// node would: a full R_HELLO, repeated every few milliseconds until the
// compact R_HELLO_REPLY of the node's UID comes back. Two sockets take turns,
// so a late answer to one question is never taken for the next one's.
class HelloProber {
public:
    HelloProber() = default;
    HelloProber(const HelloProber&) = delete;
    HelloProber& operator=(const HelloProber&) = delete;
    ~HelloProber() { StopWatching(); }

    bool Open(const NetLab& lab, int node, std::uint16_t basePort, double probeUid, const sockaddr_in& target,
              double targetUid)
    {
        FTarget = target;
        FTargetUid = targetUid;
        for (int i = 0; i < 2; ++i) {
            const auto port = static_cast<std::uint16_t>(basePort + i);
            FSockets[i] = lab.OpenUdpSocket(node, lab.Address(node), port);
            if (!FSockets[i].Valid())
                return false;
            FHellos[i] = HelloFrom(0xF6, probeUid, QStringLiteral("prober"), port);
        }
        return true;
    }

    // Time from the first hello to the answer; -1 ms when none came within limit.
    std::chrono::milliseconds Ask(std::chrono::milliseconds limit)
    {
        const int turn = FTurn;
        FTurn ^= 1;
        const int fd = FSockets[turn].Get();
        std::uint8_t buffer[4096];
        while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
        }
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + limit;
        auto nextSend = start;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return std::chrono::milliseconds(-1);
            if (now >= nextSend) {
                sendto(fd, FHellos[turn].data(), FHellos[turn].size(), 0, reinterpret_cast<const sockaddr*>(&FTarget),
                       sizeof FTarget);
                nextSend = now + kResendEvery;
            }
            pollfd p{fd, POLLIN, 0};
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(nextSend, deadline) - now);
            if (poll(&p, 1, static_cast<int>(std::max<long>(1, wait.count()))) <= 0)
                continue;
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            HelloInfo reply;
            if (n > 0 && buffer[0] == 0xF7 && ParseCompactHello(buffer, static_cast<std::size_t>(n), reply)
                && reply.Uid == FTargetUid)
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
    }

    // Asks again and again from a thread of its own; each question waits at
    // most limit. The longest answer time (limit for an unanswered one) is kept.
    void StartWatching(std::chrono::milliseconds limit)
    {
        StopWatching();
        FWatch.store(true);
        FLongest = std::chrono::milliseconds(0);
        FAsked = 0;
        FUnanswered = 0;
        FThread = std::thread([this, limit] {
            while (FWatch.load()) {
                const std::chrono::milliseconds took = Ask(limit);
                ++FAsked;
                if (took.count() < 0)
                    ++FUnanswered;
                FLongest = std::max(FLongest, took.count() < 0 ? limit : took);
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    void StopWatching()
    {
        FWatch.store(false);
        if (FThread.joinable())
            FThread.join();
    }
    std::chrono::milliseconds Longest() const { return FLongest; }
    int Asked() const { return FAsked; }
    int Unanswered() const { return FUnanswered; }

private:
    static constexpr std::chrono::milliseconds kResendEvery{5};
    UniqueFd FSockets[2];
    HelloPacketBytes FHellos[2]{};
    sockaddr_in FTarget{};
    double FTargetUid = 0;
    int FTurn = 0;
    std::thread FThread;
    std::atomic<bool> FWatch{false};
    std::chrono::milliseconds FLongest{0};
    int FAsked = 0;
    int FUnanswered = 0;
};

// A host the node knows: it says hello (a full R_HELLO_REPLY, which asks for
// no answer) from its socket every few seconds, announcing that socket's
// port as its read port, and counts what the node sends it there. A flood
// may go out through the same socket, so that it comes from a peer.
class KnownHost {
public:
    KnownHost() = default;
    KnownHost(const KnownHost&) = delete;
    KnownHost& operator=(const KnownHost&) = delete;
    ~KnownHost() { Stop(); }

    bool Open(const NetLab& lab, int node, std::uint16_t port, double uid, const sockaddr_in& target)
    {
        FTarget = target;
        FSocket = lab.OpenUdpSocket(node, lab.Address(node), port);
        FHello = HelloFrom(0xF7, uid, QStringLiteral("known-") + QString::number(static_cast<long long>(uid)), port);
        return FSocket.Valid();
    }
    int Fd() const { return FSocket.Get(); }

    void Start(std::chrono::milliseconds every = 4s)
    {
        Stop();
        FRun.store(true);
        FThread = std::thread([this, every] {
            auto next = std::chrono::steady_clock::now();
            std::uint8_t buffer[4096];
            while (FRun.load()) {
                if (std::chrono::steady_clock::now() >= next) {
                    sendto(FSocket.Get(), FHello.data(), FHello.size(), 0, reinterpret_cast<const sockaddr*>(&FTarget),
                           sizeof FTarget);
                    next += every;
                }
                pollfd p{FSocket.Get(), POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                for (;;) {
                    const ssize_t n = recv(FSocket.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n < 0)
                        break;
                    FDatagrams.fetch_add(1);
                    FBytes.fetch_add(static_cast<std::uint64_t>(n));
                }
            }
        });
    }
    void Stop()
    {
        FRun.store(false);
        if (FThread.joinable())
            FThread.join();
    }
    // What the node sent to this host's port so far.
    std::uint64_t Datagrams() const { return FDatagrams.load(); }
    std::uint64_t Bytes() const { return FBytes.load(); }

private:
    UniqueFd FSocket;
    sockaddr_in FTarget{};
    HelloPacketBytes FHello{};
    std::thread FThread;
    std::atomic<bool> FRun{false};
    std::atomic<std::uint64_t> FDatagrams{0};
    std::atomic<std::uint64_t> FBytes{0};
};

// Many peers behind one address, as a host with many nodes would show them:
// full R_HELLO_REPLY hellos (they ask for no answer) of count UIDs from one
// socket, each announcing that socket's port, sent again every few seconds
// from a thread of its own, so that every entry stays active.
class PeerCrowd {
public:
    PeerCrowd() = default;
    PeerCrowd(const PeerCrowd&) = delete;
    PeerCrowd& operator=(const PeerCrowd&) = delete;
    ~PeerCrowd() { Stop(); }

    // With ownPorts each member announces a read port of its own (port + 1 + i),
    // so that the node greets each at an address of its own.
    bool Open(const NetLab& lab, int node, std::uint16_t port, double firstUid, int count, const sockaddr_in& target,
              bool ownPorts = false)
    {
        FTarget = target;
        FSocket = lab.OpenUdpSocket(node, lab.Address(node), port);
        FHellos.clear();
        for (int i = 0; i < count; ++i)
            FHellos.push_back(HelloFrom(0xF7, firstUid + i, QStringLiteral("crowd-") + QString::number(i),
                                        ownPorts ? std::uint16_t(port + 1 + i) : port));
        return FSocket.Valid();
    }

    // Every round sends all the hellos, then waits for the next round.
    void Start(std::chrono::milliseconds every = 4s)
    {
        Stop();
        FRun.store(true);
        FThread = std::thread([this, every] {
            while (FRun.load()) {
                const auto next = std::chrono::steady_clock::now() + every;
                for (const HelloPacketBytes& hello : FHellos) {
                    if (!FRun.load())
                        return;
                    sendto(FSocket.Get(), hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&FTarget),
                           sizeof FTarget);
                }
                while (FRun.load() && std::chrono::steady_clock::now() < next)
                    std::this_thread::sleep_for(20ms);
            }
        });
    }
    void Stop()
    {
        FRun.store(false);
        if (FThread.joinable())
            FThread.join();
    }

private:
    UniqueFd FSocket;
    sockaddr_in FTarget{};
    std::vector<HelloPacketBytes> FHellos;
    std::thread FThread;
    std::atomic<bool> FRun{false};
};

// Resident memory of a process in KiB, -1 when unknown.
inline long ProcessRssKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Datagrams that the UDP sockets of a process's network namespace dropped
// for a full receive buffer (RcvbufErrors); -1 when unknown.
inline long UdpReceiveBufferDrops(pid_t pid)
{
    std::ifstream snmp("/proc/" + std::to_string(pid) + "/net/snmp");
    std::string line;
    std::vector<std::string> names;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) != 0)
            continue;
        std::istringstream fields(line.substr(5));
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
        if (names.empty()) {
            names = words;
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < words.size(); ++i)
            if (names[i] == "RcvbufErrors")
                return std::stol(words[i]);
        return -1;
    }
    return -1;
}

// Kills a process (SIGKILL) the moment its resident memory passes a limit,
// and keeps the highest figure seen. A node that lets a flood allocate what
// the datagrams claim could otherwise take the machine's memory with it.
class MemoryGuard {
public:
    MemoryGuard() = default;
    MemoryGuard(const MemoryGuard&) = delete;
    MemoryGuard& operator=(const MemoryGuard&) = delete;
    ~MemoryGuard() { Stop(); }

    void Start(pid_t pid, long limitKiB)
    {
        Stop();
        FRun.store(true);
        FTripped.store(false);
        FPeakKiB.store(0);
        FThread = std::thread([this, pid, limitKiB] {
            while (FRun.load()) {
                const long rss = ProcessRssKiB(pid);
                // Ended (a zombie shows no VmRSS): its number may soon be another's.
                if (rss < 0)
                    return;
                if (rss > FPeakKiB.load())
                    FPeakKiB.store(rss);
                if (rss > limitKiB) {
                    ::kill(pid, SIGKILL);
                    FTripped.store(true);
                    return;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    void Stop()
    {
        FRun.store(false);
        if (FThread.joinable())
            FThread.join();
    }
    bool Tripped() const { return FTripped.load(); }
    long PeakKiB() const { return FPeakKiB.load(); }

private:
    std::thread FThread;
    std::atomic<bool> FRun{false};
    std::atomic<bool> FTripped{false};
    std::atomic<long> FPeakKiB{0};
};

} // namespace testsupport
