#include "transfer/NodeThreads.h"

#include "net/DiscoveryThread.h"
#include "net/UdpReceiverThread.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferReceiver.h"

std::unique_ptr<TUdpReceiverThread> MakeNodeReceiver(QObject* ownerForm)
{
    return std::make_unique<TUdpReceiverThread>(ownerForm, std::make_unique<TransferReceiver>());
}

std::unique_ptr<TDiscoveryThread> MakeNodeDiscovery()
{
    TDiscoveryThread::Environment environment;
    environment.OutgoingTransfers = OutgoingTransfersExist;
    return std::make_unique<TDiscoveryThread>(std::move(environment));
}
