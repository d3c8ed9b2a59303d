#pragma once
// A host on the lab's LAN that receives files as a node that keeps no
// record of finished files for its chunk handler does: a first chunk of an
// id it holds no transfer of starts the file (a copy after the file was
// saved starts it again), a later chunk of such an id is dropped, a file
// whose chunks are all in is saved by the next sweep (replacing one of its
// name) and answered with one receipt, never repeated. Its sweep finds a
// file once its chunks have been quiet for 200 ms (as a receiver busy with
// a burst sweeps late), so the three copies of a first chunk, 20 ms apart,
// meet the transfer still held. It asks for missing chunks after 1.2 s of
// silence. It counts what it saved and what it dropped, so a test sees
// whether a sender made it take a file twice.
#include "support/HelloBytes.h"
#include "support/NetLab.h"
#include "transfer/TransferDatagrams.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace testsupport {

class RecordlessReceiver {
public:
    bool Open(const NetLab& lab, int node, const std::string& address, std::uint16_t port, double uid,
              const QString& nick, const sockaddr_in& sender)
    {
        FSocket = lab.OpenUdpSocket(node, address, port);
        if (!FSocket.Valid())
            return false;
        FUid = uid;
        FNick = nick;
        FPort = port;
        FSender = sender;
        return true;
    }
    void Hello() const
    {
        const HelloPacketBytes hello = HelloFrom(R_HELLO, FUid, FNick, FPort);
        sendto(FSocket.Get(), hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&FSender), sizeof FSender);
    }
    // Receives (and asks for what is missing) for the given time.
    void Serve(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{FSocket.Get(), POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                std::uint8_t buffer[2048];
                const ssize_t got = recv(FSocket.Get(), buffer, sizeof buffer, 0);
                if (got > 0)
                    Handle(buffer, std::size_t(got));
            }
            Sweep();
        }
    }
    // Saves of each name, and later chunks dropped for want of a transfer.
    std::map<QString, int> Saves() const { return FSaves; }
    std::map<QString, QByteArray> Files() const { return FFiles; }
    int DroppedLaterChunks() const { return FDroppedLater; }
    int FirstChunksAfterSave() const { return FFirstAfterSave; }

private:
    struct Transfer {
        QString Name;
        std::uint64_t Size = 0;
        std::uint32_t Total = 0;
        std::uint8_t Mode = 0;
        QByteArray Bytes;
        std::set<std::uint32_t> Have;
        std::chrono::steady_clock::time_point Last;
    };

    void Handle(const std::uint8_t* data, std::size_t length)
    {
        transfer::FileChunkDatagram chunk;
        QString status;
        if (transfer::ParseFileChunk(data, length, chunk, status) != transfer::ChunkParse::Ok)
            return;
        auto found = FIncoming.find(chunk.FileID);
        if (chunk.First) {
            if (found != FIncoming.end())
                return; // a repeated first chunk
            if (FSavedIds.count(chunk.FileID) != 0)
                ++FFirstAfterSave;
            Transfer t;
            t.Name = transfer::ChunkFileName(chunk);
            t.Size = chunk.FileSize;
            t.Total = chunk.TotalChunks;
            t.Mode = chunk.Mode;
            t.Bytes = QByteArray(qsizetype(chunk.FileSize), '\0');
            found = FIncoming.emplace(chunk.FileID, std::move(t)).first;
        } else if (found == FIncoming.end()) {
            ++FDroppedLater;
            return;
        }
        Transfer& t = found->second;
        const std::uint64_t offset = transfer::ChunkSpan(chunk.ChunkIndex, false);
        if (chunk.ChunkIndex < t.Total && offset + chunk.ChunkLen <= t.Size) {
            std::copy_n(chunk.Payload, chunk.ChunkLen, t.Bytes.begin() + qsizetype(offset));
            t.Have.insert(chunk.ChunkIndex);
        }
        t.Last = std::chrono::steady_clock::now();
    }
    void Finish(std::map<double, Transfer>::iterator it)
    {
        const Transfer& t = it->second;
        ++FSaves[t.Name];
        FFiles[t.Name] = t.Bytes;
        FSavedIds.insert(it->first);
        std::uint8_t bytes[transfer::kFileReceiptAckSize];
        transfer::EncodeFileReceiptAck(
            transfer::MakeFileReceiptAck(it->first, FUid, t.Size, std::int32_t(t.Total), t.Name), bytes);
        sendto(FSocket.Get(), bytes, sizeof bytes, 0, reinterpret_cast<const sockaddr*>(&FSender), sizeof FSender);
        FIncoming.erase(it);
    }
    void Sweep()
    {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = FIncoming.begin(); it != FIncoming.end();) {
            const auto next = std::next(it);
            if (it->second.Have.size() == it->second.Total && now - it->second.Last >= std::chrono::milliseconds(200))
                Finish(it);
            it = next;
        }
        for (auto& [id, t] : FIncoming) {
            if (now - t.Last < std::chrono::milliseconds(1200))
                continue;
            std::vector<std::int32_t> missing;
            for (std::uint32_t i = 0; i < t.Total && missing.size() < 200; ++i)
                if (t.Have.count(i) == 0)
                    missing.push_back(std::int32_t(i));
            std::vector<std::uint8_t> datagram;
            if (!missing.empty() && transfer::EncodeFileRequestBatch(id, missing.data(), missing.size(), datagram))
                sendto(FSocket.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&FSender),
                       sizeof FSender);
            t.Last = now;
        }
    }

    UniqueFd FSocket;
    double FUid = 0;
    QString FNick;
    std::uint16_t FPort = 0;
    sockaddr_in FSender{};
    std::map<double, Transfer> FIncoming;
    std::set<double> FSavedIds;
    std::map<QString, int> FSaves;
    std::map<QString, QByteArray> FFiles;
    int FDroppedLater = 0;
    int FFirstAfterSave = 0;
};

} // namespace testsupport
