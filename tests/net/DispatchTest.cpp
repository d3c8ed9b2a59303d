/*
 * Feeds raw datagrams to the receive thread's HandleDatagram through ReceiveFixture, then checks
 * the DispatchResult, the peer table, the chat assemblies, posted window messages and the log.
 * Tests without a fixture call ParseFileChunk, ReceiptChatLine and FormatFixed9_2 directly. The
 * builders Filled, FirstChunk and NextChunk put each field at a fixed little-endian offset, so a
 * case can push one field out of range while the others stay valid. TearDown closes the send
 * socket that some tests open and removes the lock-order handler that the exception test installs.
 */
#include "PeerNetTestSupport.h"
#include "ReceiveTestSupport.h"

#include "core/WorkerMessages.h"
#include "net/IdentityDatagrams.h"
#include "net/PeerTable.h"
#include "net/SendSocket.h"
#include "support/HelloBytes.h"
#include "transfer/OutgoingReplies.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using namespace receivetest;
using transfer::ChunkParse;
using transfer::FileChunkDatagram;
using transfer::kMaxAnnouncedChunks;
using transfer::ParseFileChunk;
using Bytes = std::vector<std::uint8_t>;

// Used as a file ID or UID to reach the checks that reject non-finite numbers.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Zero-filled with the kind and second bytes set where there is room, so lengths 0 and 1 still
// give the empty and one-byte datagrams the dispatch table uses.
Bytes Filled(std::size_t length, std::uint8_t first, std::uint8_t second)
{
    Bytes b(length, 0);
    if (length > 0)
        b[0] = first;
    if (length > 1)
        b[1] = second;
    return b;
}

Bytes HelloBytes(std::uint8_t type, double uid, const QString& nick, std::uint16_t readPort)
{
    const HelloPacketBytes bytes = testsupport::HelloFrom(type, uid, nick, readPort);
    return Bytes(bytes.begin(), bytes.end());
}

// Only the n bytes that BuildCompactHello wrote are kept, not the whole buffer.
Bytes CompactBytes(std::uint8_t type, double uid, const QString& nick, std::uint16_t readPort)
{
    std::uint8_t buffer[kCompactHelloBuffer];
    const std::size_t n = BuildCompactHello(type, testsupport::HelloSettings(uid, nick, readPort), buffer, sizeof buffer);
    return Bytes(buffer, buffer + n);
}

// Fields are written only when length is at least 141, the first-chunk header size: a 140-byte
// datagram is too short and the payload starts at 141. Offsets are chunk length 5, file ID 9,
// sender 17, name length 25, file size 26 and total chunks 34. Shorter lengths keep only the kind
// byte, for the truncation cases.
Bytes FirstChunk(std::uint32_t chunkLen, std::uint64_t fileSize, std::uint32_t totalChunks, std::uint8_t nameLen,
                 double fileId = 7.0, double sender = kBobUid, std::size_t length = transfer::kChunkDatagramSize)
{
    Bytes b = Filled(length, R_FILE_FIRST_CHUNK, 0);
    if (length >= 141) {
        LittleEndian::put32(b.data() + 5, chunkLen);
        LittleEndian::putDouble(b.data() + 9, fileId);
        LittleEndian::putDouble(b.data() + 17, sender);
        b[25] = nameLen;
        LittleEndian::put64(b.data() + 26, fileSize);
        LittleEndian::put32(b.data() + 34, totalChunks);
    }
    return b;
}

// Fields are written from 31 bytes, where the next-chunk payload begins. The chunk index at offset
// 1 is fixed at 3, which GoodChunksCarryTheirFields reads back.
Bytes NextChunk(std::uint32_t chunkLen, double fileId = 7.0, double sender = kBobUid,
                std::size_t length = transfer::kChunkDatagramSize)
{
    Bytes b = Filled(length, R_FILE_CHUNK, 0);
    if (length >= 31) {
        LittleEndian::put32(b.data() + 1, 3);
        LittleEndian::put32(b.data() + 5, chunkLen);
        LittleEndian::putDouble(b.data() + 9, fileId);
        LittleEndian::putDouble(b.data() + 17, sender);
    }
    return b;
}

class Dispatch : public ReceiveFixture {
protected:
    void TearDown() override
    {
        CloseSendSocket();
        SetLockOrderViolationHandler(nullptr);
        ReceiveFixture::TearDown();
    }
    // The default source is loopback port 57297; the result is the dispatcher's classification of
    // the datagram.
    DispatchResult FeedBytes(const Bytes& b, platform::Ipv4Endpoint from = {platform::kLoopbackAddress, 57297})
    {
        return FThread->HandleDatagram(b.data(), b.size(), from);
    }
    // Texts of the posted log-line messages, in the order they were posted.
    std::vector<QString> StatusLines()
    {
        std::vector<QString> lines;
        for (const auto* r : Posted(WM_LOG_LINE))
            lines.push_back(static_cast<TextPayload*>(r->payload.get())->Text);
        return lines;
    }
};

// Only the kind byte and the length decide the result; a wrong second byte is still Listed and is
// dropped later by the handler. The accepted lengths are 25 to 525 bytes for a chat part, 131 for
// a receipt, exactly 14 for a chunk request and 16 for a request batch. A first chunk of any
// length goes to the FirstChunk path, and anything over kMaxDatagram is Unlisted.
TEST_F(Dispatch, KindAndLengthPickTheRule)
{
    struct Case {
        const char* name;
        Bytes bytes;
        DispatchResult result;
    } cases[] = {
        {"empty", {}, DispatchResult::Unlisted},
        {"one unknown byte", {0x00}, DispatchResult::Unlisted},
        {"one chat byte", {0xE8}, DispatchResult::Unlisted},
        {"chat part of 24 bytes", Filled(24, 0xE8, 0xE8), DispatchResult::Unlisted},
        {"chat part of 25 bytes", Filled(25, 0xE8, 0xE8), DispatchResult::Listed},
        {"chat part of 525 bytes", Filled(525, 0xE8, 0xE8), DispatchResult::Listed},
        {"chat part of 526 bytes", Filled(526, 0xE8, 0xE8), DispatchResult::Unlisted},
        {"chat part with a wrong second byte", Filled(30, 0xE8, 0x00), DispatchResult::Listed},
        {"receipt of 130 bytes", Filled(130, 0xF8, 0xF8), DispatchResult::Unlisted},
        {"receipt of 131 bytes", Filled(131, 0xF8, 0xF8), DispatchResult::Listed},
        {"receipt of 131 bytes with a wrong second byte", Filled(131, 0xF8, 0x01), DispatchResult::Listed},
        {"next chunk of one byte", {0xF4}, DispatchResult::Listed},
        {"first chunk of one byte", {0xF3}, DispatchResult::FirstChunk},
        {"first chunk whole", FirstChunk(1, 1, 1, 1), DispatchResult::FirstChunk},
        {"chunk request of 13 bytes", Filled(13, 0xE6, 0xE6), DispatchResult::Unlisted},
        {"chunk request of 14 bytes", Filled(14, 0xE6, 0xE6), DispatchResult::Listed},
        {"chunk request of 14 bytes, wrong second byte", Filled(14, 0xE6, 0x00), DispatchResult::Listed},
        {"chunk request of 15 bytes", Filled(15, 0xE6, 0xE6), DispatchResult::Unlisted},
        {"request batch of 15 bytes", Filled(15, 0xF5, 0xF5), DispatchResult::Unlisted},
        {"request batch of 16 bytes", Filled(16, 0xF5, 0xF5), DispatchResult::Listed},
        {"hello of one byte", {0xF6}, DispatchResult::Listed},
        {"hello reply of one byte", {0xF7}, DispatchResult::Listed},
        {"0xF9 is no kind", Filled(208, 0xF9, 0xF9), DispatchResult::Unlisted},
        {"longer than the receive buffer", Filled(kMaxDatagram + 1, 0xE8, 0xE8), DispatchResult::Unlisted},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FeedBytes(c.bytes), c.result) << c.name;
    EXPECT_TRUE(FThread->ChatAssemblies().Entries.size() <= 2u); // only the two well-formed empty parts
    EXPECT_TRUE(g_Peers.empty());
}

// Each whole datagram is cut to every length below the smallest its kind accepts. The cut is
// bounded by its own size too, and none of the cuts may add a peer or write a log line.
TEST_F(Dispatch, EveryTruncationOfEveryKindChangesNothing)
{
    ChatParts text;
    ASSERT_TRUE(BuildChatParts(QByteArray(40, 't'), 3.0, kBobUid, nullptr, text));
    const Bytes whole[] = {
        Bytes(text.Datagrams[0].begin(), text.Datagrams[0].end()),
        HelloBytes(R_HELLO_REPLY, kBobUid, QStringLiteral("Bob"), 47161),
        CompactBytes(R_HELLO_REPLY, kBobUid, QStringLiteral("Bob"), 47161),
        Filled(transfer::kFileReceiptAckSize, 0xF8, 0xF8),
        FirstChunk(1, 1, 1, 1),
        NextChunk(1),
    };
    for (const Bytes& datagram : whole) {
        // Below the smallest length of its kind (for hellos, the compact one's 19 bytes).
        const std::size_t smallest = datagram[0] == R_CHAT_PART ? kChatMinDatagram : 19;
        for (std::size_t cut = 0; cut < std::min(smallest, datagram.size()); ++cut)
            FeedBytes(Bytes(datagram.begin(), datagram.begin() + cut));
    }
    EXPECT_TRUE(g_Peers.empty());
    EXPECT_TRUE(Log().empty());
}

// The dispatcher lists this part by its kind and length alone; the chat handler then drops it
// because of the second byte.
TEST_F(Dispatch, ChatPartWithWrongSecondByteIsDropped)
{
    QByteArray part = ChatPart(5.0, kBobUid, 1, 2, "x");
    part[1] = char(0xE9);
    Feed(part);
    EXPECT_TRUE(FThread->ChatAssemblies().Entries.empty());
}

// Assemblies are keyed by source address without the port. The third part, from another port of
// the LAN host, joins the first entry, which leaves one entry per address.
TEST_F(Dispatch, AChatPartIsCollectedUnderTheAddressItCameFrom)
{
    const QByteArray part = ChatPart(5.0, kBobUid, 1, 2, "x");
    const std::uint32_t lan = 0x0A000002u;
    Feed(part, {lan, 57297});
    Feed(part, {platform::kLoopbackAddress, 57297});
    Feed(part, {lan, 40000}); // another port of the same host: the same sender
    std::vector<std::uint32_t> addresses;
    for (const auto& [key, entry] : FThread->ChatAssemblies().Entries)
        addresses.push_back(key.Address);
    EXPECT_EQ(addresses, (std::vector<std::uint32_t>{lan, platform::kLoopbackAddress}));
}

// The checks run in a fixed order, so each case passes the earlier checks and fails only the one
// it names. Non-finite IDs, a fractional sender and a negative sender fail with no status text.
// The limits are a ChunkLen of 1 to 1060 with 141 + 1060 = 1201 total for a first chunk, 31 + 1170
// = 1201 for a next chunk, and a NameLen of 1 to 99. A size of 0 gets the same message as an
// oversized file, and a resent next chunk may have sender 0.
TEST(ChunkParse, EntryChecksInTheirOrder)
{
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        const char* status;
    } cases[] = {
        {"first: 140 bytes", FirstChunk(1, 1, 1, 1, 7.0, kBobUid, 140), false,
         "Received malformed first chunk: too short for header."},
        {"first: ChunkLen 0", FirstChunk(0, 1, 1, 1), false, "Corrupt first chunk: invalid ChunkLen=0"},
        {"first: ChunkLen 1061", FirstChunk(1061, 1, 1, 1), false, "Corrupt first chunk: invalid ChunkLen=1061"},
        {"first: shorter than its payload", FirstChunk(1060, 1, 1, 1, 7.0, kBobUid, 1200), false,
         "Received malformed first chunk: length out of accepted range."},
        {"first: longer than 1,201", FirstChunk(1, 1, 1, 1, 7.0, kBobUid, 1202), false,
         "Received malformed first chunk: length out of accepted range."},
        {"first: size 0", FirstChunk(1, 0, 1, 1), false, "Incoming file rejected: size exceeds 55 GB limit"},
        {"first: size one above the limit", FirstChunk(1, MaxTransferFileSize() + 1, 1, 1), false,
         "Incoming file rejected: size exceeds 55 GB limit"},
        {"first: TotalChunks 0", FirstChunk(1, 1, 0, 1), false,
         "Corrupt first chunk: invalid TotalChunks=0 (max expected: 50475044)"},
        {"first: NameLen 0", FirstChunk(1, 1, 1, 0), false, "Corrupt first chunk: invalid NameLen=0"},
        {"first: NameLen 100", FirstChunk(1, 1, 1, 100), false, "Corrupt first chunk: invalid NameLen=100"},
        {"first: FileID NaN", FirstChunk(1, 1, 1, 1, kNaN), false, ""},
        {"first: sender UID with a fraction", FirstChunk(1, 1, 1, 1, 7.0, 2.5), false, ""},
        {"first: at the limits", FirstChunk(1060, MaxTransferFileSize(), std::uint32_t(kMaxAnnouncedChunks), 99), true, ""},
        {"first: 142 bytes carry one payload byte", FirstChunk(1, 1, 1, 1, 7.0, kBobUid, 142), true, ""},
        {"next: 30 bytes", NextChunk(1, 7.0, kBobUid, 30), false, "Received malformed next chunk: too short for header."},
        {"next: ChunkLen 1171", NextChunk(1171), false, "Corrupt next chunk: bad ChunkLen=1171"},
        {"next: ChunkLen 1170 needs 1,201 bytes", NextChunk(1170, 7.0, kBobUid, 1200), false,
         "Received malformed next chunk: length out of accepted range."},
        {"next: FileID infinite", NextChunk(1, std::numeric_limits<double>::infinity()), false, ""},
        {"next: resent chunk with sender 0", NextChunk(1170, 7.0, 0.0), true, ""},
        {"next: sender UID negative", NextChunk(1, 7.0, -1.0), false, ""},
    };
    for (const Case& c : cases) {
        FileChunkDatagram chunk;
        QString status;
        EXPECT_EQ(ParseFileChunk(c.bytes.data(), c.bytes.size(), chunk, status) == ChunkParse::Ok, c.ok) << c.name;
        EXPECT_EQ(status.toStdString(), c.status) << c.name;
    }
}

// The first chunk carries the mode byte at 38 and its name from 41, with its payload at 141. The
// next chunk's payload starts at 31. The fractional file ID comes back unchanged.
TEST(ChunkParse, GoodChunksCarryTheirFields)
{
    Bytes first = FirstChunk(5, 5, 1, 3, 20240101.5, kBobUid);
    first[38] = 4;
    std::copy_n("a.b", 3, first.begin() + 41);
    FileChunkDatagram chunk;
    QString status;
    ASSERT_EQ(ParseFileChunk(first.data(), first.size(), chunk, status), ChunkParse::Ok);
    EXPECT_TRUE(chunk.First);
    EXPECT_EQ(chunk.FileID, 20240101.5);
    EXPECT_EQ(chunk.SenderUid, kBobUid);
    EXPECT_EQ(chunk.Mode, 4);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(chunk.NameBytes), chunk.NameLen), QByteArray("a.b"));
    EXPECT_EQ(chunk.Payload, first.data() + 141);
    const Bytes next = NextChunk(9);
    ASSERT_EQ(ParseFileChunk(next.data(), next.size(), chunk, status), ChunkParse::Ok);
    EXPECT_FALSE(chunk.First);
    EXPECT_EQ(chunk.ChunkIndex, 3u);
    EXPECT_EQ(chunk.Payload, next.data() + 31);
}

// The parser's status text is posted as a log line.
TEST_F(Dispatch, RefusedChunksPostTheirStatusLine)
{
    FeedBytes(FirstChunk(0, 1, 1, 1));
    EXPECT_EQ(StatusLines(), (std::vector<QString>{QStringLiteral("Corrupt first chunk: invalid ChunkLen=0")}));
}

// The fake clock fixes the entry's last-seen tick. The entry stores the announced read port 47161,
// not the source port 57297, and the first sight of the UID posts one refresh and one save. A
// later compact hello from the same UID updates the nick but posts neither message again.
TEST_F(Dispatch, NewPeerIsAddedOnceAndAnnounced)
{
    testsupport::FakeClock clock(10000);
    testsupport::FakeClock::Installed installed(clock);
    FeedBytes(HelloBytes(R_HELLO_REPLY, kBobUid, QStringLiteral("Bob"), 47161), {0x7F000002u, 57297});
    {
        CriticalSectionGuard guard(g_PeersLock);
        ASSERT_EQ(g_Peers.count(kBobUid), 1u);
        const PeerEntry& bob = g_Peers[kBobUid];
        EXPECT_EQ(FieldText(bob.NickName), QStringLiteral("Bob"));
        EXPECT_EQ(EndpointOf(bob.Addr), (platform::Ipv4Endpoint{0x7F000002u, 47161}));
        EXPECT_EQ(bob.Active, 1);
    }
    EXPECT_EQ(Posted(WM_PEERS_REFRESH).size(), 1u);
    EXPECT_EQ(Posted(WM_SAVE_PEERS).size(), 1u);
    clock.advance(100);
    FeedBytes(CompactBytes(R_HELLO_REPLY, kBobUid, QStringLiteral("Robert"), 47162));
    EXPECT_EQ(Posted(WM_PEERS_REFRESH).size(), 1u);
    EXPECT_EQ(Posted(WM_SAVE_PEERS).size(), 1u);
    CriticalSectionGuard guard(g_PeersLock);
    EXPECT_EQ(FieldText(g_Peers[kBobUid].NickName), QStringLiteral("Robert"));
}

// Each case differs from a valid hello in one respect, and none of them may create a peer entry.
TEST_F(Dispatch, HellosThatDoNotParseAreDropped)
{
    Bytes cut = HelloBytes(R_HELLO, kBobUid, QStringLiteral("Bob"), 47161);
    cut.resize(207);
    Bytes otherMagic = CompactBytes(R_HELLO, kBobUid, QStringLiteral("Bob"), 47161);
    otherMagic[1] = 0x00;
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"compact hello with another magic", otherMagic},
        {"full hello with UID NaN", HelloBytes(R_HELLO, kNaN, QStringLiteral("Bob"), 47161)},
        {"compact hello with UID 0", CompactBytes(R_HELLO, 0.0, QStringLiteral("Bob"), 47161)},
        {"full hello cut to 207 bytes", cut},
    };
    for (const Case& c : cases) {
        FeedBytes(c.bytes);
        EXPECT_TRUE(g_Peers.empty()) << c.name;
    }
}

// The hello comes from port 40000 but announces 47411. The answer is a compact reply sent to the
// source address at the announced port, carrying the node's own UID. g_WritePort and
// EnsureSendSocket provide the socket the reply leaves on.
TEST_F(Dispatch, HelloIsAnsweredWithACompactReplyAtTheAnnouncedPort)
{
    g_WritePort.store(47297);
    ASSERT_TRUE(EnsureSendSocket());
    peertest::LoopbackReceiver peer(47411);
    ASSERT_TRUE(peer.Ok());
    FeedBytes(HelloBytes(R_HELLO, kBobUid, QStringLiteral("Bob"), 47411), {platform::kLoopbackAddress, 40000});
    const auto got = peer.Collect(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], R_HELLO_REPLY);
    HelloInfo info;
    ASSERT_TRUE(ParseCompactHello(got[0].data(), got[0].size(), info));
    EXPECT_EQ(info.Uid, kOwnUid);
    // A reply is not answered.
    FeedBytes(CompactBytes(R_HELLO_REPLY, kBobUid, QStringLiteral("Bob"), 47411));
    EXPECT_TRUE(peer.Collect(0).empty());
}

// Context 55 has no peer set. An ack for 56 finds no send, and the ack for 55 comes from Bob, who
// is not that send's peer. Neither ack may confirm the send, refresh its activity tick, log or
// post a files refresh.
TEST_F(Dispatch, ReceiptsWithoutTheirSendChangeNothing)
{
    {
        CriticalSectionGuard guard(g_SendLock);
        SendContext context;
        context.FileID = 55.0;
        context.FileName = QStringLiteral("a.txt");
        g_SendContexts[55.0] = context;
    }
    transfer::FileReceiptAck ack;
    ack.ReceiverUid = kBobUid;
    std::uint8_t bytes[transfer::kFileReceiptAckSize];
    const double ids[] = {56.0, 55.0}; // no send, and a send whose peer is not the sender
    for (double id : ids) {
        ack.FileID = id;
        transfer::EncodeFileReceiptAck(ack, bytes);
        FeedBytes(Bytes(bytes, bytes + sizeof bytes));
    }
    CriticalSectionGuard guard(g_SendLock);
    EXPECT_EQ(g_SendContexts[55.0].Confirmed, 0);
    EXPECT_EQ(g_SendContexts[55.0].LastActivityTick, 0u) << "a receipt from elsewhere keeps no send alive";
    EXPECT_TRUE(Log().empty());
    EXPECT_TRUE(Posted(WM_FILES_REFRESH).empty());
}

// An elapsed time of 0 is shown as 0.00 s but computed as 0.001 s, so 1024 bytes, 1 KiB, give 1000
// KiB/s. 1 MiB over 2 s gives 1024 / 2 = 512. A size of 0, or one that reads as negative, gives
// speed 0.
TEST(ReceiptLine, TimeAndSpeed)
{
    struct Case {
        const char* name;
        std::uint32_t elapsed;
        std::uint64_t size;
        const char* time;
        const char* speed;
    } cases[] = {
        {"1 MiB in 2 s", 2000, 1048576, "2.00", "512.00"},
        {"no start tick: 0.001 s", 0, 1024, "0.00", "1000.00"},
        {"empty size gives speed 0", 1500, 0, "1.50", "0.00"},
        {"a size that reads negative gives speed 0", 1000, std::uint64_t(-1), "1.00", "0.00"},
    };
    for (const Case& c : cases) {
        const QString line = ReceiptChatLine(QStringLiteral("2024-01-01 00:00:00"), QStringLiteral("f.bin"),
                                             QStringLiteral("Bob"), c.elapsed, c.size);
        EXPECT_EQ(line, QStringLiteral("2024-01-01 00:00:00 [system]:\r\nFile \"f.bin\" reception confirmed by Bob\r\n"
                                       "Transfer time: ")
                            + QString::fromUtf8(c.time) + QStringLiteral(" s\r\nSpeed: ") + QString::fromUtf8(c.speed)
                            + QStringLiteral(" KiB/s\r\n"))
            << c.name;
    }
    // Nine integer digits stay in fixed form; ten switch to exponent form.
    EXPECT_EQ(FormatFixed9_2(123456789.0), QStringLiteral("123456789.00"));
    EXPECT_EQ(FormatFixed9_2(1234567890.0), QStringLiteral("1.23456789E+09"));
}

// The handler turns a lock-order violation into an exception. Holding g_SentFilesLock while the
// chat handler takes g_PeersLock triggers it. The dispatcher still returns Listed, posts exactly
// one status line, and handles the next part normally once the guard is released.
TEST_F(Dispatch, AnExceptionInAHandlerIsReportedAndTheNextDatagramIsHandled)
{
    SetLockOrderViolationHandler([](const std::string& what) { throw std::runtime_error(what); });
    {
        // The chat handler takes g_PeersLock, which may not nest inside g_SentFilesLock.
        CriticalSectionGuard guard(g_SentFilesLock);
        EXPECT_EQ(Feed(ChatPart(1.0, kBobUid, 1, 1, "lost")), DispatchResult::Listed);
    }
    const auto lines = StatusLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Exception in datagram handler: "))) << lines[0].toStdString();
    Feed(ChatPart(2.0, kBobUid, 1, 1, "next"));
    EXPECT_EQ(ShownTexts().back(), QStringLiteral("next"));
}

} // namespace
