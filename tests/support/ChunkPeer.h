#pragma once
// A host on the lab's LAN that sends files the way an honest node does, from
// one address: its hello, each first chunk three times 20 ms apart, the later
// chunks paced as send speed 5 paces them, and it answers every request wave
// by resending what the wave asks for and takes the receipts of the files it
// sent (their size and chunk count). One socket, bound
// at the address and the read port its hello announces, does all of it, so
// waves and receipts reach it wherever the receiver sends them for that peer.
#include "net/IdentityDatagrams.h"
#include "support/Flood.h"
#include "support/HelloBytes.h"
#include "support/NetLab.h"
#include "transfer/FileSenderThread.h"
#include "transfer/TransferDatagrams.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace testsupport {

// Speed 5 of the node: no pause between chunks but a yield, 1 ms after every 512th.
struct ChunkPacing {
    int BurstChunks = 512;
    int BurstPauseMs = 1;
};

class ChunkPeer {
public:
    struct File {
        double FileID = 0;
        QString Name;
        std::uint64_t Size = 0;
        QByteArray Bytes;  // the file's bytes; an announced size beyond them reads as zeros,
        std::uint32_t Fill = 0; // or, when not 0, as FillByte(Fill, offset)
        std::uint32_t Total = 0;
        bool Confirmed = false;
        int Waves = 0;      // request waves that named this file
        long Resent = 0;    // chunks resent for them
    };

    bool Open(const NetLab& lab, int node, const std::string& address, std::uint16_t port, double uid,
              const QString& nick, const sockaddr_in& target)
    {
        FSocket = lab.OpenUdpSocket(node, address, port);
        if (!FSocket.Valid())
            return false;
        int big = 8 << 20;
        setsockopt(FSocket.Get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        setsockopt(FSocket.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        FUid = uid;
        FNick = nick;
        FPort = port;
        FTarget = target;
        return true;
    }
    double Uid() const { return FUid; }

    void Hello() const
    {
        const HelloPacketBytes hello = HelloFrom(R_HELLO, FUid, FNick, FPort);
        sendto(FSocket.Get(), hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&FTarget), sizeof FTarget);
    }

    // The bytes of a file announced beyond its bytes with a fill: they differ
    // from seed to seed and from place to place, so a chunk found in the
    // receiver's file shows that it was written, and where it belongs.
    static std::uint8_t FillByte(std::uint32_t seed, std::uint64_t offset)
    {
        std::uint64_t x = (offset >> 3) * 0x9E3779B97F4A7C15ull + (std::uint64_t(seed) << 32);
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 32;
        return static_cast<std::uint8_t>(x >> (8 * (offset & 7)));
    }

    // A plain file to send; bytes may be shorter than size (announced only),
    // the rest zeros or, with a fill seed, FillByte's.
    void Add(double fileId, const QString& name, const QByteArray& bytes, std::uint64_t size = 0,
             std::uint32_t fill = 0)
    {
        std::lock_guard<std::mutex> guard(FLock);
        File& file = FFiles[fileId];
        file.FileID = fileId;
        file.Name = name;
        file.Bytes = bytes;
        file.Size = size != 0 ? size : static_cast<std::uint64_t>(bytes.size());
        file.Fill = fill;
        file.Total = transfer::TotalChunksFor(file.Size, false);
        file.Confirmed = false; // another file under the id is a send of its own
    }

    // One chunk of a file, as the node's sender builds it.
    bool SendChunk(double fileId, std::uint32_t index)
    {
        std::uint8_t datagram[transfer::kChunkDatagramSize];
        {
            std::lock_guard<std::mutex> guard(FLock);
            const auto found = FFiles.find(fileId);
            if (found == FFiles.end() || !Build(found->second, index, datagram))
                return false;
        }
        return SendDatagram(datagram);
    }

    // The honest sender's run of one file: first chunk three times 20 ms
    // apart, 60 ms, then every later chunk once, paced.
    void SendWhole(double fileId, ChunkPacing pacing = {})
    {
        std::uint32_t total = 0;
        {
            std::lock_guard<std::mutex> guard(FLock);
            const auto found = FFiles.find(fileId);
            if (found == FFiles.end())
                return;
            total = found->second.Total;
        }
        for (int copy = 0; copy < 3; ++copy) {
            if (copy > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            SendChunk(fileId, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        for (std::uint32_t k = 1; k < total; ++k) {
            SendChunk(fileId, k);
            if (pacing.BurstChunks > 0 && (k + 1) % static_cast<std::uint32_t>(pacing.BurstChunks) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pacing.BurstPauseMs));
            else
                std::this_thread::yield();
        }
    }

    // Takes what has arrived, for up to limit: resends what waves ask for,
    // marks receipts. The number of datagrams handled.
    int Serve(std::chrono::milliseconds limit)
    {
        int handled = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::uint8_t buffer[2048];
        for (;;) {
            const ssize_t n = recv(FSocket.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                Handle(buffer, static_cast<std::size_t>(n));
                ++handled;
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return handled;
            pollfd p{FSocket.Get(), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    bool Confirmed(double fileId)
    {
        std::lock_guard<std::mutex> guard(FLock);
        const auto found = FFiles.find(fileId);
        return found != FFiles.end() && found->second.Confirmed;
    }
    std::size_t ConfirmedCount()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FConfirmed;
    }
    // Waves received in all, also for files this peer does not know.
    int WavesReceived()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FWaves;
    }
    File Snapshot(double fileId)
    {
        std::lock_guard<std::mutex> guard(FLock);
        const auto found = FFiles.find(fileId);
        return found == FFiles.end() ? File{} : found->second;
    }
    // Forgets finished files, so a long run holds only those under way.
    void ForgetConfirmed()
    {
        std::lock_guard<std::mutex> guard(FLock);
        for (auto it = FFiles.begin(); it != FFiles.end();)
            it = it->second.Confirmed ? FFiles.erase(it) : std::next(it);
    }

private:
    struct Datagram {
        std::uint8_t Bytes[transfer::kChunkDatagramSize];
    };

    bool SendDatagram(const std::uint8_t* datagram)
    {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (sendto(FSocket.Get(), datagram, transfer::kChunkDatagramSize, 0,
                       reinterpret_cast<const sockaddr*>(&FTarget), sizeof FTarget)
                >= 0)
                return true;
            if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return false;
    }

    bool Build(const File& file, std::uint32_t index, std::uint8_t (&out)[transfer::kChunkDatagramSize]) const
    {
        if (index >= file.Total)
            return false;
        const std::uint64_t offset = transfer::ChunkSpan(index, false);
        const std::uint32_t room = index == 0 ? transfer::FirstChunkBytes(false) : transfer::LaterChunkBytes(false);
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(room, file.Size - offset));
        std::uint8_t bytes[transfer::kLaterChunkPlainBytes] = {};
        const auto have = static_cast<std::uint64_t>(file.Bytes.size());
        if (offset < have)
            std::memcpy(bytes, file.Bytes.constData() + offset, std::min<std::uint64_t>(length, have - offset));
        if (file.Fill != 0)
            for (std::uint64_t at = std::max(offset, have); at < offset + length; ++at)
                bytes[at - offset] = FillByte(file.Fill, at);
        ChunkHeader head;
        head.FileID = file.FileID;
        head.SenderUid = FUid;
        head.FileName = file.Name;
        head.FileSize = file.Size;
        head.TotalChunks = file.Total;
        head.Mode = transfer::kModePlainFile;
        return BuildChunkDatagram(head, index, bytes, length, nullptr, out);
    }

    void Handle(const std::uint8_t* data, std::size_t length)
    {
        if (data[0] == R_FILE_REQUEST_BATCH) {
            transfer::FileRequestBatch batch;
            if (!transfer::ParseFileRequestBatch(data, length, batch))
                return;
            std::vector<Datagram> datagrams;
            {
                std::lock_guard<std::mutex> guard(FLock);
                ++FWaves;
                const auto found = FFiles.find(batch.FileID);
                if (found == FFiles.end())
                    return;
                ++found->second.Waves;
                for (const std::int32_t index : batch.Indexes) {
                    Datagram datagram;
                    if (index >= 0 && Build(found->second, static_cast<std::uint32_t>(index), datagram.Bytes)) {
                        datagrams.push_back(datagram);
                        ++found->second.Resent;
                    }
                }
            }
            // Resent chunks go back to back, as the node's resend runs send them.
            for (const auto& datagram : datagrams)
                SendDatagram(datagram.Bytes);
        } else if (data[0] == R_FILE_RECEIPT_ACK) {
            transfer::FileReceiptAck ack;
            if (!transfer::ParseFileReceiptAck(data, length, ack))
                return;
            std::lock_guard<std::mutex> guard(FLock);
            // Only a receipt of the file sent: its size and chunk count.
            const auto found = FFiles.find(ack.FileID);
            if (found != FFiles.end() && !found->second.Confirmed
                && ack.FileSize == transfer::ReceiptSizeField(found->second.Size)
                && ack.TotalChunks == std::int32_t(found->second.Total)) {
                found->second.Confirmed = true;
                ++FConfirmed;
            }
        }
    }

    UniqueFd FSocket;
    double FUid = 0;
    QString FNick;
    std::uint16_t FPort = 0;
    sockaddr_in FTarget{};
    std::mutex FLock;
    std::map<double, File> FFiles;
    std::size_t FConfirmed = 0;
    int FWaves = 0;
};

} // namespace testsupport
