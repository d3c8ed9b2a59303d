#include "net/DiscoveryThread.h"

#include "core/Globals.h"
#include "platform/Clock.h"

TDiscoveryThread::~TDiscoveryThread()
{
    Terminate();
    WaitFor();
}

void TDiscoveryThread::Execute()
{
    while (!Terminated() && g_AppClosing.load(std::memory_order_relaxed) == 0)
        platform::SleepMs(g_DiscoverySleepMs);
}
