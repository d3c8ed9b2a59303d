#pragma once
// Notifications from any thread to the main window. A message is a QEvent that
// owns its payload: Qt deletes an undelivered event, so the payload is freed
// exactly once whether or not the message is ever handled.
#include <QEvent>
#include <cstdint>
#include <functional>
#include <memory>

class QObject;

namespace platform {

constexpr int WM_APP = 0x8000;

struct MessagePayload {
    virtual ~MessagePayload() = default;
};

// What the posts of one kind to one target have merged while their message
// waits in the queue.
struct CoalescedState {
    std::intptr_t wParam = 0;
    // Moves into the message when the handler claims it.
    std::unique_ptr<MessagePayload> payload;
    // Stays with the target from one message to the next.
    std::unique_ptr<MessagePayload> keep;
};

struct CoalescedSlot;

class WindowMessage : public QEvent {
public:
    WindowMessage(int message, std::intptr_t wParam, std::unique_ptr<MessagePayload> payload);
    ~WindowMessage() override;

    int message() const { return FMessage; }
    std::intptr_t wParam() const { return FWParam; }
    MessagePayload* payload() const { return FPayload.get(); }
    std::unique_ptr<MessagePayload> takePayload() { return std::move(FPayload); }

    // For a coalesced message: takes what the posts merged into wParam and
    // payload (or lets claim do it) and frees the slot, so that the next post
    // queues a new message. Does nothing for a plain message or a second time.
    using ClaimFunction
        = std::function<void(CoalescedState& state, std::intptr_t& wParam, std::unique_ptr<MessagePayload>& payload)>;
    void claim(const ClaimFunction& claim = {});
    bool coalesced() const { return FSlot != nullptr; }

    // WM_APP + n travels as QEvent::User + n.
    static QEvent::Type EventTypeOf(int message);
    static bool IsWindowMessage(const QEvent* event);

private:
    friend bool PostCoalescedMessage(QObject*, int, const std::function<bool(CoalescedState&)>&);
    int FMessage;
    std::intptr_t FWParam;
    std::unique_ptr<MessagePayload> FPayload;
    std::shared_ptr<CoalescedSlot> FSlot;
};

// Posts to target's queue. When target is null (no window, or no longer
// one), nothing is posted and the payload is freed here. Returns whether the
// message was posted.
bool PostWindowMessage(QObject* target, int message, std::intptr_t wParam,
                       std::unique_ptr<MessagePayload> payload = nullptr);

// At most one message of this kind waits in target's queue. merge runs under
// the slot's lock with what earlier posts left; when no message is queued and
// merge returns true, one is queued. Returns false only when nothing could be
// posted (no target, not an application message). What the slots keep is
// dropped when target is destroyed.
bool PostCoalescedMessage(QObject* target, int message, const std::function<bool(CoalescedState&)>& merge);
// How many coalesced messages wait for target, over all kinds.
int QueuedCoalescedMessages(const QObject* target);

} // namespace platform
