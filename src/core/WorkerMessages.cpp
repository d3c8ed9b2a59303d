#include "core/WorkerMessages.h"

#include "core/Globals.h"

bool PostToWindow(QObject* window, int message, std::intptr_t wParam,
                  std::unique_ptr<platform::MessagePayload> payload)
{
    return platform::PostWindowMessage(window, message, wParam, std::move(payload));
}

bool PostToMainWindow(int message, std::intptr_t wParam, std::unique_ptr<platform::MessagePayload> payload)
{
    return PostToWindow(Form1.load(std::memory_order_acquire), message, wParam, std::move(payload));
}

bool PostTextToWindow(QObject* window, int message, std::intptr_t wParam, const QString& text)
{
    if (!window)
        return false;
    return PostToWindow(window, message, wParam, std::make_unique<TextPayload>(text));
}

void PostLogLine(const QString& line)
{
    PostTextToWindow(Form1.load(std::memory_order_acquire), WM_LOG_LINE, 0, line);
}
