/*
 * Turns CheckFileSizeOf's verdict into yes or no, and shows the refusal's message except for
 * NoPath.
 */
#include "ui/PickedFiles.h"

#include "ui/Dialogs.h"

bool CheckFileSize(QWidget* parent, const QString& path)
{
    const FileSizeCheck check = CheckFileSizeOf(path);
    if (check == FileSizeCheck::Ok)
        return true;
    if (check != FileSizeCheck::NoPath)
        ShowMessage(parent, FileSizeCheckMessage(check));
    return false;
}
