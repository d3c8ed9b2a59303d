#pragma once
// The last chat lines, kept in MessageLog.txt beside the node.
bool LoadMessageLog();
bool SaveMessageLog();
