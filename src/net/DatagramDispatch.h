#pragma once
// Every datagram the receiver reads goes through DispatchDatagram, which picks
// the owner by the first byte: text parts and hellos are handled here, the
// file datagrams go to the receiver's file handler (net/FileDatagramHandler.h).
#include "platform/UdpSocket.h"

#include <cstddef>
#include <cstdint>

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
