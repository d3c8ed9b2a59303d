#pragma once
#include <QDialog>

class QLineEdit;
class QPushButton;

// Shown on a first start, while no nickname is stored.
class TWelcomeForm : public QDialog {
    Q_OBJECT
public:
    explicit TWelcomeForm(QWidget* owner);

    QLineEdit* EditNick;
    QPushButton* ButtonOK;

private:
    void ButtonOKClick();
};

// Shows the welcome window modally; true when it closed with OK. Tests may
// replace the window by a function that answers for it.
bool ShowWelcomeForm(QWidget* owner);
using WelcomeFormHook = bool (*)(QWidget* owner);
void SetWelcomeFormHook(WelcomeFormHook hook);
