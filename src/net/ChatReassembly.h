#pragma once
// Collects the parts of incoming texts in the receiver's table, by sender and
// message id, and shows each text once all of its parts are there. Receiver
// thread only.
#include "net/ChatAssembly.h"
#include "platform/UdpSocket.h"

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <cstddef>
#include <cstdint>

class TUdpReceiverThread;

constexpr std::uint32_t kChatAssemblyMaxAgeMs = 10000;
constexpr std::size_t kChatAssemblySoftLimit = 100;
// Parts held for unfinished texts, all texts together (about 16 MB). A flood
// of parts that never complete would otherwise grow the table for as long
// as the flood keeps the receiver from its once-a-second prune.
constexpr std::size_t kChatAssemblyMaxParts = 32768;

// One R_CHAT_PART of 25..525 bytes whose second byte the dispatch checked,
// read from `source`, into `table` (the receiver's own).
void HandleChatPart(TUdpReceiverThread& thread, ChatAssemblyTable& table, const std::uint8_t* data,
                    std::size_t length, const platform::Ipv4Endpoint& source);

// The chat line of a completed text, from the sender UID the thread holds.
void ShowChatMessage(TUdpReceiverThread& thread, const QByteArray& text, double messageId);

// The notification text: label, " : " and the text, cut after 80 units when
// it is longer than 60.
QString ChatNotificationText(const QString& label, QStringView text);

// Drops texts silent for more than 10 s, then the stalest one while more
// than 100 are waiting (one per call).
void PruneChatAssembly(ChatAssemblyTable& table);
