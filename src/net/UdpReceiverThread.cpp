#include "net/UdpReceiverThread.h"

#include "core/Globals.h"
#include "platform/Clock.h"

TUdpReceiverThread::TUdpReceiverThread(QObject* ownerForm) : FOwnerForm(ownerForm) {}

TUdpReceiverThread::~TUdpReceiverThread()
{
    Terminate();
    WaitFor();
}

void TUdpReceiverThread::Execute()
{
    while (!Terminated() && g_AppClosing.load(std::memory_order_relaxed) == 0)
        platform::SleepMs(50);
}
