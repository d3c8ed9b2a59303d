// Chat parts through the reassembly: the input is cut into datagrams (two
// length bytes whose top two bits pick one of four source addresses, one tick
// step, then the datagram), fed in order, then pruned.
#include "core/Globals.h"
#include "crypto/CryptoKeys.h"
#include "net/ChatReassembly.h"
#include "net/DatagramDispatch.h"
#include "net/TextMessages.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"
#include "transfer/NodeThreads.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

class SteppedClock : public platform::Clock {
public:
    std::uint32_t tickCount() override { return Tick; }
    std::int64_t unixTimeNs() override { return 1704067200LL * 1000000000LL + std::int64_t(Tick) * 1000000; }
    std::uint64_t performanceCounter() override { return ++Counter; }
    std::uint32_t Tick = 0xFFFF0000u; // the wrap comes within the run
    std::uint64_t Counter = 0;
};

SteppedClock g_Clock;

TUdpReceiverThread* SetUp()
{
    InitUnit1Globals();
    CreateTransferLocks();
    CreateSentFilesLock();
    g_AppSettings.Uid = 1000.0;
    g_AppSettings.Encrypt = 1;
    platform::setClock(&g_Clock);
    crypto::DeriveCryptoKeys("fuzz pass", 9);
    return MakeNodeReceiver(nullptr).release(); // never started; lives for the run
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static TUdpReceiverThread* thread = SetUp();
    auto& texts = thread->ChatAssemblies().Entries;
    texts.clear();
    std::size_t at = 0;
    std::vector<std::uint8_t> datagram;
    std::size_t fed = 0;
    while (at + 3 <= size) {
        const unsigned lengthField = data[at] | (data[at + 1] << 8);
        const std::size_t length = lengthField % (kChatMaxDatagram + 8);
        const std::uint32_t address = 0x7F000001u + (lengthField >> 14);
        g_Clock.Tick += data[at + 2] * 64u; // 0..16 s between parts
        at += 3;
        const std::size_t take = std::min(length, size - at);
        datagram.assign(data + at, data + at + take);
        at += take;
        if (datagram.size() >= 2)
            datagram[0] = datagram[1] = 0xE8;
        thread->HandleDatagram(datagram.data(), datagram.size(), {address, 57297});
        if (texts.size() > ++fed)
            std::abort(); // at most one waiting text per datagram
    }
    PruneChatAssembly(thread->ChatAssemblies());
    g_Clock.Tick += 10001;
    PruneChatAssembly(thread->ChatAssemblies());
    if (!texts.empty())
        std::abort(); // nothing outlives ten silent seconds
    CriticalSectionGuard guard(g_MessageLogLock);
    if (g_MessageLog.size() > 50)
        std::abort();
    return 0;
}
