#pragma once
// The help dialog's pieces and the two web pages of the build.
#include <QObject>
#include <QString>
#include <QUrl>

class QPlainTextEdit;

// The product page (welcome window) and the tutorials page (help dialog): the
// build settings, or the documentation page shipped beside the program.
QUrl ProductPageUrl();
QUrl TutorialsPageUrl();
// An address as the welcome window shows it: without its scheme.
QString AddressWithoutScheme(const QUrl& url);

// Appends the three lines of the help dialog's info text, each ending in CR LF.
void BuildInfoText(QString& text);

// The two button handlers of the help dialog; owned by the dialog.
class THelpHandlers : public QObject {
    Q_OBJECT
public:
    THelpHandlers(QObject* owner, QPlainTextEdit* memo);

    void CopyAllClick(QObject* sender);
    void TutorialsClick(QObject* sender);

private:
    QPlainTextEdit* FMemo; // not owned
};
