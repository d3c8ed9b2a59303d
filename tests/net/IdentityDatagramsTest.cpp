/*
 * Tests how hello datagrams are built, parsed and sent in two forms: a full packet of fixed size
 * and a compact one whose two text fields carry their own lengths. Settings, FullPacket and
 * Compact run the real builders on a chosen identity. CompactByHand writes compact bytes directly,
 * so a row can carry lengths that disagree with its data. Table-driven tests stream each row's
 * `proves` text on failure. The send tests use the fixture's node folder and the peertest helpers
 * in order: set the identity, bind a loopback receiver, open the shared send socket, send, then
 * collect.
 */
#include "net/IdentityDatagrams.h"

#include "PeerNetTestSupport.h"
#include "core/LittleEndian.h"
#include "support/NodeFolderFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The read port 57163 and Encrypt 1 set here are what the round-trip tests expect back from the
// parsers.
AppSettingsRecord Settings(double uid, const QString& nick, const QString& program = QStringLiteral("Quilvane Node"))
{
    AppSettingsRecord s;
    SetDefaultAppSettings(s);
    s.Uid = uid;
    SetFieldText(s.NickName, nick);
    SetFieldText(s.ProgramName, program);
    s.ReadPort = 57163;
    s.Encrypt = 1;
    return s;
}

// The encoder fills a fixed HelloPacketBytes array; copying it into a vector lets tests truncate,
// shift or patch single bytes.
Bytes FullPacket(std::uint8_t type, const AppSettingsRecord& s)
{
    HelloPacketBytes bytes;
    EncodeHelloPacket(MakeHelloPacket(type, s), bytes);
    return Bytes(bytes.begin(), bytes.end());
}

// Only the n bytes the builder reports are kept, so a refused build (n of 0) yields an empty
// vector.
Bytes Compact(std::uint8_t type, const AppSettingsRecord& s)
{
    std::uint8_t buffer[kCompactHelloBuffer];
    const std::size_t n = BuildCompactHello(type, s, buffer, sizeof buffer);
    return Bytes(buffer, buffer + n);
}

// A compact hello written by hand: the lengths are whatever the row says.
Bytes CompactByHand(std::uint16_t magic, double uid, const Bytes& name, std::uint8_t nameLen, const Bytes& nick,
                    std::uint8_t nickLen)
{
    // 17 fixed bytes: type 0xF6 at 0, magic at 1-2, version bytes at 3-5, UID double at 6-13, a
    // port at 14-15 and a zero byte at 16. Then nameLen, the name, nickLen and the nick, so both
    // lengths at zero give the 19-byte minimum.
    Bytes b(17, 0);
    b[0] = 0xF6;
    LittleEndian::put16(b.data() + 1, magic);
    b[3] = 1, b[4] = 1, b[5] = 1;
    LittleEndian::putDouble(b.data() + 6, uid);
    LittleEndian::put16(b.data() + 14, 57162);
    b[16] = 0;
    b.push_back(nameLen);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(nickLen);
    b.insert(b.end(), nick.begin(), nick.end());
    return b;
}

// A 30-unit nick and a 63-unit non-ASCII program name fill both fields to the limit; the zero at
// index 30 and 63 shows a terminator is still kept after the full text.
TEST(HelloPacketTest, FullPacketRoundTripsEveryField)
{
    const QString nick30 = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123");
    const QString program63(63, QChar(u'\u00e9'));
    const Bytes packet = FullPacket(0xF6, Settings(123456.0, nick30, program63));
    // 208 is the full packet size; byte 1 repeats 0xF6 and the magic sits at bytes 2-3.
    ASSERT_EQ(packet.size(), 208u);
    EXPECT_EQ(packet[0], 0xF6);
    EXPECT_EQ(packet[1], 0xF6);
    EXPECT_EQ(packet[2], 0xBB);
    EXPECT_EQ(packet[3], 0xAA);
    EXPECT_EQ(packet[4], 1);
    EXPECT_EQ(packet[5], 1);
    EXPECT_EQ(packet[6], 12);

    HelloInfo info;
    ASSERT_TRUE(ParseHelloPacket(packet.data(), packet.size(), info));
    EXPECT_EQ(info.Type, 0xF6);
    EXPECT_EQ(info.Magic, HelloMagic);
    EXPECT_EQ(info.Uid, 123456.0);
    EXPECT_EQ(FieldText(info.NickName), nick30);
    EXPECT_EQ(info.NickName[30], 0);
    EXPECT_EQ(FieldText(info.ProgramName), program63);
    EXPECT_EQ(info.ProgramName[63], 0);
    EXPECT_EQ(info.ReadPort, 57163);
    EXPECT_EQ(info.Encrypt, 1);
    EXPECT_EQ(info.Version[2], 12);
}

// Every prefix shorter than 208 bytes is refused, down to length 0, and a null pointer is refused
// even with a full length.
TEST(HelloPacketTest, EveryTruncationIsRefused)
{
    const Bytes packet = FullPacket(0xF7, Settings(42.0, QStringLiteral("Bob")));
    for (std::size_t length = 0; length < packet.size(); ++length) {
        HelloInfo info;
        EXPECT_FALSE(ParseHelloPacket(packet.data(), length, info)) << "length " << length;
    }
    HelloInfo info;
    EXPECT_FALSE(ParseHelloPacket(nullptr, 208, info));
}

// Rows put the magic at a given offset by prefixing magicAt - 1 bytes of 0xF6 to the 207-byte
// body. Offsets 1 to 7 parse to the same UID and nick, so the parser looks for the magic there,
// and the required length moves with it: the body alone at offset 1 parses with only 207 bytes.
// Offsets 8 and 9 are refused.
TEST(HelloPacketTest, BodyIsFoundByItsMagic)
{
    const Bytes packet = FullPacket(0xF6, Settings(77.0, QStringLiteral("Eve")));
    const Bytes body(packet.begin() + 1, packet.end()); // 207 bytes, magic at body offset 1
    struct Row {
        const char* proves;
        std::size_t magicAt;
        bool parses;
    };
    const Row rows[] = {
        {"body at offset 0 parses with 207 bytes", 1, true},
        {"well-formed packet", 2, true},
        {"shifted by one", 3, true},
        {"shifted by five", 7, true},
        {"magic at offset 8 is not searched", 8, false},
        {"magic at offset 9 is not searched", 9, false},
    };
    for (const Row& row : rows) {
        // For example, magicAt 3 gives two 0xF6 bytes plus the body, 209 bytes with the magic at
        // bytes 3-4.
        Bytes datagram(row.magicAt - 1, 0xF6);
        datagram.insert(datagram.end(), body.begin(), body.end());
        HelloInfo info;
        EXPECT_EQ(ParseHelloPacket(datagram.data(), datagram.size(), info), row.parses) << row.proves;
        if (row.parses) {
            EXPECT_EQ(info.Uid, 77.0) << row.proves;
            EXPECT_EQ(FieldText(info.NickName), QStringLiteral("Eve")) << row.proves;
        }
    }
}

// The nick field starts at byte 143 and the program field at byte 15. Filling 31 and 64 units
// leaves neither with a terminator, and the parser still keeps only 30 and 63.
TEST(HelloPacketTest, LongNicknameOnTheWireIsCutTo30Units)
{
    Bytes packet = FullPacket(0xF6, Settings(5.0, QString()));
    for (std::size_t i = 0; i < 31; ++i)
        LittleEndian::put16(packet.data() + 143 + 2 * i, u'x');
    for (std::size_t i = 0; i < 64; ++i)
        LittleEndian::put16(packet.data() + 15 + 2 * i, u'y');
    HelloInfo info;
    ASSERT_TRUE(ParseHelloPacket(packet.data(), packet.size(), info));
    EXPECT_EQ(FieldText(info.NickName), QString(30, QChar(u'x')));
    EXPECT_EQ(FieldText(info.ProgramName), QString(63, QChar(u'y')));
}

// Rows shared by both parsers: only whole numbers from 1 to 2147483647 are accepted as UIDs.
struct UidRow {
    const char* proves;
    double uid;
    bool accepted;
};
const UidRow kUidRows[] = {
    {"smallest valid UID", 1.0, true},
    {"largest valid UID", 2147483647.0, true},
    {"zero is no node", 0.0, false},
    {"negative", -5.0, false},
    {"fraction", 10.5, false},
    {"2^31 is out of range", 2147483648.0, false},
    {"NaN", std::numeric_limits<double>::quiet_NaN(), false},
    {"infinity", std::numeric_limits<double>::infinity(), false},
};

// In the full packet the UID sits at byte 7, so writing it there overrides the valid UID from
// Settings. The compact datagram carries the row's UID directly, with an empty name and the nick
// "u".
TEST(HelloPacketTest, UidsThatNoNodeCanHaveAreRefusedByBothParsers)
{
    for (const UidRow& row : kUidRows) {
        Bytes full = FullPacket(0xF6, Settings(1.0, QStringLiteral("u")));
        LittleEndian::putDouble(full.data() + 7, row.uid);
        HelloInfo info;
        EXPECT_EQ(ParseHelloPacket(full.data(), full.size(), info), row.accepted) << "full: " << row.proves;
        const Bytes compact = CompactByHand(HelloMagic, row.uid, {}, 0, {'u'}, 1);
        EXPECT_EQ(ParseCompactHello(compact.data(), compact.size(), info), row.accepted) << "compact: " << row.proves;
    }
}

// The builder writes the program name into the name field (byte 17 is 13), but the parser leaves
// ProgramName empty.
TEST(CompactHelloTest, BuilderWritesTheLayoutAndParsesBack)
{
    const Bytes hello = Compact(0xF7, Settings(99.0, QStringLiteral("Alice")));
    // 37 is 19 fixed bytes plus 13 bytes of the program name and 5 of "Alice".
    ASSERT_EQ(hello.size(), 32u + 5u); // 19 + "Quilvane Node" + "Alice"
    EXPECT_EQ(hello[0], 0xF7);
    EXPECT_EQ(hello[1], 0xBB);
    EXPECT_EQ(hello[2], 0xAA);
    EXPECT_EQ(hello[3], 1);
    EXPECT_EQ(hello[4], 1);
    EXPECT_EQ(hello[5], 1);
    EXPECT_EQ(hello[17], 13);
    HelloInfo info;
    ASSERT_TRUE(ParseCompactHello(hello.data(), hello.size(), info));
    EXPECT_EQ(info.Type, 0xF7);
    EXPECT_EQ(info.Uid, 99.0);
    EXPECT_EQ(info.ReadPort, 57163);
    EXPECT_EQ(info.Encrypt, 1);
    EXPECT_EQ(FieldText(info.NickName), QStringLiteral("Alice"));
    EXPECT_EQ(FieldText(info.ProgramName), QString());
    // The full parser never takes a compact hello.
    EXPECT_FALSE(ParseHelloPacket(hello.data(), hello.size(), info));
}

// Only the major version (7) is copied to byte 3; bytes 4 and 5 stay 1 whatever the minor and
// build numbers are.
TEST(CompactHelloTest, VersionBytesTwoAndThreeAreAlwaysOne)
{
    AppSettingsRecord s = Settings(3.0, QStringLiteral("v"));
    s.VersionMajor = 7;
    s.VersionMinor = 9;
    s.VersionBuild = 200;
    const Bytes hello = Compact(0xF6, s);
    ASSERT_GE(hello.size(), 19u);
    EXPECT_EQ(hello[3], 7);
    EXPECT_EQ(hello[4], 1);
    EXPECT_EQ(hello[5], 1);
}

TEST(CompactHelloTest, NamesTooLongInUtf8GoOutEmpty)
{
    // 16 Cyrillic letters are 16 units but 32 UTF-8 bytes: more than 30.
    const QString cyrillic16(16, QChar(u'\u0436'));
    // 15 such letters take exactly 30 UTF-8 bytes, the most that fits.
    const QString cyrillic15(15, QChar(u'\u0436'));
    struct Row {
        const char* proves;
        QString nick;
        QString program;
        std::size_t nickBytes;
        std::size_t nameBytes;
    };
    const Row rows[] = {
        {"30 ASCII characters fit", QString(30, QChar(u'n')), QStringLiteral("P"), 30, 1},
        {"30 UTF-8 bytes fit", cyrillic15, QStringLiteral("P"), 30, 1},
        {"32 UTF-8 bytes go out empty", cyrillic16, QStringLiteral("P"), 0, 1},
        {"program name of 64 UTF-8 bytes goes out empty", QStringLiteral("n"), QString(32, QChar(u'\u0436')), 1, 0},
    };
    // Each row's size is 19 plus both text byte counts. nameLen is at byte 17 and nickLen follows
    // the name at 18 + nameBytes: with "P" that is byte 19.
    for (const Row& row : rows) {
        const Bytes hello = Compact(0xF6, Settings(8.0, row.nick, row.program));
        ASSERT_EQ(hello.size(), 19 + row.nickBytes + row.nameBytes) << row.proves;
        EXPECT_EQ(hello[17], row.nameBytes) << row.proves;
        EXPECT_EQ(hello[18 + row.nameBytes], row.nickBytes) << row.proves;
    }
}

// A return of 0 means nothing was built. A null buffer is refused whatever size is claimed, and
// the buffer must hold the whole datagram.
TEST(CompactHelloTest, BuilderRefusesMissingOrSmallBuffers)
{
    const AppSettingsRecord s = Settings(8.0, QStringLiteral("n"));
    std::uint8_t buffer[64];
    EXPECT_EQ(BuildCompactHello(0xF6, s, nullptr, 256), 0u);
    EXPECT_EQ(BuildCompactHello(0xF6, s, buffer, 31), 0u);
    EXPECT_EQ(BuildCompactHello(0xF6, s, buffer, 32), 0u); // 19 + 13 + 1 needs 33
    EXPECT_EQ(BuildCompactHello(0xF6, s, buffer, 33), 33u);
}

// Length bytes are checked against what remains. Over-long text is cut to 30 bytes, and a cut in
// the middle of a letter decodes as U+FFFD.
TEST(CompactHelloTest, HandWrittenDatagrams)
{
    const Bytes name = {'Q', 'N'};
    const Bytes nick40(40, 'z');
    struct Row {
        const char* proves;
        Bytes datagram;
        bool parses;
        QString nick;
    };
    const Row rows[] = {
        {"19 bytes with both lengths zero", CompactByHand(HelloMagic, 9.0, {}, 0, {}, 0), true, QString()},
        {"name and nickname", CompactByHand(HelloMagic, 9.0, name, 2, {'B', 'o', 'b'}, 3), true, QStringLiteral("Bob")},
        {"nickLen claims more than remains", CompactByHand(HelloMagic, 9.0, name, 2, {'B', 'o'}, 3), false, QString()},
        {"nameLen reaches past the end", CompactByHand(HelloMagic, 9.0, name, 200, {}, 0), false, QString()},
        {"nameLen leaves no room for nickLen", [&] {
             // With name QN and nickLen 0, the trailing nickLen byte is replaced by 'x' and
             // nameLen set to 3, so the name runs to the end and no byte is left for nickLen.
             Bytes b = CompactByHand(HelloMagic, 9.0, name, 2, {}, 0);
             b.pop_back();
             b.push_back('x');
             b[17] = 3;
             return b;
         }(), false, QString()},
        {"40-byte nickname keeps its first 30", CompactByHand(HelloMagic, 9.0, {}, 0, nick40, 40), true,
         QString(30, QChar(u'z'))},
        {"nickname cut inside a UTF-8 sequence", CompactByHand(HelloMagic, 9.0, {}, 0, [] {
             // The 29 'a' bytes plus the two-byte letter make 31 bytes. Cutting at 30 keeps only
             // the letter's first byte, which becomes the replacement character.
             Bytes b(29, 'a');
             b.push_back(0xD0); // first byte of a two-byte letter at byte 30
             b.push_back(0xB6);
             return b;
         }(), 31), true, QString(29, QChar(u'a')) + QChar(0xFFFD)},
    };
    for (const Row& row : rows) {
        HelloInfo info;
        EXPECT_EQ(ParseCompactHello(row.datagram.data(), row.datagram.size(), info), row.parses) << row.proves;
        if (row.parses) {
            EXPECT_EQ(FieldText(info.NickName), row.nick) << row.proves;
        }
    }
}

// The record is filled before the magic is compared, so on false its fields must not be used.
TEST(CompactHelloTest, OtherMagicFillsTheRecordButIsRefused)
{
    const Bytes hello = CompactByHand(0x1234, 9.0, {}, 0, {'B'}, 1);
    HelloInfo info;
    EXPECT_FALSE(ParseCompactHello(hello.data(), hello.size(), info));
    EXPECT_EQ(info.Magic, 0x1234);
    EXPECT_EQ(info.Uid, 9.0);
    EXPECT_EQ(FieldText(info.NickName), QStringLiteral("B"));
}

// Every prefix of a valid compact hello, including length 0, is refused.
TEST(CompactHelloTest, EveryTruncationIsRefused)
{
    const Bytes hello = Compact(0xF6, Settings(11.0, QStringLiteral("Carol")));
    for (std::size_t length = 0; length < hello.size(); ++length) {
        HelloInfo info;
        EXPECT_FALSE(ParseCompactHello(hello.data(), length, info)) << "length " << length;
    }
}

class SendCompactHelloTest : public testsupport::NodeFolderFixture {};

// The identity's read port 57162 differs from the destination 57161, which shows the ReadPort in
// the hello comes from the identity and not from where it is sent.
TEST_F(SendCompactHelloTest, ArrivesAtTheGivenAddressAndPort)
{
    peertest::SetIdentity(314.0, QStringLiteral("Dora"), 57162);
    peertest::LoopbackReceiver receiver(57161);
    ASSERT_TRUE(receiver.Ok());
    peertest::SendSocketScope socket;
    ASSERT_TRUE(socket.Ok());

    // The address is passed in network byte order, hence htonl on the loopback constant.
    SendCompactHelloTo(57161, htonl(platform::kLoopbackAddress), 0xF7);
    const auto got = receiver.Collect(1);
    ASSERT_EQ(got.size(), 1u);
    HelloInfo info;
    ASSERT_TRUE(ParseCompactHello(got[0].data(), got[0].size(), info));
    EXPECT_EQ(info.Type, 0xF7);
    EXPECT_EQ(info.Uid, 314.0);
    EXPECT_EQ(info.ReadPort, 57162);
    EXPECT_EQ(FieldText(info.NickName), QStringLiteral("Dora"));
}

// Collect() with no count returns as soon as nothing is readable and does not wait, so this relies
// on loopback delivering within the send call.
TEST_F(SendCompactHelloTest, WithoutSocketNothingIsSent)
{
    peertest::SetIdentity(314.0, QStringLiteral("Dora"));
    peertest::LoopbackReceiver receiver(57161);
    ASSERT_TRUE(receiver.Ok());
    CloseSendSocket();
    SendCompactHelloTo(57161, htonl(platform::kLoopbackAddress), 0xF7);
    EXPECT_TRUE(receiver.Collect().empty());
}

} // namespace
