// Feeds the KnownPeers.dat parser; an accepted file must encode back to the
// bytes it was read from (up to the records the count announces).
#include "core/KnownPeers.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<KnownPeerRecord> list;
    if (!ParseKnownPeers(data, size, list)) {
        if (!list.empty())
            std::abort();
        return 0;
    }
    const std::string again = EncodeKnownPeers(list);
    if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0)
        std::abort();
    return 0;
}
