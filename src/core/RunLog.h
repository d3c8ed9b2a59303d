#pragma once
#include "platform/Clock.h"

#include <QString>
#include <QStringList>

// The run log begins with the memo's first lines up to the end of the start
// ("MemoLog", the start-up steps and what workers posted meanwhile), kept
// whatever the memo's cap drops later. A start writes a dozen lines; 200
// leave room for a start that reports every record file and folder, and stay
// a small share of the memo's 2,000.
constexpr int kRunLogHeadLines = 200;

// "Quilvane_Node_Log_yymmdd_hhnnss.txt" for a local time.
QString RunLogFileName(const platform::DateTime& local);
// The folder of the run logs, inside the node's folder.
QString RunLogFolder();
// Saves the status lines as this run's log: UTF-8 with a byte-order mark,
// CR LF after every line. Every failure is swallowed; the close goes on.
void SaveRunLog(const QStringList& lines);
