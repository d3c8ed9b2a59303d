#include "ui/CutSaves.h"

#include "core/Globals.h"
#include "core/KnownPeers.h"
#include "core/RunLog.h"
#include "core/SettingsFile.h"
#include "transfer/TransferRecords.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <functional>

namespace {
constexpr int kRandomPartLength = 6;

bool IsRandomPart(QStringView part)
{
    if (part.size() != kRandomPartLength)
        return false;
    for (const QChar c : part)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')))
            return false;
    return true;
}

void RemoveMatching(const QString& folder, const std::function<bool(const QString&)>& matches, QStringList& removed)
{
    const QDir dir(folder);
    if (!dir.exists())
        return;
    // Regular files only: a link, a folder or a pipe of that name is not a save's.
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries)
        if (!entry.isSymLink() && entry.isFile() && matches(entry.fileName()) && QFile::remove(entry.filePath()))
            removed.append(entry.filePath());
}
} // namespace

bool IsCutSaveOf(const QString& name, const QString& target)
{
    const qsizetype base = target.size();
    return !target.isEmpty() && name.size() == base + 1 + kRandomPartLength && name.startsWith(target)
           && name.at(base) == u'.' && IsRandomPart(QStringView(name).mid(base + 1));
}

bool IsCutRunLogSave(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^Quilvane_Node_Log_[0-9]{6}_[0-9]{6}\\.txt\\.[A-Za-z0-9]{6}$"));
    return pattern.match(name).hasMatch();
}

QStringList RemoveCutSaves()
{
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
    RemoveMatching(RunLogFolder(), IsCutRunLogSave, removed);
    return removed;
}
