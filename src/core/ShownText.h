#pragma once
// Text that came from a peer, made safe to show on one line: every control
// character (C0, DEL, C1) and every line or paragraph separator becomes
// U+FFFD, so a name cannot start a new status line or forge one.
#include <QString>

QString ShownText(const QString& text);
