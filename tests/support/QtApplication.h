#pragma once
// One QApplication for a whole test executable, on the offscreen platform.
#include <QApplication>

namespace testsupport {

inline QApplication* EnsureApplication()
{
    if (QCoreApplication::instance() == nullptr) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "qvn_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv); // lives until the process ends
    }
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}

} // namespace testsupport
