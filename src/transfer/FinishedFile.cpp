/*
 * Builds finished-file records, either from an arriving transfer at its hand-over or from a
 * restored record. It then checks incoming chunks against them: whether a chunk comes from the
 * file's sender, whether a first chunk offers the same file again, and whether a later chunk is
 * its last. Restored records carry no sender address, so they are matched by FileID, nickname,
 * saturated size and saved name instead.
 */
#include "transfer/FinishedFile.h"

#include "transfer/ReceivedNames.h"

#include <QRegularExpression>

FinishedFile FinishedFileOf(const IncomingTransfer& transfer)
{
    FinishedFile file;
    file.FileID = transfer.FileID;
    file.FileSize = transfer.FileSize;
    file.TotalChunks = transfer.TotalChunks;
    file.Sealed = transfer.Encrypted != 0;
    file.Voice = transfer.Voice != 0;
    file.SentName = transfer.FileName;
    file.FileName = transfer.FileName;
    file.SenderNick = transfer.SenderNick;
    file.SenderUid = transfer.SenderUid;
    file.PeerIp = transfer.PeerIp;
    file.PeerUid = transfer.PeerUid;
    // The record is made as the file is handed over, before it is saved.
    file.Saving = true;
    return file;
}

FinishedFile RestoredFinishedFile(double fileId, const QString& name, const QString& nick, std::uint64_t size)
{
    FinishedFile file;
    file.FileID = fileId;
    file.FileName = name;
    file.SenderNick = nick;
    file.FileSize = size;
    file.TotalChunks = 1;
    return file;
}

bool IsFromFinishedFilesPeer(const FinishedFile& file, const transfer::FileChunkDatagram& chunk,
                             std::uint32_t sourceAddress)
{
    // A restored record (address 0) never matches here; a UID is compared only when both the chunk
    // and the record have one.
    if (file.PeerIp == 0 || sourceAddress != file.PeerIp)
        return false;
    const double uid = OwnerUid(file.PeerUid, file.SenderUid);
    return chunk.SenderUid == 0.0 || uid == 0.0 || chunk.SenderUid == uid;
}

bool IsOfferOf(const FinishedFile& file, const transfer::FileChunkDatagram& first, const QString& name)
{
    // TotalChunks is checked to be non-negative before the unsigned cast; an empty SentName never
    // matches.
    return first.First && first.FileSize == file.FileSize && file.TotalChunks >= 0
           && first.TotalChunks == std::uint32_t(file.TotalChunks)
           && transfer::IsSealedMode(first.Mode) == file.Sealed && transfer::IsVoiceMode(first.Mode) == file.Voice
           && !file.SentName.isEmpty() && BareFileName(name) == file.SentName;
}

bool IsLastChunkOf(const FinishedFile& file, const transfer::FileChunkDatagram& later)
{
    // The length must equal what ChunkWireLength gives for that index, size and seal.
    return !later.First && file.TotalChunks > 0 && later.ChunkIndex == std::uint32_t(file.TotalChunks - 1)
           && later.ChunkLen == transfer::ChunkWireLength(file.FileSize, later.ChunkIndex, file.Sealed);
}

bool IsOfferOfRestored(const FinishedFile& file, const transfer::FileChunkDatagram& first, const QString& name,
                       const QString& senderNick)
{
    if (!first.First || file.PeerIp != 0 || first.FileID != file.FileID || senderNick != file.SenderNick)
        return false;
    // The record keeps a 32-bit size, so a 5,368,709,120-byte offer is compared as 4,294,967,295.
    if (std::min<std::uint64_t>(first.FileSize, 0xFFFFFFFFu) != file.FileSize)
        return false;
    const QString sent = BareFileName(name);
    if (file.FileName == sent)
        return true;
    // Saved beside a namesake as "name (n).ext".
    static const QRegularExpression kNumbered(QStringLiteral(" \\((\\d{1,3})\\)"));
    // Each " (n)" in the saved name is tried; only n from 2 up counts, e.g. "a (2).txt" against
    // NumberedFileName("a.txt", 2).
    for (auto match = kNumbered.globalMatch(file.FileName); match.hasNext();) {
        const int number = match.next().captured(1).toInt();
        if (number >= 2 && NumberedFileName(sent, number) == file.FileName)
            return true;
    }
    return false;
}
