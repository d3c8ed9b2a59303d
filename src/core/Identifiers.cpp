/*
 * Makes and formats node UIDs and transfer IDs. MakeUid draws 31 random bits from the kernel or a
 * test source, falling back to a clock-and-process hash when those fail or keep giving zero.
 * TransferIdFrom packs a UTC date and time as decimal digits plus tick-derived thousandths, and
 * MakeTransferId raises each result under a mutex to at least 1/256 above the previous one, so IDs
 * within the process strictly increase. The text helpers print a UID in fixed notation, as its
 * whole part, or zero-padded to ten digits.
 */
#include "core/Identifiers.h"

#include "platform/Clock.h"
#include "platform/Random.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

namespace {
std::mutex g_lastIdLock; // leaf: nothing is taken inside it
double g_lastId = 0.0;

std::atomic<UidRandomSource> g_uidRandomSource{nullptr};

// When the kernel cannot give random bytes (it practically always can):
// what differs between two nodes and two calls, mixed so that every input
// bit reaches every output bit.
std::uint32_t FallbackUidBits()
{
    static std::atomic<std::uint64_t> calls{0};
    platform::Clock& clock = platform::clock();
    std::uint64_t x = static_cast<std::uint64_t>(clock.unixTimeNs());
    for (const std::uint64_t part : {std::uint64_t(platform::ProcessId()), std::uint64_t(clock.tickCount()),
                                     clock.performanceCounter(), calls.fetch_add(1) + 1}) {
        // splitmix64 over each input in turn
        x += part + 0x9E3779B97F4A7C15ULL;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
        x ^= x >> 31;
    }
    return static_cast<std::uint32_t>(x ^ (x >> 32));
}
} // namespace

// Dropping the top bit gives 0 to 2^31-1, every value exact as a double; 0xFFFFFFFF becomes
// 2147483647.
double UidFromRandomBits(std::uint32_t bits)
{
    return static_cast<double>(bits & 0x7FFFFFFFu);
}

double MakeUid()
{
    // Loaded once, so one call draws from a single source even if a test swaps it meanwhile.
    const UidRandomSource source = g_uidRandomSource.load();
    // Zero comes one time in 2^31; a source that keeps giving it is broken.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint32_t bits = 0;
        // A failing source ends the tries at once; eight zeros in a row also fall through to the
        // fallback.
        if (!(source ? source : platform::RandomBytes)(&bits, sizeof bits))
            break;
        const double uid = UidFromRandomBits(bits);
        if (uid != 0.0)
            return uid;
    }
    // Loops until non-zero; the call counter inside FallbackUidBits changes on each pass, so the
    // hashed inputs differ every time.
    for (;;) {
        const double uid = UidFromRandomBits(FallbackUidBits());
        if (uid != 0.0)
            return uid;
    }
}

void SetUidRandomSourceForTest(UidRandomSource source)
{
    g_uidRandomSource.store(source);
}

bool IsValidUid(double uid)
{
    // For example 1000.0 passes, while 0.0, 0.5, 1000.5 and NaN fail.
    return std::isfinite(uid) && uid >= 1.0 && uid <= kMaxUid && std::floor(uid) == uid;
}

bool UidNeedsReplacing(double uid)
{
    // NaN makes both comparisons false, so it needs replacing, as do zero and negatives; a
    // fractional value inside the range does not.
    return !(uid > 0.0 && uid <= kMaxUid);
}

double TransferIdFrom(int year, int month, int day, int hour, int minute, int second, std::uint32_t tickCount)
{
    // Decimal digits side by side: 2000-01-02 03:04:05 gives 20000102030405.
    const std::uint64_t whole = static_cast<std::uint64_t>(year) * 10000000000ULL
                                + static_cast<std::uint64_t>(month) * 100000000ULL
                                + static_cast<std::uint64_t>(day) * 1000000ULL
                                + static_cast<std::uint64_t>(hour) * 10000ULL
                                + static_cast<std::uint64_t>(minute) * 100ULL + static_cast<std::uint64_t>(second);
    // Only the last three decimal digits of the tick count matter, so a wrapped counter still
    // gives 0 to 999.
    const std::uint32_t thousandths = tickCount % 1000;
    // Between 2^44 and 2^45 doubles are 1/256 apart, so the nearest double is
    // whole + round(thousandths * 256 / 1000) / 256; 64t/250 never ends in .5.
    if (whole >= (1ULL << 44) && whole < (1ULL << 45)) {
        // For 500 thousandths (32000+125)/250 = 128, so whole + 0.5; for 2, 253/250 = 1, so whole
        // + 1/256, the nearest step to 0.002.
        const std::uint64_t k = (64ULL * thousandths + 125ULL) / 250ULL;
        return static_cast<double>(whole) + static_cast<double>(k) / 256.0;
    }
    // Outside that range the sum is formed in long double and rounded to double once.
    const long double sum = static_cast<long double>(whole) + static_cast<long double>(thousandths) / 1000.0L;
    return static_cast<double>(sum);
}

double MakeTransferId()
{
    const platform::DateTime now = platform::UtcNow();
    const double formula = TransferIdFrom(now.year, now.month, now.day, now.hour, now.minute, now.second,
                                          platform::TickCount());
    std::lock_guard<std::mutex> guard(g_lastIdLock);
    double id = formula;
    // The first call after start or reset takes the formula value unchanged.
    if (g_lastId != 0.0) {
        double next = g_lastId + 1.0 / 256.0;
        if (next <= g_lastId) // beyond the year 3518 doubles are coarser than 1/256
            next = std::nextafter(g_lastId, INFINITY);
        // Two calls in the same millisecond, or a clock that steps back, still give increasing
        // IDs: the second gets the previous ID + 1/256.
        if (id < next)
            id = next;
    }
    g_lastId = id;
    return id;
}

void ResetTransferIdsForTest()
{
    std::lock_guard<std::mutex> guard(g_lastIdLock);
    g_lastId = 0.0;
}

QString UidText(double uid)
{
    char buffer[64];
    // Fixed notation with the shortest digits that read back the same: 1000.0 gives "1000", 0.25
    // gives "0.25"; a value needing more than 64 characters, such as 1e300, fails and takes the
    // 17-digit general form below.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, uid, std::chars_format::fixed);
    if (result.ec != std::errc())
        return QString::number(uid, 'g', 17);
    return QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
}

namespace {
bool WholePart(double uid, long long& value)
{
    const double whole = std::trunc(uid);
    // The 9e18 limit stays below the largest long long, so the cast that follows is defined; NaN
    // and infinities fail too.
    if (!std::isfinite(whole) || std::fabs(whole) >= 9.0e18)
        return false;
    value = static_cast<long long>(whole);
    return true;
}
} // namespace

QString UidWholeText(double uid)
{
    long long value = 0;
    return WholePart(uid, value) ? QString::number(value) : UidText(uid);
}

QString UidTextPadded(double uid)
{
    long long value = 0;
    if (!WholePart(uid, value))
        return UidText(uid);
    // Pads the magnitude to ten digits: 42 gives "0000000042" and -42 gives "-0000000042"; longer
    // numbers keep all their digits.
    QString digits = QString::number(value < 0 ? -value : value).rightJustified(10, QLatin1Char('0'));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}
