/*
 * Sets up the globals before QApplication exists, prepares the application, then runs the main
 * window and deletes it. Returns 0 on every path.
 */
#include "core/Globals.h"
#include "ui/NodeApplication.h"
#include "ui/TForm1.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    InitUnit1Globals();
    QApplication app(argc, argv);
    PrepareNodeApplication(app);
    TForm1* form = TForm1::CreateMainWindow();
    RunMainWindow(*form);
    delete form;
    return 0;
}
