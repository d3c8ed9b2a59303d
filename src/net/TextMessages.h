#pragma once
// Texts to the group and to one peer: UTF-8 cut into R_CHAT_PART datagrams
// of at most 500 bytes of text (464 when sealed, the frame adds 36).
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace crypto {
struct SealContext;
}

// Bytes 1..24 of an R_CHAT_PART datagram.
struct ChatPartHeader {
    std::uint8_t Kind = 0xE8;
    std::uint32_t TextLength = 0; // UTF-8 bytes of the whole text
    double MessageId = 0.0;
    double SenderUid = 0.0;
    std::uint8_t PartNo = 0;      // 1-based
    std::uint8_t PartCount = 0;
    std::uint8_t Sealed = 0;      // 1: the payload is a sealed frame
};
constexpr std::size_t kChatPartHeaderSize = 24;
constexpr std::size_t kChatPayloadOffset = 1 + kChatPartHeaderSize;
constexpr std::size_t kChatMaxPayload = 500;
constexpr std::size_t kChatMinDatagram = kChatPayloadOffset;
constexpr std::size_t kChatMaxDatagram = kChatPayloadOffset + kChatMaxPayload;
constexpr std::size_t kChatPlainPartSize = 500;
constexpr std::size_t kChatSealedPartSize = 464;
// Part number and count are one byte each.
constexpr std::size_t kChatMaxParts = 255;
static_assert(kChatMinDatagram == 25 && kChatMaxDatagram == 525);

// Writes the type byte and the header: kChatPayloadOffset bytes.
void EncodeChatPartHeader(const ChatPartHeader& header, std::uint8_t* out);
// Reads the header of a datagram of at least kChatMinDatagram bytes.
bool ParseChatPartHeader(const std::uint8_t* data, std::size_t length, ChatPartHeader& out);

// The text's UTF-8 bytes up to the first zero byte.
QByteArray ChatTextBytes(const QString& text);
// Part count for a text of `length` bytes; 0 for an empty text.
std::size_t ChatPartCount(std::size_t length, bool sealed);

// One text cut into datagrams. A part that could not be sealed is left empty
// and its 1-based number listed in FailedParts.
struct ChatParts {
    std::vector<QByteArray> Datagrams;
    std::vector<int> FailedParts;
};
// Cuts bytes at fixed offsets (a part may end inside a character; the
// receiver joins bytes before it decodes). With a seal context, part i is
// sealed with sequence number i. Returns false (nothing built) for an empty
// text or one of more than 255 parts.
bool BuildChatParts(const QByteArray& utf8, double messageId, double senderUid, const crypto::SealContext* seal,
                    ChatParts& out);

// What the window keeps of a group text it sent: the text's id, and whether
// any of it still waits in the send queue.
struct GroupTextTicket {
    double MessageId = 0.0;
    // Expired once nothing of the text waits in the send queue any more.
    std::weak_ptr<const void> Queued;
};

// Sends the text to every active peer, the node's own entry included, through
// the send queue (the window never waits for the link). -1: no sending
// socket; 0: empty text, no active peer, a text too long, or a text the queue
// could not take whole ("Some parts of the message failed to send." is
// posted); else the number of datagrams handed over (parts x peers). A part
// the queue gives up later is shown then, once per peer:
// "Some parts of the message failed to send. (You to <nick>): <text's start>".
// A ticket, when given, is filled for a text handed over.
int SendGroupText(const QString& text, GroupTextTicket* ticket = nullptr);

// What the window shows after a private text.
struct PrivateTextResult {
    enum Outcome {
        NoText,       // "No message to selective send." in MemoLog; the memo keeps its text
        PeerInactive, // "Selected peer is no longer active." in a message box; the memo keeps its text
        TooLong,      // the status line in MemoLines; the memo keeps its text
        PartsFailed,  // not all parts taken: MemoLines for MemoLog, no chat line; the memo keeps its text
        Sent,         // the memo is emptied; the chat line is in g_MessageLog
    };
    Outcome Result = NoText;
    QStringList MemoLines; // lines for MemoLog, in order
};
// Sends a private text to the peer of this UID. memoText is the memo's text
// as typed (trimmed here). Posts WM_CHAT_REFRESH to the main window when the
// text was sent or queued whole; a part the queue gives up later is shown
// then, as for a group text.
PrivateTextResult SendPrivateText(double peerUid, const QString& memoText);

// Strips characters up to and including U+0020 at both ends.
QString TrimBlanks(const QString& text);
