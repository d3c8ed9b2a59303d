/*
 * Deletes leftover files whose names platform::SaveTempTarget maps onto one of the node's data
 * files or onto a run-log name, and returns the paths it removed. RemoveCutSaves gathers the data
 * files' bare names and hands RemoveMatching a test per folder. RemoveMatching checks each regular
 * file's name in the node folder, then in the run-log folder, and removes a file only if it is
 * still a regular file just before removal.
 */
#include "ui/CutSaves.h"

#include "core/Globals.h"
#include "core/KnownPeers.h"
#include "core/RunLog.h"
#include "core/SettingsFile.h"
#include "platform/FileIO.h"
#include "platform/NativePath.h"
#include "transfer/TransferRecords.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <functional>

namespace {
QString TargetOf(const QString& name)
{
    return QFile::decodeName(QByteArray::fromStdString(platform::SaveTempTarget(platform::NativePath(name))));
}

void RemoveMatching(const QString& folder, const std::function<bool(const QString&)>& matches, QStringList& removed)
{
    const QDir dir(folder);
    if (!dir.exists())
        return;
    // Regular files only: a link, a folder or a pipe of that name is not a save's.
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries) {
        if (!matches(entry.fileName()))
            continue;
        const std::string path = platform::NativePath(entry.filePath());
        // Looked at again right before it goes, without following a link.
        const platform::FileIdentity now = platform::IdentityOfName(path);
        // A failed identity check or failed removal keeps the path out of removed, so the returned
        // list holds only files that actually went.
        if (now.ok && now.regular && platform::RemoveName(path))
            removed.append(entry.filePath());
    }
}
} // namespace

bool IsCutSaveOf(const QString& name, const QString& target)
{
    // An empty target matches nothing, whatever TargetOf returns for the name.
    return !target.isEmpty() && TargetOf(name) == target;
}

bool IsCutRunLogSave(const QString& name)
{
    // Built once and anchored at both ends, so the whole mapped target, not the name on disk, must
    // fit the run-log form.
    static const QRegularExpression pattern(QStringLiteral("^Quilvane_Node_Log_[0-9]{6}_[0-9]{6}\\.txt$"));
    return pattern.match(TargetOf(name)).hasMatch();
}

QStringList RemoveCutSaves()
{
    // Only bare file names are kept, since RemoveMatching passes its test file names rather than
    // paths; unset paths add nothing.
    QStringList targets;
    for (const QString& path : {g_MessageLogPath, KnownPeersPath(), AppSettingsPath(), SentFilesPath(),
                                ReceivedFilesPath(), ReceivedWhenPath()})
        if (!path.isEmpty())
            targets.append(QFileInfo(path).fileName());
    QStringList removed;
    RemoveMatching(NodeFolder(),
                   [&targets](const QString& name) {
                       for (const QString& target : targets)
                           if (IsCutSaveOf(name, target))
                               return true;
                       return false;
                   },
                   removed);
    // Run-log saves live in their own folder and are matched by pattern rather than against a list
    // of names.
    RemoveMatching(RunLogFolder(), IsCutRunLogSave, removed);
    return removed;
}
