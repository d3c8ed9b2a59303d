#pragma once
// The window messages that worker threads post to the main window. Each
// travels as a platform::WindowMessage that owns what it carries.
#include "platform/WindowEvents.h"

#include <QString>
#include <memory>

class QObject;

constexpr int WM_CHAT_REFRESH = platform::WM_APP + 101;
constexpr int WM_PEER_PROGRESS = platform::WM_APP + 102;
constexpr int WM_GENERAL_PROGRESS = platform::WM_APP + 103;
constexpr int WM_SEND_NEXT = platform::WM_APP + 105;
constexpr int WM_SEND_BUTTONS = platform::WM_APP + 106;
constexpr int WM_LOG_LINE = platform::WM_APP + 107;
constexpr int WM_FILES_REFRESH = platform::WM_APP + 110;
constexpr int WM_PEERS_REFRESH = platform::WM_APP + 111;
constexpr int WM_SAVE_PEERS = platform::WM_APP + 112;
constexpr int WM_SHOW_NOTIFICATION = platform::WM_APP + 113;
constexpr int WM_VOICE_AUTOPLAY = platform::WM_APP + 114;

// A heap text carried by a message.
struct TextPayload : platform::MessagePayload {
    explicit TextPayload(QString value) : Text(std::move(value)) {}
    QString Text;
};

// Title, text and badge flag of a notification (WM_SHOW_NOTIFICATION).
struct NotificationRecord : platform::MessagePayload {
    QString Title;
    QString Text;
    bool Badge = false;
};

// Posts to a window; nothing is posted (and the payload is freed) when the
// window is null. Returns whether the message was posted.
bool PostToWindow(QObject* window, int message, std::intptr_t wParam = 0,
                  std::unique_ptr<platform::MessagePayload> payload = nullptr);
// Posts to Form1, the main window, while it exists.
bool PostToMainWindow(int message, std::intptr_t wParam = 0,
                      std::unique_ptr<platform::MessagePayload> payload = nullptr);
bool PostTextToWindow(QObject* window, int message, std::intptr_t wParam, const QString& text);

// Adds a status line to MemoLog from any thread. Lines posted before the
// main window exists are lost.
void PostLogLine(const QString& line);
