#pragma once
// How a chat line is classified and shown; pure text rules, no widgets.
#include <QColor>
#include <QString>

enum class ChatLineKind { Own, System, Other, Plain };

// The label of this node's own texts in the chat log.
inline constexpr const char* kOwnLabel = "(-- YOU --)";

ChatLineKind ChatLineColorKind(const QString& line);
// The colour of a line; plain lines take the given window-text colour.
QColor ChatLineColor(const QString& line, const QColor& windowText);
bool LineBelongsToPeer(const QString& nickname, const QString& line);
// The line with its leading UTC stamp "yyyy-mm-dd hh:nn:ss" in local time,
// or the line unchanged when it does not start with a valid stamp.
QString UtcLineToLocal(const QString& line);
// The line as the chat views show it: in local time, with the nickname of its
// header and each line of its text isolated in their own direction, so that
// a name written right to left leaves the header's order as it is.
QString ChatLineShownText(const QString& line);
