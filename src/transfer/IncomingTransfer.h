#pragma once
#include <QString>
#include <cstdint>
#include <set>

// One incoming or finished file.
struct IncomingTransfer {
    std::int32_t TotalChunks = 0;
    std::uint64_t FileSize = 0;
    QString FileName;
    std::set<std::int32_t> ReceivedChunks;
    std::uint32_t LastChunkTick = 0;
    double FileID = 0.0;
    std::uint8_t NackSent = 0;
    QString SenderNick;
    double SenderUid = 0.0;
    std::uint32_t LastNackTick = 0;
    std::int32_t NackWaves = 0;
    std::int32_t NackCursor = 1;
    std::uint8_t Encrypted = 0;
    std::uint8_t Voice = 0;
    QString TempPath;
    int TempFile = -1; // descriptor of the open temporary file, -1 when none
    std::uint32_t ChunksWritten = 0;
};
