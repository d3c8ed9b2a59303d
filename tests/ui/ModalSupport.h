#pragma once
// Modal windows in tests, and screenshots of them for a person to look at:
// taken only when QVN_SCREENSHOT_DIR names a folder (scripts/screenshots-dialogs.sh sets it).
#include "ui/CyanNight.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFont>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace uitest {

inline QString ScreenshotFolder()
{
    return qEnvironmentVariable("QVN_SCREENSHOT_DIR");
}

// The look of the real program: its font and style.
inline void UseProgramLook()
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    if (app)
        ApplyCyanNightStyle(*app);
}

inline bool SaveGrab(QWidget* widget, const QString& name)
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    return widget->grab().save(QDir(ScreenshotFolder()).filePath(name));
}

// Is a quit pending? A loop started now would return at once, with -1.
inline bool QuitPending()
{
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&loop] { loop.exit(0); });
    return loop.exec() == -1;
}

// A start-up test that ended the application (QCoreApplication::exit with no
// loop running) leaves a quit pending, and every later modal loop would
// return at once; running the application's loop once clears it.
inline void ClearPendingQuit()
{
    QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

} // namespace uitest
