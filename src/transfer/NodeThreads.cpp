#include "transfer/NodeThreads.h"

#include "net/DiscoveryThread.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferReceiver.h"

#include <chrono>

namespace {
ReceiverFactory& TestFactory()
{
    static ReceiverFactory factory;
    return factory;
}
} // namespace

std::unique_ptr<TUdpReceiverThread> MakeNodeReceiver(QObject* ownerForm)
{
    if (TestFactory())
        return TestFactory()(ownerForm);
    return std::make_unique<TUdpReceiverThread>(ownerForm, std::make_unique<TransferReceiver>());
}

std::unique_ptr<TDiscoveryThread> MakeNodeDiscovery()
{
    TDiscoveryThread::Environment environment;
    environment.OutgoingTransfers = OutgoingTransfersExist;
    return std::make_unique<TDiscoveryThread>(std::move(environment));
}

void SetNodeReceiverFactoryForTest(ReceiverFactory factory)
{
    TestFactory() = std::move(factory);
}

ReceiverLifetime::~ReceiverLifetime()
{
    // A thread that still runs uses its own object: it is left to the
    // process's end rather than joined here.
    for (std::unique_ptr<TUdpReceiverThread>* held : {&FCurrent, &FEnding}) {
        if (!*held)
            continue;
        (*held)->SetOwnerForm(nullptr);
        (*held)->Terminate();
        if ((*held)->Finished())
            held->reset();
        else
            (void)held->release();
    }
}

bool ReceiverLifetime::StillEnding()
{
    if (FEnding && FEnding->WaitFor(0))
        FEnding.reset();
    return FEnding != nullptr;
}

bool ReceiverLifetime::AnyRunning()
{
    return StillEnding() || (FCurrent && !FCurrent->Finished());
}

ReceiverLifetime::Start ReceiverLifetime::StartReceiver(QObject* owner)
{
    if (FCurrent && !FCurrent->Finished())
        return Start::Listening;
    FCurrent.reset(); // ended in its set-up: joined at once
    if (StillEnding())
        return Start::Waiting;
    return StartNow(owner);
}

ReceiverLifetime::Start ReceiverLifetime::StartNow(QObject* owner)
{
    std::unique_ptr<TUdpReceiverThread> thread = MakeNodeReceiver(owner);
    if (!thread || !thread->Start())
        return Start::NoThread;
    FCurrent = std::move(thread);
    // The thread binds g_ReadPort at once; a port that is taken ends it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBindWaitMs);
    while (FCurrent->BoundPort() == 0 && !FCurrent->Finished() && std::chrono::steady_clock::now() < deadline)
        platform::SleepMs(2);
    return FCurrent->BoundPort() != 0 ? Start::Listening : Start::BindFailed;
}

bool ReceiverLifetime::Stop(std::uint32_t limitMs, const std::function<void(std::uint32_t)>& pause)
{
    const auto wait = [&](std::uint32_t ms) {
        if (pause)
            pause(ms);
    };
    if (FCurrent) {
        wait(100);
        FCurrent->SetOwnerForm(nullptr);
        FCurrent->Terminate();
        wait(100);
        wait(1000);
    }
    // The thread sees its stop after every datagram, so even a flood lets
    // it end at once; one held longer (a handler stalled by the disk) is
    // kept as the one still ending, with its own socket and state.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    const auto left = [&] {
        const auto now = std::chrono::steady_clock::now();
        return now >= deadline ? 0u
                               : static_cast<std::uint32_t>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    };
    if (FEnding && FEnding->WaitFor(left()))
        FEnding.reset();
    if (FCurrent) {
        const bool ended = FCurrent->WaitFor(left());
        wait(1000);
        // No start is made while one is still ending, so there is never a
        // current receiver beside one still ending.
        if (ended)
            FCurrent.reset();
        else
            FEnding = std::move(FCurrent);
    }
    return FEnding == nullptr;
}
