#pragma once
// A person's actions replayed with QTest on the node's real widgets, which are
// found by objectName under the main window. Commands of the test node:
//
//   qt-type <name> <text>           -> typed       (the widget is cleared first, then key by key)
//   qt-key <name> <key>             -> pressed     (a key sequence as Qt spells it: Return, Enter, Ctrl+A)
//   qt-click <name>                 -> clicked     (left click at the widget's centre)
//   qt-click-row <grid> <row> <col> -> clicked     (left click at the cell's centre, on the grid's viewport)
//   qt-text <name>                  -> text <text> (a grid answers row <r> <cell>\t<cell>... per row)
//   qt-visible <name>               -> visible <0|1>
//   qt-pick-files <path>...         -> picked <n>  (the file-open dialog returns these files from now on)
//
// A widget that a person could not reach answers "error hidden <name>" or
// "error disabled <name>" and gets no event; an unknown name answers
// "error nowidget <name>". Texts and paths travel escaped like every other
// text of the test node; paths are separated by spaces, a space inside a
// path travels as "\\ ".
#include "support/LineProtocol.h"
#include "ui/TForm1.h"
#include "ui/TForm1Form.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QWidget>

#include <string>

namespace qtreplay {

using testsupport::Escape;
using testsupport::Unescape;

// The file-open dialog as a person would answer it: the files picked last.
class PickedFilesDialog : public TOpenDialog {
public:
    explicit PickedFilesDialog(QWidget* owner) : TOpenDialog(owner) {}
    void Pick(const QStringList& files) { FPicked = files; }
    bool Execute() override
    {
        // A single-choice dialog cannot give more than one file.
        SetFiles(MultiSelect() ? FPicked : FPicked.mid(0, 1));
        return !Files().isEmpty();
    }

private:
    QStringList FPicked;
};

inline QWidget* FindWidget(TForm1& form, const QString& name)
{
    if (form.objectName() == name)
        return &form;
    return form.findChild<QWidget*>(name);
}

// The widget a person can act on, or nullptr with the error line in answer.
inline QWidget* ReachableWidget(TForm1& form, const QString& name, std::string& answer)
{
    QWidget* widget = FindWidget(form, name);
    if (widget == nullptr)
        answer = "error nowidget " + Escape(name) + "\n";
    else if (!widget->isVisible())
        answer = "error hidden " + Escape(name) + "\n";
    else if (!widget->isEnabled())
        answer = "error disabled " + Escape(name) + "\n";
    else
        return widget;
    return nullptr;
}

inline std::string TextLines(QWidget* widget)
{
    if (auto* grid = qobject_cast<QTableWidget*>(widget)) {
        std::string lines;
        for (int row = 0; row < grid->rowCount(); ++row) {
            QStringList cells;
            for (int column = 0; column < grid->columnCount(); ++column) {
                const QTableWidgetItem* item = grid->item(row, column);
                cells.append(item ? item->text() : QString());
            }
            lines += "row " + std::to_string(row) + " " + Escape(cells.join(QLatin1Char('\t'))) + "\n";
        }
        return lines;
    }
    QString text;
    if (auto* plain = qobject_cast<QPlainTextEdit*>(widget))
        text = plain->toPlainText();
    else if (auto* rich = qobject_cast<QTextEdit*>(widget))
        text = rich->toPlainText();
    else if (auto* line = qobject_cast<QLineEdit*>(widget))
        text = line->text();
    else if (auto* label = qobject_cast<QLabel*>(widget))
        text = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(widget))
        text = button->text();
    else if (auto* combo = qobject_cast<QComboBox*>(widget))
        text = combo->currentText();
    else
        return "error notext " + Escape(widget->objectName()) + "\n";
    return "text " + Escape(text) + "\n";
}

// Types text key by key. QTest knows keys only for Latin-1 characters; any
// other character comes as a key event carrying its text, as an input method
// delivers it. A line break is typed the way a person breaks a line in the
// memos, Shift+Enter (plain Enter sends); CR is left out.
inline void TypeText(QWidget* widget, const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r'))
            continue;
        if (c == QLatin1Char('\n')) {
            QTest::keyClick(widget, Qt::Key_Return, Qt::ShiftModifier);
        } else if (c.unicode() >= 0x20 && c.unicode() < 0x7F) {
            QTest::keyClick(widget, c.toLatin1());
        } else {
            const qsizetype units = c.isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, text.mid(i, units), Qt::NoModifier);
            i += units - 1;
        }
    }
}

// "<name> <rest>" split at the first space.
inline void SplitFirst(const std::string& text, QString& name, std::string& rest)
{
    const std::size_t gap = text.find(' ');
    name = QString::fromStdString(text.substr(0, gap));
    rest = gap == std::string::npos ? std::string() : text.substr(gap + 1);
}

} // namespace qtreplay

// True when verb is one of the replay commands; answer then holds its lines
// (without the closing "end").
inline bool HandleQtReplayCommand(TForm1& form, const std::string& verb, const std::string& rest, std::string& answer)
{
    using namespace qtreplay;
    answer.clear();
    QString name;
    std::string argument;
    SplitFirst(rest, name, argument);

    if (verb == "qt-type") {
        QWidget* widget = ReachableWidget(form, name, answer);
        if (widget == nullptr)
            return true;
        if (auto* plain = qobject_cast<QPlainTextEdit*>(widget))
            plain->clear();
        else if (auto* rich = qobject_cast<QTextEdit*>(widget))
            rich->clear();
        else if (auto* line = qobject_cast<QLineEdit*>(widget))
            line->clear();
        widget->setFocus(Qt::OtherFocusReason);
        TypeText(widget, Unescape(argument));
        answer = "typed\n";
    } else if (verb == "qt-key") {
        QWidget* widget = ReachableWidget(form, name, answer);
        if (widget == nullptr)
            return true;
        const QKeySequence sequence = QKeySequence::fromString(QString::fromStdString(argument), QKeySequence::PortableText);
        if (sequence.isEmpty() || sequence[0].key() == Qt::Key_unknown) {
            answer = "error nokey " + argument + "\n";
            return true;
        }
        widget->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(widget, sequence[0].key(), sequence[0].keyboardModifiers());
        answer = "pressed\n";
    } else if (verb == "qt-click") {
        QWidget* widget = ReachableWidget(form, name, answer);
        if (widget == nullptr)
            return true;
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
        answer = "clicked\n";
    } else if (verb == "qt-click-row") {
        QWidget* widget = ReachableWidget(form, name, answer);
        if (widget == nullptr)
            return true;
        auto* grid = qobject_cast<QTableWidget*>(widget);
        int row = -1;
        int column = -1;
        if (grid != nullptr) {
            const QStringList cell = QString::fromStdString(argument).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            bool rowOk = false;
            bool columnOk = false;
            if (cell.size() == 2) {
                row = cell[0].toInt(&rowOk);
                column = cell[1].toInt(&columnOk);
            }
            if (!rowOk || !columnOk || row < 0 || column < 0 || row >= grid->rowCount() || column >= grid->columnCount()) {
                answer = "error nocell " + argument + "\n";
                return true;
            }
        } else {
            answer = "error nogrid " + Escape(name) + "\n";
            return true;
        }
        const QModelIndex index = grid->model()->index(row, column);
        grid->scrollTo(index);
        const QRect cell = grid->visualRect(index);
        if (!cell.isValid() || !grid->viewport()->rect().contains(cell.center())) {
            answer = "error offscreen " + argument + "\n";
            return true;
        }
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        answer = "clicked\n";
    } else if (verb == "qt-text") {
        QWidget* widget = FindWidget(form, name);
        answer = widget ? TextLines(widget) : "error nowidget " + Escape(name) + "\n";
    } else if (verb == "qt-visible") {
        QWidget* widget = FindWidget(form, name);
        answer = widget ? "visible " + std::to_string(widget->isVisible() ? 1 : 0) + "\n"
                        : "error nowidget " + Escape(name) + "\n";
    } else if (verb == "qt-pick-files") {
        const QStringList files = testsupport::UnescapeWords(rest);
        auto* picker = dynamic_cast<PickedFilesDialog*>(form.OpenDialog1);
        if (picker == nullptr) {
            picker = new PickedFilesDialog(&form);
            picker->setObjectName(QStringLiteral("OpenDialog1"));
            if (form.OpenDialog1 != nullptr) {
                picker->SetMultiSelect(form.OpenDialog1->MultiSelect());
                picker->SetTitle(form.OpenDialog1->Title());
                delete form.OpenDialog1;
            }
            form.OpenDialog1 = picker;
        }
        picker->Pick(files);
        answer = "picked " + std::to_string(files.size()) + "\n";
    } else {
        return false;
    }
    return true;
}
