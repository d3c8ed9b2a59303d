#pragma once
class QApplication;
class TForm1;

// Everything the node's application needs before its main window exists:
// the C number locale, names, font, style, and closing on SIGTERM/SIGINT.
void PrepareNodeApplication(QApplication& app);

// Shows the main window and runs the application's loop until a close is
// asked for, then runs the normal close with no event loop left on the stack.
// A start-up that asked the application to end runs no close handlers.
void RunMainWindow(TForm1& form);

// What SIGTERM and SIGINT do: the main window's close request; before the
// window exists, the modal window of the start-up ends.
void RequestNodeClose();
