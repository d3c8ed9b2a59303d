#pragma once
// Operations on g_Peers. Each takes g_PeersLock for its whole work and
// releases it on every path; no other lock is taken inside it.
#include "net/NetGlobals.h"
#include "net/PeerEntry.h"
#include "platform/UdpSocket.h"

#include <QString>
#include <cstddef>
#include <cstdint>

class QObject;
struct HelloInfo;

// A peer is active while heard within the last 16,000 ms: age < 16,001 on
// unsigned 32-bit ticks, so the wrap of the tick count does no harm.
// The most peers the table holds (see UpsertPeerFromHello).
constexpr std::size_t kMaxPeers = 4096;
constexpr std::uint32_t kPeerActiveLimitMs = 16001;
inline bool IsPeerActiveAt(std::uint32_t now, std::uint32_t lastSeenTick)
{
    return std::uint32_t(now - lastSeenTick) < kPeerActiveLimitMs;
}

// Nickname of the entry whose key equals uid exactly; "unknown" when none.
QString PeerNameByUid(double uid);

// Stamps an existing entry as heard now and active; creates nothing.
void MarkPeerSeen(double uid);

// The hello upsert, for the dispatch to call after a hello parsed with
// HelloMagic: creates or refreshes the entry of hello.Uid with the source
// address (host order as received; its port is ignored), the announced read
// port, the current tick, Active = 1 and the nickname (first 30 units).
// Refused: the UID is not a valid node UID (nothing changes).
// The caller does the posts: RequestPeerGridRefresh and WM_SAVE_PEERS only
// for Added, and the compact reply for an R_HELLO.
enum class PeerUpsertResult { Refused = -1, Refreshed = 0, Added = 1 };
// A full table (kMaxPeers) replaces the entry heard least recently, when
// that one has gone inactive; else the newcomer is refused. Finding it costs
// no walk of the table per hello (amortised: one walk and sort per kMaxPeers
// replacements or refreshes).
PeerUpsertResult UpsertPeerFromHello(const HelloInfo& hello, const platform::Ipv4Endpoint& source);
// The address the entry of uid holds now (moved only by that UID's own
// hellos); false when the table has no entry of it.
bool PeerAddressByUid(double uid, PeerAddress& address);
// Counts the hellos that gave an entry another address (or made one), so
// that a send looks its peer up again only when one did.
std::uint32_t PeerAddressChanges();

// For code that empties or refills g_Peers by other means than the upsert
// (a reset of the globals): drops the replacement order kept for a full table.
void ForgetPeerReplaceOrder();

// Merges g_Peers into KnownPeers.dat (SaveKnownPeerRecords) and rewrites it
// atomically. True when the file was written.
bool SaveKnownPeers();
// The same off the calling thread (the window never waits on the disk): one
// save at a time, a request while one goes answered by one more save after
// it, so the newest table is always written last (platform::CoalescingJob).
void SaveKnownPeersInBackground();
// Removes KnownPeers.dat now and, should a save go, once more after it.
void ForgetKnownPeersFile();
// Waits until no save goes or is asked for, at most limitMs; true then.
bool WaitForKnownPeersSaves(std::uint32_t limitMs);

// The liveness scan: sets every entry's Active to IsPeerActiveAt(tick read
// anew per entry, LastSeenTick), in UID order, and posts one WM_SAVE_PEERS to
// window for each entry whose flag changed (none when window is null).
// Returns the number of changed entries.
int ScanPeerLiveness(QObject* window);

// Conversions between the table's network-order address and the socket
// layer's host-order endpoint.
platform::Ipv4Endpoint EndpointOf(const PeerAddress& address);
PeerAddress PeerAddressOf(std::uint32_t hostOrderIp, std::uint16_t hostOrderPort);
