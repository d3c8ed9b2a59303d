// Feeds both hello parsers, as the receiver tries them, and checks that an
// accepted hello always carries a usable UID and terminated names.
#include "core/Identifiers.h"
#include "net/IdentityDatagrams.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    HelloInfo info;
    bool accepted = ParseHelloPacket(data, size, info);
    if (!accepted)
        accepted = ParseCompactHello(data, size, info);
    if (accepted && (!IsValidUid(info.Uid) || info.NickName[30] != 0 || info.ProgramName[63] != 0))
        std::abort();
    return 0;
}
