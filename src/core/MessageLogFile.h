#pragma once
// The chat lines that the chat views show, and MessageLog.txt beside the node
// that keeps them across restarts.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace platform {
struct DateTime;
}

constexpr int kMessageLogLines = 50;

// The longest line of MessageLog.txt the node itself writes: a received text
// of 255 parts of 500 bytes, each byte at most 3 bytes in the file (a byte
// that is not UTF-8 comes back as U+FFFD, 3 bytes; a line break becomes the 2
// bytes backslash-n), with its stamp, label (30 units of a nickname) and
// markers well inside the 1,024 bytes more: 383,524 bytes. The text of a
// system line (file names, paths) is far shorter. A longer line of the file
// was not written by the node and is cut there on load, so the chat views
// never get more than 50 such lines (about 37 MiB as text).
constexpr std::size_t kMessageLogMaxLineBytes = 3u * 255u * 500u + 1024u;
// The whole file: three times what 50 of the longest lines take. A larger
// file was not written by the node; it is not read, like one that cannot be
// read, and the next save replaces it.
constexpr std::size_t kMaxMessageLogBytes = 64u * 1024u * 1024u;

// "YYYY-MM-DD hh:mm:ss", the stamp every chat line starts with.
QString ChatTimeStamp(const platform::DateTime& when);
// The stamp of the current UTC time.
QString ChatTimeStampNow();

// Appends one chat line under g_MessageLogLock and drops the oldest lines
// beyond the newest 50. The file is not written here.
void AddChatLine(const QString& line);

// The bytes of MessageLog.txt for these lines, and the lines of such bytes
// (at most the newest 50; empty lines skipped; a line of more than
// kMessageLogMaxLineBytes cut to its first bytes, at a character boundary).
QByteArray EncodeMessageLog(const std::deque<QString>& lines);
std::deque<QString> ParseMessageLog(const QByteArray& bytes);

// Replaces g_MessageLog by the lines of MessageLog.txt, read piece by piece
// so that a line too long for the node costs no more than its cut. True when
// the file was read; a missing file leaves the list empty and also counts as
// loaded. A file that is there but cannot be read (too large, not a regular
// file, a read error) leaves the list empty too; the next save replaces it,
// and problem gets the status line that says so (empty otherwise).
bool LoadMessageLog(QString* problem = nullptr);
// Rewrites MessageLog.txt from g_MessageLog (temporary file, then rename).
// The lines are copied under g_MessageLogLock and written, flushed and
// renamed after it is released, so a thread that adds or shows chat lines
// never waits for the disk. Saves stay in order: one that copied older lines
// never replaces the file a newer one wrote. Refuses, returning false, while
// no load was tried in this run and a file is there: a start that ended
// before the load must not replace it with nothing.
bool SaveMessageLog();

// SaveMessageLog on a helper of its own, for a thread that must never wait
// for the disk (the receiver): asks made while a save runs cost one more
// run, which writes the newest lines (inline when no helper can be made).
void SaveMessageLogInBackground();
// Waits until no such save runs or is asked for, at most limitMs; true then.
bool WaitForMessageLogSaves(std::uint32_t limitMs);

// Called by every save after it copied the lines and before it writes them,
// with no lock held; tests only (an empty function removes it).
void SetMessageLogSaveHookForTest(std::function<void()> hook);

// Puts the "loaded" state back to that of a fresh process; tests only.
void ResetMessageLogLoadForTest();
