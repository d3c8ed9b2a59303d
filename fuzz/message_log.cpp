// The MessageLog.txt reader: any bytes give at most 50 lines, and one save
// and load normalise them for good.
#include "core/MessageLogFile.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::deque<QString> first = ParseMessageLog(bytes);
    if (first.size() > static_cast<std::size_t>(kMessageLogLines))
        std::abort();
    for (const QString& line : first)
        if (line.isEmpty())
            std::abort();
    const std::deque<QString> second = ParseMessageLog(EncodeMessageLog(first));
    const std::deque<QString> third = ParseMessageLog(EncodeMessageLog(second));
    if (second != third || second.size() != first.size())
        std::abort();
    return 0;
}
