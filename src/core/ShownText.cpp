/*
 * Copies the text and replaces each control, line-separator or paragraph-separator character with
 * U+FFFD, keeping the length unchanged.
 */
#include "core/ShownText.h"

QString ShownText(const QString& text)
{
    QString shown = text;
    for (QChar& c : shown) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            c = QChar(0xFFFD);
    }
    return shown;
}
