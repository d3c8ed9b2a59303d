#include "net/ChatReassembly.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/MessageLogFile.h"
#include "core/SystemQueries.h"
#include "core/WorkerMessages.h"
#include "crypto/SealedFrame.h"
#include "net/OwnTextIds.h"
#include "net/PeerTable.h"
#include "net/TextMessages.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"

#include <QStringBuilder>
#include <QStringDecoder>

#include <algorithm>
#include <memory>
#include <vector>

namespace {
const QByteArray kUnencryptedMark("!-UNENCRYPTED-! ");
const QByteArray kDecryptionFailed("[Decryption Failed]");

// Keeps the parts held within kChatAssemblyMaxParts: when the bound may have
// been passed, counts them, and past three quarters drops the stalest texts
// until at most half remain, so the count runs at most once per quarter.
void BoundChatAssembly(ChatAssemblyTable& table)
{
    if (++table.PartsAddedSinceCount <= kChatAssemblyMaxParts / 4)
        return;
    auto& entries = table.Entries;
    std::size_t held = 0;
    for (const auto& [key, entry] : entries)
        held += entry.Parts.size();
    table.PartsAddedSinceCount = 0;
    if (held <= kChatAssemblyMaxParts * 3 / 4)
        return;
    const std::uint32_t now = platform::TickCount();
    std::vector<std::pair<std::uint32_t, ChatKey>> byAge;
    byAge.reserve(entries.size());
    for (const auto& [key, entry] : entries)
        byAge.emplace_back(TickSpan(now, entry.LastUpdateTick), key);
    std::sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [age, key] : byAge) {
        if (held <= kChatAssemblyMaxParts / 2)
            break;
        const auto it = entries.find(key);
        held -= it->second.Parts.size();
        entries.erase(it);
    }
}

// Every part number 1..PartCount is there, the arriving part `partNo`
// counted in; parts above a count that shrank meanwhile do not stand in for
// missing ones. Returns the joined length, or -1 while parts are missing.
qsizetype CompleteLength(const ChatAssembly& entry, std::int32_t partNo, qsizetype arrivingSize)
{
    if (entry.PartCount < 1)
        return -1;
    qsizetype total = 0;
    auto stored = entry.Parts.begin();
    for (std::int32_t n = 1; n <= entry.PartCount; ++n) {
        while (stored != entry.Parts.end() && stored->first < n)
            ++stored;
        if (n == partNo)
            total += arrivingSize;
        else if (stored != entry.Parts.end() && stored->first == n)
            total += stored->second.size();
        else
            return -1;
    }
    return total;
}
} // namespace

void HandleChatPart(TUdpReceiverThread& thread, ChatAssemblyTable& table, const std::uint8_t* data,
                    std::size_t length, const platform::Ipv4Endpoint& source)
{
    ChatPartHeader header;
    if (length > kChatMaxDatagram || !ParseChatPartHeader(data, length, header))
        return;
    if (header.PartCount == 0 || header.PartNo == 0 || header.PartNo > header.PartCount)
        return;
    // The message id and the UID key the table and the UID picks the label:
    // a NaN key breaks the map's order, a forged UID names no one.
    if (!IsValidId(header.MessageId) || (header.SenderUid != 0.0 && !IsValidUid(header.SenderUid)))
        return;
    MarkPeerSeen(header.SenderUid);

    BoundChatAssembly(table);
    const auto slot = table.Entries.try_emplace(ChatKey{header.MessageId, header.SenderUid, source.address}).first;
    ChatAssembly& entry = slot->second;
    entry.PartCount = header.PartCount;
    entry.TextLength = static_cast<std::int32_t>(header.TextLength);
    entry.SenderUid = header.SenderUid;
    entry.LastUpdateTick = platform::TickCount();

    const std::uint8_t* payload = data + kChatPayloadOffset;
    const std::size_t payloadLength = length - kChatPayloadOffset;
    const QByteArrayView mark = header.Sealed != 1 && entry.Parts.empty() && SettingsEncrypt()
                                    ? QByteArrayView(kUnencryptedMark)
                                    : QByteArrayView();
    std::uint8_t opened[kChatMaxPayload];
    QByteArrayView partBytes(payload, static_cast<qsizetype>(payloadLength));
    if (header.Sealed == 1) {
        std::size_t openedLength = 0;
        if (crypto::OpenFrame(payload, payloadLength, opened, sizeof opened, openedLength, nullptr,
                              static_cast<std::uint32_t>(header.PartNo - 1)))
            partBytes = QByteArrayView(opened, static_cast<qsizetype>(openedLength));
        else
            partBytes = kDecryptionFailed;
    }

    // The part that completes a text goes straight into the joined bytes;
    // only a part that has to wait is stored.
    const qsizetype total = CompleteLength(entry, header.PartNo, mark.size() + partBytes.size());
    if (total < 0) {
        QByteArray bytes = partBytes.toByteArray();
        if (!mark.isEmpty())
            bytes.prepend(mark);
        entry.Parts.insert_or_assign(header.PartNo, std::move(bytes));
        return;
    }
    thread.SetChatSenderUid(entry.SenderUid);
    QByteArray& joined = table.Joined;
    joined.resize(0); // keeps the buffer
    joined.reserve(total);
    auto stored = entry.Parts.begin();
    for (std::int32_t n = 1; n <= entry.PartCount; ++n) {
        while (stored != entry.Parts.end() && stored->first < n)
            ++stored;
        if (n == header.PartNo) {
            joined.append(mark);
            joined.append(partBytes);
        } else {
            joined.append(QByteArrayView(stored->second));
        }
    }
    const double messageId = slot->first.MessageId;
    table.Entries.erase(slot);
    ShowChatMessage(thread, joined, messageId);
}

QString ChatNotificationText(const QString& label, QStringView text)
{
    if (text.size() > 60)
        return label % QLatin1String(" : ") % text.left(80) % QLatin1String("...");
    return label % QLatin1String(" : ") % text;
}

void ShowChatMessage(TUdpReceiverThread& thread, const QByteArray& text, double messageId)
{
    const QString stamp = ChatTimeStampNow();
    const double uid = thread.ChatSenderUid();
    const bool own = uid == SettingsUid();
    QString label;
    if (own)
        label = QStringLiteral("(-- YOU --)");
    else if (uid > 0)
        label = PeerNameByUid(uid);
    else
        label = QStringLiteral("unknown");
    // Decoded straight into the line, in one allocation. Stateless decodes
    // exactly as QString::fromUtf8: a cut sequence at the end is replaced,
    // not held back for more input.
    QStringDecoder toUtf16(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QStringView open = u" [";
    const QStringView close = u"]:\r\n";
    const QStringView end = u"\r\n";
    const qsizetype textStart = stamp.size() + open.size() + label.size() + close.size();
    QString line(textStart + toUtf16.requiredSpace(text.size()) + end.size(), Qt::Uninitialized);
    QChar* out = line.data();
    for (const QStringView piece : {QStringView(stamp), open, QStringView(label), close})
        out = std::copy(piece.begin(), piece.end(), out);
    out = toUtf16.appendToBuffer(out, text);
    const qsizetype textEnd = out - line.constData();
    out = std::copy(end.begin(), end.end(), out);
    line.truncate(out - line.constData());
    AddChatLine(line);

    QObject* const owner = thread.OwnerForm();
    if (owner == nullptr)
        return;
    // What the person types is emptied only for a text this node sent.
    PostToWindow(owner, WM_CHAT_REFRESH, own && TakeOwnTextId(messageId) ? 1 : 0);
    if (own)
        return;
    const QStringView decoded = QStringView(line).sliced(textStart, textEnd - textStart);
    auto note = std::make_unique<NotificationRecord>();
    note->Text = ChatNotificationText(label, decoded);
    note->Badge = true;
    PostToWindow(owner, WM_SHOW_NOTIFICATION, 0, std::move(note));
}

void PruneChatAssembly(ChatAssemblyTable& table)
{
    auto& entries = table.Entries;
    const std::uint32_t now = platform::TickCount();
    for (auto it = entries.begin(); it != entries.end();) {
        if (TickSpan(now, it->second.LastUpdateTick) > kChatAssemblyMaxAgeMs)
            it = entries.erase(it);
        else
            ++it;
    }
    if (entries.size() <= kChatAssemblySoftLimit)
        return;
    // The stalest by age, so that the wrap of the tick count does not make
    // the freshest text look oldest; the first in id order among equals.
    auto stalest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (TickSpan(now, it->second.LastUpdateTick) > TickSpan(now, stalest->second.LastUpdateTick))
            stalest = it;
    entries.erase(stalest);
}
