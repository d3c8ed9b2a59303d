#include "net/ChatReassembly.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/MessageLogFile.h"
#include "core/SystemQueries.h"
#include "core/WorkerMessages.h"
#include "crypto/SealedFrame.h"
#include "net/PeerTable.h"
#include "net/TextMessages.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {
const QByteArray kUnencryptedMark("!-UNENCRYPTED-! ");
const QByteArray kDecryptionFailed("[Decryption Failed]");

// Parts added since the table was last counted; an upper bound of the parts
// held (entries also leave by completion and pruning without a count).
std::size_t g_partsAddedSinceCount = 0;

// Keeps the parts held within kChatAssemblyMaxParts: when the bound may have
// been passed, counts them, and past three quarters drops the stalest texts
// until at most half remain, so the count runs at most once per quarter.
void BoundChatAssembly()
{
    if (++g_partsAddedSinceCount <= kChatAssemblyMaxParts / 4)
        return;
    std::size_t held = 0;
    for (const auto& [id, entry] : g_ChatAssembly)
        held += entry.Parts.size();
    g_partsAddedSinceCount = 0;
    if (held <= kChatAssemblyMaxParts * 3 / 4)
        return;
    const std::uint32_t now = platform::TickCount();
    std::vector<std::pair<std::uint32_t, double>> byAge; // age, id
    byAge.reserve(g_ChatAssembly.size());
    for (const auto& [id, entry] : g_ChatAssembly)
        byAge.emplace_back(TickSpan(now, entry.LastUpdateTick), id);
    std::sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [age, id] : byAge) {
        if (held <= kChatAssemblyMaxParts / 2)
            break;
        const auto it = g_ChatAssembly.find(id);
        held -= it->second.Parts.size();
        g_ChatAssembly.erase(it);
    }
}

// Every part number 1..PartCount is there; parts above a count that shrank
// meanwhile do not stand in for missing ones.
bool IsComplete(const ChatAssembly& entry)
{
    if (entry.PartCount < 1)
        return false;
    for (std::int32_t n = 1; n <= entry.PartCount; ++n)
        if (entry.Parts.find(n) == entry.Parts.end())
            return false;
    return true;
}
} // namespace

void HandleChatPart(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length)
{
    ChatPartHeader header;
    if (length > kChatMaxDatagram || !ParseChatPartHeader(data, length, header))
        return;
    if (header.PartCount == 0 || header.PartNo == 0 || header.PartNo > header.PartCount)
        return;
    // The message id keys g_ChatAssembly and the UID picks the label: a NaN
    // key breaks the map's order, a forged UID names no one.
    if (!IsValidId(header.MessageId) || (header.SenderUid != 0.0 && !IsValidUid(header.SenderUid)))
        return;
    MarkPeerSeen(header.SenderUid);

    BoundChatAssembly();
    const auto slot = g_ChatAssembly.try_emplace(header.MessageId).first;
    ChatAssembly& entry = slot->second;
    entry.PartCount = header.PartCount;
    entry.TextLength = static_cast<std::int32_t>(header.TextLength);
    entry.SenderUid = header.SenderUid;
    entry.LastUpdateTick = platform::TickCount();

    const std::uint8_t* payload = data + kChatPayloadOffset;
    const std::size_t payloadLength = length - kChatPayloadOffset;
    QByteArray bytes;
    if (header.Sealed != 1 && entry.Parts.empty() && SettingsEncrypt())
        bytes = kUnencryptedMark;
    if (header.Sealed == 1) {
        std::uint8_t opened[kChatMaxPayload];
        std::size_t openedLength = 0;
        if (crypto::OpenFrame(payload, payloadLength, opened, sizeof opened, openedLength, nullptr,
                              static_cast<std::uint32_t>(header.PartNo - 1)))
            bytes.append(reinterpret_cast<const char*>(opened), static_cast<qsizetype>(openedLength));
        else
            bytes.append(kDecryptionFailed);
    } else {
        bytes.append(reinterpret_cast<const char*>(payload), static_cast<qsizetype>(payloadLength));
    }
    entry.Parts.insert_or_assign(header.PartNo, std::move(bytes));

    if (!IsComplete(entry))
        return;
    thread.SetChatSenderUid(entry.SenderUid);
    qsizetype total = 0;
    for (std::int32_t n = 1; n <= entry.PartCount; ++n)
        total += entry.Parts.find(n)->second.size();
    QByteArray joined;
    joined.reserve(total);
    for (std::int32_t n = 1; n <= entry.PartCount; ++n)
        joined += entry.Parts.find(n)->second;
    g_ChatAssembly.erase(slot);
    ShowChatMessage(thread, joined);
}

QString ChatNotificationText(const QString& label, const QString& text)
{
    const QString note = text.size() > 60 ? text.left(80) + QStringLiteral("...") : text;
    return label + QStringLiteral(" : ") + note;
}

void ShowChatMessage(TUdpReceiverThread& thread, const QByteArray& text)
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
    const QString decoded = QString::fromUtf8(text);
    QString line;
    line.reserve(stamp.size() + label.size() + decoded.size() + 8);
    line += stamp;
    line += QLatin1String(" [");
    line += label;
    line += QLatin1String("]:\r\n");
    line += decoded;
    line += QLatin1String("\r\n");
    AddChatLine(line);

    QObject* const owner = thread.OwnerForm();
    if (owner == nullptr)
        return;
    PostToWindow(owner, WM_CHAT_REFRESH, own ? 1 : 0);
    if (own)
        return;
    auto note = std::make_unique<NotificationRecord>();
    note->Text = ChatNotificationText(label, decoded);
    note->Badge = true;
    PostToWindow(owner, WM_SHOW_NOTIFICATION, 0, std::move(note));
}

void PruneChatAssembly()
{
    const std::uint32_t now = platform::TickCount();
    for (auto it = g_ChatAssembly.begin(); it != g_ChatAssembly.end();) {
        if (TickSpan(now, it->second.LastUpdateTick) > kChatAssemblyMaxAgeMs)
            it = g_ChatAssembly.erase(it);
        else
            ++it;
    }
    if (g_ChatAssembly.size() <= kChatAssemblySoftLimit)
        return;
    // The stalest by age, so that the wrap of the tick count does not make
    // the freshest text look oldest; the first in id order among equals.
    auto stalest = g_ChatAssembly.begin();
    for (auto it = g_ChatAssembly.begin(); it != g_ChatAssembly.end(); ++it)
        if (TickSpan(now, it->second.LastUpdateTick) > TickSpan(now, stalest->second.LastUpdateTick))
            stalest = it;
    g_ChatAssembly.erase(stalest);
}
