#pragma once
class QApplication;

// Everything the node's application needs before its main window exists:
// the C number locale, names, font, style, and closing on SIGTERM/SIGINT.
void PrepareNodeApplication(QApplication& app);
