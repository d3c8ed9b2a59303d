#include "platform/WindowEvents.h"

#include <QCoreApplication>
#include <QObject>

namespace platform {
namespace {

// WM_APP .. 0xBFFF is the application's message range.
constexpr int kLastAppMessage = 0xBFFF;
static_assert(QEvent::User + (kLastAppMessage - WM_APP) <= QEvent::MaxUser,
              "every application message needs a Qt event type");

} // namespace

WindowMessage::WindowMessage(int message, std::intptr_t wParam, std::unique_ptr<MessagePayload> payload)
    : QEvent(EventTypeOf(message)), FMessage(message), FWParam(wParam), FPayload(std::move(payload))
{
}

QEvent::Type WindowMessage::EventTypeOf(int message)
{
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

} // namespace platform
