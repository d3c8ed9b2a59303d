// Every file-datagram parser on arbitrary bytes; what parses must encode back
// to bytes that parse to the same fields.
#include "support/ChunkBlocks.h"
#include "transfer/TransferDatagrams.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace transfer;
    FileChunkDatagram chunk;
    QString status;
    if (ParseFileChunk(data, size, chunk, status) == ChunkParse::Ok) {
        // What the parser hands on lies inside the datagram.
        const std::uint8_t* end = data + size;
        if (chunk.Payload == nullptr || chunk.Payload + chunk.ChunkLen > end
            || (chunk.First && (chunk.NameBytes == nullptr || chunk.NameBytes + chunk.NameLen > end)))
            std::abort();
        // The encoder picks the kind by the index; where the two agree, the
        // fields go out and come back the same.
        if (chunk.First == (chunk.ChunkIndex == 0)) {
            const FileChunkBlock block = testsupport::BlockOfChunk(chunk);
            std::uint8_t wire[kChunkDatagramSize];
            FileChunkDatagram again;
            if (!EncodeFileChunkDatagram(block, wire) || ParseFileChunk(wire, sizeof wire, again, status) != ChunkParse::Ok
                || again.ChunkLen != chunk.ChunkLen || again.ChunkIndex != chunk.ChunkIndex
                || again.FileID != chunk.FileID || again.FileSize != chunk.FileSize
                || std::memcmp(again.Payload, chunk.Payload, chunk.ChunkLen) != 0)
                std::abort();
        }
        (void)ChunkFileName(chunk);
        (void)ChunkLength(chunk.FileSize, chunk.ChunkIndex, IsSealedMode(chunk.Mode));
        (void)IsChunkCountConsistent(chunk.FileSize, chunk.TotalChunks, IsSealedMode(chunk.Mode));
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
