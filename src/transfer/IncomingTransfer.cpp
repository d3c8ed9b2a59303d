/*
 * Handles the disk side of one incoming transfer: the temp file's name under the download folder's
 * FILES folder, its creation, reopening, checking and closing, chunk writes, and the vetting of
 * received names. The temp file is created once, exclusive and no-follow with mode 0600, and its
 * identity is recorded then. A reopen accepts only that same unchanged file, and a close refreshes
 * the identity so later checks compare against the file as last written. The process id put in
 * each temp name is what lets the cleanup pass tell a dead run's leftovers from a live node's
 * files.
 */
#include "transfer/IncomingTransfer.h"

#include "platform/DiskStall.h"
#include "platform/FileIO.h"
#include "platform/NativePath.h"

#include <QDir>
#include <QRegularExpression>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <unistd.h>

// An empty download folder gives an empty result rather than a relative "FILES/"; "/d" and "/d/"
// both give "/d/FILES/".
QString FilesFolderOf(const QString& downloadFolder)
{
    if (downloadFolder.isEmpty())
        return QString();
    QString folder = downloadFolder;
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder + QStringLiteral("FILES/");
}

// For id 42, suffix 0 and pid 1234 this gives ".tmp_0000000000000042.p1234.dat"; suffix 3 gives
// ".tmp_0000000000000042_3.p1234.dat".
QString TransferTempFile(const QString& filesFolder, double fileId, int suffix)
{
    // Printed as a whole number where it is one, which prints the same and
    // costs a fraction of a floating-point print.
    char id[48];
    const double rounded = std::nearbyint(fileId);
    // Only non-negative values below 1e16 take the integer print, since they fit a long long.
    if (!std::signbit(rounded) && rounded < 1e16)
        std::snprintf(id, sizeof id, "%016lld", static_cast<long long>(rounded));
    else
        std::snprintf(id, sizeof id, "%016.0f", fileId);
    // The process id tells a later start whose file it is.
    char name[112];
    const long pid = static_cast<long>(::getpid());
    if (suffix == 0)
        std::snprintf(name, sizeof name, ".tmp_%s.p%ld.dat", id, pid);
    else
        std::snprintf(name, sizeof name, ".tmp_%s_%d.p%ld.dat", id, suffix, pid);
    return filesFolder + QString::fromLatin1(name);
}

bool CreateTransferTempFile(IncomingTransfer& transfer, bool& taken)
{
    // Cleared first so that any failure other than a name collision leaves taken false.
    taken = false;
    if (transfer.TempFile >= 0)
        return true;
    // Relative paths would land wherever the process happens to run.
    if (!transfer.TempPath.startsWith(u'/'))
        return false;
    int error = 0;
    platform::WaitOutDownloadWriteStall();
    const int fd = platform::CreateNewFileNoFollow(platform::NativePath(transfer.TempPath), 0600, error);
    if (fd < 0) {
        // EEXIST marks a collision the caller can retry under another name, unlike other errors.
        taken = error == EEXIST;
        return false;
    }
    platform::LockWithoutWaiting(fd);
    transfer.TempFile = fd;
    transfer.TempFileCreated = true;
    transfer.TempIdentity = platform::IdentityOfDescriptor(fd);
    return true;
}

bool OpenTransferTempFile(IncomingTransfer& transfer)
{
    if (transfer.TempFile >= 0)
        return true;
    // Only a file this transfer created in this run may be reopened.
    if (!transfer.TempFileCreated || !transfer.TempPath.startsWith(u'/'))
        return false;
    platform::FileDescriptor fd(platform::OpenExistingNoFollow(platform::NativePath(transfer.TempPath)));
    if (!fd.Valid())
        return false;
    const platform::FileIdentity identity = platform::IdentityOfDescriptor(fd.Get());
    // A file replaced or changed since the close is refused.
    if (!identity.regular || !identity.SameUnchangedFile(transfer.TempIdentity))
        return false;
    platform::LockWithoutWaiting(fd.Get());
    transfer.TempFile = fd.Release();
    return true;
}

// Whether the temp path still names the very file this transfer wrote.
bool TempPathIsTransfersFile(const IncomingTransfer& transfer)
{
    if (!transfer.TempFileCreated)
        return false;
    const platform::FileIdentity named = platform::IdentityOfName(platform::NativePath(transfer.TempPath));
    if (!named.regular)
        return false;
    // While the file is open its inode cannot be taken by another.
    if (transfer.TempFile >= 0)
        return named.SameFile(platform::IdentityOfDescriptor(transfer.TempFile));
    return named.SameUnchangedFile(transfer.TempIdentity);
}

void CloseTransferTempFile(IncomingTransfer& transfer)
{
    if (transfer.TempFile >= 0) {
        // The identity is taken before the close, so a later reopen or check compares with the
        // file's final state.
        transfer.TempIdentity = platform::IdentityOfDescriptor(transfer.TempFile);
        platform::FileDescriptor(transfer.TempFile).Reset();
        transfer.TempFile = -1;
    }
}

bool WriteTransferChunk(int file, std::uint64_t offset, const std::uint8_t* data, std::size_t length)
{
    platform::WaitOutDownloadWriteStall();
    return platform::WriteAllAt(file, offset, data, length);
}

// Keeps what follows the last backslash, slash or colon: "C:\a\b.txt" gives "b.txt", and a name
// with none of them comes back whole.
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

bool IsTemporaryFileName(const QString& bareName)
{
    // Case does not matter: the download folder may live on a file system
    // that ignores it.
    return bareName.startsWith(QStringLiteral(".tmp_"), Qt::CaseInsensitive)
           && bareName.endsWith(QStringLiteral(".dat"), Qt::CaseInsensitive);
}

bool IsSafeReceivedName(const QString& bareName)
{
    if (bareName.isEmpty() || bareName == QStringLiteral(".") || bareName == QStringLiteral("..")
        || IsTemporaryFileName(bareName))
        return false;
    for (const QChar c : bareName)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line
            || c.category() == QChar::Separator_Paragraph || c == u'/' || c == u'\\')
            return false;
    return true;
}

std::vector<QString> RemoveCutShortTempFiles(const QString& filesFolder)
{
    std::vector<QString> removed;
    if (filesFolder.isEmpty())
        return removed;
    // Matches the names TransferTempFile makes, its "-?" allowing the non-integer print's sign,
    // and captures the pid.
    static const QRegularExpression kOwnTemp(QStringLiteral("^\\.tmp_-?\\d+(?:_\\d+)?\\.p(\\d+)\\.dat$"));
    const QStringList names = QDir(filesFolder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = kOwnTemp.match(name);
        if (!match.hasMatch())
            continue;
        bool number = false;
        const long pid = match.captured(1).toLong(&number);
        // A running node's file, this process's included, stays; so does one
        // a node holds open, whatever its id says (another pid namespace).
        if (!number || pid == static_cast<long>(::getpid()) || platform::ProcessRuns(pid))
            continue;
        const QString path = filesFolder + name;
        // A path is listed only when RemoveUnlockedOwnFile reports it removed.
        if (platform::RemoveUnlockedOwnFile(platform::NativePath(path)))
            removed.push_back(path);
    }
    return removed;
}
