#include "ui/WelcomeForm.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/SettingsFile.h"
#include "ui/Dialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
WelcomeFormHook g_welcomeHook = nullptr;
}

TWelcomeForm::TWelcomeForm(QWidget* owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("WelcomeForm"));
    setWindowTitle(QStringLiteral("Quilvane Node"));
    auto* layout = new QVBoxLayout(this);
    auto* prompt = new QLabel(QStringLiteral("Choose your nickname:"), this);
    prompt->setTextFormat(Qt::PlainText);
    EditNick = new QLineEdit(this);
    EditNick->setObjectName(QStringLiteral("EditNick"));
    EditNick->setMaxLength(30);
    ButtonOK = new QPushButton(QStringLiteral("OK"), this);
    ButtonOK->setObjectName(QStringLiteral("ButtonOK"));
    layout->addWidget(prompt);
    layout->addWidget(EditNick);
    layout->addWidget(ButtonOK);
    connect(ButtonOK, &QPushButton::clicked, this, &TWelcomeForm::ButtonOKClick);
}

void TWelcomeForm::ButtonOKClick()
{
    const QString nick = EditNick->text().trimmed();
    if (nick.isEmpty())
        return;
    {
        CriticalSectionGuard guard(g_SettingsLock);
        SetFieldText(g_AppSettings.NickName, nick);
    }
    SaveAppSettings();
    accept();
}

bool ShowWelcomeForm(QWidget* owner)
{
    if (g_welcomeHook)
        return g_welcomeHook(owner);
    TWelcomeForm form(owner);
    return form.exec() == QDialog::Accepted;
}

void SetWelcomeFormHook(WelcomeFormHook hook)
{
    g_welcomeHook = hook;
}
