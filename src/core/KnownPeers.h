#pragma once
// KnownPeers.dat: the peers remembered from earlier runs. A u32 count, then
// count records of 76 bytes; no magic, little-endian.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t kKnownPeerRecordSize = 76;
constexpr std::uint32_t kKnownPeersLoadLimit = 5000; // a count above this is refused
constexpr std::size_t kKnownPeersSaveLimit = 512;    // peers beyond this are not stored

// Record offsets: 0 UID (f64), 8 nickname (31 UTF-16LE units), 70 IPv4
// address as the bytes a, b, c, d, 74 read port (u16).
struct KnownPeerRecord {
    double Uid = 0.0;
    char16_t NickName[31] = {};
    std::uint32_t Address = 0; // host order: a.b.c.d is (a << 24 | b << 16 | c << 8 | d)
    std::uint16_t Port = 0;    // host order
};

// The node folder followed by "KnownPeers.dat".
QString KnownPeersPath();

// True when the whole file was read (an empty list included); the list is
// empty on false (no file, short file, count of 5,001 or more).
bool LoadKnownPeers(std::vector<KnownPeerRecord>& list);
// The same on bytes in memory.
bool ParseKnownPeers(const std::uint8_t* data, std::size_t length, std::vector<KnownPeerRecord>& list);
// The file's bytes for a list.
std::string EncodeKnownPeers(const std::vector<KnownPeerRecord>& list);

// Merges the live peer table's records (in UID order) into the stored ones
// (known UIDs keep their place, new ones are appended, at most 512 kept) and
// rewrites the file atomically. True when the file was written. The node's
// save, from g_Peers, is SaveKnownPeers (net/PeerTable.h).
bool SaveKnownPeerRecords(const std::vector<KnownPeerRecord>& live);

class QObject;
// Asks the window for a save of KnownPeers.dat (WM_SAVE_PEERS). While one
// request waits, more are not posted: a flood of new peers costs one save,
// not one per peer.
void RequestSaveKnownPeers(QObject* window);
// The window takes the waiting request before it saves.
void TakeSaveKnownPeersRequest();
