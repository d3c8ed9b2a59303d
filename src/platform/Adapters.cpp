/*
 * Lists the IPv4 addresses of the machine's interfaces through getifaddrs. Entries with no IPv4
 * address, and interfaces that are down, not running or loopback, are skipped. Address and netmask
 * are stored in host byte order.
 */
#include "platform/Adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace platform {

std::vector<AdapterAddress> ListAdapters()
{
    std::vector<AdapterAddress> adapters;
    ifaddrs* list = nullptr;
    // When getifaddrs fails, an empty list comes back, the same as for a machine with no usable
    // interface.
    if (getifaddrs(&list) != 0)
        return adapters;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK))
            continue;
        AdapterAddress adapter;
        adapter.name = entry->ifa_name ? entry->ifa_name : "";
        sockaddr_in sa{};
        std::memcpy(&sa, entry->ifa_addr, sizeof sa);
        adapter.address = ntohl(sa.sin_addr.s_addr);
        // An entry without a netmask keeps a netmask of 0.
        if (entry->ifa_netmask) {
            std::memcpy(&sa, entry->ifa_netmask, sizeof sa);
            adapter.netmask = ntohl(sa.sin_addr.s_addr);
        }
        adapters.push_back(std::move(adapter));
    }
    freeifaddrs(list);
    return adapters;
}

} // namespace platform
