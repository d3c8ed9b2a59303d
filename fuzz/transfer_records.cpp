// The record-file decoders on arbitrary file contents.
#include "transfer/TransferRecords.h"

#include <cstdlib>

// The same bytes go to all three decoders. Every sent entry that decodes must convert and encode
// back to exactly kSentFileRecordSize bytes, the received list may hold at most
// kTransferRecordsKept records, and the when-map is decoded with no check on its result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::vector<SentFileEntry> sent;
    DecodeSentFiles(bytes, sent);
    for (const SentFileEntry& entry : sent) {
        SentFileRecord record;
        SentFileToRecord(entry, record);
        if (EncodeSentFileRecord(record).size() != kSentFileRecordSize)
            std::abort();
    }
    std::vector<ReceivedFileRecord> received;
    DecodeReceivedFiles(bytes, received);
    if (received.size() > std::size_t(kTransferRecordsKept))
        std::abort();
    std::map<double, QString> when;
    DecodeReceivedWhen(bytes, when);
    return 0;
}
