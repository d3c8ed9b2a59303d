#pragma once
// A save replaces its file through a temporary file beside it, named with
// the node's own save marker (platform::SaveTempPattern). A save cut off
// (the process ended while it wrote) leaves that temporary file behind; the
// next start removes it. Only marked names of the node's own files, in the
// node's own folders, are looked at: a person's copy of any other name stays.
#include <QString>
#include <QStringList>

// True when name is the temporary file of a save of the file named target.
bool IsCutSaveOf(const QString& name, const QString& target);
// True for the temporary file of a save of a run log
// ("Quilvane_Node_Log_yymmdd_hhnnss.txt").
bool IsCutRunLogSave(const QString& name);
// Removes the cut saves of the node's own files in the node folder and of
// the run logs in their folder (regular files only, never a link); returns
// the paths removed.
QStringList RemoveCutSaves();
