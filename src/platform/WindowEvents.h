#pragma once
// Notifications from any thread to the main window. A message is a QEvent that
// owns its payload: Qt deletes an undelivered event, so the payload is freed
// exactly once whether or not the message is ever handled.
#include <QEvent>
#include <cstdint>
#include <memory>

class QObject;

namespace platform {

constexpr int WM_APP = 0x8000;

struct MessagePayload {
    virtual ~MessagePayload() = default;
};

class WindowMessage : public QEvent {
public:
    WindowMessage(int message, std::intptr_t wParam, std::unique_ptr<MessagePayload> payload);

    int message() const { return FMessage; }
    std::intptr_t wParam() const { return FWParam; }
    MessagePayload* payload() const { return FPayload.get(); }
    std::unique_ptr<MessagePayload> takePayload() { return std::move(FPayload); }

    // WM_APP + n travels as QEvent::User + n.
    static QEvent::Type EventTypeOf(int message);
    static bool IsWindowMessage(const QEvent* event);

private:
    int FMessage;
    std::intptr_t FWParam;
    std::unique_ptr<MessagePayload> FPayload;
};

// Posts to target's queue. When target is null (no window, or no longer
// one), nothing is posted and the payload is freed here. Returns whether the
// message was posted.
bool PostWindowMessage(QObject* target, int message, std::intptr_t wParam,
                       std::unique_ptr<MessagePayload> payload = nullptr);

} // namespace platform
