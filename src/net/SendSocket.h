#pragma once
// The one socket, bound to the write port, from which every datagram leaves.
#include "platform/UdpSocket.h"

#include <QString>
#include <cstddef>
#include <cstdint>

bool EnsureSendSocket();
void CloseSendSocket();
// Binds the sending socket anew on the current write port (a port change).
// The new socket keeps the old descriptor number; false, and no socket,
// when the new port cannot be bound.
bool RebindSendSocket();
// Sets both buffer sizes of a socket and reports the sizes in effect.
void SetSocketBuffers(int socket, int receiveSize, int sendSize);
// Windows' connection-reset switch; Linux has none, so it only checks the socket.
int DisableUdpConnReset(int socket);

// g_SendSocket blocks while its buffer is full, at most this long per send;
// the send then fails with WSAEWOULDBLOCK.
constexpr int kSendSocketWaitMs = 1000;
// SendWholeOnSendSocket tries a datagram at most this often (so at most
// about 30 s on a link that takes nothing), and stops once closing has begun.
constexpr int kSendAttempts = 30;
constexpr std::uint32_t kNoBufferPauseMs = 5;

// One whole datagram on g_SendSocket, waiting for room in its buffer. Bytes
// sent, or -1 with LastSocketError() set (WSAENOTSOCK when there is no socket).
// With wait false a full buffer fails the send at once (WSAEWOULDBLOCK):
// for the receiver thread's answers, which must not hold up its reading.
int SendOnSendSocket(const void* data, std::size_t length, const platform::Ipv4Endpoint& to, bool wait = true);
// The same for workers that must not lose the datagram: a send that found no
// room in time is tried again (see kSendAttempts). True when it went out
// whole; else LastSocketError() tells why.
bool SendWholeOnSendSocket(const void* data, std::size_t length, const platform::Ipv4Endpoint& to);

// Sends type byte + body to the active peer of that nickname, at the read
// port it announced. 0 sent; -1 nothing to send or no socket; -2 no active
// peer of that nickname; -3 the send failed or was short.
int SendPacketToPeer(const QString& nickname, std::uint8_t type, const std::uint8_t* body, int length);
