/*
 * Every message box and Yes/No question goes through one of two function-local hooks. While a hook
 * is set it gets the text and no window opens; otherwise a modal QMessageBox shows the text as
 * plain text. ShowMessage and ShowWarning share ShowBox and its hook, and both questions share
 * AskYesNoBox and the confirm hook.
 */
#include "ui/Dialogs.h"

#include <QApplication>
#include <QMessageBox>

namespace {
MessageBoxHook& Hook()
{
    static MessageBoxHook hook;
    return hook;
}

// Peer text reaches these boxes, so they never render markup.
void ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text)
{
    // Only the text reaches the hook; caption and icon are dropped.
    if (Hook()) {
        Hook()(text);
        return;
    }
    QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
} // namespace

void ShowMessage(QWidget* parent, const QString& text)
{
    ShowBox(parent, QMessageBox::NoIcon, QApplication::applicationName(), text);
}

void SetMessageBoxHook(MessageBoxHook hook)
{
    Hook() = std::move(hook);
}

void ShowWarning(QWidget* parent, const QString& text, const QString& caption)
{
    ShowBox(parent, QMessageBox::Warning, caption, text);
}

namespace {
ConfirmHook& Confirm()
{
    static ConfirmHook hook;
    return hook;
}

bool AskYesNoBox(QWidget* parent, QMessageBox::Icon icon, const QString& text)
{
    // The hook's return value is the answer itself.
    if (Confirm())
        return Confirm()(text);
    QMessageBox box(icon, QApplication::applicationName(), text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    // Any way of closing the box other than Yes, Escape included, counts as No.
    return box.exec() == QMessageBox::Yes;
}
} // namespace

bool AskYesNo(QWidget* parent, const QString& text)
{
    return AskYesNoBox(parent, QMessageBox::Question, text);
}

bool AskYesNoWarning(QWidget* parent, const QString& text)
{
    return AskYesNoBox(parent, QMessageBox::Warning, text);
}

void SetConfirmHook(ConfirmHook hook)
{
    Confirm() = std::move(hook);
}
