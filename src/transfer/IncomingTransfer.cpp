#include "transfer/IncomingTransfer.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

QString FilesFolderOf(const QString& downloadFolder)
{
    if (downloadFolder.isEmpty())
        return QString();
    QString folder = downloadFolder;
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder + QStringLiteral("FILES/");
}

QString TransferTempFile(const QString& filesFolder, double fileId, int suffix)
{
    char name[64];
    if (suffix == 0)
        std::snprintf(name, sizeof name, ".tmp_%016.0f.dat", fileId);
    else
        std::snprintf(name, sizeof name, ".tmp_%016.0f_%d.dat", fileId, suffix);
    return filesFolder + QString::fromLatin1(name);
}

bool OpenTransferTempFile(IncomingTransfer& transfer)
{
    if (transfer.TempFile >= 0)
        return true;
    // Relative paths would land wherever the process happens to run.
    if (!transfer.TempPath.startsWith(u'/'))
        return false;
    const QByteArray path = transfer.TempPath.toUtf8();
    const int flags = transfer.TempFileCreated ? O_RDWR | O_CLOEXEC : O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
    int fd;
    do
        fd = ::open(path.constData(), flags, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    transfer.TempFile = fd;
    transfer.TempFileCreated = true;
    return true;
}

void CloseTransferTempFile(IncomingTransfer& transfer)
{
    if (transfer.TempFile >= 0) {
        ::close(transfer.TempFile);
        transfer.TempFile = -1;
    }
}

bool WriteTransferChunk(int file, std::uint64_t offset, const std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::pwrite(file, data, length, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0)
            return false;
        data += written;
        offset += std::uint64_t(written);
        length -= std::size_t(written);
    }
    return true;
}

QString BareFileName(const QString& name)
{
    qsizetype cut = -1;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c == u'\\' || c == u'/' || c == u':')
            cut = i;
    }
    return name.mid(cut + 1);
}

bool IsSafeReceivedName(const QString& bareName)
{
    if (bareName.isEmpty() || bareName == QStringLiteral(".") || bareName == QStringLiteral(".."))
        return false;
    for (const QChar c : bareName)
        if (c.category() == QChar::Other_Control || c == u'/' || c == u'\\')
            return false;
    return true;
}
