#pragma once
#include <QString>
#include <cstdint>

// One confirmed sent file, as the files grid lists it.
struct SentFileEntry {
    double FileID = 0.0;
    QString FileName;
    std::uint32_t FileSize = 0;
    std::uint32_t TotalChunks = 0;
    QString PeerNick;
    QString DateText; // local date and time of the confirmation
};
