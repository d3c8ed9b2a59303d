/*
 * Converts a Qt path into the bytes that system calls take.
 */
#include "platform/NativePath.h"

#include <QFile>

namespace platform {

std::string NativePath(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

} // namespace platform
