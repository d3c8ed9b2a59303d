#include "ui/TForm1.h"

#include <QLabel>

void TForm1::HideDropHint()
{
    if (FDropHint)
        FDropHint->hide();
}

void TForm1::DropPollTimerTimer() {}

bool TForm1::AppMessageHook(QObject*, QEvent*)
{
    return false;
}
