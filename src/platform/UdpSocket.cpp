/*
 * Wraps a non-blocking IPv4 UDP socket descriptor with a Windows Sockets style error model: each
 * failing call returns -1 or false and stores errno, translated to a WSA code, in a per-thread
 * last error that LastSocketError reads. Addresses are host-order 32-bit values, converted at the
 * system-call boundary by ToSockaddr and on the way back. A UdpSocket owns its descriptor alone;
 * moves hand it over and leave -1 behind, and ReplaceWith swaps the socket under an open
 * descriptor number in place.
 */
#include "platform/UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {
namespace {

// Per thread, so one thread's failure does not overwrite the error another is about to read.
thread_local int t_LastSocketError = 0;

// Records errno as the Windows Sockets code and gives the failure value.
int Fail()
{
    t_LastSocketError = WsaErrorFromErrno(errno);
    return -1;
}

sockaddr_in ToSockaddr(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

bool SetIntOption(int fd, int level, int name, int value)
{
    if (setsockopt(fd, level, name, &value, sizeof value) != 0)
        return Fail(), false;
    return true;
}

bool SetBuffer(int fd, int forceName, int name, int bytes, int* effective)
{
    // The forced form passes net.core.rmem_max/wmem_max, but only with
    // CAP_NET_ADMIN; the plain one is capped there silently.
    if (setsockopt(fd, SOL_SOCKET, forceName, &bytes, sizeof bytes) != 0 &&
        setsockopt(fd, SOL_SOCKET, name, &bytes, sizeof bytes) != 0)
        return Fail(), false;
    // Read back since the kernel caps the plain form and may report a size other than the one
    // asked.
    if (effective) {
        int value = 0;
        socklen_t length = sizeof value;
        if (getsockopt(fd, SOL_SOCKET, name, &value, &length) != 0)
            return Fail(), false;
        *effective = value;
    }
    return true;
}

} // namespace

int WsaErrorFromErrno(int err)
{
    // An errno with no case here is returned unchanged, so callers may see raw Linux codes.
    switch (err) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: return WSAEMFILE;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
#if EOPNOTSUPP != ENOTSUP
    case ENOTSUP:
#endif
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return err;
    }
}

int LastSocketError() { return t_LastSocketError; }
void SetLastSocketError(int wsaError) { t_LastSocketError = wsaError; }

std::string Ipv4ToString(std::uint32_t address)
{
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

bool ParseIpv4(std::string_view text, std::uint32_t& address)
{
    // Exactly four decimal parts 0..255; no octal, hex or shortened forms.
    std::uint32_t result = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
        std::size_t digits = 0;
        std::uint32_t value = 0;
        // Reading stops at four digits so a long run cannot overflow value; four digits then fail
        // below.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + std::uint32_t(text[at] - '0');
            ++at;
            ++digits;
        }
        // Leading zeros are read as decimal: "010" is 10, while "0010" fails as four digits.
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        result = (result << 8) | value;
    }
    // Trailing text such as a port or a fifth part makes the whole text invalid.
    if (at != text.size())
        return false;
    address = result;
    return true;
}

UdpSocket::~UdpSocket() { Close(); }

// The moved-from socket is left at -1, so its destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept
{
    // Self-assignment would otherwise close the descriptor it then tries to keep.
    if (this != &other) {
        Close();
        FFd = other.FFd;
        other.FFd = -1;
    }
    return *this;
}

bool UdpSocket::Open()
{
    // An already open socket is closed, so Open can be called again to start over.
    Close();
    FFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (FFd < 0)
        return Fail(), false;
    return true;
}

bool UdpSocket::Bind(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in sa = ToSockaddr(address, port);
    if (bind(FFd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return Fail(), false;
    return true;
}

bool UdpSocket::SetBroadcast(bool on) { return SetIntOption(FFd, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }
bool UdpSocket::SetReuseAddress(bool on) { return SetIntOption(FFd, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

bool UdpSocket::SetReceiveBuffer(int bytes, int* effective)
{
    return SetBuffer(FFd, SO_RCVBUFFORCE, SO_RCVBUF, bytes, effective);
}

bool UdpSocket::SetSendBuffer(int bytes, int* effective)
{
    return SetBuffer(FFd, SO_SNDBUFFORCE, SO_SNDBUF, bytes, effective);
}

bool UdpSocket::SetBlocking(bool on)
{
    const int flags = fcntl(FFd, F_GETFL);
    if (flags < 0)
        return Fail(), false;
    const int wanted = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && fcntl(FFd, F_SETFL, wanted) != 0)
        return Fail(), false;
    return true;
}

bool UdpSocket::SetSendTimeout(int milliseconds)
{
    timeval limit{};
    // Example: 1500 ms gives 1 s and 500000 µs.
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (milliseconds % 1000) * 1000;
    if (setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return Fail(), false;
    return true;
}

int UdpSocket::SendTo(const void* data, std::size_t length, const Ipv4Endpoint& to, bool wait)
{
    sockaddr_in sa = ToSockaddr(to.address, to.port);
    // MSG_NOSIGNAL keeps a send error from raising SIGPIPE; MSG_DONTWAIT makes this call alone
    // non-blocking when the socket itself blocks.
    const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
    for (;;) {
        ssize_t sent = sendto(FFd, data, length, flags, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        // A datagram is sent whole or not at all, so sent is the full length on success.
        if (sent >= 0)
            return int(sent);
        if (errno != EINTR)
            return Fail();
    }
}

int UdpSocket::UnsentBytes() const
{
    int unsent = 0;
    // SIOCOUTQ gives the bytes still in the send queue; -1 also covers a closed socket.
    if (FFd < 0 || ioctl(FFd, SIOCOUTQ, &unsent) != 0)
        return -1;
    return unsent;
}

UdpSocket::Wait UdpSocket::WaitReadable(int timeoutMs) { return WaitFor(POLLIN, timeoutMs); }

UdpSocket::Wait UdpSocket::WaitWritable(int timeoutMs) { return WaitFor(POLLOUT, timeoutMs); }

UdpSocket::Wait UdpSocket::WaitFor(short events, int timeoutMs)
{
    using Steady = std::chrono::steady_clock;
    // A negative timeout waits without end: poll is given it as is, and the deadline is then never
    // consulted.
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int left = timeoutMs;
    // poll() skips a negative descriptor and would just sleep.
    if (!IsOpen()) {
        SetLastSocketError(WSAENOTSOCK);
        return Wait::Failed;
    }
    for (;;) {
        pollfd p{FFd, events, 0};
        int n = poll(&p, 1, left);
        if (n > 0) {
            // POLLNVAL: the number does not name an open file.
            if (p.revents & POLLNVAL) {
                SetLastSocketError(WSAENOTSOCK);
                return Wait::Failed;
            }
            // A pending error is reported by the read that follows.
            return Wait::Readable;
        }
        if (n == 0)
            return Wait::Timeout;
        if (errno != EINTR)
            return Fail(), Wait::Failed;
        // After a signal the wait resumes with only the time left, so interruptions cannot stretch
        // it past the deadline.
        if (timeoutMs >= 0) {
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
            left = remaining > 0 ? int(remaining) : 0;
        }
    }
}

int UdpSocket::ReceiveFrom(void* buffer, std::size_t capacity, Ipv4Endpoint* from)
{
    sockaddr_in sa{};
    for (;;) {
        socklen_t length = sizeof sa;
        // MSG_TRUNC makes the kernel report the datagram's real length, where
        // it would otherwise cut it without a word.
        ssize_t got = recvfrom(FFd, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &length);
        // With MSG_TRUNC a result above capacity means the datagram was cut to capacity bytes.
        if (got >= 0) {
            if (from) {
                from->address = ntohl(sa.sin_addr.s_addr);
                from->port = ntohs(sa.sin_port);
            }
            return int(got);
        }
        if (errno != EINTR)
            return Fail();
    }
}

Ipv4Endpoint UdpSocket::LocalEndpoint() const
{
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    // On failure the endpoint is all zero and the last error is set.
    if (getsockname(FFd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        Fail();
        return {};
    }
    return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

void UdpSocket::Close()
{
    if (FFd >= 0) {
        close(FFd);
        FFd = -1;
    }
}

bool UdpSocket::ReplaceWith(UdpSocket&& other)
{
    if (&other == this)
        return IsOpen();
    // With no descriptor of its own this one just takes over the other's, which may itself be
    // closed.
    if (!IsOpen()) {
        FFd = other.FFd;
        other.FFd = -1;
        return IsOpen();
    }
    // A closed source is refused and this socket is left as it was.
    if (!other.IsOpen()) {
        SetLastSocketError(WSAENOTSOCK);
        return false;
    }
    // dup3 swaps the socket behind our number in one step: no moment exists
    // in which the number is free for an unrelated open().
    int fd;
    do {
        // dup3 closes the old socket behind FFd and gives FFd the other's socket, with
        // close-on-exec set again.
        fd = dup3(other.FFd, FFd, O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Fail(), false;
    // The other's number is now a duplicate; closing it leaves the socket open under FFd.
    other.Close();
    return true;
}

} // namespace platform
