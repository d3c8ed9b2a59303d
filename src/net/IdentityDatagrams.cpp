/*
 * Builds and parses the two identity datagram layouts. Outgoing hellos start from
 * CopyHelloSettings, which snapshots the settings under g_SettingsLock. MakeHelloPacket and
 * EncodeHelloPacket turn that snapshot into the fixed 208-byte form, while BuildCompactHello fits
 * the names into UTF-8 and EncodeCompactHello writes the variable-length form. ParseHelloPacket
 * finds the body by its magic and reads fixed offsets; ParseCompactHello walks the two
 * length-prefixed names. Both parsers test the UID before they write anything to the output.
 */
#include "net/IdentityDatagrams.h"

#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/LittleEndian.h"
#include "net/SendSocket.h"

#include <QStringEncoder>
#include <algorithm>
#include <arpa/inet.h>

namespace {
// Full layout, offsets from the start of the datagram.
constexpr std::size_t kFullType2 = 1;
constexpr std::size_t kFullMagic = 2;
constexpr std::size_t kFullVersion = 4;
constexpr std::size_t kFullUid = 7;
constexpr std::size_t kFullProgramName = 15;
constexpr std::size_t kFullNickName = 143;
constexpr std::size_t kFullReadPort = 205;
constexpr std::size_t kFullEncrypt = 207;
// Each offset is tied to the width of the field before it (64 name units of two bytes end where
// the nickname starts), so a moved offset fails the build.
static_assert(kFullProgramName + 2 * 64 == kFullNickName);
static_assert(kFullNickName + 2 * 31 == kFullReadPort);
static_assert(kFullEncrypt + 1 == kHelloPacketSize);
static_assert(kHelloPacketSize == 1 + kHelloBodySize);

// Body offsets (the body starts one byte before the magic).
constexpr std::size_t kBodyVersion = 3;
constexpr std::size_t kBodyUid = 6;
constexpr std::size_t kBodyProgramName = 14;
constexpr std::size_t kBodyNickName = 142;
constexpr std::size_t kBodyReadPort = 204;
constexpr std::size_t kBodyEncrypt = 206;
static_assert(kBodyEncrypt + 1 == kHelloBodySize);
static_assert(kFullUid == 1 + kBodyUid && kFullReadPort == 1 + kBodyReadPort);

// Compact layout.
constexpr std::size_t kCompactMagic = 1;
constexpr std::size_t kCompactVersion = 3;
constexpr std::size_t kCompactUid = 6;
constexpr std::size_t kCompactReadPort = 14;
constexpr std::size_t kCompactEncrypt = 16;
constexpr std::size_t kCompactNameLen = 17;
constexpr std::size_t kMaxCompactName = 63;
constexpr std::size_t kMaxCompactNick = 30;
static_assert(kCompactNameLen + 2 == kCompactHelloMinSize);
static_assert(kCompactHelloMinSize + kMaxCompactName + kMaxCompactNick == kCompactHelloMaxSize);
// Below this a default hello cannot be promised to fit; the callers pass 256.
constexpr std::size_t kCompactMinCapacity = 32;

// Copies up to maxUnits units of a zero-terminated field, zero-filling the rest.
template <std::size_t N, std::size_t M>
void CopyField(char16_t (&to)[N], const char16_t (&from)[M], std::size_t maxUnits)
{
    std::size_t i = 0;
    // Copying stops at maxUnits, at the end of the source or at its first zero; with maxUnits 63
    // and a 64-unit target, unit 63 is always left zero.
    for (; i < maxUnits && i < M && from[i] != 0; ++i)
        to[i] = from[i];
    for (; i < N; ++i)
        to[i] = 0;
}

// UTF-8 form of a field without its terminator; empty when it would need more
// than maxBytes (the terminator's byte is what the fixed areas leave over).
QByteArray Utf8Within(const QString& text, std::size_t maxBytes)
{
    QStringEncoder encoder(QStringEncoder::Utf8);
    QByteArray bytes = encoder.encode(text);
    // A text too long for its area is dropped whole rather than cut, so a 40-byte UTF-8 nickname
    // goes out as an empty one.
    if (encoder.hasError() || std::size_t(bytes.size()) > maxBytes)
        return {};
    return bytes;
}
} // namespace

HelloPacket MakeHelloPacket(std::uint8_t type, const AppSettingsRecord& settings)
{
    HelloPacket packet;
    packet.Type = type;
    packet.Magic = HelloMagic;
    packet.Version[0] = settings.VersionMajor;
    packet.Version[1] = settings.VersionMinor;
    packet.Version[2] = settings.VersionBuild;
    packet.Uid = settings.Uid;
    CopyField(packet.ProgramName, settings.ProgramName, 63);
    CopyField(packet.NickName, settings.NickName, 30);
    packet.ReadPort = settings.ReadPort;
    packet.Encrypt = settings.Encrypt;
    return packet;
}

void EncodeHelloPacket(const HelloPacket& packet, HelloPacketBytes& out)
{
    using namespace LittleEndian;
    // Zeroing first means any byte no field covers goes out as zero.
    out.fill(0);
    std::uint8_t* p = out.data();
    p[0] = packet.Type;
    // The type byte is written twice, at offsets 0 and 1.
    p[kFullType2] = packet.Type;
    put16(p + kFullMagic, packet.Magic);
    for (std::size_t i = 0; i < 3; ++i)
        p[kFullVersion + i] = packet.Version[i];
    putDouble(p + kFullUid, packet.Uid);
    // The last unit of each text field always goes out as zero.
    char16_t name[64] = {};
    CopyField(name, packet.ProgramName, 63);
    putUtf16(p + kFullProgramName, name, 64);
    char16_t nick[31] = {};
    CopyField(nick, packet.NickName, 30);
    putUtf16(p + kFullNickName, nick, 31);
    put16(p + kFullReadPort, packet.ReadPort);
    p[kFullEncrypt] = packet.Encrypt;
}

AppSettingsRecord CopyHelloSettings()
{
    AppSettingsRecord copy;
    // The copy is taken under the lock and the encoding happens on the copy, so a settings change
    // cannot tear a record halfway through a packet.
    CriticalSectionGuard guard(g_SettingsLock);
    copy.VersionMajor = g_AppSettings.VersionMajor;
    copy.VersionMinor = g_AppSettings.VersionMinor;
    copy.VersionBuild = g_AppSettings.VersionBuild;
    copy.Uid = g_AppSettings.Uid;
    std::copy(std::begin(g_AppSettings.ProgramName), std::end(g_AppSettings.ProgramName), copy.ProgramName);
    std::copy(std::begin(g_AppSettings.NickName), std::end(g_AppSettings.NickName), copy.NickName);
    copy.ReadPort = g_AppSettings.ReadPort;
    copy.Encrypt = g_AppSettings.Encrypt;
    return copy;
}

HelloPacketBytes BuildHelloPacket(std::uint8_t type)
{
    HelloPacketBytes bytes;
    EncodeHelloPacket(MakeHelloPacket(type, CopyHelloSettings()), bytes);
    return bytes;
}

std::size_t EncodeCompactHello(const CompactHello& hello, std::uint8_t* buffer, std::size_t capacity)
{
    using namespace LittleEndian;
    const std::size_t nameLen = std::size_t(hello.ProgramNameUtf8.size());
    const std::size_t nickLen = std::size_t(hello.NickNameUtf8.size());
    // A name over 63 bytes or a nickname over 30 is refused, not truncated, because each length
    // must fit its area's one-byte terminator.
    if (buffer == nullptr || nameLen > kMaxCompactName || nickLen > kMaxCompactNick)
        return 0;
    // Name "abc" and nick "xy" give 19 + 3 + 2 = 24 bytes: name length at 17, name at 18..20, nick
    // length at 21, nick at 22..23.
    const std::size_t total = kCompactHelloMinSize + nameLen + nickLen;
    if (total > capacity)
        return 0;
    buffer[0] = hello.Type;
    put16(buffer + kCompactMagic, hello.Magic);
    buffer[kCompactVersion] = hello.VersionMajor;
    // Minor and build always go out as 1; only the major version comes from the settings.
    buffer[kCompactVersion + 1] = 1;
    buffer[kCompactVersion + 2] = 1;
    putDouble(buffer + kCompactUid, hello.Uid);
    put16(buffer + kCompactReadPort, hello.ReadPort);
    buffer[kCompactEncrypt] = hello.Encrypt;
    buffer[kCompactNameLen] = std::uint8_t(nameLen);
    std::copy_n(hello.ProgramNameUtf8.constData(), nameLen, buffer + kCompactNameLen + 1);
    buffer[kCompactNameLen + 1 + nameLen] = std::uint8_t(nickLen);
    std::copy_n(hello.NickNameUtf8.constData(), nickLen, buffer + kCompactNameLen + 2 + nameLen);
    return total;
}

std::size_t BuildCompactHello(std::uint8_t type, const AppSettingsRecord& settings, std::uint8_t* buffer,
                              std::size_t capacity)
{
    // The floor keeps the smallest hello, 19 bytes with empty names, well inside the buffer.
    if (buffer == nullptr || capacity < kCompactMinCapacity)
        return 0;
    CompactHello hello;
    hello.Type = type;
    hello.Magic = HelloMagic;
    hello.VersionMajor = settings.VersionMajor;
    hello.Uid = settings.Uid;
    hello.ReadPort = settings.ReadPort;
    hello.Encrypt = settings.Encrypt;
    // The name must fit a 64-byte area with its terminator, the nickname a 31-byte one.
    hello.ProgramNameUtf8 = Utf8Within(FieldText(settings.ProgramName), kMaxCompactName);
    hello.NickNameUtf8 = Utf8Within(FieldText(settings.NickName), kMaxCompactNick);
    return EncodeCompactHello(hello, buffer, capacity);
}

bool ParseHelloPacket(const std::uint8_t* data, std::size_t length, HelloInfo& out)
{
    using namespace LittleEndian;
    // The magic search below reads data[1] through data[8], which 14 bytes cover.
    if (data == nullptr || length < 14)
        return false;
    std::size_t m = 0;
    // The body begins one byte before the magic. With the magic at offset 2, as in the full
    // layout, the body starts at 1 and needs 1 + 207 = 208 bytes. With the magic at offset 1 it
    // starts at 0 and needs 207.
    for (std::size_t i = 1; i <= 7; ++i) {
        if (data[i] == 0xBB && data[i + 1] == 0xAA) {
            m = i;
            break;
        }
    }
    if (m == 0)
        return false;
    const std::size_t p = m - 1;
    if (length < p + kHelloBodySize)
        return false;
    const std::uint8_t* body = data + p;
    const double uid = getDouble(body + kBodyUid);
    if (!IsValidUid(uid))
        return false;
    // Resetting first leaves every field the datagram does not carry at zero.
    out = HelloInfo{};
    out.Type = data[0];
    out.Magic = HelloMagic;
    for (std::size_t i = 0; i < 3; ++i)
        out.Version[i] = body[kBodyVersion + i];
    out.Uid = uid;
    // Only 63 units are read and the last is forced to zero, so the name stays terminated whatever
    // the sender put there.
    getUtf16(body + kBodyProgramName, out.ProgramName, 63);
    out.ProgramName[63] = 0;
    getUtf16(body + kBodyNickName, out.NickName, 30);
    out.NickName[30] = 0;
    out.ReadPort = get16(body + kBodyReadPort);
    out.Encrypt = body[kBodyEncrypt];
    return true;
}

bool ParseCompactHello(const std::uint8_t* data, std::size_t length, HelloInfo& out)
{
    using namespace LittleEndian;
    if (data == nullptr || length < kCompactHelloMinSize)
        return false;
    // The UID is checked before anything is written to out, so a bad UID leaves the caller's
    // record untouched.
    const double uid = getDouble(data + kCompactUid);
    if (!IsValidUid(uid))
        return false;
    out = HelloInfo{};
    out.Type = data[0];
    out.Magic = get16(data + kCompactMagic);
    for (std::size_t i = 0; i < 3; ++i)
        out.Version[i] = data[kCompactVersion + i];
    out.Uid = uid;
    out.ReadPort = get16(data + kCompactReadPort);
    out.Encrypt = data[kCompactEncrypt];

    const std::size_t nameLen = data[kCompactNameLen];
    // These three checks walk the length prefixes: the name must fit after byte 18, the nick
    // length byte must exist, and the nickname must fit after it. For example, with length 24 and
    // nameLen 3, 3 <= 6, 22 <= 24, and the nick length at byte 21 may be at most 2.
    if (nameLen > length - 18)
        return false;
    if (19 + nameLen > length)
        return false;
    const std::size_t nickLen = data[18 + nameLen];
    if (nickLen > length - 19 - nameLen)
        return false;
    const char* nick = reinterpret_cast<const char*>(data + 19 + nameLen);
    // A sequence cut at byte 30 becomes U+FFFD, as a one-shot conversion gives.
    const QString text = QString::fromUtf8(nick, qsizetype(std::min<std::size_t>(nickLen, 30)));
    const qsizetype units = std::min<qsizetype>(text.size(), 30);
    for (qsizetype i = 0; i < units; ++i)
        out.NickName[i] = char16_t(text.at(i).unicode());
    // The fields are already filled when a wrong magic makes this false.
    return out.Magic == HelloMagic;
}

void SendCompactHelloTo(std::uint16_t port, std::uint32_t addressNetworkOrder, std::uint8_t type)
{
    std::uint8_t buffer[kCompactHelloBuffer];
    const std::size_t length = BuildCompactHello(type, CopyHelloSettings(), buffer, sizeof buffer);
    if (length == 0)
        return;
    // A hello like the others: a reply the send queue refuses is made good
    // by this node's own announcements.
    SendHelloOnSendSocket(buffer, length, platform::Ipv4Endpoint{ntohl(addressNetworkOrder), port});
}
