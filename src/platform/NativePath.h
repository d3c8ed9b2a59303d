#pragma once
// File names as the system calls take them.
#include <QString>

#include <string>

namespace platform {

// The path in the local 8-bit file-name encoding (QFile::encodeName), the
// bytes that open(2) and the other calls of this folder are given.
std::string NativePath(const QString& path);

} // namespace platform
