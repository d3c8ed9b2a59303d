#pragma once
// Programs the node starts for the person: the desktop's opener for files,
// folders and web pages. They run on their own, with what the node had when
// it started rather than what it raised for itself.
#include <string>
#include <vector>

namespace platform {

// Starts the program (looked up in PATH when the name holds no '/') with the
// arguments, detached: in a session of its own, not a child of the node, so
// it outlives the node and leaves nothing to reap. It gets the descriptor
// soft limit the node had at start, no blocked or ignored signals, and none
// of the node's descriptors beyond standard input, output and error. True
// when the program was started; false when it cannot be found or run.
bool LaunchDetached(const std::string& program, const std::vector<std::string>& arguments);

// Hands a URL (file:// for files and folders) to the desktop's opener,
// xdg-open, which picks the application; the target itself is never run.
bool OpenWithDesktopOpener(const std::string& url);

} // namespace platform
