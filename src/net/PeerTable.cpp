#include "net/PeerTable.h"

#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/KnownPeers.h"
#include "core/SystemQueries.h"
#include "core/WorkerMessages.h"
#include "net/IdentityDatagrams.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/NativePath.h"
#include "platform/Workers.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <arpa/inet.h>
#include <atomic>
#include <deque>
#include <optional>
#include <vector>

platform::Ipv4Endpoint EndpointOf(const PeerAddress& address)
{
    return platform::Ipv4Endpoint{ntohl(address.Ip), ntohs(address.Port)};
}

PeerAddress PeerAddressOf(std::uint32_t hostOrderIp, std::uint16_t hostOrderPort)
{
    return PeerAddress{htonl(hostOrderIp), htons(hostOrderPort)};
}

QString PeerNameByUid(double uid)
{
    QString result = QStringLiteral("unknown");
    // Only valid UIDs are keys; a NaN would match any entry in an ordered map.
    if (!IsValidUid(uid))
        return result;
    CriticalSectionGuard guard(g_PeersLock);
    const auto it = g_Peers.find(uid);
    if (it != g_Peers.end())
        result = FieldText(it->second.NickName);
    return result;
}

namespace {
std::atomic<std::uint32_t> s_AddressChanges{0};
} // namespace

bool PeerAddressByUid(double uid, PeerAddress& address)
{
    if (!IsValidUid(uid))
        return false;
    CriticalSectionGuard guard(g_PeersLock);
    const auto it = g_Peers.find(uid);
    if (it == g_Peers.end())
        return false;
    address = it->second.Addr;
    return true;
}

std::uint32_t PeerAddressChanges() { return s_AddressChanges.load(std::memory_order_acquire); }

void MarkPeerSeen(double uid)
{
    if (!IsValidUid(uid))
        return;
    CriticalSectionGuard guard(g_PeersLock);
    const auto it = g_Peers.find(uid);
    if (it == g_Peers.end())
        return;
    it->second.LastSeenTick = platform::TickCount();
    it->second.Active = 1;
}

namespace {
// A full table takes a new peer only in place of one that has gone silent,
// the one heard least recently; a LAN full of live peers refuses newcomers
// rather than grow without bound under a flood of made-up UIDs.
//
// To find that peer without a walk of the whole table per hello, the table's
// entries are kept in the order of their age when it was made, stalest
// first. An entry heard since (its tick moved) or gone is skipped for good:
// it is fresher than any listed one, as is every entry added since. So the
// first listed entry still as it was is the stalest of the table. The order
// is made again (one walk and a sort) only when it is used up, that is after
// at least kMaxPeers replacements or refreshes; it holds at most kMaxPeers
// entries. Under g_PeersLock.
struct ReplaceCandidate {
    double Uid;
    std::uint32_t Tick;
};
std::deque<ReplaceCandidate> s_ReplaceOrder;

void MakeReplaceOrder(std::uint32_t now)
{
    std::vector<ReplaceCandidate> all;
    all.reserve(g_Peers.size());
    for (const auto& [uid, entry] : g_Peers)
        all.push_back({uid, entry.LastSeenTick});
    // Equal ages keep UID order.
    std::stable_sort(all.begin(), all.end(), [now](const ReplaceCandidate& a, const ReplaceCandidate& b) {
        return TickSpan(now, a.Tick) > TickSpan(now, b.Tick);
    });
    s_ReplaceOrder.assign(all.begin(), all.end());
}

bool MakeRoomForPeer()
{
    const std::uint32_t now = platform::TickCount();
    for (bool made = false;; made = true) {
        while (!s_ReplaceOrder.empty()) {
            const ReplaceCandidate candidate = s_ReplaceOrder.front();
            const auto it = g_Peers.find(candidate.Uid);
            if (it == g_Peers.end() || it->second.LastSeenTick != candidate.Tick) {
                s_ReplaceOrder.pop_front();
                continue;
            }
            // The stalest peer is still live: no room.
            if (IsPeerActiveAt(now, candidate.Tick))
                return false;
            g_Peers.erase(it);
            s_ReplaceOrder.pop_front();
            return true;
        }
        if (made || g_Peers.empty())
            return false;
        MakeReplaceOrder(now);
    }
}
} // namespace

namespace {
// Saves one at a time, the table copied under the same lock as the file is
// written: the last file written holds the newest table, whoever saves.
std::mutex s_KnownPeersSaveOrder;
} // namespace

bool SaveKnownPeers()
{
    const std::lock_guard<std::mutex> order(s_KnownPeersSaveOrder);
    std::vector<KnownPeerRecord> live;
    {
        CriticalSectionGuard guard(g_PeersLock);
        live.reserve(g_Peers.size());
        for (const auto& [uid, entry] : g_Peers) {
            KnownPeerRecord record;
            record.Uid = uid;
            for (std::size_t i = 0; i < 31; ++i)
                record.NickName[i] = i < 30 ? entry.NickName[i] : u'\0';
            record.Address = ntohl(entry.Addr.Ip);
            record.Port = ntohs(entry.Addr.Port);
            live.push_back(record);
        }
    }
    return SaveKnownPeerRecords(live);
}

namespace {
// What the next run of the known peers' job does, each the number of the
// request that asked for it (0: not asked): a save asked before the file was
// forgotten is not made after it.
std::atomic<std::uint64_t> s_PeersFileAsks{0};
std::atomic<std::uint64_t> s_SaveAsked{0};
std::atomic<std::uint64_t> s_ForgetAsked{0};

void RunKnownPeersFileJob()
{
    const std::uint64_t forget = s_ForgetAsked.exchange(0);
    const std::uint64_t save = s_SaveAsked.exchange(0);
    if (forget != 0) {
        const std::lock_guard<std::mutex> order(s_KnownPeersSaveOrder);
        platform::RemoveName(platform::NativePath(KnownPeersPath()));
    }
    if (save > forget)
        SaveKnownPeers();
}

// Never destroyed: its helper may still run while the process ends.
platform::CoalescingJob& KnownPeersFileJob()
{
    static auto* job = new platform::CoalescingJob(RunKnownPeersFileJob);
    return *job;
}
} // namespace

void SaveKnownPeersInBackground()
{
    s_SaveAsked.store(++s_PeersFileAsks);
    KnownPeersFileJob().Request();
}

void ForgetKnownPeersFile()
{
    // At once, so the grid drawn next lists none; and again behind a save
    // that goes now, which would bring the file back.
    platform::RemoveName(platform::NativePath(KnownPeersPath()));
    if (KnownPeersFileJob().Idle())
        return;
    s_ForgetAsked.store(++s_PeersFileAsks);
    KnownPeersFileJob().Request();
}

bool WaitForKnownPeersSaves(std::uint32_t limitMs)
{
    return KnownPeersFileJob().WaitIdle(limitMs);
}

void ForgetPeerReplaceOrder()
{
    // The reset of the globals runs before the locks exist.
    std::optional<CriticalSectionGuard> guard;
    if (g_PeersLock)
        guard.emplace(g_PeersLock);
    s_ReplaceOrder.clear();
}

PeerUpsertResult UpsertPeerFromHello(const HelloInfo& hello, const platform::Ipv4Endpoint& source)
{
    if (!IsValidUid(hello.Uid))
        return PeerUpsertResult::Refused;
    const PeerAddress address = PeerAddressOf(source.address, hello.ReadPort);
    CriticalSectionGuard guard(g_PeersLock);
    if (g_Peers.size() < kMaxPeers) {
        // Emptied or not yet full: an order made before would be out of date
        // by the time the table is full again.
        if (!s_ReplaceOrder.empty())
            s_ReplaceOrder.clear();
    } else if (g_Peers.find(hello.Uid) == g_Peers.end() && !MakeRoomForPeer()) {
        return PeerUpsertResult::Refused;
    }
    auto [it, added] = g_Peers.try_emplace(hello.Uid);
    PeerEntry& entry = it->second;
    if (added)
        entry.Uid = hello.Uid;
    for (std::size_t i = 0; i < 31; ++i)
        entry.NickName[i] = i < 30 ? hello.NickName[i] : u'\0';
    if (added || !(entry.Addr == address)) {
        entry.Addr = address;
        s_AddressChanges.fetch_add(1, std::memory_order_acq_rel);
    }
    entry.LastSeenTick = platform::TickCount();
    entry.Active = 1;
    return added ? PeerUpsertResult::Added : PeerUpsertResult::Refreshed;
}

int ScanPeerLiveness(QObject* window)
{
    int changed = 0;
    CriticalSectionGuard guard(g_PeersLock);
    for (auto& [key, entry] : g_Peers) {
        const std::uint8_t was = entry.Active;
        entry.Active = IsPeerActiveAt(platform::TickCount(), entry.LastSeenTick) ? 1 : 0;
        if (entry.Active == was)
            continue;
        ++changed;
        // A post does not wait, so it may happen under the lock.
        if (window != nullptr)
            RequestSaveKnownPeers(window);
    }
    return changed;
}
