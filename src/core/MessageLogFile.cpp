#include "core/MessageLogFile.h"

// Chat arrives with networking; until then the log is neither read nor written,
// so an existing MessageLog.txt is never replaced by an empty one.
bool LoadMessageLog()
{
    return false;
}

bool SaveMessageLog()
{
    return false;
}
