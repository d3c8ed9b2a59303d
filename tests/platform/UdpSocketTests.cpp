/*
 * Checks the platform UDP layer on Linux: the errno to Windows Sockets code mapping, the
 * per-thread last socket error, non-blocking loopback send and receive (including empty and
 * oversized datagrams), swapping a socket onto an existing descriptor number, receive buffer
 * sizing, and IPv4 text parsing and formatting. Most socket tests first go through BoundLoopback,
 * which opens a socket and binds it to a port the system picks. The two tables run as
 * parameterized suites whose instances are named by their rows.
 */
#include "platform/UdpSocket.h"
#include "support/RowNames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

using platform::Ipv4Endpoint;
using platform::kLoopbackAddress;
using platform::LastSocketError;
using platform::UdpSocket;
using testsupport::PrintTo; // a row prints as its name

namespace {

using testsupport::PrintTo; // a row prints as its name

// Generous bound for a loopback datagram to arrive; only a broken test waits it out.
constexpr int kArrivalMs = 10000;

// One mapping row: the errno passed in and the Windows Sockets code expected back; name labels the
// generated test instance.
struct ErrnoCase {
    const char* name;
    int err;
    int wsa;
};

// Some errnos share one expected code (EACCES and EPERM, EWOULDBLOCK and EAGAIN), so the mapping
// may be many to one.
const ErrnoCase kErrnoCases[] = {
    {"Interrupted", EINTR, 10004},          {"BadDescriptor", EBADF, 10009},
    {"AccessDenied", EACCES, 10013},        {"NotPermitted", EPERM, 10013},
    {"BadAddress", EFAULT, 10014},          {"InvalidArgument", EINVAL, 10022},
    {"TooManyFiles", EMFILE, 10024},        {"WouldBlock", EWOULDBLOCK, 10035},
    {"Again", EAGAIN, 10035},               {"InProgress", EINPROGRESS, 10036},
    {"Already", EALREADY, 10037},           {"NotASocket", ENOTSOCK, 10038},
    {"NoDestination", EDESTADDRREQ, 10039}, {"MessageTooLong", EMSGSIZE, 10040},
    {"WrongProtocol", EPROTOTYPE, 10041},   {"NoSuchOption", ENOPROTOOPT, 10042},
    {"ProtocolMissing", EPROTONOSUPPORT, 10043}, {"NotSupported", EOPNOTSUPP, 10045},
    {"FamilyMissing", EAFNOSUPPORT, 10047}, {"AddressInUse", EADDRINUSE, 10048},
    {"AddressNotHere", EADDRNOTAVAIL, 10049}, {"NetworkDown", ENETDOWN, 10050},
    {"NetworkUnreachable", ENETUNREACH, 10051}, {"NetworkReset", ENETRESET, 10052},
    {"ConnectionAborted", ECONNABORTED, 10053}, {"ConnectionReset", ECONNRESET, 10054},
    {"NoBuffers", ENOBUFS, 10055},          {"AlreadyConnected", EISCONN, 10056},
    {"NotConnected", ENOTCONN, 10057},      {"TimedOut", ETIMEDOUT, 10060},
    {"Refused", ECONNREFUSED, 10061},       {"HostDown", EHOSTDOWN, 10064},
    {"HostUnreachable", EHOSTUNREACH, 10065},
    // Without a Windows Sockets counterpart the errno is reported as itself.
    {"NoSuchFileStaysItself", ENOENT, ENOENT}, {"ReadOnlyStaysItself", EROFS, EROFS},
};

class ErrnoMapping : public testing::TestWithParam<ErrnoCase> {};

// Port 0 lets the system choose a free port, and the returned endpoint is the one actually bound,
// so callers learn that port. EXPECT is used because ASSERT cannot appear in a function that
// returns a value; a failure is recorded and the test goes on.
Ipv4Endpoint BoundLoopback(UdpSocket& socket)
{
    EXPECT_TRUE(socket.Open()) << LastSocketError();
    EXPECT_TRUE(socket.Bind(kLoopbackAddress, 0)) << LastSocketError();
    return socket.LocalEndpoint();
}

} // namespace

TEST_P(ErrnoMapping, GivesTheWindowsSocketsCode)
{
    EXPECT_EQ(platform::WsaErrorFromErrno(GetParam().err), GetParam().wsa);
}

INSTANTIATE_TEST_SUITE_P(Table, ErrnoMapping, testing::ValuesIn(kErrnoCases), testsupport::RowName{});

TEST(UdpSocket, BindToAPortInUseReportsAddressInUse)
{
    UdpSocket first, second;
    const Ipv4Endpoint taken = BoundLoopback(first);
    ASSERT_TRUE(second.Open());
    // The second socket asks for the first one's port, so the bind must fail.
    EXPECT_FALSE(second.Bind(kLoopbackAddress, taken.port));
    EXPECT_EQ(LastSocketError(), platform::WSAEADDRINUSE);
}

TEST(UdpSocket, FailuresOnAClosedSocketSetTheLastError)
{
    UdpSocket closed;
    char byte = 0;
    struct Step {
        const char* name;
        bool failed;
    };
    // Cleared first so that the value checked below comes from these calls and not from an earlier
    // test. All five calls run in order while the array is built, and only the error left by the
    // last one is compared.
    platform::SetLastSocketError(0);
    const Step steps[] = {
        {"Bind", !closed.Bind(kLoopbackAddress, 0)},
        {"SendTo", closed.SendTo(&byte, 1, {kLoopbackAddress, 9}) < 0},
        {"ReceiveFrom", closed.ReceiveFrom(&byte, 1, nullptr) < 0},
        {"SetBroadcast", !closed.SetBroadcast(true)},
        {"SetReceiveBuffer", !closed.SetReceiveBuffer(4096)},
    };
    for (const Step& s : steps)
        EXPECT_TRUE(s.failed) << s.name;
    EXPECT_EQ(LastSocketError(), platform::WSAEBADF);
    // Waiting on a closed socket reports "not a socket", unlike the calls above.
    EXPECT_EQ(closed.WaitReadable(0), UdpSocket::Wait::Failed);
    EXPECT_EQ(LastSocketError(), platform::WSAENOTSOCK);
}

TEST(UdpSocket, LastErrorBelongsToTheThread)
{
    platform::SetLastSocketError(platform::WSAEMSGSIZE);
    // The other thread's value must not replace this thread's.
    std::thread([] { platform::SetLastSocketError(platform::WSAECONNRESET); }).join();
    EXPECT_EQ(LastSocketError(), platform::WSAEMSGSIZE);
}

TEST(UdpSocket, NothingWaitingIsWouldBlock)
{
    UdpSocket socket;
    BoundLoopback(socket);
    char buffer[8];
    // A zero timeout polls without waiting.
    EXPECT_EQ(socket.WaitReadable(0), UdpSocket::Wait::Timeout);
    // The socket does not block: with nothing queued the receive returns -1 and sets would-block.
    EXPECT_EQ(socket.ReceiveFrom(buffer, sizeof buffer, nullptr), -1);
    EXPECT_EQ(LastSocketError(), platform::WSAEWOULDBLOCK);
}

TEST(UdpSocket, LoopbackDatagramArrivesWithItsSender)
{
    UdpSocket sender, receiver;
    const Ipv4Endpoint from = BoundLoopback(sender);
    const Ipv4Endpoint to = BoundLoopback(receiver);
    ASSERT_EQ(sender.SendTo("hello", 5, to), 5);
    ASSERT_EQ(receiver.WaitReadable(kArrivalMs), UdpSocket::Wait::Readable);
    char buffer[16] = {};
    Ipv4Endpoint source;
    ASSERT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer, &source), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // The reported source is the sender's bound endpoint, port included.
    EXPECT_EQ(source, from);
    EXPECT_EQ(source.address, kLoopbackAddress);
}

// An empty datagram must neither look like "nothing waiting" nor stop the
// reader: the next datagram is still read.
TEST(UdpSocket, EmptyDatagramIsLengthZeroAndTheNextOneStillArrives)
{
    UdpSocket sender, receiver;
    BoundLoopback(sender);
    const Ipv4Endpoint to = BoundLoopback(receiver);
    // A zero-length send returns 0, which is success and not an error.
    ASSERT_EQ(sender.SendTo("", 0, to), 0);
    ASSERT_EQ(sender.SendTo("abc", 3, to), 3);
    char buffer[16];
    ASSERT_EQ(receiver.WaitReadable(kArrivalMs), UdpSocket::Wait::Readable);
    // 0 here is a real, empty datagram, distinct from the -1 of "nothing waiting".
    EXPECT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer, nullptr), 0);
    ASSERT_EQ(receiver.WaitReadable(kArrivalMs), UdpSocket::Wait::Readable);
    ASSERT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer, nullptr), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(UdpSocket, OversizedDatagramReportsItsRealLength)
{
    UdpSocket sender, receiver;
    BoundLoopback(sender);
    const Ipv4Endpoint to = BoundLoopback(receiver);
    std::vector<char> big(1500);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char(i);
    ASSERT_EQ(sender.SendTo(big.data(), big.size(), to), 1500);
    ASSERT_EQ(receiver.WaitReadable(kArrivalMs), UdpSocket::Wait::Readable);
    std::vector<char> small(100);
    // The return is the full 1500 even though only 100 bytes are copied; a return larger than the
    // buffer tells the caller the datagram was cut.
    EXPECT_EQ(receiver.ReceiveFrom(small.data(), small.size(), nullptr), 1500);
    EXPECT_EQ(std::memcmp(small.data(), big.data(), small.size()), 0);
    // The bytes past the buffer are dropped with the datagram, not left for a second read.
    EXPECT_EQ(receiver.ReceiveFrom(small.data(), small.size(), nullptr), -1) << "the cut datagram is consumed";
    EXPECT_EQ(LastSocketError(), platform::WSAEWOULDBLOCK);
}

TEST(UdpSocket, ReplaceWithKeepsTheDescriptorNumberAndTakesTheNewPort)
{
    UdpSocket current, replacement, sender;
    BoundLoopback(current);
    const Ipv4Endpoint newPort = BoundLoopback(replacement);
    BoundLoopback(sender);
    const int number = current.Descriptor();
    const int replacementNumber = replacement.Descriptor();

    // The replacement's socket moves onto current's descriptor number; the replacement is left
    // closed and its own number released.
    ASSERT_TRUE(current.ReplaceWith(std::move(replacement)));
    EXPECT_EQ(current.Descriptor(), number);
    EXPECT_FALSE(replacement.IsOpen());
    EXPECT_EQ(fcntl(replacementNumber, F_GETFD), -1) << "the replacement's own number is closed";
    EXPECT_EQ(current.LocalEndpoint(), newPort);
    // Close-on-exec and non-blocking must hold on the number that was kept.
    EXPECT_NE(fcntl(number, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(number, F_GETFL) & O_NONBLOCK, 0);

    // Data sent to the replacement's port arrives on the kept number.
    ASSERT_EQ(sender.SendTo("x", 1, newPort), 1);
    ASSERT_EQ(current.WaitReadable(kArrivalMs), UdpSocket::Wait::Readable);
    char byte = 0;
    EXPECT_EQ(current.ReceiveFrom(&byte, 1, nullptr), 1);
    EXPECT_EQ(byte, 'x');
}

TEST(UdpSocket, ClosedSocketSimplyTakesTheReplacement)
{
    UdpSocket closed, replacement;
    const Ipv4Endpoint port = BoundLoopback(replacement);
    const int number = replacement.Descriptor();
    // With nothing open to keep, the replacement's own descriptor number is taken over unchanged.
    ASSERT_TRUE(closed.ReplaceWith(std::move(replacement)));
    EXPECT_EQ(closed.Descriptor(), number);
    EXPECT_EQ(closed.LocalEndpoint(), port);
    EXPECT_FALSE(replacement.IsOpen());
}

TEST(UdpSocket, ReceiveBufferReportsTheEffectiveSize)
{
    UdpSocket socket;
    ASSERT_TRUE(socket.Open());
    int effective = 0;
    // 4 << 20 is 4 MiB; effective receives the size actually applied, which an unprivileged
    // process sees capped by net.core.rmem_max, so only a positive value is required there.
    ASSERT_TRUE(socket.SetReceiveBuffer(4 << 20, &effective)) << LastSocketError();
    if (geteuid() == 0)
        EXPECT_GE(effective, 4 << 20) << "root passes net.core.rmem_max";
    else
        EXPECT_GT(effective, 0);
}

struct Ipv4TextCase {
    const char* name;
    const char* text;
    bool valid;
    std::uint32_t address;
};

class Ipv4Text : public testing::TestWithParam<Ipv4TextCase> {};

TEST_P(Ipv4Text, ParsesOnlyDottedDecimal)
{
    const Ipv4TextCase& c = GetParam();
    // A value that no row expects, so a failed parse can be seen to leave the output untouched.
    std::uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(platform::ParseIpv4(c.text, address), c.valid);
    if (c.valid) {
        EXPECT_EQ(address, c.address);
        // Valid rows are written in canonical form, so formatting the parsed value must give back
        // the same text.
        EXPECT_EQ(platform::Ipv4ToString(address), c.text);
    } else {
        EXPECT_EQ(address, 0xDEADBEEFu) << "left alone on failure";
    }
}

// Rejected rows cover a part above 255, three or five parts, a trailing dot, empty text, a letter,
// and four digits even though the value 4 would fit.
INSTANTIATE_TEST_SUITE_P(
    Table, Ipv4Text,
    testing::Values(Ipv4TextCase{"Loopback", "127.0.0.1", true, 0x7F000001u},
                    Ipv4TextCase{"Broadcast", "255.255.255.255", true, 0xFFFFFFFFu},
                    Ipv4TextCase{"Zero", "0.0.0.0", true, 0},
                    Ipv4TextCase{"Private", "10.77.0.12", true, 0x0A4D000Cu},
                    Ipv4TextCase{"PartTooLarge", "256.1.1.1", false, 0},
                    Ipv4TextCase{"ThreeParts", "10.0.1", false, 0},
                    Ipv4TextCase{"FiveParts", "1.2.3.4.5", false, 0},
                    Ipv4TextCase{"TrailingDot", "1.2.3.4.", false, 0},
                    Ipv4TextCase{"Empty", "", false, 0},
                    Ipv4TextCase{"Letters", "1.2.3.x", false, 0},
                    Ipv4TextCase{"TooManyDigits", "1.2.3.0004", false, 0}), testsupport::RowName{});
