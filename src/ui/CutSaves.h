#pragma once
// A save replaces its file through a temporary file beside it, named after
// the file and six random letters or digits. A save cut off (the process
// ended while it wrote) leaves that temporary file behind; the next start
// removes it. Only the node's own files are looked at, and only names of
// exactly that pattern.
#include <QString>
#include <QStringList>

// True when name is target's name followed by "." and six ASCII letters or digits.
bool IsCutSaveOf(const QString& name, const QString& target);
// True for the temporary file of a run log ("Quilvane_Node_Log_yymmdd_hhnnss.txt"
// followed by "." and six letters or digits).
bool IsCutRunLogSave(const QString& name);
// Removes the cut saves of the node's own files in the node folder and of
// the run logs in their folder; returns the paths removed.
QStringList RemoveCutSaves();
