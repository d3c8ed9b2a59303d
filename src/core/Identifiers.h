#pragma once
// Node UIDs and the date-time ids of transfers and texts.
#include <QString>
#include <cstddef>
#include <cstdint>

constexpr double kMaxUid = 2147483647.0;

// A new node UID: a whole number in 1..2^31-1 drawn from the system's random
// source, so that nodes first started in the same moment (a room, a site of
// thousands) get distinct UIDs. Nothing reads a date or time out of a UID.
double MakeUid();
// The UID that 32 random bits give: their low 31 bits; 0 when those are all
// zero (MakeUid then draws again).
double UidFromRandomBits(std::uint32_t bits);
// Where MakeUid takes its random bytes from (platform::RandomBytes unless a
// test puts another source in; nullptr puts it back).
using UidRandomSource = bool (*)(void* buffer, std::size_t length);
void SetUidRandomSourceForTest(UidRandomSource source);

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
