#include "transfer/ReceivedNames.h"

#include "platform/FileMode.h"
#include "platform/NativePath.h"
#include "transfer/IncomingTransfer.h"

#include <QStringList>

namespace {

// What a compressed tar archive is known by: "x.tar.gz" is numbered as
// "x (2).tar.gz", not "x.tar (2).gz".
bool IsCompressionExtension(const QString& extension)
{
    static const QStringList kKnown = {QStringLiteral("gz"), QStringLiteral("bz2"),  QStringLiteral("xz"),
                                       QStringLiteral("zst"), QStringLiteral("lz"),  QStringLiteral("lzma"),
                                       QStringLiteral("lz4"), QStringLiteral("z"),   QStringLiteral("br")};
    return kKnown.contains(extension, Qt::CaseInsensitive);
}

qsizetype Utf8Bytes(const QString& text)
{
    return text.toUtf8().size();
}

// The longest start of text that fits in maxBytes of UTF-8, never ending
// inside a surrogate pair.
QString FittedStart(const QString& text, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const bool pair = text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate();
        const qsizetype units = pair ? 2 : 1;
        const qsizetype size = Utf8Bytes(text.mid(end, units));
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        end += units;
    }
    return text.left(end);
}

enum class Placing { Moved, Exhausted, Failed };

// Moves from (a native path) to the first of the numbered names in folder
// that is free, or that holds a file ownFile accepts (replaced in one step).
Placing PlaceUnderFreeName(const std::string& from, const QString& folder, const QString& name,
                           const std::function<bool(const platform::FileIdentity&)>& ownFile, PlacedFile& placed)
{
    for (int number = 1; number <= kLastNumberedName; ++number) {
        const QString candidate = NumberedFileName(name, number);
        if (candidate.isEmpty())
            break;
        if (!IsSafeReceivedName(candidate))
            continue;
        const QString path = folder + candidate;
        const std::string native = platform::NativePath(path);
        const platform::FreeNameMove moved = platform::MoveToFreeName(from, native);
        if (moved == platform::FreeNameMove::Failed)
            return Placing::Failed;
        if (moved == platform::FreeNameMove::Taken) {
            const platform::FileIdentity there = platform::IdentityOfName(native);
            if (!there.regular || !ownFile || !ownFile(there))
                continue;
            // rename(2) replaces the sender's earlier file in one step.
            if (!platform::RenameFile(from, native))
                return Placing::Failed;
        }
        placed.Name = candidate;
        placed.Path = path;
        return Placing::Moved;
    }
    return Placing::Exhausted;
}

} // namespace

QString FileNameExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0 || dot == name.size() - 1 || name.indexOf(u' ', dot) >= 0)
        return QString();
    const QString extension = name.mid(dot);
    const QString stem = name.left(dot);
    if (IsCompressionExtension(extension.mid(1)) && stem.size() > 4
        && stem.endsWith(QStringLiteral(".tar"), Qt::CaseInsensitive))
        return name.mid(dot - 4);
    return extension;
}

QString NumberedFileName(const QString& name, int number, int maxBytes)
{
    if (number == 1)
        return name;
    if (number < 2 || number > kLastNumberedName || name.isEmpty())
        return QString();
    const QString suffix = QStringLiteral(" (%1)").arg(number);
    QString extension = FileNameExtension(name);
    // Room for at least one character of any size before the number.
    constexpr qsizetype kLongestCharacter = 4;
    if (Utf8Bytes(extension) + Utf8Bytes(suffix) + kLongestCharacter > maxBytes)
        extension.clear();
    const qsizetype room = maxBytes - Utf8Bytes(suffix) - Utf8Bytes(extension);
    if (room < kLongestCharacter)
        return QString();
    return FittedStart(name.left(name.size() - extension.size()), room) + suffix + extension;
}

bool NameHoldsFile(const QString& path, const platform::FileIdentity& file)
{
    const platform::FileIdentity named = platform::IdentityOfName(platform::NativePath(path));
    return named.regular && named.SameFile(file);
}

PlacedFile PlaceReceivedFile(int fd, const platform::FileIdentity& file, const QString& temp, const QString& folder,
                             const QString& name, const std::function<bool(const platform::FileIdentity&)>& ownFile)
{
    // The finished file gets the mode the user's umask gives; until it is in
    // place it stays readable by this user only.
    const unsigned mode = platform::CreatedFileMode();
    PlacedFile placed;
    if (NameHoldsFile(temp, file)) {
        platform::SetDescriptorMode(fd, mode);
        const Placing moved = PlaceUnderFreeName(platform::NativePath(temp), folder, name, ownFile, placed);
        if (moved == Placing::Moved && NameHoldsFile(placed.Path, file)) {
            placed.Saved = true;
            placed.File = platform::IdentityOfDescriptor(fd);
            return placed;
        }
        platform::SetDescriptorMode(fd, 0600);
        if (moved == Placing::Exhausted)
            return PlacedFile{};
        // Another file took the temporary name meanwhile (and may now be
        // where this one was to go), or the folder is on another file
        // system: the bytes written are copied instead.
    }
    std::string copy;
    if (!platform::CopyDescriptorToNewFile(fd, platform::NativePath(folder + name), mode, copy))
        return PlacedFile{};
    placed = PlacedFile{};
    if (PlaceUnderFreeName(copy, folder, name, ownFile, placed) != Placing::Moved) {
        platform::RemoveName(copy);
        return PlacedFile{};
    }
    placed.File = platform::IdentityOfName(platform::NativePath(placed.Path));
    placed.Saved = placed.File.regular;
    if (NameHoldsFile(temp, file))
        platform::RemoveName(platform::NativePath(temp));
    return placed;
}

std::optional<platform::FileIdentity> SendersNames::Newest(const SendersName& name) const
{
    const auto found = FFiles.find(name);
    if (found == FFiles.end())
        return std::nullopt;
    return found->second.File;
}

void SendersNames::Saved(const SendersName& name, const platform::FileIdentity& file)
{
    const auto found = FFiles.find(name);
    if (found != FFiles.end()) {
        found->second.File = file;
        FOrder.splice(FOrder.end(), FOrder, found->second.Place);
        return;
    }
    while (!FOrder.empty() && FFiles.size() >= FCapacity) {
        FFiles.erase(FOrder.front());
        FOrder.pop_front();
    }
    if (FCapacity == 0)
        return;
    FFiles.emplace(name, Entry{file, FOrder.insert(FOrder.end(), name)});
}

void SendersNames::clear()
{
    FFiles.clear();
    FOrder.clear();
}
