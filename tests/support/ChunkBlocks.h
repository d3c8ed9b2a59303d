#pragma once
// A parsed chunk copied back into the block the encoder takes, so that what
// was read can be sent again and compared.
#include "transfer/TransferDatagrams.h"

#include <algorithm>

namespace testsupport {

inline transfer::FileChunkBlock BlockOfChunk(const transfer::FileChunkDatagram& chunk)
{
    transfer::FileChunkBlock block;
    block.ChunkIndex = chunk.ChunkIndex;
    block.ChunkLen = chunk.ChunkLen;
    block.FileID = chunk.FileID;
    block.SenderUid = chunk.SenderUid;
    block.NameLen = chunk.NameLen;
    block.FileSize = chunk.FileSize;
    block.TotalChunks = chunk.TotalChunks;
    block.Mode = chunk.Mode;
    block.AsLaterChunk = !chunk.First;
    if (chunk.NameBytes != nullptr)
        std::copy_n(chunk.NameBytes, chunk.NameLen, block.FileName.begin());
    std::copy_n(chunk.Payload, chunk.ChunkLen, block.Payload.begin());
    return block;
}

} // namespace testsupport
