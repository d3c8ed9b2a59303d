#pragma once
#include "core/MessageLogFile.h"
// Helpers of the receiving-side transfer tests: a node with a download folder
// inside its fixture folder, a stopped clock, and builders for the chunk
// datagrams a sender would put on the wire.
#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/WorkerMessages.h"
#include "crypto/CryptoKeys.h"
#include "crypto/SealedFrame.h"
#include "net/ReceiveTestSupport.h"
#include "net/SendSocket.h"
#include "transfer/IncomingSweep.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <arpa/inet.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

namespace incomingtest {

using receivetest::kBobUid;
using receivetest::kOwnUid;

constexpr std::uint16_t kBobReadPort = 47611;
constexpr std::uint16_t kOwnWritePort = 47612;
const platform::Ipv4Endpoint kBobSource{platform::kLoopbackAddress, 47613};
// The key of a transfer of Bob's.
inline TransferKey BobKey(double id) { return TransferKey{kBobSource.address, id, kBobSource.port}; }

// Deterministic file contents of a given size.
inline QByteArray Contents(qsizetype size, int seed = 1)
{
    QByteArray bytes(size, '\0');
    std::uint32_t x = 2463534242u + std::uint32_t(seed);
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

// What a sender of this file puts into its chunks.
struct FileToSend {
    double FileID = 20240315101530.5;
    double SenderUid = kBobUid;
    QByteArray Name = "notes.txt";
    QByteArray Data;
    std::uint8_t Mode = transfer::kModePlainFile;
    // Overrides of the announced values, for hostile first chunks.
    std::optional<std::uint64_t> FileSize;
    std::optional<std::uint32_t> TotalChunks;
};

inline bool IsSealed(const FileToSend& file) { return transfer::IsSealedMode(file.Mode); }
inline std::uint32_t ChunkCount(const FileToSend& file)
{
    return transfer::TotalChunksFor(std::uint64_t(file.Data.size()), IsSealed(file));
}

// Chunk `index` of the file as one datagram; sealed files are sealed with
// the current keys under sequence number `seq` (the index unless given).
// asLaterChunk sends chunk 0 in the later chunks' layout, as an offer does.
inline QByteArray ChunkDatagram(const FileToSend& file, std::uint32_t index, std::optional<std::uint32_t> seq = {},
                                std::optional<std::uint32_t> chunkLen = {}, bool asLaterChunk = false)
{
    const bool sealed = IsSealed(file);
    transfer::FileChunkBlock block;
    block.ChunkIndex = index;
    block.AsLaterChunk = asLaterChunk;
    block.FileID = file.FileID;
    block.SenderUid = file.SenderUid;
    const std::uint64_t offset = transfer::ChunkSpan(index, sealed);
    const std::uint32_t length = transfer::ChunkLength(std::uint64_t(file.Data.size()), index, sealed);
    const auto* plain = reinterpret_cast<const std::uint8_t*>(file.Data.constData()) + (length > 0 ? offset : 0);
    if (sealed) {
        crypto::SealContext context{};
        crypto::InitSealContext(context);
        std::size_t sealedLength = 0;
        if (!crypto::SealFrame(context, seq.value_or(index), plain, length, block.Payload.data(), block.Payload.size(),
                               sealedLength))
            return QByteArray();
        block.ChunkLen = static_cast<std::uint32_t>(sealedLength);
    } else {
        std::copy_n(plain, length, block.Payload.begin());
        block.ChunkLen = length;
    }
    if (chunkLen)
        block.ChunkLen = *chunkLen;
    if (block.IsFirst()) {
        block.FileSize = file.FileSize.value_or(std::uint64_t(file.Data.size()));
        block.TotalChunks = file.TotalChunks.value_or(ChunkCount(file));
        block.Mode = file.Mode;
        const auto nameLength = std::min<qsizetype>(file.Name.size(), qsizetype(transfer::kMaxFileNameLen));
        block.NameLen = static_cast<std::uint8_t>(nameLength);
        std::copy_n(file.Name.constData(), nameLength, block.FileName.begin());
    }
    std::uint8_t bytes[transfer::kChunkDatagramSize];
    if (!transfer::EncodeFileChunkDatagram(block, bytes))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The offer of a file whose receipt did not come: its last chunk as a later chunk.
inline QByteArray OfferDatagram(const FileToSend& file)
{
    return ChunkDatagram(file, ChunkCount(file) - 1, {}, {}, true);
}

class IncomingFixture : public receivetest::ReceiveFixture {
protected:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        FClock = std::make_unique<testsupport::FakeClock>(100000, 1710497730000000000);
        FInstalled = std::make_unique<testsupport::FakeClock::Installed>(*FClock);
        FDownload = QString::fromStdString(FFolder) + QStringLiteral("Downloads");
        CriticalSectionGuard guard(g_SettingsLock);
        SetFieldText(g_AppSettings.DownloadFolder, FDownload);
    }
    void TearDown() override
    {
        CloseSendSocket();
        {
            CriticalSectionGuard guard(g_IncomingLock);
            for (auto& [key, transfer] : g_IncomingTransfers)
                if (transfer.TempFile >= 0)
                    ::close(transfer.TempFile);
            g_IncomingTransfers.clear();
            g_ReceivedTransfers.clear();
            g_DecryptFailedIds.clear();
        }
        crypto::ClearCryptoKeys();
        FInstalled.reset();
        FClock.reset();
        ReceiveFixture::TearDown();
    }

    void FeedChunk(const FileToSend& file, std::uint32_t index, platform::Ipv4Endpoint from = kBobSource)
    {
        const QByteArray datagram = ChunkDatagram(file, index);
        ASSERT_FALSE(datagram.isEmpty());
        Feed(datagram, from);
    }
    void FeedAll(const FileToSend& file)
    {
        for (std::uint32_t i = 0; i < ChunkCount(file); ++i)
            FeedChunk(file, i);
    }
    void AddBob(bool active = true) { AddPeer(kBobUid, QStringLiteral("Bob"), active, platform::kLoopbackAddress, kBobReadPort); }

    std::vector<QString> StatusLines()
    {
        std::vector<QString> lines;
        for (const auto* r : Posted(WM_LOG_LINE))
            lines.push_back(static_cast<const TextPayload*>(r->payload.get())->Text);
        return lines;
    }
    std::size_t LinesStartingWith(const QString& prefix)
    {
        std::size_t n = 0;
        for (const QString& line : StatusLines())
            n += line.startsWith(prefix);
        return n;
    }
    void ForgetMessages()
    {
        FSink->Drain();
        FSink->Messages.clear();
    }

    // A transfer of that FileID from any address (the first by address).
    bool HasIncoming(double id)
    {
        CriticalSectionGuard guard(g_IncomingLock);
        const auto found = g_IncomingTransfers.lower_bound(TransferKey{0, id});
        return found != g_IncomingTransfers.end() && found->first.FileID == id;
    }
    bool HasIncoming(double id, std::uint32_t address)
    {
        CriticalSectionGuard guard(g_IncomingLock);
        const auto found = g_IncomingTransfers.lower_bound(TransferKey{address, id, 0});
        return found != g_IncomingTransfers.end() && found->first.FileID == id && found->first.Address == address;
    }
    IncomingTransfer IncomingCopy(double id)
    {
        CriticalSectionGuard guard(g_IncomingLock);
        const auto found = g_IncomingTransfers.lower_bound(TransferKey{0, id});
        return found == g_IncomingTransfers.end() || found->first.FileID != id ? IncomingTransfer{} : found->second;
    }
    QString FilesPath(const QString& name) const { return FDownload + QStringLiteral("/FILES/") + name; }
    // This process's temporary file of a stem (".tmp_" and the id, "_n").
    QString OwnTempPath(const char* stem) const
    {
        return FilesPath(QStringLiteral(".tmp_%1.p%2.dat").arg(QLatin1String(stem)).arg(long(::getpid())));
    }
    static QByteArray FileBytes(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // A sweep and the chat-log save it left to its helper.
    void Sweep()
    {
        Files().SweepIncoming(*FThread);
        ASSERT_TRUE(WaitForMessageLogSaves(10000));
    }

    std::unique_ptr<testsupport::FakeClock> FClock;
    std::unique_ptr<testsupport::FakeClock::Installed> FInstalled;
    QString FDownload;
};

} // namespace incomingtest
