#pragma once
// What receivers send back about the files this node sends: chunk requests
// and receipts. Receiver thread only; the lengths were judged by the
// receiver's file handler (transfer/TransferReceiver.h).
#include "platform/UdpSocket.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

class TUdpReceiverThread;
struct SentFileEntry;
struct SendContext;
namespace transfer {
struct FileReceiptAck;
}

// Whether a receipt confirms this send: it names the file the send sent (the
// size and chunk count its receiver fills in) and the send is not confirmed
// yet. A receipt of another file under its FileID (an id used again after a
// restart) changes nothing, and a second receipt adds no second line.
bool IsReceiptOf(const transfer::FileReceiptAck& ack, const SendContext& context);

// R_FILE_RECEIPT_ACK of 131 bytes or more.
void HandleReceiptDatagram(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                           const platform::Ipv4Endpoint& source);
// R_FILE_REQUEST of exactly 14 bytes: its debugger line, then its checks.
void HandleRequestDatagram(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                           const platform::Ipv4Endpoint& source);
// R_FILE_REQUEST_BATCH of 16 bytes or more: its debugger line, then its checks.
void HandleRequestBatchDatagram(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                                const platform::Ipv4Endpoint& source);

// R_FILE_REQUEST with its second byte checked and a finite FileID.
void HandleChunkRequest(TUdpReceiverThread& thread, double fileId, std::uint32_t chunkIndex,
                        const platform::Ipv4Endpoint& source);
// R_FILE_REQUEST_BATCH with 1..1000 indexes, all present, and a finite FileID.
void HandleChunkRequestBatch(TUdpReceiverThread& thread, double fileId, const std::vector<std::int32_t>& indexes,
                             const platform::Ipv4Endpoint& source);

// Stores a confirmed send: SentFiles.dat (appended; trimmed by
// FlushReceiptSaves) and g_SentFiles (replacing an entry of the same FileID;
// the newest kReceivedTransfersKept are kept). Called with no lock held.
void AddSentFileRecord(const SentFileEntry& entry);
// Receipts come in bursts when many files finish at once: the chat log and
// SentFiles.dat are written whole once for the burst, here. The receiver's
// file handler calls it after each burst and when its thread ends.
void FlushReceiptSaves();

// The run-time library's fixed format with precision 9 and 2 decimals: the
// value rounded to 9 significant digits, two decimals with the user's decimal
// separator, exponent notation beyond 9 integer digits.
QString FormatFixed9_2(double value);
// The "[system]" chat line of a confirmed send.
QString ReceiptChatLine(const QString& stamp, const QString& fileName, const QString& peerLabel,
                        std::uint32_t elapsedMs, std::uint64_t fileSize);
