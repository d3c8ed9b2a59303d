#pragma once
// One QCoreApplication for a test executable that links no widgets, and a
// window stand-in that collects the messages posted to it.
#include "core/WorkerMessages.h"
#include "platform/WindowEvents.h"

#include <QCoreApplication>
#include <QObject>
#include <memory>
#include <vector>

namespace testsupport {

inline QCoreApplication* EnsureCoreApplication()
{
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "qvn_tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv); // lives until the process ends
    }
    return QCoreApplication::instance();
}

// Receives window messages the way the main window would and keeps them.
class MessageSink : public QObject {
public:
    struct Received {
        int message;
        std::intptr_t wParam;
        std::unique_ptr<platform::MessagePayload> payload;
    };
    std::vector<Received> Messages;

    // Every post arrives as its own message, so that tests see what was posted.
    MessageSink() { KeepEveryPostFor(this, true); }
    ~MessageSink() override { KeepEveryPostFor(this, false); }

    // Delivers everything posted so far.
    void Drain() { QCoreApplication::sendPostedEvents(this); }
    std::size_t Count(int message)
    {
        Drain();
        std::size_t n = 0;
        for (const Received& r : Messages)
            n += r.message == message;
        return n;
    }

protected:
    bool event(QEvent* event) override
    {
        if (!platform::WindowMessage::IsWindowMessage(event))
            return QObject::event(event);
        auto* message = static_cast<platform::WindowMessage*>(event);
        Messages.push_back({message->message(), message->wParam(), message->takePayload()});
        return true;
    }
};

} // namespace testsupport
