#pragma once
// The one socket, bound to the write port, from which every datagram leaves.
#include "net/OutboundDatagrams.h"
#include "platform/UdpSocket.h"

#include <QString>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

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
// the send then fails with WSAEWOULDBLOCK. Only threads marked as waiting
// senders (platform::ThreadMayWaitToSend: the file senders and resend
// workers) ever wait on it.
constexpr int kSendSocketWaitMs = 1000;
// SendWholeOnSendSocket tries a datagram at most this often (so at most
// about 30 s on a link that takes nothing), and stops once closing has begun.
constexpr int kSendAttempts = 30;
constexpr std::uint32_t kNoBufferPauseMs = 5;
// The largest UDP payload over IPv4.
constexpr std::size_t kMaxUdpPayload = 65507;
// How long the close waits for the thread of the send queue.
constexpr std::uint32_t kSendQueueStopMs = 500;

// One whole datagram on g_SendSocket: Refused with LastSocketError() set
// (WSAENOTSOCK when there is no socket). A waiting sender waits for room in
// the buffer: Sent or Refused. Any other thread never waits: the datagram is
// sent at once when nothing waits before it and the socket has room, else
// queued ahead of every hello; a full queue refuses it (WSAEWOULDBLOCK).
// The notice hears of a queued datagram that is given up.
SendResult SendOnSendSocket(const void* data, std::size_t length, const platform::Ipv4Endpoint& to,
                            GiveUpNoticePtr notice = nullptr);
// A hello, which repeats: at most one waits per address (a newer one takes
// its place), behind texts, waves and receipts but never more than a few of
// them; refused (WSAEWOULDBLOCK) once the queue is half full, so that those
// keep their room.
SendResult SendHelloOnSendSocket(const void* data, std::size_t length, const platform::Ipv4Endpoint& to);
SendResult SendHelloOnSendSocket(const DatagramPayload& payload, const platform::Ipv4Endpoint& to);
// A group text: every part to every target queued, in order, or none
// (Refused, with WSAEWOULDBLOCK when the queue has no room for them all).
SendResult QueueOnSendSocket(const std::vector<DatagramPayload>& parts, const DatagramTargetList& targets,
                             GiveUpNoticePtr notice);
// The workers that must not lose the datagram: a send that found no room in
// time is tried again (see kSendAttempts). True when it went out whole; else
// LastSocketError() tells why. On a thread that may not wait, as
// SendOnSendSocket, true once it was sent or queued.
bool SendWholeOnSendSocket(const void* data, std::size_t length, const platform::Ipv4Endpoint& to);

// How long from its start the close lets texts, waves and receipts still
// waiting in the send queue go out (the queue keeps sending while the close
// stops the threads): well within the 2 s a close may take beyond an idle one.
constexpr std::uint32_t kSendQueueDrainMs = 1000;
// The close: hellos are dropped, what else waits goes out until the deadline,
// then the queue's thread is stopped (kSendQueueStopMs). unsent gets the one
// status line that names the texts that could not go (empty when none).
// Returns false while the queue's thread is still in a send.
bool DrainSendQueueForClose(std::chrono::steady_clock::time_point deadline, QString& unsent);

// The send queue of g_SendSocket: what it holds and has done.
OutboundStats SendQueueStats();
// Stops its thread, waiting at most limitMs; false when it did not end.
bool StopSendQueue(std::uint32_t limitMs);
// Puts another queue in its place (a test's, over a wire of its own); null
// puts the node's own back.
void UseSendQueue(OutboundDatagrams* queue);
