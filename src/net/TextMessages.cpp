/*
 * Turns chat texts into numbered part datagrams and sends them. A text becomes UTF-8 cut at its
 * first NUL, is split into parts of the plain or sealed size, and each part gets the header from
 * EncodeChatPartHeader; when sealed, each part's payload is sealed with its zero-based index.
 * SendGroupText copies the active peers under g_PeersLock and queues every part for every peer in
 * one call. SendPrivateText sends each part to one active peer through SendOnSendSocket. A
 * TextGiveUp shared with the send queue reports parts it later gives up, at most once per address.
 */
#include "net/TextMessages.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/LittleEndian.h"
#include "core/MessageLogFile.h"
#include "core/WorkerMessages.h"
#include "crypto/CryptoKeys.h"
#include "crypto/SealedFrame.h"
#include "net/DatagramDispatch.h"
#include "net/OwnTextIds.h"
#include "net/PeerTable.h"
#include "net/SendSocket.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace {

// Sealing needs both the encryption setting and a ready key; otherwise parts go plain and use the
// plain part size.
bool DecideSealing()
{
    return SettingsEncrypt() && crypto::IsCryptoKeyReady();
}

// The limit shown is kChatMaxParts times the part size of the mode chosen, so it depends on
// whether the text would be sealed.
QString TooLongLine(std::size_t length, bool sealed)
{
    return QStringLiteral("Text too long to send: ") + QString::number(length) + QStringLiteral(" bytes (at most ")
           + QString::number(kChatMaxParts * (sealed ? kChatSealedPartSize : kChatPlainPartSize))
           + QStringLiteral(").");
}

// Puts the 32-bit address above the 16-bit port, giving one key per endpoint: address 0x0A000001,
// port 5000 (0x1388) gives 0x0A0000011388.
std::uint64_t AddressKey(const platform::Ipv4Endpoint& to)
{
    return (std::uint64_t(to.address) << 16) | to.port;
}

// Parts of one text that the send queue gave up: the failure is shown once
// per peer, with the text it belongs to; those given up at the close are
// named by the close's own line.
class TextGiveUp final : public GiveUpNotice {
public:
    // nicks is keyed by AddressKey and holds the names as they were when the text was queued.
    TextGiveUp(const QString& text, std::map<std::uint64_t, QString> nicks)
        : FExcerpt(TextExcerpt(text)), FNicks(std::move(nicks))
    {
    }
    // The insert fails for an address already seen, so each address is reported once whatever the
    // reason. Give-ups at the close are only collected for CloseName. The log post happens after
    // the lock is released.
    void GivenUp(const platform::Ipv4Endpoint& to, Why why) override
    {
        const std::uint64_t key = AddressKey(to);
        {
            std::lock_guard<std::mutex> guard(FLock);
            if (!FTold.insert(key).second)
                return;
            if (why == Why::Close) {
                FAtClose.push_back(key);
                return;
            }
        }
        // Kept until shown: a give-up as the close begins still reaches the run log.
        PostKeptLogLine(QStringLiteral("Some parts of the message failed to send. ") + Label({key}) + FExcerpt);
    }
    // Empty when nothing was given up at the close, so the close's line names only texts that lost
    // parts then.
    QString CloseName() const override
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FAtClose.empty() ? QString() : Label(FAtClose) + FExcerpt;
    }

private:
    static constexpr qsizetype kExcerptChars = 60;
    static constexpr std::size_t kNamedPeers = 3;
    // Keeps the text up to the first CR, then up to the first LF, and adds an ellipsis when that
    // line is longer than 60 characters or the text had more after it: "hi\r\nthere" gives "hi…".
    static QString TextExcerpt(const QString& text)
    {
        QString line = text.section(QLatin1Char('\r'), 0, 0).section(QLatin1Char('\n'), 0, 0);
        if (line.size() > kExcerptChars || line.size() < text.size())
            line = line.left(kExcerptChars) + QStringLiteral("\u2026");
        return line;
    }
    // "(You to Bob): ", as the chat shows the text; a few names, then a count.
    QString Label(const std::vector<std::uint64_t>& keys) const
    {
        QStringList names;
        for (std::size_t i = 0; i < keys.size() && i < kNamedPeers; ++i) {
            const auto found = FNicks.find(keys[i]);
            names << (found != FNicks.end() ? found->second : QString());
        }
        QString label = QStringLiteral("(You to ") + names.join(QStringLiteral(", "));
        if (keys.size() > kNamedPeers)
            label += QStringLiteral(" and ") + QString::number(keys.size() - kNamedPeers) + QStringLiteral(" more");
        return label + QStringLiteral("): ");
    }

    const QString FExcerpt;
    const std::map<std::uint64_t, QString> FNicks;
    mutable std::mutex FLock;
    std::set<std::uint64_t> FTold;
    std::vector<std::uint64_t> FAtClose;
};

} // namespace

// Writes the 25-byte header: type, kind, text length (little-endian 32-bit), message id and sender
// UID (8 bytes each), 1-based part number, part count and sealed flag. out must have room for all
// of it.
void EncodeChatPartHeader(const ChatPartHeader& header, std::uint8_t* out)
{
    out[0] = R_CHAT_PART;
    out[1] = header.Kind;
    LittleEndian::put32(out + 2, header.TextLength);
    LittleEndian::putDouble(out + 6, header.MessageId);
    LittleEndian::putDouble(out + 14, header.SenderUid);
    out[22] = header.PartNo;
    out[23] = header.PartCount;
    out[24] = header.Sealed;
}

// Checks only the minimum length. It reads neither the type byte nor the ranges of the numbers,
// which are left to the caller.
bool ParseChatPartHeader(const std::uint8_t* data, std::size_t length, ChatPartHeader& out)
{
    if (data == nullptr || length < kChatMinDatagram)
        return false;
    out.Kind = data[1];
    out.TextLength = LittleEndian::get32(data + 2);
    out.MessageId = LittleEndian::getDouble(data + 6);
    out.SenderUid = LittleEndian::getDouble(data + 14);
    out.PartNo = data[22];
    out.PartCount = data[23];
    out.Sealed = data[24];
    return true;
}

// Anything after an embedded NUL is never sent: "a\0b" gives "a".
QByteArray ChatTextBytes(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    const qsizetype zero = utf8.indexOf('\0');
    if (zero >= 0)
        utf8.truncate(zero);
    return utf8;
}

// Rounds up; a length of 0 gives 0 parts. With a part size of 1000, 1001 bytes give 2 parts.
std::size_t ChatPartCount(std::size_t length, bool sealed)
{
    const std::size_t partSize = sealed ? kChatSealedPartSize : kChatPlainPartSize;
    return (length + partSize - 1) / partSize;
}

// Resets out first and returns false only when the part count is 0 or above kChatMaxParts. A part
// that fails to seal leaves an empty entry at its position and its number in FailedParts, so entry
// i still belongs to part i + 1.
bool BuildChatParts(const QByteArray& utf8, double messageId, double senderUid, const crypto::SealContext* seal,
                    ChatParts& out)
{
    out = ChatParts{};
    const auto length = static_cast<std::size_t>(utf8.size());
    const bool sealed = seal != nullptr;
    const std::size_t count = ChatPartCount(length, sealed);
    // One byte holds the part number: a longer text would wrap and never complete.
    if (count == 0 || count > kChatMaxParts)
        return false;
    const std::size_t partSize = sealed ? kChatSealedPartSize : kChatPlainPartSize;
    ChatPartHeader header;
    header.TextLength = static_cast<std::uint32_t>(length);
    header.MessageId = messageId;
    header.SenderUid = senderUid;
    header.PartCount = static_cast<std::uint8_t>(count);
    header.Sealed = sealed ? 1 : 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.constData());
    out.Datagrams.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = i * partSize;
        // Every part is full size except the last, which takes what remains.
        const std::size_t n = std::min(partSize, length - offset);
        header.PartNo = static_cast<std::uint8_t>(i + 1);
        // Sized for the largest part datagram; sealed output is limited to kChatMaxPayload past
        // the header.
        std::uint8_t datagram[kChatMaxDatagram];
        EncodeChatPartHeader(header, datagram);
        std::size_t payload = n;
        if (sealed) {
            if (!crypto::SealFrame(*seal, static_cast<std::uint32_t>(i), bytes + offset, n,
                                   datagram + kChatPayloadOffset, kChatMaxPayload, payload)) {
                out.FailedParts.push_back(static_cast<int>(i + 1));
                out.Datagrams.emplace_back();
                continue;
            }
        } else {
            std::copy(bytes + offset, bytes + offset + n, datagram + kChatPayloadOffset);
        }
        out.Datagrams.emplace_back(reinterpret_cast<const char*>(datagram),
                                   static_cast<qsizetype>(kChatPayloadOffset + payload));
    }
    return true;
}

// Returns -1 when there is no socket. It returns 0 when nothing was queued: an empty text, a text
// too long, no active peer, every part failed to seal, or the queue refused. Otherwise it returns
// payloads times peers, so 3 parts to 4 peers gives 12.
int SendGroupText(const QString& text, GroupTextTicket* ticket)
{
    if (!EnsureSendSocket())
        return -1;
    const QByteArray utf8 = ChatTextBytes(text);
    if (utf8.isEmpty())
        return 0;
    const bool sealed = DecideSealing();
    if (ChatPartCount(static_cast<std::size_t>(utf8.size()), sealed) > kChatMaxParts) {
        PostLogLine(TooLongLine(static_cast<std::size_t>(utf8.size()), sealed));
        return 0;
    }
    const double messageId = MakeOwnTextId();
    std::vector<platform::Ipv4Endpoint> targets;
    std::map<std::uint64_t, QString> nicks;
    {
        // Peers sharing one address keep the first nickname, since emplace does not overwrite.
        CriticalSectionGuard guard(g_PeersLock);
        for (const auto& [uid, peer] : g_Peers)
            if (peer.Active) {
                targets.push_back(EndpointOf(peer.Addr));
                nicks.emplace(AddressKey(targets.back()), FieldText(peer.NickName));
            }
    }
    if (targets.empty())
        return 0;
    crypto::SealContext seal{};
    if (sealed)
        crypto::InitSealContext(seal);
    ChatParts parts;
    if (!BuildChatParts(utf8, messageId, SettingsUid(), sealed ? &seal : nullptr, parts))
        return 0;
    // The whole text goes to the send queue at once, each part one payload
    // for every target, so the window never waits for the link; a text the
    // queue cannot take whole goes to nobody and says so.
    std::vector<DatagramPayload> payloads;
    payloads.reserve(parts.Datagrams.size());
    for (std::size_t i = 0; i < parts.Datagrams.size(); ++i) {
        const QByteArray& datagram = parts.Datagrams[i];
        // A part that failed to seal is logged and skipped; the other parts are still queued.
        if (datagram.isEmpty()) {
            PostLogLine(QStringLiteral("Encryption failed for text part ") + QString::number(i + 1));
            continue;
        }
        payloads.push_back(MakeDatagramPayload(datagram.constData(), std::size_t(datagram.size())));
    }
    if (payloads.empty())
        return 0;
    const std::size_t peers = targets.size();
    const auto notice = std::make_shared<TextGiveUp>(text, std::move(nicks));
    if (QueueOnSendSocket(payloads, MakeDatagramTargets(std::move(targets)), notice) == SendResult::Refused) {
        PostLogLine(QStringLiteral("Some parts of the message failed to send."));
        return 0;
    }
    // The ticket is filled only once the queue has taken the whole text.
    if (ticket != nullptr) {
        ticket->MessageId = messageId;
        ticket->Queued = notice;
    }
    return int(payloads.size() * peers);
}

// Strips every character at or below U+0020 (controls included) from both ends; a text of blanks
// only becomes empty.
QString TrimBlanks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= 0x20)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

PrivateTextResult SendPrivateText(double peerUid, const QString& memoText)
{
    PrivateTextResult result;
    const QString text = TrimBlanks(memoText);
    if (text.isEmpty()) {
        result.Result = PrivateTextResult::NoText;
        result.MemoLines << QStringLiteral("No message to selective send.");
        return result;
    }
    QString nickname;
    platform::Ipv4Endpoint to;
    bool active = false;
    {
        // An unknown or inactive peer gives PeerInactive with no memo line.
        CriticalSectionGuard guard(g_PeersLock);
        auto found = g_Peers.find(peerUid);
        if (found != g_Peers.end() && found->second.Active) {
            active = true;
            nickname = FieldText(found->second.NickName);
            to = EndpointOf(found->second.Addr);
        }
    }
    if (!active) {
        result.Result = PrivateTextResult::PeerInactive;
        return result;
    }
    const QByteArray utf8 = ChatTextBytes(text);
    const bool sealed = DecideSealing();
    const std::size_t count = ChatPartCount(static_cast<std::size_t>(utf8.size()), sealed);
    // Count 0 happens when the text begins with a NUL, since the UTF-8 is then empty; it is
    // reported as TooLong.
    if (count == 0 || count > kChatMaxParts) {
        result.Result = PrivateTextResult::TooLong;
        result.MemoLines << TooLongLine(static_cast<std::size_t>(utf8.size()), sealed);
        return result;
    }
    crypto::SealContext seal{};
    if (sealed)
        crypto::InitSealContext(seal);
    ChatParts parts;
    // Only a text to the own entry comes back; the id of one to a peer is not
    // kept as own, so that peer cannot send it back as this node's.
    const double messageId = peerUid == SettingsUid() ? MakeOwnTextId() : MakeTransferId();
    // The result is ignored because the count was already checked, the only case in which
    // BuildChatParts returns false.
    BuildChatParts(utf8, messageId, SettingsUid(), sealed ? &seal : nullptr, parts);
    // A part given up once queued is shown then, for this text and peer.
    const auto notice = std::make_shared<TextGiveUp>(text, std::map<std::uint64_t, QString>{{AddressKey(to), nickname}});
    std::size_t sent = 0;
    // Each part is sent on its own. A refusal is noted with its socket error and the loop goes on,
    // so any missing part ends in PartsFailed.
    for (std::size_t i = 0; i < parts.Datagrams.size(); ++i) {
        const QByteArray& datagram = parts.Datagrams[i];
        if (datagram.isEmpty()) {
            PostLogLine(QStringLiteral("Encryption failed for selective text part ") + QString::number(i + 1));
            continue;
        }
        if (SendOnSendSocket(datagram.constData(), std::size_t(datagram.size()), to, notice) == SendResult::Refused) {
            result.MemoLines << QStringLiteral("Selective send failed, WSA=")
                                    + QString::number(platform::LastSocketError());
            continue;
        }
        ++sent;
    }
    if (sent < parts.Datagrams.size()) {
        result.Result = PrivateTextResult::PartsFailed;
        result.MemoLines << QStringLiteral("Some parts of the message failed to send.");
        return result;
    }
    // The chat shows the text only when every part was sent or queued.
    AddChatLine(ChatTimeStampNow() + QStringLiteral(" (You to ") + nickname + QStringLiteral("):\r\n") + text
                + QStringLiteral("\r\n"));
    PostToMainWindow(WM_CHAT_REFRESH, 0);
    result.Result = PrivateTextResult::Sent;
    return result;
}
