#pragma once
// Identity datagrams: the full 208-byte HelloPacket and the shorter
// CompactHello, both parsed into one HelloInfo. All multi-byte fields are
// little-endian and unaligned; each layout is encoded and parsed in one place.
#include "core/AppSettings.h"

#include <QByteArray>
#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::uint16_t HelloMagic = 0xAABB; // bytes BB AA on the wire

constexpr std::size_t kHelloPacketSize = 208;
constexpr std::size_t kHelloBodySize = 207;       // what ParseHelloPacket reads, found by its magic
constexpr std::size_t kCompactHelloMinSize = 19;  // both lengths zero
constexpr std::size_t kCompactHelloMaxSize = 112; // 19 + 63 + 30
constexpr std::size_t kCompactHelloBuffer = 256;  // what every caller of BuildCompactHello passes

// The parse result of either layout.
struct HelloInfo {
    std::uint8_t Type = 0; // first byte of the datagram
    std::uint16_t Magic = 0;
    std::uint8_t Version[3] = {};
    double Uid = 0.0;
    char16_t ProgramName[64] = {}; // empty from the compact layout
    char16_t NickName[31] = {};    // at most 30 units
    std::uint16_t ReadPort = 0;    // host order
    std::uint8_t Encrypt = 0;
};

// The full layout's fields. Offsets: 0 type, 1 type again, 2 magic, 4..6
// version, 7 UID, 15 program name (64 units), 143 nickname (31 units),
// 205 read port, 207 encryption switch.
struct HelloPacket {
    std::uint8_t Type = 0;
    std::uint16_t Magic = HelloMagic;
    std::uint8_t Version[3] = {};
    double Uid = 0.0;
    char16_t ProgramName[64] = {}; // at most 63 units go out
    char16_t NickName[31] = {};    // at most 30 units go out
    std::uint16_t ReadPort = 0;
    std::uint8_t Encrypt = 0;
};
using HelloPacketBytes = std::array<std::uint8_t, kHelloPacketSize>;

// The compact layout's fields: type, magic, VersionMajor, 1, 1, UID, read
// port, encryption switch, nameLen + UTF-8 name, nickLen + UTF-8 nickname.
struct CompactHello {
    std::uint8_t Type = 0;
    std::uint16_t Magic = HelloMagic;
    std::uint8_t VersionMajor = 0;
    double Uid = 0.0;
    std::uint16_t ReadPort = 0;
    std::uint8_t Encrypt = 0;
    QByteArray ProgramNameUtf8; // 0..63 bytes
    QByteArray NickNameUtf8;    // 0..30 bytes
};

// HelloPacket of type t from a settings record (the caller passes a copy).
HelloPacket MakeHelloPacket(std::uint8_t type, const AppSettingsRecord& settings);
void EncodeHelloPacket(const HelloPacket& packet, HelloPacketBytes& out);
// HelloPacket of type t from the node's own settings, copied under g_SettingsLock.
HelloPacketBytes BuildHelloPacket(std::uint8_t type);

// Bytes written, 0 when the buffer is missing or too small (or a length field
// is out of range).
std::size_t EncodeCompactHello(const CompactHello& hello, std::uint8_t* buffer, std::size_t capacity);
// Bytes written (19 + nameLen + nickLen), 0 on failure (no buffer, capacity below 32).
std::size_t BuildCompactHello(std::uint8_t type, const AppSettingsRecord& settings, std::uint8_t* buffer,
                              std::size_t capacity);

// Both parsers are bounds-checked and refuse (false) a datagram whose UID is
// not a valid node UID (finite, whole, 1..2^31-1), so callers never key a
// table by a hostile double.
bool ParseHelloPacket(const std::uint8_t* data, std::size_t length, HelloInfo& out);
// True only when the magic is HelloMagic (out is filled either way when the
// lengths hold).
bool ParseCompactHello(const std::uint8_t* data, std::size_t length, HelloInfo& out);

// Builds a CompactHello of that type from the node's settings and sends it on
// g_SendSocket to address:port. Port in host order, address in network order.
// Sends nothing when no hello could be built; the send result is not reported.
// It never waits for room in the socket's buffer (a reply that finds none is
// dropped): it runs on the receiver thread.
void SendCompactHelloTo(std::uint16_t port, std::uint32_t addressNetworkOrder, std::uint8_t type);

// A copy of the settings fields that hellos carry, taken under g_SettingsLock.
AppSettingsRecord CopyHelloSettings();
