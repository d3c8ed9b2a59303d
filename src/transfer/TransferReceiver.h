#pragma once
// The file transfer's side of a receiver thread: the file datagrams with
// their length gates, entry checks and status lines, the chunk handler's
// state, the incoming and outgoing sweeps and the closing of the temporary
// files when the thread ends.
#include "net/FileDatagramHandler.h"
#include "transfer/ChunkHandler.h"

class TransferReceiver final : public FileDatagramHandler {
public:
    TransferReceiver();
    ~TransferReceiver() override;
    TransferReceiver(const TransferReceiver&) = delete;
    TransferReceiver& operator=(const TransferReceiver&) = delete;

    bool HandleFileDatagram(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                            const platform::Ipv4Endpoint& source) override;
    void SweepIncoming(TUdpReceiverThread& thread) override;
    bool SweepWanted(std::uint32_t now) const override;
    void SweepOutgoing(TUdpReceiverThread& thread) override;
    void Shutdown(TUdpReceiverThread& thread) override;

    IncomingChunkState& Chunks() { return FChunks; }

private:
    IncomingChunkState FChunks;
    bool FTakesWork = true; // runs what the window hands over, until it ends
};
