#pragma once
// The one socket, bound to the write port, from which every datagram leaves.
#include <cstdint>

bool EnsureSendSocket();
void CloseSendSocket();
// Sets both buffer sizes of a socket and reports the sizes in effect.
void SetSocketBuffers(int socket, int receiveSize, int sendSize);
// Windows' connection-reset switch; Linux has none, so it only checks the socket.
int DisableUdpConnReset(int socket);
