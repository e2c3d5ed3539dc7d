#pragma once

// The program's tools as the application shell reaches them: window
// screenshots and the shader microcode disassembly. They come with the
// program tools; until then a screenshot request is logged and refused, and
// the disassembly runs only when asked for and says it is not available.

namespace sorvane::screenshot {
// The window screenshots are taken of (null: none).
void SetTargetWindow(void* native_window);
// Saves a PNG under screenshots/ on a detached thread.
void CaptureWindow(void* native_window, const char* name_tag);
// Requests since start, for the binds' tests.
int CaptureRequests();
}  // namespace sorvane::screenshot

namespace sorvane::shader_disasm {
// When `sorvane_disasm_ucode_dir` is set, disassembles the microcode files
// found there.
void RunIfRequested();
}  // namespace sorvane::shader_disasm
