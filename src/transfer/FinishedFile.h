#pragma once
// A file received whole, apart from the record of a file still arriving
// (IncomingTransfer): what the files grid lists, and what an offer of the
// file again is checked against (its receipt goes again; the file is never
// taken twice). What the sender's next file of its name replaces is kept by
// sender and name (SendersNames), beyond the files the table keeps.
#include "transfer/IncomingTransfer.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferKey.h"

#include <QString>
#include <cstdint>

struct FinishedFile {
    double FileID = 0.0;
    // As the sender sent it: size, chunk count, mode and bare name. A file
    // restored from the record file has its 32-bit size (saturated), one
    // chunk, no mode and no sent name.
    std::uint64_t FileSize = 0;
    std::int32_t TotalChunks = 0;
    bool Sealed = false;
    bool Voice = false;
    QString SentName;
    QString FileName; // the name it was saved under (the grid shows it)
    QString SenderNick;
    double SenderUid = 0.0;
    // Its sender: the address and first nonzero UID of its chunks; 0 for a
    // file restored from the record file, which holds neither.
    std::uint32_t PeerIp = 0;
    double PeerUid = 0.0;
    bool Saving = false;     // the file is being saved
    bool SaveFailed = false; // its saving failed
    std::uint32_t ReceiptTick = 0; // when its receipt last went
};

// The finished record of an arriving file at its hand-over (being saved).
FinishedFile FinishedFileOf(const IncomingTransfer& transfer);
// A file restored from a ReceivedFiles.dat record.
FinishedFile RestoredFinishedFile(double fileId, const QString& name, const QString& nick, std::uint64_t size);

// The UID a transfer belongs to, as its waves and receipt find the sender.
inline double OwnerUid(double peerUid, double senderUid) { return peerUid != 0.0 ? peerUid : senderUid; }

// Whether a file saved whole, of this run, came from the chunk's source:
// its address, and its UID unless the chunk carries none.
bool IsFromFinishedFilesPeer(const FinishedFile& file, const transfer::FileChunkDatagram& chunk,
                             std::uint32_t sourceAddress);
// Whether a first chunk from its sender offers this very file again: the
// same size, chunk count, mode and sent name. name is the chunk's name as
// the chunk handler shows it.
bool IsOfferOf(const FinishedFile& file, const transfer::FileChunkDatagram& first, const QString& name);
// Whether a later chunk from its sender is this file's last chunk, as the
// sender offers a file again.
bool IsLastChunkOf(const FinishedFile& file, const transfer::FileChunkDatagram& later);
// Whether a first chunk offers a file restored from the record file again,
// by what the record holds: the FileID, the name (as saved, or numbered
// beside a namesake), the 32-bit size, and the nickname of the sending
// peer (senderNick) as the record has it.
bool IsOfferOfRestored(const FinishedFile& file, const transfer::FileChunkDatagram& first, const QString& name,
                       const QString& senderNick);
