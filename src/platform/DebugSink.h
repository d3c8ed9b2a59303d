#pragma once
// Developer diagnostics: one UTF-8 sink, stderr unless a test replaces it.
#include <functional>
#include <string_view>

namespace platform {
using DebugSinkFn = std::function<void(std::string_view utf8)>;
void WriteDebug(std::string_view utf8);
// Replaces the sink; an empty function puts stderr back. Not for use while
// other threads write.
void SetDebugSink(DebugSinkFn sink);
} // namespace platform
