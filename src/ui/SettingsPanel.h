#pragma once
// The folder picker seam of the settings panel.
#include <QString>
#include <functional>

class QWidget;

// The system's folder picker; an empty result means nothing was picked.
QString PickFolder(QWidget* parent, const QString& caption, const QString& start);
// Answers for the picker while set (tests); an empty function restores it.
using FolderPickerHook = std::function<QString(const QString& caption, const QString& start)>;
void SetFolderPickerHook(FolderPickerHook hook);
