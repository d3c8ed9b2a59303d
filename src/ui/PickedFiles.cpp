#include "ui/PickedFiles.h"

#include "platform/RegularFile.h"
#include "ui/Dialogs.h"

#include <QFile>

FileSizeCheck CheckPickedFile(const QString& path)
{
    if (path.isEmpty())
        return FileSizeCheck::NoPath;
    std::uint64_t size = 0;
    if (!platform::RegularFileSize(QFile::encodeName(path).toStdString(), size))
        return FileSizeCheck::CannotOpen;
    return size > MaxTransferFileSize() ? FileSizeCheck::TooLarge : FileSizeCheck::Ok;
}

bool CheckFileSize(QWidget* parent, const QString& path)
{
    const FileSizeCheck check = CheckPickedFile(path);
    if (check == FileSizeCheck::Ok)
        return true;
    if (check != FileSizeCheck::NoPath)
        ShowMessage(parent, FileSizeCheckMessage(check));
    return false;
}
