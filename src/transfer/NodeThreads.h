#pragma once
// The node's two network threads, not yet started, with the file transfer's
// parts in place: the receiver hands file datagrams to a TransferReceiver and
// the discovery asks whether files are being sent.
#include <memory>

class QObject;
class TDiscoveryThread;
class TUdpReceiverThread;

std::unique_ptr<TUdpReceiverThread> MakeNodeReceiver(QObject* ownerForm);
std::unique_ptr<TDiscoveryThread> MakeNodeDiscovery();
