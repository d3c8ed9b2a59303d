#pragma once
// Every datagram the receiver reads goes through DispatchDatagram, which picks
// the handler by the first byte and the length. The file datagrams' layouts
// are the transfer's (transfer/TransferDatagrams.h); the entry checks of the
// chunk handler, with their status lines, are made here.
#include "platform/UdpSocket.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferLimits.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

class TUdpReceiverThread;

// The first byte of every datagram.
enum PacketType : std::uint8_t {
    R_FILE_REQUEST = 0xE6,
    R_CHAT_PART = 0xE8,
    R_FILE_FIRST_CHUNK = 0xF3,
    R_FILE_CHUNK = 0xF4,
    R_FILE_REQUEST_BATCH = 0xF5,
    R_HELLO = 0xF6,
    R_HELLO_REPLY = 0xF7,
    R_FILE_RECEIPT_ACK = 0xF8,
};

// Largest datagram the receiver takes; longer ones are dropped.
constexpr std::size_t kMaxDatagram = 2048;

// Which road the receive loop takes after a datagram.
enum class DispatchResult {
    Listed,     // a known kind, used or dropped
    FirstChunk, // an R_FILE_FIRST_CHUNK (a listed kind that ends the burst's counting)
    Unlisted,   // anything else
};

DispatchResult DispatchDatagram(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                                const platform::Ipv4Endpoint& source);

// The chunk-count bound a first chunk may announce: the size limit over the
// later chunks' plain size, plus one, for plain and sealed transfers alike.
constexpr std::uint64_t kMaxAnnouncedChunks = MaxTransferFileSize() / transfer::kLaterChunkPlainBytes + 1;

// A chunk datagram that passed its length and range checks. Payload and
// NameBytes point into the datagram and live only as long as the call.
struct FileChunkDatagram {
    bool First = false;
    std::uint32_t ChunkIndex = 0;
    std::uint32_t ChunkLen = 0;
    double FileID = 0.0;      // finite
    double SenderUid = 0.0;   // a valid UID, or 0 (a resent chunk)
    const std::uint8_t* Payload = nullptr; // ChunkLen bytes
    // First chunk only.
    std::uint8_t NameLen = 0;           // 1..99
    std::uint64_t FileSize = 0;         // 1..MaxTransferFileSize()
    std::uint32_t TotalChunks = 0;      // 1..the chunk-count bound
    std::uint8_t Mode = 0;
    const std::uint8_t* NameBytes = nullptr; // NameLen bytes
};

enum class ChunkParse {
    Ok,
    Dropped, // refused; the status line (if the check has one) is in `status`
};
// Applies the checks of the chunk handler's entry in their order. On refusal
// `status` holds the line to post, or stays empty for a silent drop.
ChunkParse ParseFileChunk(const std::uint8_t* data, std::size_t length, FileChunkDatagram& out, QString& status);

// The run-time library's fixed format with precision 9 and 2 decimals: the
// value rounded to 9 significant digits, two decimals with the user's decimal
// separator, exponent notation beyond 9 integer digits.
QString FormatFixed9_2(double value);
// The "[system]" chat line of a confirmed send.
QString ReceiptChatLine(const QString& stamp, const QString& fileName, const QString& peerLabel,
                        std::uint32_t elapsedMs, std::uint64_t fileSize);
