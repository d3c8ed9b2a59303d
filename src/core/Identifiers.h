#pragma once
// Node UIDs and the date-time ids of transfers and texts.
#include <QString>
#include <cstdint>

constexpr double kMaxUid = 2147483647.0;

// A new node UID: days since 2024-01-01 UTC, the time of day in 1/4096 day,
// and two bits mixed from the process id, tick count and a fast counter.
double MakeUid();
// The same from given inputs, for tests and for MakeUid itself.
double MakeUidFrom(std::uint64_t fileTimeNow, std::uint32_t processId, std::uint32_t tickCount,
                   std::uint64_t performanceCounter);

// UIDs from the wire and from files: finite, whole, 1..2^31-1.
bool IsValidUid(double uid);
// FileIDs and message ids from the wire and from files must at least be finite.
inline bool IsValidId(double id) { return id == id && id - id == 0.0; }

// The settings' UID is replaced when it is outside 1..2^31-1.
bool UidNeedsReplacing(double uid);

// YYYYMMDDhhmmss plus (tick mod 1000)/1000, rounded once to a double.
double TransferIdFrom(int year, int month, int day, int hour, int minute, int second, std::uint32_t tickCount);
// A new FileID or message id: the formula, moved up to 1/256 s past the last
// one this process issued, so that ids in flight never repeat.
double MakeTransferId();
// Forgets the last id issued; tests only.
void ResetTransferIdsForTest();

// The shortest decimal text of a UID or id (a whole number shows no fraction).
QString UidText(double uid);
// The whole part in decimal (truncated); a value with no whole part to
// show (not finite, or beyond 64 bits) falls back to UidText.
QString UidWholeText(double uid);
// The UID's whole part with at least ten digits, zero-padded.
QString UidTextPadded(double uid);
