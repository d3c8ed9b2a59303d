#pragma once
#include "platform/Clock.h"

#include <QString>
#include <QStringList>

// "Quilvane_Node_Log_yymmdd_hhnnss.txt" for a local time.
QString RunLogFileName(const platform::DateTime& local);
// The folder of the run logs, inside the node's folder.
QString RunLogFolder();
// Saves the status lines as this run's log: UTF-8 with a byte-order mark,
// CR LF after every line. Every failure is swallowed; the close goes on.
void SaveRunLog(const QStringList& lines);
