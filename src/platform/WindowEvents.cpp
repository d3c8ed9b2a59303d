/*
 * Posts window messages to a QObject as Qt events, and merges repeated posts of one kind to one
 * target into a single queued event. Each target and message number has one CoalescedSlot in a
 * process-wide registry. PostCoalescedMessage runs the caller's merge on the slot's state, and
 * queues an event holding the slot only when none is queued. The handler's claim moves the merged
 * values into the event and clears queued, so the next post queues again. An event deleted
 * unclaimed clears the slot instead, and a target's slots leave the registry when it emits
 * destroyed.
 */
#include "platform/WindowEvents.h"

#include <QCoreApplication>
#include <QObject>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {

// queued is true from the post that queues an event until that event is claimed or deleted; queued
// and state are only touched under lock.
struct CoalescedSlot {
    std::mutex lock;
    bool queued = false;
    CoalescedState state;
};

namespace {

// WM_APP .. 0xBFFF is the application's message range.
constexpr int kLastAppMessage = 0xBFFF;
// With QEvent::User at 1000, the last message 0xBFFF maps to 1000 + 0x3FFF = 17383, within
// QEvent::MaxUser.
static_assert(QEvent::User + (kLastAppMessage - WM_APP) <= QEvent::MaxUser,
              "every application message needs a Qt event type");

struct SlotRegistry {
    std::mutex lock;
    std::unordered_map<const QObject*, std::map<int, std::shared_ptr<CoalescedSlot>>> targets;
};

// Never destroyed: a worker may post while static destructors run.
SlotRegistry& Registry()
{
    static auto* registry = new SlotRegistry;
    return *registry;
}

std::shared_ptr<CoalescedSlot> SlotFor(QObject* target, int message)
{
    SlotRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto found = registry.targets.find(target);
    if (found == registry.targets.end()) {
        found = registry.targets.emplace(target, std::map<int, std::shared_ptr<CoalescedSlot>>()).first;
        // A later object at the same address starts with nothing queued or kept.
        QObject::connect(target, &QObject::destroyed, [target] {
            std::map<int, std::shared_ptr<CoalescedSlot>> gone;
            {
                std::lock_guard<std::mutex> inner(Registry().lock);
                auto entry = Registry().targets.find(target);
                if (entry == Registry().targets.end())
                    return;
                gone.swap(entry->second);
                Registry().targets.erase(entry);
            }
            // What the slots kept is freed here, outside the registry's lock.
        });
    }
    // operator[] inserts an empty pointer for a new kind; the slot made then stays for the
    // target's life and is shared with any event that is queued.
    std::shared_ptr<CoalescedSlot>& slot = found->second[message];
    if (!slot)
        slot = std::make_shared<CoalescedSlot>();
    return slot;
}

} // namespace

WindowMessage::WindowMessage(int message, std::intptr_t wParam, std::unique_ptr<MessagePayload> payload)
    : QEvent(EventTypeOf(message)), FMessage(message), FWParam(wParam), FPayload(std::move(payload))
{
}

WindowMessage::~WindowMessage()
{
    // FSlot is still set only when claim never ran, which includes a message that was handled
    // without being claimed.
    if (!FSlot)
        return;
    // Deleted undelivered (its target went, or the queue was cleared): what
    // the posts merged goes with it, and the next post queues afresh.
    std::unique_ptr<MessagePayload> dropped;
    // dropped is declared before guard, so the payload is destroyed after the slot's lock is
    // released.
    std::lock_guard<std::mutex> guard(FSlot->lock);
    FSlot->queued = false;
    FSlot->state.wParam = 0;
    dropped = std::move(FSlot->state.payload);
}

void WindowMessage::claim(const ClaimFunction& claim)
{
    if (!FSlot)
        return;
    // Moving FSlot out makes a second claim, and this message's destructor, leave the slot alone.
    const std::shared_ptr<CoalescedSlot> slot = std::move(FSlot);
    std::lock_guard<std::mutex> guard(slot->lock);
    slot->queued = false;
    if (claim) {
        claim(slot->state, FWParam, FPayload);
        return;
    }
    FWParam = slot->state.wParam;
    slot->state.wParam = 0;
    FPayload = std::move(slot->state.payload);
}

QEvent::Type WindowMessage::EventTypeOf(int message)
{
    // For example, WM_APP + 3 becomes QEvent::User + 3; anything outside WM_APP..0xBFFF gives
    // QEvent::None, which both post functions refuse.
    if (message < WM_APP || message > kLastAppMessage)
        return QEvent::None;
    return QEvent::Type(QEvent::User + (message - WM_APP));
}

bool WindowMessage::IsWindowMessage(const QEvent* event)
{
    return event && dynamic_cast<const WindowMessage*>(event) != nullptr;
}

bool PostWindowMessage(QObject* target, int message, std::intptr_t wParam, std::unique_ptr<MessagePayload> payload)
{
    if (!target || WindowMessage::EventTypeOf(message) == QEvent::None)
        return false;
    // Qt owns the event from here and deletes it, payload included, whether
    // or not it is ever delivered.
    QCoreApplication::postEvent(target, new WindowMessage(message, wParam, std::move(payload)));
    return true;
}

bool PostCoalescedMessage(QObject* target, int message, const std::function<bool(CoalescedState&)>& merge)
{
    if (!target || WindowMessage::EventTypeOf(message) == QEvent::None)
        return false;
    const std::shared_ptr<CoalescedSlot> slot = SlotFor(target, message);
    {
        std::lock_guard<std::mutex> guard(slot->lock);
        // merge runs on every post, queued or not; a post merged into an already queued message
        // still returns true.
        const bool wanted = merge(slot->state);
        if (slot->queued || !wanted)
            return true;
        slot->queued = true;
    }
    // The event is made and posted outside the slot's lock; a post in between sees queued set and
    // merges into the state this event will claim.
    auto* event = new WindowMessage(message, 0, nullptr);
    event->FSlot = slot;
    QCoreApplication::postEvent(target, event);
    return true;
}

int QueuedCoalescedMessages(const QObject* target)
{
    // The slots are copied out first so that the registry's lock and a slot's lock are never held
    // together; the count is a snapshot that later posts or claims may change.
    std::vector<std::shared_ptr<CoalescedSlot>> kinds;
    {
        SlotRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        const auto entry = registry.targets.find(target);
        if (entry == registry.targets.end())
            return 0;
        for (const auto& [message, slot] : entry->second)
            kinds.push_back(slot);
    }
    int queued = 0;
    for (const std::shared_ptr<CoalescedSlot>& slot : kinds) {
        std::lock_guard<std::mutex> guard(slot->lock);
        queued += slot->queued ? 1 : 0;
    }
    return queued;
}

} // namespace platform
