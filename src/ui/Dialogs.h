#pragma once
// Message boxes go through one seam so that tests can answer them.
#include <QString>
#include <functional>

class QWidget;

// Shows a modal message with an OK button; peer text in it stays plain text.
void ShowMessage(QWidget* parent, const QString& text);

// Replaces the box while set (tests); an empty function restores it.
using MessageBoxHook = std::function<void(const QString& text)>;
void SetMessageBoxHook(MessageBoxHook hook);

// A warning box with its own caption; tests see its text through the same hook.
void ShowWarning(QWidget* parent, const QString& text, const QString& caption);

// A Yes/No question; true only for Yes.
bool AskYesNo(QWidget* parent, const QString& text);
// The same with the warning icon, for a question whose Yes interrupts work.
bool AskYesNoWarning(QWidget* parent, const QString& text);
// Answers the question while set (tests); an empty function restores it.
using ConfirmHook = std::function<bool(const QString& text)>;
void SetConfirmHook(ConfirmHook hook);

// Files, folders and web pages go to the desktop's opener, started by the
// node itself so that it gets the descriptor limit the node had at start (the
// node raises its own). True when the opener was started.
#include "platform/DesktopLaunch.h"

#include <QUrl>
inline bool OpenWithDesktopShell(const QUrl& url)
{
    return platform::OpenWithDesktopOpener(url.toEncoded().toStdString());
}

// Web pages go through one seam, so that tests see what would open.
using OpenUrlHook = std::function<bool(const QUrl& url)>;
inline OpenUrlHook& OpenUrlHookSlot()
{
    static OpenUrlHook hook;
    return hook;
}
inline void SetOpenUrlHook(OpenUrlHook hook)
{
    OpenUrlHookSlot() = std::move(hook);
}
inline bool OpenWebPage(const QUrl& url)
{
    if (OpenUrlHookSlot())
        return OpenUrlHookSlot()(url);
    return OpenWithDesktopShell(url);
}
