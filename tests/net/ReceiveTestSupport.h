/*
 * ReceiveFixture's SetUp gives the node uid kOwnUid and nick "Me", stores a MessageSink in the
 * global Form1, and builds the receiver with MakeNodeReceiver after those settings are in place.
 * TearDown destroys the receiver first, then clears Form1, drains and frees the sink, and last
 * runs the base TearDown. Feed hands a datagram straight to HandleDatagram with a loopback sender.
 * Log, ShownTexts and Posted read back what that left in g_MessageLog and in the sink.
 */
#pragma once
// Helpers of the receiving-side tests: a fresh node with a window stand-in,
// a receiver thread that is never started (tests hand it datagrams), and
// builders for the datagrams it reads.
#include "core/Globals.h"
#include "core/LittleEndian.h"
#include "core/MessageLogFile.h"
#include "net/DatagramDispatch.h"
#include "net/NetGlobals.h"
#include "net/TextMessages.h"
#include "net/UdpReceiverThread.h"
#include "support/FakeClock.h"
#include "support/NodeFolderFixture.h"
#include "support/QtCoreApplication.h"
#include "transfer/NodeThreads.h"
#include "transfer/TransferReceiver.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <arpa/inet.h>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace receivetest {

constexpr double kOwnUid = 1000.0;
constexpr double kBobUid = 2000.0;

inline std::vector<std::uint8_t> Bytes(const QByteArray& a)
{
    return std::vector<std::uint8_t>(a.begin(), a.end());
}

// One R_CHAT_PART with a plain (or given) payload.
inline QByteArray ChatPart(double messageId, double senderUid, int partNo, int partCount, const QByteArray& payload,
                           std::uint8_t sealed = 0, std::uint32_t textLength = 0)
{
    // The header is encoded into a zeroed buffer kChatPayloadOffset bytes long and the payload
    // follows it. partNo and partCount are narrowed to 8 bits, so 256 would be stored as 0.
    ChatPartHeader header;
    header.TextLength = textLength;
    header.MessageId = messageId;
    header.SenderUid = senderUid;
    header.PartNo = static_cast<std::uint8_t>(partNo);
    header.PartCount = static_cast<std::uint8_t>(partCount);
    header.Sealed = sealed;
    QByteArray datagram(static_cast<qsizetype>(kChatPayloadOffset), '\0');
    EncodeChatPartHeader(header, reinterpret_cast<std::uint8_t*>(datagram.data()));
    return datagram + payload;
}

class ReceiveFixture : public testsupport::NodeFolderFixture {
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
        }
        FThread = MakeNodeReceiver(FSink.get());
    }
    void TearDown() override
    {
        // The receiver is gone before Form1 is cleared, and the sink is drained only after both
        // steps.
        FThread.reset();
        Form1.store(nullptr);
        FSink->Drain();
        FSink.reset();
        NodeFolderFixture::TearDown();
    }

    DispatchResult Feed(const QByteArray& datagram, platform::Ipv4Endpoint from = {platform::kLoopbackAddress, 57297})
    {
        return FThread->HandleDatagram(reinterpret_cast<const std::uint8_t*>(datagram.constData()),
                                       static_cast<std::size_t>(datagram.size()), from);
    }
    std::deque<QString> Log()
    {
        CriticalSectionGuard guard(g_MessageLogLock);
        return g_MessageLog;
    }
    // The texts of the chat lines, without the stamp and label.
    std::vector<QString> ShownTexts()
    {
        std::vector<QString> texts;
        for (const QString& line : Log()) {
            // A line such as "x]:\r\nhi\r\n" gives "hi": the text after the four-character marker,
            // minus its last two characters. A line without the marker is kept whole.
            const qsizetype at = line.indexOf(QStringLiteral("]:\r\n"));
            texts.push_back(at < 0 ? line : line.mid(at + 4).chopped(2));
        }
        return texts;
    }
    void AddPeer(double uid, const QString& nick, bool active = true, std::uint32_t ip = platform::kLoopbackAddress,
                 std::uint16_t port = 57161)
    {
        PeerEntry entry;
        entry.Uid = uid;
        SetFieldText(entry.NickName, nick);
        // Address and port are stored in network byte order, the same form that PeerTableTest
        // reads back through EndpointOf.
        entry.Addr.Ip = htonl(ip);
        entry.Addr.Port = htons(port);
        entry.Active = active ? 1 : 0;
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers[uid] = entry;
    }
    std::vector<const testsupport::MessageSink::Received*> Posted(int message)
    {
        // Draining first moves the receiver's posted messages into Messages before they are
        // searched.
        FSink->Drain();
        std::vector<const testsupport::MessageSink::Received*> found;
        for (const auto& r : FSink->Messages)
            if (r.message == message)
                found.push_back(&r);
        return found;
    }

    // The transfer's side of FThread.
    TransferReceiver& Files() { return static_cast<TransferReceiver&>(*FThread->FileHandler()); }

    std::unique_ptr<testsupport::MessageSink> FSink;
    std::unique_ptr<TUdpReceiverThread> FThread;
};

} // namespace receivetest
