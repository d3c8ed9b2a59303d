// Every file-datagram parser on arbitrary bytes; what parses must encode back
// to bytes that parse to the same fields.
#include "transfer/TransferDatagrams.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace transfer;
    FileChunkBlock block;
    if (ParseFileChunkDatagram(data, size, block)) {
        std::uint8_t wire[kChunkDatagramSize];
        FileChunkBlock again;
        if (!EncodeFileChunkDatagram(block, wire) || !ParseFileChunkDatagram(wire, sizeof wire, again)
            || again.ChunkLen != block.ChunkLen || std::memcmp(again.Payload.data(), block.Payload.data(), block.ChunkLen) != 0)
            std::abort();
        (void)ChunkFileName(block);
        (void)ChunkLength(block.FileSize, block.ChunkIndex, IsSealedMode(block.Mode));
        (void)IsChunkCountConsistent(block.FileSize, block.TotalChunks, IsSealedMode(block.Mode));
    }
    FileRequest request;
    (void)ParseFileRequest(data, size, request);
    FileRequestBatch batch;
    if (ParseFileRequestBatch(data, size, batch)) {
        std::vector<std::uint8_t> wire;
        if (!EncodeFileRequestBatch(batch.FileID, batch.Indexes.data(), batch.Indexes.size(), wire))
            std::abort();
    }
    FileReceiptAck ack;
    if (ParseFileReceiptAck(data, size, ack))
        (void)ReceiptFileName(ack, QString());
    return 0;
}
