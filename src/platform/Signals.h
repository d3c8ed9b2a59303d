#pragma once
// SIGTERM and SIGINT close the node the normal way: the handler only wakes
// the main thread, which then runs the callback from its event loop.
#include <functional>

namespace platform {
// Installs the handlers once; the callback runs on the thread that owns the
// application's event loop. False when the wake-up channel cannot be made.
bool InstallTerminationHandler(std::function<void()> onTerminate);
} // namespace platform
