#include "core/Identifiers.h"

#include "platform/Clock.h"

#include <charconv>
#include <cmath>
#include <mutex>

namespace {
constexpr std::uint64_t kFileTime2024 = 133485408000000000ULL; // 2024-01-01 00:00:00 UTC
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;
constexpr std::uint64_t kTicksPerDay = 864000000000ULL;

std::mutex g_lastIdLock; // leaf: nothing is taken inside it
double g_lastId = 0.0;
} // namespace

double MakeUidFrom(std::uint64_t fileTimeNow, std::uint32_t processId, std::uint32_t tickCount,
                   std::uint64_t performanceCounter)
{
    // A clock before 2024 wraps to a huge day count; only its low bits survive.
    const std::uint64_t d = fileTimeNow - kFileTime2024;
    const std::uint64_t seconds = d / kTicksPerSecond;
    const std::uint64_t days = d / kTicksPerDay;
    const std::uint64_t secondOfDay = seconds % 86400;
    const std::uint64_t dayFraction = (secondOfDay * 4096) / 86400;
    const std::uint32_t mix = (processId ^ tickCount ^ static_cast<std::uint32_t>(performanceCounter)) & 3u;
    const std::uint32_t uid = ((static_cast<std::uint32_t>(days) << 14) & 0x7FFFC000u)
                              | ((static_cast<std::uint32_t>(dayFraction) & 0xFFFu) << 2) | mix;
    return uid == 0 ? 1.0 : static_cast<double>(uid);
}

double MakeUid()
{
    platform::Clock& clock = platform::clock();
    return MakeUidFrom(platform::FileTimeNow(), platform::ProcessId(), clock.tickCount(),
                       clock.performanceCounter());
}

bool IsValidUid(double uid)
{
    return std::isfinite(uid) && uid >= 1.0 && uid <= kMaxUid && std::floor(uid) == uid;
}

bool UidNeedsReplacing(double uid)
{
    return !(uid > 0.0 && uid <= kMaxUid);
}

double TransferIdFrom(int year, int month, int day, int hour, int minute, int second, std::uint32_t tickCount)
{
    const std::uint64_t whole = static_cast<std::uint64_t>(year) * 10000000000ULL
                                + static_cast<std::uint64_t>(month) * 100000000ULL
                                + static_cast<std::uint64_t>(day) * 1000000ULL
                                + static_cast<std::uint64_t>(hour) * 10000ULL
                                + static_cast<std::uint64_t>(minute) * 100ULL + static_cast<std::uint64_t>(second);
    const std::uint32_t thousandths = tickCount % 1000;
    // Between 2^44 and 2^45 doubles are 1/256 apart, so the nearest double is
    // whole + round(thousandths * 256 / 1000) / 256; 64t/250 never ends in .5.
    if (whole >= (1ULL << 44) && whole < (1ULL << 45)) {
        const std::uint64_t k = (64ULL * thousandths + 125ULL) / 250ULL;
        return static_cast<double>(whole) + static_cast<double>(k) / 256.0;
    }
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
    if (g_lastId != 0.0) {
        double next = g_lastId + 1.0 / 256.0;
        if (next <= g_lastId) // beyond the year 3518 doubles are coarser than 1/256
            next = std::nextafter(g_lastId, INFINITY);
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
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, uid, std::chars_format::fixed);
    if (result.ec != std::errc())
        return QString::number(uid, 'g', 17);
    return QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
}

namespace {
bool WholePart(double uid, long long& value)
{
    const double whole = std::trunc(uid);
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
    QString digits = QString::number(value < 0 ? -value : value).rightJustified(10, QLatin1Char('0'));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}
