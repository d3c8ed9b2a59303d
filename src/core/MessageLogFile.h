#pragma once
// The chat lines that the chat views show, and MessageLog.txt beside the node
// that keeps them across restarts.
#include <QByteArray>
#include <QString>
#include <deque>

namespace platform {
struct DateTime;
}

constexpr int kMessageLogLines = 50;

// "YYYY-MM-DD hh:mm:ss", the stamp every chat line starts with.
QString ChatTimeStamp(const platform::DateTime& when);
// The stamp of the current UTC time.
QString ChatTimeStampNow();

// Appends one chat line under g_MessageLogLock and drops the oldest lines
// beyond the newest 50. The file is not written here.
void AddChatLine(const QString& line);

// The bytes of MessageLog.txt for these lines, and the lines of such bytes
// (at most the newest 50; empty lines skipped).
QByteArray EncodeMessageLog(const std::deque<QString>& lines);
std::deque<QString> ParseMessageLog(const QByteArray& bytes);

// Replaces g_MessageLog by the lines of MessageLog.txt. True when the file was
// read; a missing file leaves the list empty and also counts as loaded.
bool LoadMessageLog();
// Rewrites MessageLog.txt from g_MessageLog (temporary file, then rename).
// Refuses, returning false, while an existing file was never loaded in this
// run: a start that ended before the load must not replace it with nothing.
bool SaveMessageLog();

// Puts the "loaded" state back to that of a fresh process; tests only.
void ResetMessageLogLoadForTest();
