#pragma once
// Small services the rest of the node leans on: diagnostics, memory and disk
// queries, a writability probe, tick spans and a worker-side wait.
#include <QString>
#include <cstdint>

void DebugOutput(const QString& text);
void DebugOutputA(const char* bytes);

// Whole MiB, rounded down; -1 when the query failed.
std::int64_t AvailableMemoryMB();
// Free space for this user on the volume that holds the path (the current
// volume for an empty path).
std::int64_t FreeDiskSpaceMB(const QString& path);
// The same on the path itself, reporting a failing query.
std::int64_t FreeDiskSpaceMBReported(const QString& path);
// Diagnostic of a failed free-space query.
void ReportDiskSpaceFailure(const char* name, const char* path, std::uint32_t code);

bool IsFolderWritable(const QString& folder);

// Milliseconds from earlier to later, right across the wrap of the counter.
inline std::uint32_t TickSpan(std::uint32_t later, std::uint32_t earlier) { return later - earlier; }

// Waits on the calling worker thread until the tick count has advanced by at
// least ms in total (at least one change, even for 0).
void WaitElapsedMs(std::uint32_t ms);
