#pragma once
// The receiver's way into the file transfer. The receive loop knows only
// which type bytes are file datagrams; the handler owns their checks, their
// status lines and its state, and is called on the receiver thread only.
#include "platform/UdpSocket.h"

#include <cstddef>
#include <cstdint>

class TUdpReceiverThread;

class FileDatagramHandler {
public:
    virtual ~FileDatagramHandler() = default;

    // A datagram whose first byte is a file kind. False when its length is
    // not one the kind is taken at (it then counts as unlisted); true when
    // it was taken, used or dropped.
    virtual bool HandleFileDatagram(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                                    const platform::Ipv4Endpoint& source) = 0;
    // Files being received: at most every 50 ms after a burst, and once a
    // second before the seconds restart.
    virtual void SweepIncoming(TUdpReceiverThread& thread) = 0;
    // Whether a sweep is due before the next one the cadence runs (a quiet
    // receiver runs one only once a second).
    virtual bool SweepWanted(std::uint32_t now) const
    {
        (void)now;
        return false;
    }
    // Files being sent: once a second, after the seconds restart.
    virtual void SweepOutgoing(TUdpReceiverThread& thread) = 0;
    // The thread is ending; runs before its socket is closed.
    virtual void Shutdown(TUdpReceiverThread& thread) = 0;
};
