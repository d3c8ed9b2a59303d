#pragma once
// The record files of sent files, received files and reception times.
#include "core/SentFileEntry.h"

#include <QString>
#include <map>
#include <vector>

bool LoadSentFiles(std::vector<SentFileEntry>& entries);
// Fills g_ReceivedTransfers from ReceivedFiles.dat.
void RestoreReceivedFiles();
bool LoadReceivedWhen(std::map<double, QString>& when);
