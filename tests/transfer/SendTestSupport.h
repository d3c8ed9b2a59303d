#pragma once
// Helpers of the sending-side tests: a fresh node with a window stand-in, the
// shared sending socket, and a peer "Bob" whose read port is a socket on
// loopback that keeps every datagram the node sends him.
#include "core/Globals.h"
#include "core/MessageLogFile.h"
#include "core/WorkerMessages.h"
#include "crypto/CryptoKeys.h"
#include "crypto/SealedFrame.h"
#include "net/PeerTable.h"
#include "net/SendSocket.h"
#include "platform/UdpSocket.h"
#include "platform/Workers.h"
#include "support/ChunkBlocks.h"
#include "support/NodeFolderFixture.h"
#include "support/QtCoreApplication.h"
#include "transfer/FileSenderThread.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferLimits.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace sendtest {

constexpr double kOwnUid = 1000.0;
constexpr double kBobUid = 2000.0;
constexpr std::uint16_t kWritePort = 57330;
constexpr std::uint16_t kBobReadPort = 57331;
// Where Bob's requests and receipts leave from: his write port.
constexpr platform::Ipv4Endpoint kFromBob{platform::kLoopbackAddress, 57332};
constexpr platform::Ipv4Endpoint kFromStranger{0x7F000002u, 57332};

using Datagram = std::vector<std::uint8_t>;

// The bytes of a test file: no two neighbouring chunks alike.
inline QByteArray FileBytes(std::size_t size)
{
    QByteArray bytes(static_cast<qsizetype>(size), '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[static_cast<qsizetype>(i)] = static_cast<char>((i * 7 + i / 1000) % 251);
    return bytes;
}

// A chunk datagram as the receiver's parser takes it, its payload and name
// copied out so that the block outlives the datagram.
inline bool ParseChunkBlock(const std::uint8_t* data, std::size_t length, transfer::FileChunkBlock& out)
{
    transfer::FileChunkDatagram chunk;
    QString status;
    if (transfer::ParseFileChunk(data, length, chunk, status) != transfer::ChunkParse::Ok)
        return false;
    out = testsupport::BlockOfChunk(chunk);
    return true;
}
// The name of a block that ParseChunkBlock filled.
inline QString ChunkBlockName(const transfer::FileChunkBlock& block)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(block.FileName.data()), block.NameLen);
}

// The file bytes a chunk datagram carries, opened when the transfer is sealed.
inline QByteArray ChunkPlainBytes(const transfer::FileChunkBlock& block, bool sealed, bool* opened = nullptr)
{
    if (!sealed)
        return QByteArray(reinterpret_cast<const char*>(block.Payload.data()), static_cast<qsizetype>(block.ChunkLen));
    std::uint8_t out[transfer::kLaterChunkPlainBytes];
    std::size_t outLength = 0;
    const bool ok = crypto::OpenFrame(block.Payload.data(), block.ChunkLen, out, sizeof out, outLength, nullptr,
                                      block.ChunkIndex);
    if (opened)
        *opened = ok;
    return ok ? QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(outLength)) : QByteArray();
}

class SendFixture : public testsupport::NodeFolderFixture {
protected:
    void SetUp() override
    {
        NodeFolderFixture::SetUp();
        testsupport::EnsureCoreApplication();
        FSink = std::make_unique<testsupport::MessageSink>();
        Form1.store(FSink.get());
        {
            CriticalSectionGuard guard(g_SettingsLock);
            g_AppSettings.Uid = kOwnUid;
            SetFieldText(g_AppSettings.NickName, QStringLiteral("Me"));
            g_AppSettings.Encrypt = 0;
        }
        g_AppClosing.store(0);
        g_RunningSenders = 0;
        ResetSendWindowsForTest();
        ApplySendSpeed(5);
        crypto::ClearCryptoKeys();
        ResetMessageLogLoadForTest();
        g_WritePort.store(kWritePort);
        ASSERT_TRUE(EnsureSendSocket());
        ASSERT_TRUE(FBob.Open());
        ASSERT_TRUE(FBob.Bind(platform::kLoopbackAddress, kBobReadPort));
        FBob.SetReceiveBuffer(16 << 20);
        AddPeer(kBobUid, QStringLiteral("Bob"), true);
        // The socket set-up reports its buffer sizes; only the test's own posts count.
        FSink->Drain();
        FSink->Messages.clear();
    }
    void TearDown() override
    {
        g_AppClosing.store(1);
        EXPECT_TRUE(platform::LiveWorkers::WaitForZero(60000));
        g_AppClosing.store(0);
        CloseSendSocket();
        crypto::ClearCryptoKeys();
        Form1.store(nullptr);
        FSink->Drain();
        FSink.reset();
        NodeFolderFixture::TearDown();
    }

    static SendPeer Bob() { return SendPeer{kBobUid, QStringLiteral("Bob")}; }

    static void AddPeer(double uid, const QString& nick, bool active, std::uint16_t readPort = kBobReadPort)
    {
        PeerEntry entry;
        entry.Uid = uid;
        SetFieldText(entry.NickName, nick);
        entry.Addr = PeerAddressOf(platform::kLoopbackAddress, readPort);
        entry.Active = active ? 1 : 0;
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers[uid] = entry;
    }

    QString WriteFile(const std::string& name, const QByteArray& bytes)
    {
        WriteBytes(name, bytes);
        return QString::fromStdString(Path(name));
    }
    // A file of that size with no blocks behind it.
    QString SparseFile(const std::string& name, std::uint64_t size)
    {
        const std::string path = Path(name);
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
        return QString::fromStdString(path);
    }

    // Starts a sender to Bob and waits until it has ended.
    void Send(const QString& path, const SendPeer& peer = Bob(), int doneMsg = 0, int modeOverride = -1,
              int progressMsg = WM_PEER_PROGRESS)
    {
        ASSERT_TRUE(TFileSenderThread::Start(path, peer, FSink.get(), progressMsg, peer.Nick, doneMsg, false,
                                             modeOverride));
        ASSERT_TRUE(platform::LiveWorkers::WaitForZero(120000));
    }

    // Everything that reached Bob so far; loopback delivers within the send.
    std::vector<Datagram> Received()
    {
        std::vector<Datagram> all;
        std::uint8_t buffer[2048];
        for (;;) {
            const int n = FBob.ReceiveFrom(buffer, sizeof buffer, nullptr);
            if (n < 0)
                break;
            all.emplace_back(buffer, buffer + std::min<int>(n, int(sizeof buffer)));
        }
        return all;
    }

    std::vector<QString> Texts(int message)
    {
        FSink->Drain();
        std::vector<QString> texts;
        for (const auto& r : FSink->Messages) {
            if (r.message != message)
                continue;
            const auto* text = dynamic_cast<const TextPayload*>(r.payload.get());
            texts.push_back(text ? text->Text : QString());
        }
        return texts;
    }
    std::vector<std::intptr_t> Params(int message)
    {
        FSink->Drain();
        std::vector<std::intptr_t> params;
        for (const auto& r : FSink->Messages)
            if (r.message == message)
                params.push_back(r.wParam);
        return params;
    }
    std::deque<QString> ChatLog()
    {
        CriticalSectionGuard guard(g_MessageLogLock);
        return g_MessageLog;
    }
    static std::int32_t RunningSenders()
    {
        CriticalSectionGuard guard(g_SendLock);
        return g_RunningSenders;
    }
    static std::map<double, SendContext> Contexts()
    {
        CriticalSectionGuard guard(g_SendLock);
        return g_SendContexts;
    }

    std::unique_ptr<testsupport::MessageSink> FSink;
    platform::UdpSocket FBob;
};

} // namespace sendtest
