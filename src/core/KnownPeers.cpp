/*
 * Reads and writes KnownPeers.dat as a little-endian u32 count followed by fixed 76-byte records,
 * and merges the live peer table into it. A load reads at most the count plus 5,000 records and
 * decodes each record in turn; a save loads the file first, indexes its records by UID, overwrites
 * known UIDs in place, appends new ones, keeps the first 512 and replaces the file atomically.
 * RequestSaveKnownPeers and TakeSaveKnownPeersRequest share one atomic flag, so at most one save
 * message waits at the window.
 */
#include "core/KnownPeers.h"

#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/LittleEndian.h"
#include "core/WorkerMessages.h"
#include "platform/FileIO.h"
#include "platform/NativePath.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <unordered_map>

namespace {
constexpr std::size_t kCountSize = 4;
constexpr std::size_t kRecordUid = 0;
constexpr std::size_t kRecordNickName = 8;
constexpr std::size_t kRecordAddress = 70;
constexpr std::size_t kRecordPort = 74;
// The asserts tie the offsets to the record size: 31 UTF-16 units (62 bytes) end where the address
// begins, and the 2-byte port ends the 76-byte record.
static_assert(kRecordNickName + 2 * 31 == kRecordAddress);
static_assert(kRecordPort + 2 == kKnownPeerRecordSize);
// The longest file a load reads: the count and 5,000 records. Anything behind
// what the count announces is never read.
constexpr std::size_t kLoadReadLimit = kCountSize + kKnownPeersLoadLimit * kKnownPeerRecordSize;

void DecodeRecord(const std::uint8_t* p, KnownPeerRecord& record)
{
    using namespace LittleEndian;
    record.Uid = getDouble(p + kRecordUid);
    getUtf16(p + kRecordNickName, record.NickName, 31);
    const std::uint8_t* a = p + kRecordAddress;
    record.Address = std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 | std::uint32_t(a[2]) << 8 | a[3];
    record.Port = get16(p + kRecordPort);
}

void EncodeRecord(const KnownPeerRecord& record, std::uint8_t* p)
{
    using namespace LittleEndian;
    putDouble(p + kRecordUid, record.Uid);
    putUtf16(p + kRecordNickName, record.NickName, 31);
    std::uint8_t* a = p + kRecordAddress;
    a[0] = std::uint8_t(record.Address >> 24);
    a[1] = std::uint8_t(record.Address >> 16);
    a[2] = std::uint8_t(record.Address >> 8);
    a[3] = std::uint8_t(record.Address);
    put16(p + kRecordPort, record.Port);
}

// Maps each valid UID to its record's index; SaveKnownPeerRecords uses it to find where a live
// record goes.
std::unordered_map<double, std::size_t> IndexByUid(const std::vector<KnownPeerRecord>& list)
{
    std::unordered_map<double, std::size_t> index;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // A record whose UID could never be a node's stays in its place but
        // matches nothing (and no NaN becomes a key).
        if (IsValidUid(list[i].Uid))
            index[list[i].Uid] = i; // a repeated UID points at its last place
    }
    return index;
}
} // namespace

QString KnownPeersPath()
{
    return NodeFolder() + QStringLiteral("KnownPeers.dat");
}

bool ParseKnownPeers(const std::uint8_t* data, std::size_t length, std::vector<KnownPeerRecord>& list)
{
    list.clear();
    if (data == nullptr || length < kCountSize)
        return false;
    const std::uint32_t count = LittleEndian::get32(data);
    if (count > kKnownPeersLoadLimit)
        return false;
    // The count is checked against the bytes present before anything is reserved.
    if ((length - kCountSize) / kKnownPeerRecordSize < count)
        return false;
    // Dividing the byte count avoids multiplying by count: 156 bytes hold (156 - 4) / 76 = 2
    // records, so a count of 3 was refused above. Bytes behind the last counted record are
    // ignored.
    list.resize(count);
    for (std::uint32_t i = 0; i < count; ++i)
        DecodeRecord(data + kCountSize + std::size_t(i) * kKnownPeerRecordSize, list[i]);
    return true;
}

std::string EncodeKnownPeers(const std::vector<KnownPeerRecord>& list)
{
    // Zero-filled to the exact size: 3 peers take 4 + 3 * 76 = 232 bytes.
    std::string bytes(kCountSize + list.size() * kKnownPeerRecordSize, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
    LittleEndian::put32(p, std::uint32_t(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i)
        EncodeRecord(list[i], p + kCountSize + i * kKnownPeerRecordSize);
    return bytes;
}

bool LoadKnownPeers(std::vector<KnownPeerRecord>& list)
{
    list.clear();
    std::string bytes;
    if (!platform::ReadFileHead(platform::NativePath(KnownPeersPath()), bytes, kLoadReadLimit))
        return false;
    return ParseKnownPeers(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), list);
}

bool SaveKnownPeerRecords(const std::vector<KnownPeerRecord>& live)
{
    std::vector<KnownPeerRecord> list;
    LoadKnownPeers(list); // a failed load leaves the list empty, and the live table replaces the file
    // Known UIDs keep their place in the file's order; only UIDs not yet indexed are appended.
    auto index = IndexByUid(list);
    for (const KnownPeerRecord& record : live) {
        const auto known = index.find(record.Uid);
        if (known != index.end()) {
            list[known->second] = record;
        } else {
            list.push_back(record);
            // Indexing the appended record makes a UID that appears twice in the live table
            // overwrite its first place instead of being appended twice.
            index[record.Uid] = list.size() - 1;
        }
    }
    // Stored records come first and new ones are appended, so once the file holds 512 peers the
    // new ones are the ones dropped.
    if (list.size() > kKnownPeersSaveLimit)
        list.resize(kKnownPeersSaveLimit);
    return platform::AtomicReplaceFile(platform::NativePath(KnownPeersPath()), EncodeKnownPeers(list));
}

namespace {
// True from the moment a WM_SAVE_PEERS is posted until the window takes it.
std::atomic<bool> g_savePeersRequested{false};
}

void RequestSaveKnownPeers(QObject* window)
{
    // exchange returns the earlier value, so only the caller that finds the flag clear posts a
    // message.
    if (window == nullptr || g_savePeersRequested.exchange(true))
        return;
    // A failed post clears the flag again; otherwise no later request could ever post.
    if (!PostToWindow(window, WM_SAVE_PEERS))
        g_savePeersRequested.store(false);
}

void TakeSaveKnownPeersRequest()
{
    // Cleared before the save runs, so a peer that arrives during the save posts a fresh request.
    g_savePeersRequested.store(false);
}
