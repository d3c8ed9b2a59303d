#pragma once
// Checks shared by the settings panel and the welcome window, and the folder
// picker seam of the settings panel.
#include <QString>
#include <functional>

class QWidget;

// A nickname after trimming: 3 or more characters, each an ASCII letter or
// digit, a space, '-' or '_'. Longer nicknames are cut to 30 by the caller.
enum class NickNameCheck { Accepted, TooShort, RefusedCharacter };
NickNameCheck CheckNickName(const QString& trimmed);
QString NickNameTooShortText();
QString NickNameCharacterText();

// The system's folder picker; an empty result means nothing was picked.
QString PickFolder(QWidget* parent, const QString& caption, const QString& start);
// Answers for the picker while set (tests); an empty function restores it.
using FolderPickerHook = std::function<QString(const QString& caption, const QString& start)>;
void SetFolderPickerHook(FolderPickerHook hook);
