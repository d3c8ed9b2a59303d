#pragma once
#include <QString>
#include <QTableWidget>

// Writes a cell only when its text changes, so a refresh reuses every item.
inline void SetGridCellText(QTableWidget* grid, int row, int column, const QString& text)
{
    QTableWidgetItem* item = grid->item(row, column);
    if (item == nullptr) {
        grid->setItem(row, column, new QTableWidgetItem(text));
        return;
    }
    if (item->text() != text)
        item->setText(text);
}
