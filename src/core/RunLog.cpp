/*
 * Writes the run's status lines to a new, time-stamped text file in the node's log folder. The
 * folder is created first, and the file name comes from the local time at the moment of saving.
 */
#include "core/RunLog.h"

#include "core/Globals.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/NativePath.h"

QString RunLogFileName(const platform::DateTime& t)
{
    // Each field is zero-padded to two digits and the year keeps only its last two, so the names
    // sort by time within a century.
    return QString::asprintf("Quilvane_Node_Log_%02d%02d%02d_%02d%02d%02d.txt", t.year % 100, t.month, t.day, t.hour,
                             t.minute, t.second);
}

QString RunLogFolder()
{
    return NodeFolder() + QStringLiteral("Quilvane_Node_Logs");
}

void SaveRunLog(const QStringList& lines)
{
    const std::string folder = platform::NativePath(RunLogFolder());
    if (!platform::ForceDirectories(folder))
        return;
    QByteArray content("\xEF\xBB\xBF");
    for (const QString& line : lines) {
        content += line.toUtf8();
        content += "\r\n";
    }
    const std::string path = folder + "/" + platform::NativePath(RunLogFileName(platform::LocalNow()));
    platform::AtomicReplaceFile(path, std::string_view(content.constData(), static_cast<std::size_t>(content.size())));
}
