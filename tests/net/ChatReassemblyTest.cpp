/*
 * Tests the receiving side of chat, which collects the numbered parts of each text and shows the
 * text once it is whole. Each test builds datagrams with ChatPart or BuildChatParts, optionally
 * seals them, and hands them to Feed. They land in the receiver thread's table, which keys each
 * text by message id, sender and address. Once a text is whole it becomes a time-stamped line in
 * the message log, and a refresh and sometimes a notification are posted to the owner. A fake
 * clock lets the age-based pruning run without real waiting.
 */
#include "PeerNetTestSupport.h"
#include "ReceiveTestSupport.h"

#include "core/WorkerMessages.h"
#include "crypto/CryptoKeys.h"
#include "crypto/SealedFrame.h"
#include "net/ChatReassembly.h"
#include "net/NetGlobals.h"
#include "net/OwnTextIds.h"
#include "net/SendSocket.h"
#include "net/TextMessages.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

namespace {

using namespace receivetest;

// The receiver's table of texts being collected.
class ChatTexts : public ReceiveFixture {
protected:
    // Returns the live table by reference, so tests can count, inspect or clear the entries
    // directly.
    std::map<ChatKey, ChatAssembly>& Texts() { return FThread->ChatAssemblies().Entries; }
    // Texts waiting under `id`, from any sender.
    std::size_t Waiting(double id)
    {
        // A ChatKey also holds the sender and the address, so one id can have several entries;
        // this counts them all.
        return std::size_t(std::count_if(Texts().begin(), Texts().end(),
                                         [id](const auto& text) { return text.first.MessageId == id; }));
    }
    // Runs one pruning pass directly, as the receive loop would between datagrams.
    void Prune() { PruneChatAssembly(FThread->ChatAssemblies()); }
};

class ChatReassembly : public ChatTexts {
protected:
    // The base fixture is set up before the fake clock is installed, and torn down after it is
    // removed, so that fixture setup sees the real clock.
    void SetUp() override
    {
        ChatTexts::SetUp();
        FInstalled = std::make_unique<testsupport::FakeClock::Installed>(FClock);
    }
    void TearDown() override
    {
        FInstalled.reset();
        // Clears keys a test derived, so later tests start without keys and with their own Encrypt
        // setting.
        crypto::ClearCryptoKeys();
        ChatTexts::TearDown();
    }
    // The wall time set here is what LabelsRefreshAndNotifications expects in each line's time
    // stamp.
    testsupport::FakeClock FClock{5000, 1704067200LL * 1000000000LL};
    std::unique_ptr<testsupport::FakeClock::Installed> FInstalled;
};

// Each case checks two things: the log grows by exactly one line on the arrival that completes the
// text, and the parts join in part-number order whatever order they came in.
TEST_F(ChatReassembly, PartsInAnyOrderShowOnceInPartOrder)
{
    struct Case {
        const char* name;
        std::vector<int> order; // part numbers as they arrive
        int shownAfter;         // arrivals until the text shows
    } cases[] = {
        {"in order", {1, 2, 3}, 3},
        {"3, 1, 2", {3, 1, 2}, 3},
        {"a repeated part neither counts twice nor completes early", {2, 2, 3, 3, 1}, 5},
        {"one part", {1}, 1},
    };
    // Each case adds one to the id, so no case can reuse an entry another case left behind.
    double id = 20240101000000.0;
    for (const Case& c : cases) {
        id += 1;
        // Takes the part count from the highest part number in the case, for example 3 for {2, 2,
        // 3, 3, 1}.
        const int count = *std::max_element(c.order.begin(), c.order.end());
        const std::size_t before = Log().size();
        for (std::size_t i = 0; i < c.order.size(); ++i) {
            const int n = c.order[i];
            Feed(ChatPart(id, kBobUid, n, count, "p" + QByteArray::number(n)));
            // For {2, 2, 3, 3, 1}, shownAfter is 5, so the log must stay unchanged until the fifth
            // arrival (part 1). It must then be exactly one line longer, not two.
            EXPECT_EQ(Log().size(), before + (int(i) + 1 >= c.shownAfter ? 1 : 0)) << c.name << " arrival " << i;
        }
        QString expected;
        for (int n = 1; n <= count; ++n)
            expected += QStringLiteral("p") + QString::number(n);
        EXPECT_EQ(ShownTexts().back(), expected) << c.name;
        // A completed text must leave no entry behind in the table.
        EXPECT_EQ(Waiting(id), 0u) << c.name;
    }
}

// Each bad field alone must stop the part before it is stored; a stored part would leave an entry
// in the table.
TEST_F(ChatReassembly, MalformedPartsAreDroppedUnseen)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double id;
        double sender;
        int partNo;
        int partCount;
    } cases[] = {
        {"part count 0", 1.0, kBobUid, 1, 0},
        {"part number 0", 2.0, kBobUid, 0, 2},
        {"part number above the count", 3.0, kBobUid, 3, 2},
        {"message id NaN", nan, kBobUid, 1, 1},
        {"message id infinite", inf, kBobUid, 1, 1},
        {"sender UID NaN", 4.0, nan, 1, 1},
        {"sender UID negative", 5.0, -7.0, 1, 1},
        {"sender UID with a fraction", 6.0, 7.5, 1, 1},
        {"sender UID above 2^31-1", 7.0, 2147483648.0, 1, 1},
    };
    for (const Case& c : cases) {
        Feed(ChatPart(c.id, c.sender, c.partNo, c.partCount, "x"));
        EXPECT_TRUE(Texts().empty()) << c.name;
        EXPECT_TRUE(Log().empty()) << c.name;
    }
}

// Parts keep whatever count they arrive with, and the latest count decides when the text is whole.
TEST_F(ChatReassembly, ACountThatShrankDoesNotCompleteWithPartsMissing)
{
    const double id = 42.0;
    Feed(ChatPart(id, kBobUid, 3, 5, "c"));
    Feed(ChatPart(id, kBobUid, 4, 5, "d"));
    // Three parts stored, count now 2, but part 1 never came.
    Feed(ChatPart(id, kBobUid, 2, 2, "b"));
    // Parts 2, 3 and 4 are stored and the count is now 2, but part 1 is missing, so nothing may
    // show yet.
    EXPECT_TRUE(Log().empty());
    Feed(ChatPart(id, kBobUid, 1, 2, "a"));
    ASSERT_EQ(Log().size(), 1u);
    // With count 2, only parts 1 and 2 are joined; the stored parts 3 and 4 lie beyond the count
    // and are not shown.
    EXPECT_EQ(ShownTexts().back(), QStringLiteral("ab"));
}

TEST_F(ChatReassembly, CharactersOutsideTheBmpSplitAcrossPartsShowWhole)
{
    // 499 ASCII bytes put the 4-byte emoji across the 500-byte border, and a
    // 3-byte character straddles the next border.
    const QString text = QString(499, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x98\x80") + QString(497, QLatin1Char('b'))
                         + QString::fromUtf8("\xE2\x82\xAC") + QStringLiteral("end");
    ChatParts parts;
    ASSERT_TRUE(BuildChatParts(text.toUtf8(), 77.0, kBobUid, nullptr, parts));
    ASSERT_EQ(parts.Datagrams.size(), 3u);
    // Feeds the parts out of order, so the text is whole only after the middle part comes. The
    // shown text must still match the original exactly.
    Feed(parts.Datagrams[2]);
    Feed(parts.Datagrams[0]);
    Feed(parts.Datagrams[1]);
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(ShownTexts().back(), text);
}

// In each case the expected text is QString::fromUtf8 applied to the joined bytes. The receiver
// must therefore decode the whole text at once, not each part separately.
TEST_F(ChatReassembly, BytesThatAreNotCleanUtf8DecodeAsQtDecodesThemInLineAndNotification)
{
    AddPeer(kBobUid, QStringLiteral("Bob"));
    struct Case {
        const char* name;
        QByteArray first;
        QByteArray second; // empty: a one-part text
    } cases[] = {
        {"a stray continuation byte", QByteArray("a\x80z"), {}},
        {"a sequence cut off at the end", QByteArray("abc\xE2\x82"), {}},
        {"a sequence cut off at the end of the last part", QByteArray("abc"), QByteArray("d\xF0\x9F\x98")},
        {"a byte order mark in front", QByteArray("\xEF\xBB\xBFhi"), {}},
        {"an overlong zero and a surrogate", QByteArray("\xC0\x80-\xED\xA0\x80"), QByteArray("x")},
        {"a zero byte", QByteArray("a\0b", 3), QByteArray("\xFF")},
        {"sixty units of two-byte characters and one cut", QByteArray("\xC3\xA9").repeated(61) + "\xC3", {}},
    };
    double id = 500.0;
    for (const Case& c : cases) {
        // Drains and clears the sink, so Posted sees only what this case posts.
        FSink->Drain();
        FSink->Messages.clear();
        ++id;
        if (c.second.isEmpty()) {
            Feed(ChatPart(id, kBobUid, 1, 1, c.first));
        } else {
            // Two-part cases feed part 2 first, so their bytes are joined in part order before
            // they are decoded.
            Feed(ChatPart(id, kBobUid, 2, 2, c.second));
            Feed(ChatPart(id, kBobUid, 1, 2, c.first));
        }
        const QString expected = QString::fromUtf8(c.first + c.second);
        ASSERT_FALSE(Log().empty()) << c.name;
        // mid(19) skips the 19-character time stamp, such as "2024-01-01 00:00:00"; the rest is
        // the label line and the text.
        EXPECT_EQ(Log().back().mid(19), QStringLiteral(" [Bob]:\r\n") + expected + QStringLiteral("\r\n")) << c.name;
        const auto notes = Posted(WM_SHOW_NOTIFICATION);
        ASSERT_EQ(notes.size(), 1u) << c.name;
        auto* record = dynamic_cast<NotificationRecord*>(notes[0]->payload.get());
        ASSERT_NE(record, nullptr) << c.name;
        EXPECT_EQ(record->Text, ChatNotificationText(QStringLiteral("Bob"), expected)) << c.name;
    }
}

// Three texts in a row. The second and third must carry none of the bytes an earlier, longer text
// left behind.
TEST_F(ChatReassembly, AShortTextAfterALongOneShowsOnlyItsOwnBytes)
{
    const QByteArray longText(1400, 'L');
    ChatParts parts;
    ASSERT_TRUE(BuildChatParts(longText, 90.0, kBobUid, nullptr, parts));
    for (const QByteArray& d : parts.Datagrams)
        Feed(d);
    Feed(ChatPart(91.0, kBobUid, 2, 2, "t"));
    Feed(ChatPart(91.0, kBobUid, 1, 2, "shor"));
    // A single part with no bytes is still a complete text and shows as an empty string.
    Feed(ChatPart(92.0, kBobUid, 1, 1, ""));
    const std::vector<QString> shown = ShownTexts();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], QString::fromLatin1(longText));
    EXPECT_EQ(shown[1], QStringLiteral("short"));
    EXPECT_EQ(shown[2], QString());
}

TEST_F(ChatReassembly, SealedPartsOpenOnlyWithTheKeyAndTheirOwnSequence)
{
    // Keys must be derived before InitSealContext, so that the frames are sealed with the secret
    // the receiver holds.
    ASSERT_TRUE(crypto::DeriveCryptoKeys("shared secret", 13));
    crypto::SealContext seal{};
    crypto::InitSealContext(seal);
    // Seals the bytes with the given sequence number. ChatPart's trailing 1 is passed here only
    // for sealed frames.
    auto sealedPart = [&](double id, int partNo, int count, std::uint32_t seq, const QByteArray& plain) {
        std::uint8_t frame[kChatMaxPayload];
        std::size_t length = 0;
        EXPECT_TRUE(crypto::SealFrame(seal, seq, reinterpret_cast<const std::uint8_t*>(plain.constData()),
                                      std::size_t(plain.size()), frame, sizeof frame, length));
        return ChatPart(id, kBobUid, partNo, count, QByteArray(reinterpret_cast<const char*>(frame), qsizetype(length)), 1);
    };
    struct Case {
        const char* name;
        // A part must carry its part number minus one as its sequence; any other value makes only
        // that part fail.
        std::uint32_t seqOfPart2; // part 2 must carry 1
        const char* shown;
    } cases[] = {
        {"sequence = part number - 1", 1, "onetwo"},
        {"sequence of another part", 0, "one[Decryption Failed]"},
        {"sequence beyond the text", 7, "one[Decryption Failed]"},
    };
    double id = 500.0;
    for (const Case& c : cases) {
        ++id;
        Feed(sealedPart(id, 1, 2, 0, "one"));
        Feed(sealedPart(id, 2, 2, c.seqOfPart2, "two"));
        EXPECT_EQ(ShownTexts().back(), QString::fromUtf8(c.shown)) << c.name;
    }

    // A node with another pass phrase cannot open them.
    const QByteArray first = sealedPart(900.0, 1, 1, 0, "hidden");
    ASSERT_TRUE(crypto::DeriveCryptoKeys("other secret", 12));
    Feed(first);
    EXPECT_EQ(ShownTexts().back(), QStringLiteral("[Decryption Failed]"));
    // And a node without keys neither.
    crypto::InitSealContext(seal);
    const QByteArray second = sealedPart(901.0, 1, 1, 0, "hidden");
    crypto::ClearCryptoKeys();
    Feed(second);
    EXPECT_EQ(ShownTexts().back(), QStringLiteral("[Decryption Failed]"));
    // A frame cut below its overhead.
    Feed(ChatPart(902.0, kBobUid, 1, 1, QByteArray(20, 'z'), 1));
    EXPECT_EQ(ShownTexts().back(), QStringLiteral("[Decryption Failed]"));
}

TEST_F(ChatReassembly, PlainTextWhileEncryptingIsMarkedAtItsFirstArrivingPart)
{
    {
        // The guard is scoped so that the settings lock is released before any part is fed.
        CriticalSectionGuard guard(g_SettingsLock);
        g_AppSettings.Encrypt = 1;
    }
    Feed(ChatPart(60.0, kBobUid, 2, 2, "two"));
    Feed(ChatPart(60.0, kBobUid, 1, 2, "one"));
    // Part 2 arrived first, so the marker is attached to "two" and not to the first part shown.
    EXPECT_EQ(ShownTexts().back(), QStringLiteral("one!-UNENCRYPTED-! two"));
}

// The refresh wParam is 1 only when the sender is this node's UID and the id is one MakeOwnTextId
// gave out. Texts under this node's UID never raise a notification.
TEST_F(ChatReassembly, LabelsRefreshAndNotifications)
{
    AddPeer(kBobUid, QStringLiteral("Bob"));
    struct Case {
        const char* name;
        double sender;
        bool sentByThisNode; // the message id is one this node gave its own text
        const char* label;
        std::intptr_t refreshWParam;
        bool notified;
    } cases[] = {
        {"a known peer", kBobUid, false, "Bob", 0, true},
        {"a UID the table does not hold", 3333.0, false, "unknown", 0, true},
        {"sender UID 0", 0.0, false, "unknown", 0, true},
        {"the node's own group text", kOwnUid, true, "(-- YOU --)", 1, false},
        // Another host can write this node's UID, not the id of a text it sent:
        // what the person types stays.
        {"our UID on a text this node never sent", kOwnUid, false, "(-- YOU --)", 0, false},
        {"another UID on an id this node sent", kBobUid, true, "Bob", 0, true},
    };
    double id = 10.0;
    for (const Case& c : cases) {
        FSink->Drain();
        FSink->Messages.clear();
        // MakeOwnTextId records the id, so the receiver can recognise the text as its own when it
        // comes back.
        const double messageId = c.sentByThisNode ? MakeOwnTextId() : ++id;
        Feed(ChatPart(messageId, c.sender, 1, 1, "<b>hi</b>"));
        const QString line = Log().back();
        // The text is shown as received; the <b> tags are neither stripped nor escaped.
        EXPECT_EQ(line.mid(19), QStringLiteral(" [") + QString::fromUtf8(c.label) + QStringLiteral("]:\r\n<b>hi</b>\r\n"))
            << c.name;
        // Every line begins with the fake clock's wall time.
        EXPECT_EQ(line.left(19), QStringLiteral("2024-01-01 00:00:00")) << c.name;
        const auto refresh = Posted(WM_CHAT_REFRESH);
        ASSERT_EQ(refresh.size(), 1u) << c.name;
        EXPECT_EQ(refresh[0]->wParam, c.refreshWParam) << c.name;
        const auto notes = Posted(WM_SHOW_NOTIFICATION);
        ASSERT_EQ(notes.size(), c.notified ? 1u : 0u) << c.name;
        if (c.notified) {
            auto* record = dynamic_cast<NotificationRecord*>(notes[0]->payload.get());
            ASSERT_NE(record, nullptr);
            EXPECT_TRUE(record->Title.isEmpty());
            EXPECT_TRUE(record->Badge);
            // The notification reads label, " : ", then the text; it has an empty title and a
            // badge set.
            EXPECT_EQ(record->Text, QString::fromUtf8(c.label) + QStringLiteral(" : <b>hi</b>")) << c.name;
        }
    }
}

// What this node sends to its own entry comes back over loopback as the
// group text does; each text that went out empties what the person types.
TEST_F(ChatReassembly, TextsThisNodeSentEmptyTheInputWhenTheyComeBack)
{
    // Each case sends exactly one datagram to the loopback receiver. That datagram is then fed
    // back in, as if the network had returned it.
    g_WritePort.store(47297);
    peertest::LoopbackReceiver self(47404);
    ASSERT_TRUE(self.Ok());
    AddPeer(kOwnUid, QStringLiteral("me"), true, platform::kLoopbackAddress, 47404);
    struct Case {
        const char* name;
        std::function<void()> send;
    } cases[] = {
        {"group text", [] { EXPECT_EQ(SendGroupText(QStringLiteral("to all")), 1); }},
        {"private text to the own entry",
         [] { EXPECT_EQ(SendPrivateText(kOwnUid, QStringLiteral("to me")).Result, PrivateTextResult::Sent); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FSink->Drain();
        FSink->Messages.clear();
        c.send();
        const auto got = self.Collect(1);
        ASSERT_EQ(got.size(), 1u);
        Feed(QByteArray(reinterpret_cast<const char*>(got[0].data()), qsizetype(got[0].size())));
        const auto refresh = Posted(WM_CHAT_REFRESH);
        ASSERT_FALSE(refresh.empty());
        EXPECT_EQ(refresh.back()->wParam, 1);
    }
    // Closes the socket the sends opened, so no other test inherits it.
    CloseSendSocket();
}

// Bob got our private text; sent back to us under our UID it is not ours
// coming back: what the person types stays.
TEST_F(ChatReassembly, APrivateTextAPeerSendsBackUnderOurUidEmptiesNothing)
{
    g_WritePort.store(47297);
    peertest::LoopbackReceiver bob(47405);
    ASSERT_TRUE(bob.Ok());
    AddPeer(kBobUid, QStringLiteral("Bob"), true, platform::kLoopbackAddress, 47405);
    ASSERT_TRUE(EnsureSendSocket());
    ASSERT_EQ(SendPrivateText(kBobUid, QStringLiteral("to bob")).Result, PrivateTextResult::Sent);
    const auto got = bob.Collect(1);
    ASSERT_EQ(got.size(), 1u);
    FSink->Drain();
    FSink->Messages.clear();
    Feed(QByteArray(reinterpret_cast<const char*>(got[0].data()), qsizetype(got[0].size())));
    const auto refresh = Posted(WM_CHAT_REFRESH);
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0]->wParam, 0);
    CloseSendSocket();
}

// Checks that only the latest kOwnTextIdsKept ids are held, and that each can be taken only once.
TEST(OwnTextIds, EachOfTheLatestIdsGivenOutIsTakenOnce)
{
    const double first = MakeOwnTextId();
    const double second = MakeOwnTextId();
    EXPECT_FALSE(TakeOwnTextId(first - 1.0)) << "an id a second earlier was never given out";
    // Together with first and second, this makes exactly kOwnTextIdsKept ids given out, so first
    // is the oldest one still held.
    for (unsigned i = 2; i < kOwnTextIdsKept; ++i)
        MakeOwnTextId();
    EXPECT_TRUE(TakeOwnTextId(first)) << "still among the latest " << kOwnTextIdsKept;
    EXPECT_FALSE(TakeOwnTextId(first)) << "used up on its first return";
    // Two more ids are made, so second falls out of the latest kOwnTextIdsKept whether or not
    // taking first freed its slot.
    MakeOwnTextId();
    MakeOwnTextId();
    EXPECT_FALSE(TakeOwnTextId(second)) << "no longer among the latest";
}

// A peer that got one of our texts can send it again under our UID: the
// line shows as any text with our UID does, but what the person is typing
// was emptied by the text's own return and stays.
TEST_F(ChatReassembly, AReplayedOwnMessageIdEmptiesNothing)
{
    for (const int count : {1, 3}) {
        SCOPED_TRACE(count);
        const double messageId = MakeOwnTextId();
        std::vector<QByteArray> parts;
        for (int n = 1; n <= count; ++n)
            parts.push_back(ChatPart(messageId, kOwnUid, n, count, "mine"));
        // Each round is one return of the parts: the first takes the id (wParam 1), and the two
        // replays find it already used (wParam 0).
        for (const std::intptr_t wanted : {1, 0, 0}) { // its return, then two replays
            FSink->Drain();
            FSink->Messages.clear();
            for (const QByteArray& part : parts)
                Feed(part);
            EXPECT_TRUE(Log().back().contains(QStringLiteral(" [(-- YOU --)]:\r\n")));
            const auto refresh = Posted(WM_CHAT_REFRESH);
            ASSERT_EQ(refresh.size(), 1u);
            EXPECT_EQ(refresh[0]->wParam, wanted);
            // The text is under this node's UID, so no round may raise a notification.
            EXPECT_TRUE(Posted(WM_SHOW_NOTIFICATION).empty());
        }
    }
}

TEST_F(ChatReassembly, WithoutAnOwnerTheLineIsKeptButNothingIsPosted)
{
    // With no owner form, the line must still go into the log, but no message is posted anywhere.
    FThread->SetOwnerForm(nullptr);
    Feed(ChatPart(1.0, kBobUid, 1, 1, "quiet"));
    EXPECT_EQ(Log().size(), 1u);
    EXPECT_TRUE(Posted(WM_CHAT_REFRESH).empty());
    EXPECT_TRUE(Posted(WM_SHOW_NOTIFICATION).empty());
}

// Notification text: up to 60 units are shown as is. From 61 to 80 units the text is whole with
// "..." added, and above 80 only the first 80 units are kept, with "...".
TEST(ChatNotification, CutsLongTextsAfterEightyUnits)
{
    struct Case {
        const char* name;
        int units;
        QString note;
    } cases[] = {
        {"60 units whole", 60, QString(60, QLatin1Char('x'))},
        {"61 units whole with dots", 61, QString(61, QLatin1Char('x')) + QStringLiteral("...")},
        {"80 units whole with dots", 80, QString(80, QLatin1Char('x')) + QStringLiteral("...")},
        {"81 units: the first 80 with dots", 81, QString(80, QLatin1Char('x')) + QStringLiteral("...")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChatNotificationText(QStringLiteral("Bob"), QString(c.units, QLatin1Char('x'))),
                  QStringLiteral("Bob : ") + c.note)
            << c.name;
}

// Two nodes that send in the same second share a message id now and then;
// each text is collected under its own sender and address.
class TwoSendersOneId : public ChatReassembly {
protected:
    // A fractional id, shared by both senders.
    static constexpr double kId = 20240101120000.5;
    static constexpr double kCarolUid = 3000.0;
    static constexpr std::uint32_t kBobAddress = 0x0A000002u;
    static constexpr std::uint32_t kCarolAddress = 0x0A000003u;
    static constexpr std::uint32_t kForgerAddress = 0x0A000042u;

    void SetUp() override
    {
        ChatReassembly::SetUp();
        AddPeer(kBobUid, QStringLiteral("Bob"), true, kBobAddress);
        AddPeer(kCarolUid, QStringLiteral("Carol"), true, kCarolAddress);
    }
    // The group's pass phrase, known to every sender here.
    void Seal()
    {
        ASSERT_TRUE(crypto::DeriveCryptoKeys("group secret", 12));
        CriticalSectionGuard guard(g_SettingsLock);
        g_AppSettings.Encrypt = 1;
    }
    // A text of three parts (plain or sealed), each part's bytes its own.
    static QByteArray ThreePartText(char who, bool sealed)
    {
        // Each block is sized to fill one part, so a three-part text has one block per part. The
        // size is smaller for sealed parts.
        const qsizetype partSize = sealed ? 464 : 500;
        QByteArray text;
        for (char n = '1'; n <= '3'; ++n)
            text += QByteArray(1, who) + n + QByteArray(partSize - 2, char(who + 32));
        return text;
    }
    std::vector<QByteArray> Parts(const QByteArray& text, double uid, bool sealed)
    {
        // Each text gets a fresh context, so its sequence numbers start from the first part.
        crypto::SealContext seal{};
        if (sealed)
            crypto::InitSealContext(seal);
        ChatParts parts;
        EXPECT_TRUE(BuildChatParts(text, kId, uid, sealed ? &seal : nullptr, parts));
        EXPECT_TRUE(parts.FailedParts.empty());
        return parts.Datagrams;
    }
    // One part under kId with the given bytes, sealed with a context of its own.
    static QByteArray OnePart(double uid, int partNo, int count, const QByteArray& plain, bool sealed)
    {
        if (!sealed)
            return ChatPart(kId, uid, partNo, count, plain);
        crypto::SealContext seal{};
        crypto::InitSealContext(seal);
        std::uint8_t frame[kChatMaxPayload];
        std::size_t length = 0;
        // The sequence is partNo - 1, the rule SealedPartsOpenOnlyWithTheKeyAndTheirOwnSequence
        // checks.
        EXPECT_TRUE(crypto::SealFrame(seal, std::uint32_t(partNo - 1), reinterpret_cast<const std::uint8_t*>(plain.constData()),
                                      std::size_t(plain.size()), frame, sizeof frame, length));
        return ChatPart(kId, uid, partNo, count, QByteArray(reinterpret_cast<const char*>(frame), qsizetype(length)), 1);
    }
    // Feeds the datagram as if it came from this address; texts are kept apart by address as well
    // as by id and sender.
    void FeedFrom(std::uint32_t address, const QByteArray& datagram) { Feed(datagram, {address, 57297}); }
    static QString Line(const char* label, const QByteArray& text)
    {
        // fromLatin1 works because the test texts are ASCII.
        return QStringLiteral(" [") + QString::fromUtf8(label) + QStringLiteral("]:\r\n") + QString::fromLatin1(text)
               + QStringLiteral("\r\n");
    }
    // The chat lines without their time stamps.
    std::vector<QString> Lines()
    {
        std::vector<QString> lines;
        for (const QString& line : Log())
            lines.push_back(line.mid(19));
        return lines;
    }
};

TEST_F(TwoSendersOneId, EachTextIsShownOnceWholeUnderItsSenderInEveryOrder)
{
    struct Step {
        char who; // 'B' Bob, 'C' Carol
        int part; // 1..3
    };
    struct Case {
        const char* name;
        std::vector<Step> order;
    } cases[] = {
        {"interleaved", {{'B', 1}, {'C', 1}, {'B', 2}, {'C', 2}, {'B', 3}, {'C', 3}}},
        {"interleaved out of order", {{'C', 3}, {'B', 2}, {'C', 1}, {'B', 3}, {'C', 2}, {'B', 1}}},
        {"one sender's parts around the other's", {{'B', 1}, {'C', 1}, {'C', 2}, {'C', 3}, {'B', 2}, {'B', 3}}},
        {"one after the other", {{'B', 1}, {'B', 2}, {'B', 3}, {'C', 1}, {'C', 2}, {'C', 3}}},
    };
    // Seal() runs only once the sealed round begins; the plain round before it runs without keys
    // or encryption.
    for (const bool sealed : {false, true}) {
        if (sealed)
            Seal();
        const QByteArray bobText = ThreePartText('B', sealed);
        const QByteArray carolText = ThreePartText('C', sealed);
        const std::vector<QByteArray> bob = Parts(bobText, kBobUid, sealed);
        const std::vector<QByteArray> carol = Parts(carolText, kCarolUid, sealed);
        ASSERT_EQ(bob.size(), 3u);
        ASSERT_EQ(carol.size(), 3u);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (sealed ? ", sealed" : ", plain"));
            {
                // Empties the log under its lock, so each case sees only its own lines.
                CriticalSectionGuard guard(g_MessageLogLock);
                g_MessageLog.clear();
            }
            for (const Step& s : c.order) {
                if (s.who == 'B')
                    FeedFrom(kBobAddress, bob[std::size_t(s.part - 1)]);
                else
                    FeedFrom(kCarolAddress, carol[std::size_t(s.part - 1)]);
            }
            std::vector<QString> lines = Lines();
            // The order in which the two texts complete varies from case to case, so the lines are
            // compared after sorting.
            std::sort(lines.begin(), lines.end());
            EXPECT_EQ(lines, (std::vector<QString>{Line("Bob", bobText), Line("Carol", carolText)}));
            EXPECT_TRUE(Texts().empty());
        }
    }
}

// A part under a peer's id and UID from any other address cannot complete,
// replace or cut short that peer's text; it waits on its own and is pruned.
TEST_F(TwoSendersOneId, AForgedPartFromAThirdAddressLeavesThePeersTextAlone)
{
    struct Forged {
        int part;
        int count;
    };
    struct Case {
        const char* name;
        int before; // Bob's parts fed before the forged one
        Forged forged;
    } cases[] = {
        {"a part that is still missing", 1, {2, 3}},
        {"a part that is already there", 2, {2, 3}},
        {"the last part before the peer's", 2, {3, 3}},
        {"a smaller count that would complete the text", 1, {2, 2}},
        {"a first part ahead of all of the peer's", 0, {1, 3}},
    };
    for (const bool sealed : {false, true}) {
        if (sealed)
            Seal();
        const QByteArray bobText = ThreePartText('B', sealed);
        const std::vector<QByteArray> bob = Parts(bobText, kBobUid, sealed);
        ASSERT_EQ(bob.size(), 3u);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (sealed ? ", sealed" : ", plain"));
            {
                CriticalSectionGuard guard(g_MessageLogLock);
                g_MessageLog.clear();
            }
            Texts().clear();
            for (int n = 0; n < 3; ++n) {
                if (n == c.before)
                    FeedFrom(kForgerAddress, OnePart(kBobUid, c.forged.part, c.forged.count, "EVIL", sealed));
                FeedFrom(kBobAddress, bob[std::size_t(n)]);
            }
            EXPECT_EQ(Lines(), (std::vector<QString>{Line("Bob", bobText)}));
            // Bob's text completed and left nothing behind. The only entry left is the forger's,
            // kept under its own address.
            ASSERT_EQ(Texts().size(), 1u) << "the forged part waits on its own";
            EXPECT_EQ(Texts().begin()->first.Address, kForgerAddress);
            // One millisecond past the maximum age makes the forged entry stale.
            FClock.advance(kChatAssemblyMaxAgeMs + 1);
            Prune();
            EXPECT_TRUE(Texts().empty());
            EXPECT_EQ(Log().size(), 1u);
        }
    }
}

// The node's own group text comes back under the id a peer happened to use
// as well: only the own text empties what the person types.
TEST_F(TwoSendersOneId, AnOwnTextAndAPeersTextUnderOneIdKeepTheirOwnInputCheck)
{
    const double id = MakeOwnTextId();
    // The own text arrives from the loopback address, as it would when it comes back.
    Feed(ChatPart(id, kOwnUid, 1, 2, "mine "), {platform::kLoopbackAddress, 57297});
    FeedFrom(kBobAddress, ChatPart(id, kBobUid, 2, 2, "theirs"));
    FeedFrom(kBobAddress, ChatPart(id, kBobUid, 1, 2, "also "));
    Feed(ChatPart(id, kOwnUid, 2, 2, "too"), {platform::kLoopbackAddress, 57297});
    EXPECT_EQ(Lines(), (std::vector<QString>{Line("Bob", "also theirs"), Line("(-- YOU --)", "mine too")}));
    const auto refresh = Posted(WM_CHAT_REFRESH);
    ASSERT_EQ(refresh.size(), 2u);
    EXPECT_EQ(refresh[0]->wParam, 0) << "Bob's text";
    EXPECT_EQ(refresh[1]->wParam, 1) << "the own text";
    EXPECT_EQ(Posted(WM_SHOW_NOTIFICATION).size(), 1u);
}

// Dozens of peers sending their longest texts together, all under one id:
// every text is held until it is whole, within the bound on parts held.
TEST_F(TwoSendersOneId, DozensOfLongestTextsUnderOneIdAllComplete)
{
    constexpr int kSenders = 48; // the chat log keeps 50 lines
    constexpr int kParts = 255;
    static_assert(kSenders * kParts <= kChatAssemblyMaxParts * 3 / 4, "all held without a drop");
    for (int s = 0; s < kSenders; ++s)
        AddPeer(100.0 + s, QStringLiteral("P%1").arg(s), true, 0x0A000100u + std::uint32_t(s));
    for (int n = 1; n <= kParts; ++n)
        for (int s = 0; s < kSenders; ++s)
            FeedFrom(0x0A000100u + std::uint32_t(s),
                     ChatPart(kId, 100.0 + s, n, kParts, QByteArray(500, char('a' + s % 26))));
    const std::vector<QString> lines = Lines();
    ASSERT_EQ(lines.size(), std::size_t(kSenders));
    for (int s = 0; s < kSenders; ++s)
        EXPECT_EQ(lines[std::size_t(s)], QStringLiteral(" [P%1]:\r\n").arg(s)
                                             + QString(500 * kParts, QLatin1Char(char('a' + s % 26)))
                                             + QStringLiteral("\r\n"))
            << s;
    EXPECT_TRUE(Texts().empty());
}

// The 51st line pushes out the oldest, so the log starts at "2" and ends at "51".
TEST_F(ChatReassembly, TheLogKeepsTheNewestFiftyTexts)
{
    for (int i = 1; i <= 51; ++i)
        Feed(ChatPart(double(i), kBobUid, 1, 1, QByteArray::number(i)));
    ASSERT_EQ(Log().size(), 50u);
    EXPECT_EQ(ShownTexts().front(), QStringLiteral("2"));
    EXPECT_EQ(ShownTexts().back(), QStringLiteral("51"));
}

// Pruning uses the time since a text's last part: exactly 10,000 ms keeps it, and 10,001 drops it.
TEST_F(ChatReassembly, PruneDropsTextsSilentForMoreThanTenSeconds)
{
    Feed(ChatPart(1.0, kBobUid, 1, 2, "a"));
    FClock.advance(5000);
    Feed(ChatPart(2.0, kBobUid, 1, 2, "a"));
    FClock.advance(5000); // text 1 silent for exactly 10,000 ms
    Prune();
    EXPECT_EQ(Texts().size(), 2u);
    FClock.advance(1); // 10,001 ms
    Prune();
    EXPECT_EQ(Waiting(1.0), 0u);
    EXPECT_EQ(Waiting(2.0), 1u);
    // A part before the pass restarts the 10 s.
    FClock.advance(4999);
    // At this point text 2 has been silent for 10,000 ms. This part restarts its age, and also
    // raises the count to 3, which the next part completes.
    Feed(ChatPart(2.0, kBobUid, 2, 3, "b"));
    FClock.advance(10000);
    Prune();
    EXPECT_EQ(Waiting(2.0), 1u);
    Feed(ChatPart(2.0, kBobUid, 3, 3, "c"));
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(ShownTexts().back(), QStringLiteral("abc"));
}

// Feeds 103 two-part texts one tick apart, starting 50 ticks before the tick count wraps. Texts 52
// onward therefore have smaller ticks than the first ones fed, yet are newer.
TEST_F(ChatReassembly, AboveOneHundredTextsEachPassDropsTheStalest)
{
    // Start just before the wrap of the tick count, so that the freshest
    // texts have the smallest ticks.
    FClock.setTick(0xFFFFFFFFu - 50);
    for (int i = 1; i <= 103; ++i) {
        Feed(ChatPart(double(1000 - i), kBobUid, 1, 2, "x"));
        FClock.advance(1);
    }
    ASSERT_EQ(Texts().size(), 103u);
    const double stalest[] = {999.0, 998.0, 997.0};
    // All texts are at most about 103 ms old, so the drops here come from the count. Each pass
    // removes one text, the stalest first: 999, then 998, then 997.
    for (double id : stalest) {
        const std::size_t before = Texts().size();
        Prune();
        EXPECT_EQ(Texts().size(), before - 1);
        EXPECT_EQ(Waiting(id), 0u) << id;
    }
    // At 100 texts, a further pass removes nothing.
    Prune();
    EXPECT_EQ(Texts().size(), 100u);
}

TEST_F(ChatReassembly, AFloodOfUnfinishedTextsIsGoneTenSecondsAfterItStops)
{
    // 5000 texts with distinct ids, each holding one of 255 parts, spread over sender UIDs 0 to 6.
    // None can complete.
    for (int i = 0; i < 5000; ++i)
        Feed(ChatPart(double(i + 1), double(i % 7), 1 + i % 255, 255, QByteArray(500, 'f')));
    EXPECT_EQ(Texts().size(), 5000u);
    FClock.advance(10001);
    Prune();
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(Log().empty());
}

} // namespace

namespace {
using namespace receivetest;

// Uses no fake clock, so time passes as it really does during the flood.
class ChatFlood : public ChatTexts {};

TEST_F(ChatFlood, PartsHeldStayBoundedWhileTheFloodLasts)
{
    // No prune runs during the flood; the table still never holds more than
    // its bound, and the newest texts are the ones kept.
    std::size_t most = 0;
    // Each of the 200,000 texts holds one part, so the size of the table equals the number of
    // parts held.
    for (int i = 0; i < 200000; ++i) {
        Feed(ChatPart(double(i + 1), 0, 1, 2, QByteArray(100, 'f')));
        most = std::max(most, Texts().size());
    }
    EXPECT_LE(most, kChatAssemblyMaxParts);
    // The last text fed must still be held, which shows that the older texts were dropped to make
    // room for it.
    EXPECT_EQ(Waiting(200000.0), 1u);
}
} // namespace
