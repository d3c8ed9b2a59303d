/*
 * Checks that window messages posted to Qt objects arrive as events: a message at WM_APP plus n
 * becomes an event of type QEvent::User plus n, carrying its wParam and an optional owned payload.
 * Receiver stands for a window; the kFreedOnce scenarios, run by one test, show that a payload is
 * destroyed exactly once whether it is handled, taken, lost with its receiver, rejected,
 * discarded, or posted from a worker thread. The coalesced tests show a merge callback editing
 * per-target state, with at most one message queued until the handler claims it. A
 * QCoreApplication is created once for the process, and TearDown drops any events left queued.
 */
#include "platform/WindowEvents.h"
#include "platform/Workers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using platform::MessagePayload;
using platform::PostWindowMessage;
using platform::WindowMessage;
using platform::WM_APP;

namespace {

// destroyed is one static counter shared by every instance; SetUp and each scenario reset it.
struct CountingPayload : MessagePayload {
    static inline int destroyed = 0;
    ~CountingPayload() override { ++destroyed; }
};

// Stands for the main window: handles window messages, optionally keeping
// the payload beyond the event.
class Receiver : public QObject {
public:
    // When set, the handler moves the payload into kept so it outlives the event.
    bool takePayload = false;
    int handled = 0;
    int lastMessage = 0;
    std::intptr_t lastWParam = 0;
    std::unique_ptr<MessagePayload> kept;

    bool event(QEvent* e) override
    {
        // Other events go to the base class so Qt's own handling is unchanged.
        if (!WindowMessage::IsWindowMessage(e))
            return QObject::event(e);
        auto* m = static_cast<WindowMessage*>(e);
        ++handled;
        lastMessage = m->message();
        lastWParam = m->wParam();
        if (takePayload)
            kept = m->takePayload();
        return true;
    }
};

class WindowMessages : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Created only if none exists yet; argc and argv are static because QCoreApplication needs
        // them to stay valid for its whole life.
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "platform_tests";
            static char* argv[] = {name, nullptr};
            // Kept to the end of the process: other Qt statics may outlive a test.
            static auto* app = new QCoreApplication(argc, argv);
            (void)app;
        }
    }
    void SetUp() override { CountingPayload::destroyed = 0; }
    // Drops events a failing test left queued, so they cannot reach a later test's objects.
    void TearDown() override { QCoreApplication::removePostedEvents(nullptr); }
};

struct FreedOnceCase {
    const char* name;
    // The receiver is passed by reference so a scenario can delete it and set it to null; the
    // driver's later delete of null then does nothing.
    std::function<void(Receiver*& receiver)> scenario;
};

// Delivers every queued event synchronously on this thread.
void DeliverAll() { QCoreApplication::sendPostedEvents(); }

const FreedOnceCase kFreedOnce[] = {
    {"DeliveredAndHandled",
     [](Receiver*& r) {
         EXPECT_TRUE(PostWindowMessage(r, WM_APP + 3, 77, std::make_unique<CountingPayload>()));
         // The queued event holds the payload until it is delivered.
         EXPECT_EQ(CountingPayload::destroyed, 0) << "freed before delivery";
         DeliverAll();
         EXPECT_EQ(r->handled, 1);
         EXPECT_EQ(r->lastMessage, WM_APP + 3);
         EXPECT_EQ(r->lastWParam, 77);
     }},
    {"HandlerKeepsThePayload",
     [](Receiver*& r) {
         r->takePayload = true;
         EXPECT_TRUE(PostWindowMessage(r, WM_APP + 1, 0, std::make_unique<CountingPayload>()));
         DeliverAll();
         EXPECT_EQ(CountingPayload::destroyed, 0) << "the handler owns it now";
         // The handler now owns the payload; this reset is the single destruction counted.
         r->kept.reset();
     }},
    {"ReceiverDeletedBeforeTheLoopRuns",
     [](Receiver*& r) {
         EXPECT_TRUE(PostWindowMessage(r, WM_APP + 2, 0, std::make_unique<CountingPayload>()));
         // The receiver dies with its message still queued; Qt discards posted events of a
         // destroyed object, which frees the payload.
         delete r;
         r = nullptr;
         DeliverAll();
     }},
    {"PostedToNoWindow",
     [](Receiver*&) { EXPECT_FALSE(PostWindowMessage(nullptr, WM_APP + 2, 0, std::make_unique<CountingPayload>())); }},
    {"MessageOutsideTheApplicationRange",
     [](Receiver*& r) {
         // WM_APP - 1 is below the application range, so the post is refused, yet the payload is
         // still freed exactly once.
         EXPECT_FALSE(PostWindowMessage(r, WM_APP - 1, 0, std::make_unique<CountingPayload>()));
         DeliverAll();
         EXPECT_EQ(r->handled, 0);
     }},
    {"QueueDiscarded",
     [](Receiver*& r) {
         EXPECT_TRUE(PostWindowMessage(r, WM_APP + 4, 0, std::make_unique<CountingPayload>()));
         // Discarding the queue frees the payload together with the undelivered event.
         QCoreApplication::removePostedEvents(nullptr);
         DeliverAll();
         EXPECT_EQ(r->handled, 0);
     }},
    {"PostedFromAWorkerThread",
     [](Receiver*& r) {
         // Copies the pointer so the worker captures its value, not a reference to the scenario's
         // variable.
         Receiver* target = r;
         ASSERT_TRUE(platform::StartDetachedWorker(
             [target] { PostWindowMessage(target, WM_APP + 5, 5, std::make_unique<CountingPayload>()); }));
         // Waiting for the worker to end ensures its post happened before delivery.
         platform::LiveWorkers::WaitForZero();
         DeliverAll();
         EXPECT_EQ(r->handled, 1);
     }},
};

} // namespace

TEST_F(WindowMessages, PayloadIsFreedExactlyOnce)
{
    for (const FreedOnceCase& c : kFreedOnce) {
        SCOPED_TRACE(c.name);
        CountingPayload::destroyed = 0;
        Receiver* receiver = new Receiver;
        c.scenario(receiver);
        delete receiver;
        QCoreApplication::removePostedEvents(nullptr);
        // Every scenario, whatever its path, must end with exactly one destruction.
        EXPECT_EQ(CountingPayload::destroyed, 1);
    }
}

TEST_F(WindowMessages, TypesMapOntoTheUserRange)
{
    EXPECT_EQ(WindowMessage::EventTypeOf(WM_APP), QEvent::User);
    // The offset is kept: WM_APP + 42 maps to QEvent::User + 42.
    EXPECT_EQ(WindowMessage::EventTypeOf(WM_APP + 42), QEvent::Type(QEvent::User + 42));
    EXPECT_EQ(WindowMessage(WM_APP + 9, 0, nullptr).type(), QEvent::Type(QEvent::User + 9));

    QEvent foreign(QEvent::Type(QEvent::User + 9));
    // The type alone does not make a window message; a plain QEvent of the same type is not
    // recognized.
    EXPECT_FALSE(WindowMessage::IsWindowMessage(&foreign)) << "a user event of another kind";
    EXPECT_FALSE(WindowMessage::IsWindowMessage(nullptr));
    WindowMessage own(WM_APP + 9, 0, nullptr);
    EXPECT_TRUE(WindowMessage::IsWindowMessage(&own));
}

TEST_F(WindowMessages, MessageWithoutPayloadIsDelivered)
{
    Receiver receiver;
    EXPECT_TRUE(PostWindowMessage(&receiver, WM_APP + 7, -3));
    DeliverAll();
    EXPECT_EQ(receiver.handled, 1);
    EXPECT_EQ(receiver.lastWParam, -3);
}

namespace {

// Claims each coalesced message as the main window does, and keeps what it got.
class CoalescingReceiver : public QObject {
public:
    std::vector<std::intptr_t> wParams;
    int payloads = 0;

    bool event(QEvent* e) override
    {
        if (!WindowMessage::IsWindowMessage(e))
            return QObject::event(e);
        auto* m = static_cast<WindowMessage*>(e);
        // Claiming lets the next post queue a message of its own instead of merging into this one.
        m->claim();
        wParams.push_back(m->wParam());
        payloads += m->payload() ? 1 : 0;
        return true;
    }
};

bool PostFlags(QObject* target, std::intptr_t flags)
{
    // Flags are ORed into the shared wParam, so no bit from an earlier post is lost; returning
    // true asks for a message to be queued.
    return platform::PostCoalescedMessage(target, WM_APP + 20, [flags](platform::CoalescedState& state) {
        state.wParam |= flags;
        return true;
    });
}

} // namespace

TEST_F(WindowMessages, CoalescedPostsFromAWorkerQueueOneMessageAndKeepEveryFlag)
{
    CoalescingReceiver receiver;
    // 100,000 posts from a worker; one of them, in the middle, carries the flag.
    ASSERT_TRUE(platform::StartDetachedWorker([target = &receiver] {
        for (int i = 0; i < 100000; ++i)
            PostFlags(target, i == 50000 ? 1 : 0);
    }));
    platform::LiveWorkers::WaitForZero();
    // 100,000 posts leave one queued message, and the flag from post 50,000 survives because OR
    // never clears a bit.
    EXPECT_EQ(platform::QueuedCoalescedMessages(&receiver), 1);
    DeliverAll();
    EXPECT_EQ(receiver.wParams, std::vector<std::intptr_t>{1});
    EXPECT_EQ(platform::QueuedCoalescedMessages(&receiver), 0);

    // Once claimed, the next post queues afresh, without the old flag.
    PostFlags(&receiver, 0);
    // The two posts after the claim merge into one fresh message with wParam 0.
    PostFlags(&receiver, 0);
    DeliverAll();
    EXPECT_EQ(receiver.wParams, (std::vector<std::intptr_t>{1, 0}));
}

TEST_F(WindowMessages, PostDuringTheHandlerQueuesTheNextMessage)
{
    // A poster that comes in while the handler runs is not swallowed by the
    // message being handled.
    struct Reposting : CoalescingReceiver {
        bool event(QEvent* e) override
        {
            // The base handler claims first, so the post that follows queues a separate message.
            const bool handled = CoalescingReceiver::event(e);
            if (wParams.size() == 1)
                PostFlags(this, 2);
            return handled;
        }
    } receiver;
    PostFlags(&receiver, 1);
    DeliverAll();
    // The first delivery handles flag 1 and posts 2; this second delivery handles that new
    // message.
    DeliverAll();
    EXPECT_EQ(receiver.wParams, (std::vector<std::intptr_t>{1, 2}));
}

TEST_F(WindowMessages, LatestPayloadWinsAndEveryPayloadIsFreedOnce)
{
    CoalescingReceiver receiver;
    for (int i = 0; i < 10; ++i)
        platform::PostCoalescedMessage(&receiver, WM_APP + 21, [](platform::CoalescedState& state) {
            // The old payload is moved out and destroyed when the callback ends; nine of the ten
            // posts replace one.
            std::unique_ptr<MessagePayload> replaced = std::move(state.payload);
            state.payload = std::make_unique<CountingPayload>();
            return true;
        });
    EXPECT_EQ(CountingPayload::destroyed, 9) << "each replaced payload is freed at once";
    DeliverAll();
    EXPECT_EQ(receiver.payloads, 1);
    EXPECT_EQ(CountingPayload::destroyed, 10);

    // Queued but never delivered: the payload goes with the discarded queue,
    // and the next post is queued again.
    platform::PostCoalescedMessage(&receiver, WM_APP + 21, [](platform::CoalescedState& state) {
        state.payload = std::make_unique<CountingPayload>();
        return true;
    });
    QCoreApplication::removePostedEvents(nullptr);
    // The eleventh payload is freed with the discarded event.
    EXPECT_EQ(CountingPayload::destroyed, 11);
    EXPECT_TRUE(PostFlags(&receiver, 4));
    DeliverAll();
    EXPECT_EQ(receiver.wParams.back(), 4);
}

TEST_F(WindowMessages, WhatASlotKeepsGoesWithItsTarget)
{
    auto* receiver = new CoalescingReceiver;
    platform::PostCoalescedMessage(receiver, WM_APP + 22, [](platform::CoalescedState& state) {
        // keep stays with the target's coalesced state and is not handed to a handler; it is freed
        // only when the target is deleted.
        state.keep = std::make_unique<CountingPayload>();
        return false; // nothing to hand over yet
    });
    DeliverAll();
    EXPECT_TRUE(receiver->wParams.empty()) << "a merge that wants no message queues none";
    EXPECT_EQ(CountingPayload::destroyed, 0);
    delete receiver;
    EXPECT_EQ(CountingPayload::destroyed, 1);
}
