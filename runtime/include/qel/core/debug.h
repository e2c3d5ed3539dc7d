#pragma once

// Host debugger helpers.

namespace qel::debug {

// True while a debugger (a tracer) is attached to the process.
bool IsDebuggerAttached();

namespace detail {
// Sends the text to the debugger's output (standard error here).
void DebugPrint(const char* text);
}  // namespace detail

}  // namespace qel::debug
