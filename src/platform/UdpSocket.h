#pragma once
// UDP over POSIX sockets, reporting failures as Windows Sockets error codes so
// that the node's status texts mean what they say.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum WsaError : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAEOPNOTSUPP = 10045,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAETIMEDOUT = 10060,
    WSAESHUTDOWN = 10058,
    WSAECONNREFUSED = 10061,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
};

// The Windows Sockets code for an errno; an errno without a match is itself.
int WsaErrorFromErrno(int err);
// The calling thread's last socket error (as WSAGetLastError).
int LastSocketError();
void SetLastSocketError(int wsaError);

// IPv4 addresses are held in host byte order.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};
std::string Ipv4ToString(std::uint32_t address);
bool ParseIpv4(std::string_view text, std::uint32_t& address);
constexpr std::uint32_t kBroadcastAddress = 0xFFFFFFFFu;
constexpr std::uint32_t kLoopbackAddress = 0x7F000001u;

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // A non-blocking IPv4 datagram socket.
    bool Open();
    bool Bind(std::uint32_t address, std::uint16_t port); // address 0 = any
    bool SetBroadcast(bool on);
    bool SetReuseAddress(bool on);
    // Tries SO_RCVBUFFORCE first (it passes net.core.rmem_max for root);
    // effective receives the size the kernel reports (doubled, as Linux does).
    bool SetReceiveBuffer(int bytes, int* effective = nullptr);
    bool SetSendBuffer(int bytes, int* effective = nullptr);
    // Sockets open non-blocking; a sending socket that should wait for room
    // in its buffer switches this off.
    bool SetBlocking(bool on);
    // The longest one blocking send waits for room (SO_SNDTIMEO); it then
    // fails with WSAEWOULDBLOCK.
    bool SetSendTimeout(int milliseconds);
    // Windows' connection-reset switch has no Linux counterpart.
    bool DisableConnectionReset() { return IsOpen(); }

    // Bytes sent, or -1 with LastSocketError() set. A blocking socket waits
    // for room in its buffer unless wait is false (then WSAEWOULDBLOCK).
    int SendTo(const void* data, std::size_t length, const Ipv4Endpoint& to, bool wait = true);

    // What the socket has handed to the system and the link has not taken
    // yet, as the system counts it (each datagram with its bookkeeping, so
    // more than its bytes); -1 when the system gives no figure.
    int UnsentBytes() const;

    enum class Wait { Readable, Timeout, Failed };
    Wait WaitReadable(int timeoutMs);
    // Waits until the send buffer has room (Linux reports it once the buffer
    // is half empty); Wait::Readable then means writable.
    Wait WaitWritable(int timeoutMs);

    // Receives one datagram. Returns its real length, which is larger than
    // capacity when the datagram was cut (the caller drops it), or -1 with
    // LastSocketError() set (WSAEWOULDBLOCK when none is waiting).
    int ReceiveFrom(void* buffer, std::size_t capacity, Ipv4Endpoint* from);

    Ipv4Endpoint LocalEndpoint() const;
    bool IsOpen() const { return FFd >= 0; }
    int Descriptor() const { return FFd; }
    void Close();
    // Gives up ownership of the descriptor (the caller closes it).
    int Release()
    {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    // Takes ownership of an open descriptor.
    static UdpSocket Adopt(int fd)
    {
        UdpSocket socket;
        socket.FFd = fd;
        return socket;
    }

    // Takes over other's socket under this socket's descriptor number (dup2),
    // so that a thread that read the old number never writes into an
    // unrelated file. When this socket is closed, it simply takes other's.
    bool ReplaceWith(UdpSocket&& other);

private:
    Wait WaitFor(short events, int timeoutMs);
    int FFd = -1;
};

} // namespace platform
