#include "ui/NodeApplication.h"

#include "core/Globals.h"
#include "platform/Signals.h"
#include "ui/CyanNight.h"
#include "ui/TForm1.h"

#include <QApplication>
#include <QFont>
#include <clocale>

void PrepareNodeApplication(QApplication& app)
{
    // Qt took the locale from the environment; numbers are formatted in C.
    std::setlocale(LC_NUMERIC, "C");
    // The application title. No display name: Qt would append it to every
    // window title on X11 and Wayland, and the captions are exact texts.
    QApplication::setApplicationName(QStringLiteral("Quilvane Node"));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    ApplyCyanNightStyle(app);
    platform::InstallTerminationHandler(RequestNodeClose);
}

void RequestNodeClose()
{
    if (QObject* window = Form1.load()) {
        static_cast<TForm1*>(window)->RequestClose();
        return;
    }
    if (QWidget* modal = QApplication::activeModalWidget())
        modal->close();
}

void RunMainWindow(TForm1& form)
{
    if (form.TerminateRequested())
        return;
    // A close asked for while start-up showed a modal window is run now.
    if (!form.CloseRequested()) {
        form.show();
        QApplication::exec();
    }
    form.close();
}
