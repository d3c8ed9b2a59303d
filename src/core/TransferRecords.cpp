#include "core/TransferRecords.h"

// The record files arrive with file transfer; until then there is nothing to load.
bool LoadSentFiles(std::vector<SentFileEntry>& entries)
{
    entries.clear();
    return false;
}

void RestoreReceivedFiles() {}

bool LoadReceivedWhen(std::map<double, QString>& when)
{
    when.clear();
    return false;
}
