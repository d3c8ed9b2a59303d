#pragma once
// SIGTERM and SIGINT close the node the normal way: the handler only wakes
// the main thread, which then runs the callback from its event loop (or from
// the nested loop of whatever modal window is open). The posts of workers are
// bounded, so the wake-up waits behind at most one round of them.
#include <functional>

namespace platform {
// Installs the handlers once; the callback runs on the thread that owns the
// application's event loop. False when the wake-up channel cannot be made.
bool InstallTerminationHandler(std::function<void()> onTerminate);
} // namespace platform
