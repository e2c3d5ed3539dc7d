#pragma once

// Host debugger helpers.

namespace qel::debug {

// True while a debugger (a tracer) is attached to the process.
bool IsDebuggerAttached();

// Stops in the debugger when one is attached and returns when it continues.
// Without a debugger the trap would end the process, so it logs a warning in
// the "core" category and returns instead.
void Break();

namespace detail {
// Sends the text to the debugger's output (standard error here).
void DebugPrint(const char* text);
}  // namespace detail

}  // namespace qel::debug
