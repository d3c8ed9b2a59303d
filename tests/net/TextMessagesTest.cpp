/*
 * Tests how a chat text is cut into datagrams and sent. Each part has a fixed header followed by
 * up to 500 text bytes, or a sealed frame whose plain part is smaller. Then, over loopback, group
 * and private texts go out through the send socket or an injected send queue. The loopback tests
 * check what reaches the peers and what the window is told. That covers chat lines, memo lines and
 * failure lines, both when the queue refuses a text and when it gives one up later or at the
 * close.
 */
#include "HeldWire.h"
#include "PeerNetTestSupport.h"
#include "ReceiveTestSupport.h"

#include "core/WorkerMessages.h"
#include "crypto/CryptoKeys.h"
#include "crypto/SealedFrame.h"
#include "net/ChatReassembly.h"
#include "net/SendSocket.h"

#include <thread>

namespace {

using namespace receivetest;

// The byte offsets checked here describe the header layout: two fixed bytes, then a 4-byte
// little-endian length at 2, the message id at 6, the sender uid at 14, and single bytes for part
// number, part count and sealed flag at 22 to 24.
TEST(ChatPartHeaderCodec, RoundTripsEveryFieldAtItsOffset)
{
    ChatPartHeader header;
    header.TextLength = 0x01020304;
    header.MessageId = 20240102030405.125;
    header.SenderUid = 123456789.0;
    header.PartNo = 7;
    header.PartCount = 255;
    header.Sealed = 1;
    std::uint8_t bytes[kChatPayloadOffset];
    EncodeChatPartHeader(header, bytes);
    EXPECT_EQ(bytes[0], 0xE8);
    EXPECT_EQ(bytes[1], 0xE8);
    EXPECT_EQ(bytes[2], 0x04); // little-endian text length
    EXPECT_EQ(LittleEndian::getDouble(bytes + 6), header.MessageId);
    EXPECT_EQ(LittleEndian::getDouble(bytes + 14), header.SenderUid);
    EXPECT_EQ(bytes[22], 7);
    EXPECT_EQ(bytes[23], 255);
    EXPECT_EQ(bytes[24], 1);
    ChatPartHeader parsed;
    ASSERT_TRUE(ParseChatPartHeader(bytes, sizeof bytes, parsed));
    EXPECT_EQ(parsed.TextLength, header.TextLength);
    EXPECT_EQ(parsed.MessageId, header.MessageId);
    EXPECT_EQ(parsed.SenderUid, header.SenderUid);
    EXPECT_EQ(parsed.PartNo, header.PartNo);
    EXPECT_EQ(parsed.PartCount, header.PartCount);
    EXPECT_EQ(parsed.Sealed, header.Sealed);
    // Every length shorter than the full header must fail to parse, down to zero, so a truncated
    // datagram is never read past its end.
    for (std::size_t cut = 0; cut < kChatPayloadOffset; ++cut)
        EXPECT_FALSE(ParseChatPartHeader(bytes, cut, parsed)) << "cut to " << cut;
}

// Clears the derived keys after each test, so a sealing test cannot leave keys for the next one.
class ChatParting : public ReceiveFixture {
protected:
    void TearDown() override
    {
        crypto::ClearCryptoKeys();
        ReceiveFixture::TearDown();
    }
};

// From the plain cases the header is 25 bytes, so 500 bytes give 525 and 1 byte gives 26. Sealing
// adds 36 bytes, so 464 plain bytes fill one 500-byte frame. With 465 bytes, one byte spills into
// a second part of 25 + 36 + 1.
TEST_F(ChatParting, PartSizesFollowTheSealing)
{
    ASSERT_TRUE(crypto::DeriveCryptoKeys("parting", 7));
    crypto::SealContext seal{};
    crypto::InitSealContext(seal);
    struct Case {
        const char* name;
        int bytes;
        bool sealed;
        std::vector<int> datagramSizes;
    } cases[] = {
        {"500 plain bytes: one part of 525", 500, false, {525}},
        {"501 plain bytes: 500 and 1", 501, false, {525, 26}},
        {"one byte", 1, false, {26}},
        {"464 sealed bytes: one part with a 500-byte frame", 464, true, {525}},
        {"465 sealed bytes: two parts", 465, true, {525, 25 + 36 + 1}},
    };
    for (const Case& c : cases) {
        ChatParts parts;
        // A null seal context builds plain parts; a context builds sealed parts.
        ASSERT_TRUE(BuildChatParts(QByteArray(c.bytes, 'q'), 1.0, kOwnUid, c.sealed ? &seal : nullptr, parts)) << c.name;
        std::vector<int> sizes;
        for (const QByteArray& d : parts.Datagrams)
            sizes.push_back(int(d.size()));
        EXPECT_EQ(sizes, c.datagramSizes) << c.name;
        EXPECT_TRUE(parts.FailedParts.empty()) << c.name;
    }
}

// A part count has to fit the one-byte count field, so 255 × 500 bytes is the longest plain text.
// One byte more would need a 256th part and nothing is built. An empty text is refused as well.
TEST_F(ChatParting, TextsBeyond255PartsOrEmptyAreNotBuilt)
{
    struct Case {
        const char* name;
        int bytes;
        bool built;
    } cases[] = {
        {"empty", 0, false},
        {"exactly 255 parts", 255 * 500, true},
        {"one byte more", 255 * 500 + 1, false},
    };
    for (const Case& c : cases) {
        ChatParts parts;
        EXPECT_EQ(BuildChatParts(QByteArray(c.bytes, 'x'), 1.0, kOwnUid, nullptr, parts), c.built) << c.name;
        EXPECT_EQ(parts.Datagrams.size(), c.built ? 255u : 0u) << c.name;
    }
}

TEST_F(ChatParting, EachPartIsSealedWithItsIndexAsSequence)
{
    ASSERT_TRUE(crypto::DeriveCryptoKeys("sequence", 8));
    crypto::SealContext seal{};
    crypto::InitSealContext(seal);
    ChatParts parts;
    // 464 sealed bytes fill exactly one part, so three times that gives exactly three parts.
    ASSERT_TRUE(BuildChatParts(QByteArray(464 * 3, 's'), 9.0, kOwnUid, &seal, parts));
    ASSERT_EQ(parts.Datagrams.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto* frame = reinterpret_cast<const std::uint8_t*>(parts.Datagrams[i].constData()) + kChatPayloadOffset;
        const std::size_t length = std::size_t(parts.Datagrams[i].size()) - kChatPayloadOffset;
        std::uint8_t plain[kChatMaxPayload];
        std::size_t plainLength = 0;
        // The part's index is its sequence: opening with i succeeds and with i + 1 fails, so parts
        // cannot be swapped or replayed under another index.
        EXPECT_TRUE(crypto::OpenFrame(frame, length, plain, sizeof plain, plainLength, seal.Nonce, i)) << i;
        EXPECT_FALSE(crypto::OpenFrame(frame, length, plain, sizeof plain, plainLength, seal.Nonce, i + 1)) << i;
        // Byte 24 is the sealed flag of the header.
        EXPECT_EQ(parts.Datagrams[i][24], 1);
    }
    // Keys replaced after the context was made: no part seals, each is reported.
    ASSERT_TRUE(crypto::DeriveCryptoKeys("replaced", 8));
    // The build still reports true with the replaced keys; the failures show up in FailedParts.
    // Those are numbered from 1 here, since 500 sealed bytes make two parts, 464 and 36.
    ASSERT_TRUE(BuildChatParts(QByteArray(500, 's'), 9.0, kOwnUid, &seal, parts));
    EXPECT_EQ(parts.FailedParts, (std::vector<int>{1, 2}));
}

TEST_F(ChatParting, TextEndsAtItsFirstZero)
{
    // Everything from the first zero character on is dropped; the four-byte UTF-8 character shows
    // that the length is counted in bytes, not in characters.
    EXPECT_EQ(ChatTextBytes(QStringLiteral("ab") + QChar(0) + QStringLiteral("cd")), QByteArray("ab"));
    EXPECT_EQ(ChatTextBytes(QString::fromUtf8("\xF0\x9F\x98\x80")).size(), 4);
}

TEST(ChatTrim, StripsBlanksAndControlsAtBothEnds)
{
    // Every character at or below space is stripped from both ends, while no-break space is kept
    // as text. A text of only blanks comes out empty.
    struct Case {
        const char* name;
        QString in;
        QString out;
    } cases[] = {
        {"spaces and line breaks", QStringLiteral(" \r\n hi there \t\r\n"), QStringLiteral("hi there")},
        {"only blanks", QStringLiteral(" \t \r\n"), QString()},
        {"no-break space is kept", QString(QChar(0xA0)) + QStringLiteral("x"), QString(QChar(0xA0)) + QStringLiteral("x")},
        {"controls below space go", QString(QChar(1)) + QStringLiteral("x") + QChar(0x1F), QStringLiteral("x")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TrimBlanks(c.in), c.out) << c.name;
}

// Sending over loopback: the node's send socket on a write port, peers that
// listen on loopback receivers.
class TextSending : public ChatParting {
protected:
    // Only the port is set here; each test either opens the socket itself or relies on the send
    // functions to open it.
    void SetUp() override
    {
        ChatParting::SetUp();
        g_WritePort.store(47297);
    }
    void TearDown() override
    {
        CloseSendSocket();
        ChatParting::TearDown();
    }
};

TEST_F(TextSending, GroupTextGoesToEveryActivePeerAndComesBackWhole)
{
    peertest::LoopbackReceiver alice(47401), bob(47402), gone(47403);
    ASSERT_TRUE(alice.Ok() && bob.Ok() && gone.Ok());
    AddPeer(3000.0, QStringLiteral("Alice"), true, platform::kLoopbackAddress, 47401);
    AddPeer(kBobUid, QStringLiteral("Bob"), true, platform::kLoopbackAddress, 47402);
    AddPeer(4000.0, QStringLiteral("Gone"), false, platform::kLoopbackAddress, 47403);
    const QString text = QString(700, QLatin1Char('g')) + QString::fromUtf8("\xF0\x9F\x8C\x8D");
    // 700 one-byte characters plus one four-byte character make 704 bytes, which is two parts of
    // 500 and 204. Sent to the two active peers that makes 4; the inactive peer gets nothing.
    EXPECT_EQ(SendGroupText(text), 4); // two parts to two active peers
    const auto got = bob.Collect(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(alice.Collect(2).size(), 2u);
    EXPECT_TRUE(gone.Collect(0).empty());
    // The datagrams Bob got are fed back into this node's receive path, which puts the text back
    // together from its parts.
    for (const auto& d : got)
        Feed(QByteArray(reinterpret_cast<const char*>(d.data()), qsizetype(d.size())));
    // Sent by this node, so it shows as its own text coming back.
    EXPECT_EQ(Log().back().mid(19), QStringLiteral(" [(-- YOU --)]:\r\n") + text + QStringLiteral("\r\n"));
}

TEST_F(TextSending, GroupTextResults)
{
    // Zero means nothing was sent: no active peer, an empty text, or a text too long to part. -1
    // means the socket could not be had.
    EXPECT_EQ(SendGroupText(QStringLiteral("nobody listens")), 0);
    AddPeer(kBobUid, QStringLiteral("Bob"), true, platform::kLoopbackAddress, 47402);
    EXPECT_EQ(SendGroupText(QString()), 0);
    EXPECT_EQ(SendGroupText(QString(255 * 500 + 1, QLatin1Char('l'))), 0);
    CloseSendSocket();
    // With the socket closed and its write port held by another receiver, the socket cannot be
    // opened again, so the send fails with -1.
    peertest::LoopbackReceiver squatter(47297); // the write port is taken
    ASSERT_TRUE(squatter.Ok());
    EXPECT_EQ(SendGroupText(QStringLiteral("x")), -1);
}

TEST_F(TextSending, PrivateTextOutcomes)
{
    peertest::LoopbackReceiver bob(47402);
    ASSERT_TRUE(bob.Ok());
    AddPeer(kBobUid, QStringLiteral("Bob"), true, platform::kLoopbackAddress, 47402);
    AddPeer(4000.0, QStringLiteral("Gone"), false, platform::kLoopbackAddress, 47403);

    // The text is trimmed before anything else, so a text of blanks is reported as NoText and
    // never reaches a peer.
    PrivateTextResult blank = SendPrivateText(kBobUid, QStringLiteral(" \r\n "));
    EXPECT_EQ(blank.Result, PrivateTextResult::NoText);
    EXPECT_EQ(blank.MemoLines, QStringList{QStringLiteral("No message to selective send.")});

    // An inactive peer and an unknown uid both give PeerInactive, and no chat line is logged for
    // either.
    EXPECT_EQ(SendPrivateText(4000.0, QStringLiteral("hi")).Result, PrivateTextResult::PeerInactive);
    EXPECT_EQ(SendPrivateText(5555.0, QStringLiteral("hi")).Result, PrivateTextResult::PeerInactive);
    EXPECT_TRUE(Log().empty());

    // No socket: every part fails and no chat line is made.
    // The code shown is that of the failed send (no socket), not one left
    // from an earlier call.
    CloseSendSocket();
    platform::SetLastSocketError(platform::WSAEADDRINUSE);
    // Each part fails with no socket, so the result carries the error memo line plus the summary
    // line, and no chat line is logged.
    PrivateTextResult failed = SendPrivateText(kBobUid, QStringLiteral("hello"));
    EXPECT_EQ(failed.Result, PrivateTextResult::PartsFailed);
    ASSERT_EQ(failed.MemoLines.size(), 2);
    EXPECT_EQ(failed.MemoLines[0], QStringLiteral("Selective send failed, WSA=10038"));
    EXPECT_EQ(failed.MemoLines[1], QStringLiteral("Some parts of the message failed to send."));
    EXPECT_TRUE(Log().empty());

    ASSERT_TRUE(EnsureSendSocket());
    // Messages posted so far are drained and cleared, so the refresh count below counts only this
    // send.
    FSink->Drain();
    FSink->Messages.clear();
    PrivateTextResult sent = SendPrivateText(kBobUid, QStringLiteral("  hello Bob\r\n"));
    EXPECT_EQ(sent.Result, PrivateTextResult::Sent);
    EXPECT_TRUE(sent.MemoLines.isEmpty());
    EXPECT_EQ(Log().back().mid(19), QStringLiteral(" (You to Bob):\r\nhello Bob\r\n"));
    EXPECT_EQ(Posted(WM_CHAT_REFRESH).size(), 1u);
    // Bob receives the trimmed text: after the header there is only "hello Bob".
    const auto got = bob.Collect(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(got[0].data()) + kChatPayloadOffset,
                         qsizetype(got[0].size() - kChatPayloadOffset)),
              QByteArray("hello Bob"));
}

// A text the send queue cannot take says so, in the window, instead of
// vanishing: the group text whole or not at all, the private one part by part.
TEST_F(TextSending, ATextTheSendQueueCannotTakeShowsTheFailure)
{
    ASSERT_TRUE(EnsureSendSocket());
    sendtest::HeldWire wire; // a socket that takes nothing
    OutboundDatagrams::Limits limits;
    limits.Entries = 3;
    OutboundDatagrams queue(wire, limits);
    // PutBack's destructor puts the default queue back even when an ASSERT ends the test early, so
    // later tests do not send into this held queue.
    UseSendQueue(&queue);
    struct PutBack {
        ~PutBack() { UseSendQueue(nullptr); }
    } putBack;
    AddPeer(3000.0, QStringLiteral("Alice"), true, platform::kLoopbackAddress, 47401);
    AddPeer(kBobUid, QStringLiteral("Bob"), true, platform::kLoopbackAddress, 47402);

    // Four parts to two peers: one part more than there is room for.
    EXPECT_EQ(SendGroupText(QString(1800, QLatin1Char('g'))), 0);
    EXPECT_EQ(queue.Stats().Queued, 0u) << "no peer gets half a text";
    QStringList lines;
    for (const auto* r : Posted(WM_LOG_LINE))
        lines << static_cast<TextPayload*>(r->payload.get())->Text;
    EXPECT_TRUE(lines.contains(QStringLiteral("Some parts of the message failed to send."))) << lines.join('|').toStdString();

    // Four parts to Bob: three are held for the socket, the fourth is refused.
    const PrivateTextResult result = SendPrivateText(kBobUid, QString(1800, QLatin1Char('p')));
    EXPECT_EQ(result.Result, PrivateTextResult::PartsFailed);
    EXPECT_EQ(result.MemoLines, (QStringList{QStringLiteral("Selective send failed, WSA=10035"),
                                             QStringLiteral("Some parts of the message failed to send.")}));
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(queue.Stats().Queued, 3u);
    // Stop ends the queue's thread while the held wire still takes nothing, before the fixture
    // closes the socket.
    ASSERT_TRUE(queue.Stop(10000));
}

// A text taken by the queue and given up later is not left standing as
// sent: the failure is shown for that text and each peer, once, whether the
// link took nothing for the give-up time or the node closed first.
TEST_F(TextSending, AQueuedTextGivenUpLaterShowsItsFailure)
{
    ASSERT_TRUE(EnsureSendSocket());
    sendtest::HeldWire wire;
    OutboundDatagrams::Limits limits;
    limits.GiveUpMs = 50;
    OutboundDatagrams queue(wire, limits);
    UseSendQueue(&queue);
    struct PutBack {
        ~PutBack() { UseSendQueue(nullptr); }
    } putBack;
    AddPeer(3000.0, QStringLiteral("Alice"), true, platform::kLoopbackAddress, 47401);
    AddPeer(kBobUid, QStringLiteral("Bob"), true, platform::kLoopbackAddress, 47402);

    // Two parts, both given up: one line for the text and the peer.
    const QString text = QStringLiteral("see you at noon\r\n") + QString(600, QLatin1Char('x'));
    // Being taken by the queue counts as Sent, so the chat line stands even though the held wire
    // will never take the parts.
    ASSERT_EQ(SendPrivateText(kBobUid, text).Result, PrivateTextResult::Sent) << "taken: the chat line stands";
    // The failure line quotes the text's first line cut with an ellipsis, not the whole text.
    const QString line = QStringLiteral("Some parts of the message failed to send. (You to Bob): see you at noon\u2026");
    const auto failureLines = [&] {
        std::size_t n = 0;
        for (const auto* r : Posted(WM_LOG_LINE))
            n += static_cast<TextPayload*>(r->payload.get())->Text == line;
        return n;
    };
    // Polls for up to 500 × 10 ms for both parts to pass the 50 ms give-up time.
    for (int i = 0; i < 500 && queue.Stats().Dropped < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(queue.Stats().Dropped, 2u);
    // Delivers what the give-up posted, so that one line for the two parts can be counted.
    FSink->Drain();
    EXPECT_EQ(failureLines(), 1u);

    // The close: what is left is named in one line, each text once.
    ASSERT_GT(SendGroupText(QStringLiteral("bye all")), 0);
    ASSERT_EQ(SendPrivateText(kBobUid, QStringLiteral("bye Bob")).Result, PrivateTextResult::Sent);
    QString unsent;
    // Whatever is still queued when the 30 ms deadline passes is named in one line. The group text
    // is listed once with both its peers and the private text is listed once, not once per part or
    // target.
    DrainSendQueueForClose(std::chrono::steady_clock::now() + std::chrono::milliseconds(30), unsent);
    EXPECT_EQ(unsent, QStringLiteral("Some parts of the message failed to send before the close: "
                                     "(You to Bob, Alice): bye all; (You to Bob): bye Bob"));
}

} // namespace
