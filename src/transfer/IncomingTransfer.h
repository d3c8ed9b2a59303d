#pragma once
// One incoming or finished file, and its temporary chunk file.
#include "platform/FileIO.h"
#include "transfer/ReceivedChunkBitmap.h"
#include "transfer/WavesInFlight.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

struct IncomingTransfer {
    std::int32_t TotalChunks = 0;
    std::uint64_t FileSize = 0;
    QString FileName;
    // Chunks written whole into the temporary file, and a chunk that failed
    // to open; sized to TotalChunks when the first chunk fills the record.
    ReceivedChunkBitmap ReceivedChunks;
    std::uint32_t LastChunkTick = 0;
    double FileID = 0.0;
    std::uint8_t NackSent = 0;
    QString SenderNick;
    double SenderUid = 0.0;
    std::uint32_t LastNackTick = 0;
    std::int32_t NackWaves = 0;
    std::int32_t NackCursor = 1;
    // The waves whose answers may still come.
    WavesInFlight Waves;
    std::uint8_t Encrypted = 0;
    std::uint8_t Voice = 0;
    QString TempPath;
    int TempSuffix = -1; // the suffix TempPath was made with, -1 while it has none
    int TempFile = -1; // descriptor of the open temporary file, -1 when none
    std::uint32_t ChunksWritten = 0;
    // The peer the transfer belongs to: the source address (host order) of
    // its first chunk and the first nonzero sender UID it carried. Chunks
    // from elsewhere are not this transfer's.
    std::uint32_t PeerIp = 0;
    double PeerUid = 0.0;
    // The peer entry of PeerUid was at PeerIp when the transfer began (or
    // last followed it): only then does a move of that entry move the
    // transfer, so a host that used the UID elsewhere takes nothing over.
    bool SenderEntryHere = false;
    // The temporary file was created (new, by this run); opening it again
    // after a receiver restart must keep the chunks already in it, and must
    // find the very file that was created.
    bool TempFileCreated = false;
    // That file as it was when created, and again each time it is closed.
    platform::FileIdentity TempIdentity;
    // Tick of the last chunk that set a bit (or of the admission): repeats
    // restart LastChunkTick, but a transfer with nothing new for 60 s expires.
    std::uint32_t LastNewChunkTick = 0;
    // A later chunk failed to open: its line was posted for this transfer.
    bool DecryptWarned = false;
    // What the sender's chunks of this transfer brought, and what its waves
    // asked of it since: a wave goes only while it keeps the asked within
    // the brought, in datagrams and in bytes, so no host that offers a file
    // has the node send it more than it sent.
    std::uint32_t HeardDatagrams = 0;
    std::uint64_t HeardBytes = 0;
    std::uint32_t FirstHeardTick = 0; // of the first of them: their pace
    std::uint32_t AskedDatagrams = 0;
    std::uint64_t AskedBytes = 0;
};

// "<download folder>/FILES/", the folder of received files and of the
// temporary chunk files; empty for an empty download folder.
QString FilesFolderOf(const QString& downloadFolder);

// The temporary file name of a FileID inside filesFolder: ".tmp_" and the id
// rounded to 16 zero-padded digits, ".p" and this process's id, ".dat". A
// nonzero suffix ("_n" after the id) gives a distinct name to a transfer
// whose id prints like another's.
QString TransferTempFile(const QString& filesFolder, double fileId, int suffix = 0);

// Start-up: removes the temporary files that transfers cut short by a node
// that ended without its close (a crash, a kill) left in filesFolder, and
// returns their paths. Only the node's own kind (TransferTempFile's names, of
// this user), and only when the process named in it no longer runs and no
// one holds the file locked: a running node holds each temporary file it
// has open locked (flock).
std::vector<QString> RemoveCutShortTempFiles(const QString& filesFolder);

// Creates TempPath as a new file (mode 0600), never through a link and never
// over anything that has the name. False when it cannot; `taken` tells that
// the name was in use, so that the caller can move on to the next one.
bool CreateTransferTempFile(IncomingTransfer& transfer, bool& taken);
// Opens the file CreateTransferTempFile made again (after a receiver
// restart), as it is; false when TempPath no longer names that file.
bool OpenTransferTempFile(IncomingTransfer& transfer);
// Whether TempPath still names the file this transfer created.
bool TempPathIsTransfersFile(const IncomingTransfer& transfer);
void CloseTransferTempFile(IncomingTransfer& transfer);
// Writes all bytes at the offset; false when fewer were written.
bool WriteTransferChunk(int file, std::uint64_t offset, const std::uint8_t* data, std::size_t length);

// The last component of a received name: everything up to its last '\',
// '/' or ':' removed.
QString BareFileName(const QString& name);
// A bare name that may become a file in the download folder: not empty, not
// "." or "..", no control characters (NUL included) nor line or paragraph
// separators (so the name shown on one line is the name saved), and not a name of the
// temporary files (".tmp_" ... ".dat"), which would reach another transfer's.
bool IsSafeReceivedName(const QString& bareName);
bool IsTemporaryFileName(const QString& bareName);
