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
// Answers the question while set (tests); an empty function restores it.
using ConfirmHook = std::function<bool(const QString& text)>;
void SetConfirmHook(ConfirmHook hook);
