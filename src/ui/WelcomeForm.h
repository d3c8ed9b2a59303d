#pragma once
#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// Shown on a first start, while no nickname is stored: asks for the nickname,
// makes the UID when the record has none in range, and saves the settings.
class TWelcomeForm : public QDialog {
    Q_OBJECT
public:
    explicit TWelcomeForm(QWidget* owner);

    QLabel* Label1;
    QLabel* LabelPrompt;
    QLineEdit* EditNicName;
    QLabel* Label2;
    QLabel* Label3;
    QPushButton* ButtonOK;

    void ButtonOKClick();
    void Label3Click();
    void Label3DblClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The release that ends a double click is not a click of its own.
    bool FSkipNextRelease = false;
};

// Shows the welcome window modally; true when it closed with OK. Tests may
// replace the window by a function that answers for it.
bool ShowWelcomeForm(QWidget* owner);
using WelcomeFormHook = bool (*)(QWidget* owner);
void SetWelcomeFormHook(WelcomeFormHook hook);
