#pragma once
#include <QByteArray>
#include <cstdint>
#include <map>

// One text whose parts are being collected, keyed by message id.
struct ChatAssembly {
    std::int32_t PartCount = 0;
    std::map<std::int32_t, QByteArray> Parts; // part number (1-based) -> bytes
    std::int32_t TextLength = 0;
    std::uint32_t LastUpdateTick = 0;
    double SenderUid = 0.0;
};
