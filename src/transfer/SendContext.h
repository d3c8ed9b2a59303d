#pragma once
#include "net/PeerEntry.h"

#include <QList>
#include <QString>
#include <cstdint>

// A peer as the person picked it: its table key, which a send goes by, and
// the nickname that the progress, the chat and the records show. Two people
// may choose one nickname; only the key tells them apart.
struct SendPeer {
    double Uid = 0.0;
    QString Nick;
    friend bool operator==(const SendPeer&, const SendPeer&) = default;
};
using SendPeerList = QList<SendPeer>;

// One file being sent to one peer.
struct SendContext {
    double FileID = 0.0;
    QString FileName;
    QString FilePath;
    std::uint64_t FileSize = 0;
    std::uint32_t TotalChunks = 0;
    std::uint32_t LastActivityTick = 0;
    QString PeerNick;
    std::uint8_t Confirmed = 0;
    std::uint32_t StartTick = 0;
    std::uint8_t Encrypted = 0;
    std::uint8_t Mode = 0;
    std::uint8_t Voice = 0;
    // The peer as the send resolved it when it started: chunks, resends and
    // the receipt all go by this entry (by UID), never by a later look-up of
    // the name. PeerAddr is its address then, which keys the send window;
    // what goes out goes where the entry is now (CurrentSendPeerAddress).
    double PeerUid = 0.0;
    PeerAddress PeerAddr; // network byte order; Ip 0 = not resolved
    // Times its first chunk went again to a receiver that said nothing.
    std::uint8_t OffersAgain = 0;
    // It holds a place in its receiver's send window until its receipt.
    std::uint8_t InWindow = 0;
    // Tick of the last chunk sent or resent: a receipt's delay counts from it.
    std::uint32_t LastSentTick = 0;
    // A line said its send failed.
    std::uint8_t SendFailed = 0;
};
