/*
 * Answers the shell's screenshot and disassembly requests with log warnings, and writes no files.
 * The window handle and the request count are atomics, so they can be set and read from different
 * threads.
 */
#include "sorvane_tools.h"

#include <atomic>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"

QEL_DEFINE_STRING(sorvane_disasm_ucode_dir, "", "Sorvane",
                  "Dev: disassemble every *.bin (raw big-endian Xenos microcode, vs_/ps_ filename "
                  "prefix = shader type) in this directory at startup, writing <name>.txt beside "
                  "each file")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);

namespace sorvane::screenshot {

namespace {
std::atomic<void*> target_window{nullptr};
std::atomic<int> capture_requests{0};
}  // namespace

void SetTargetWindow(void* native_window) { target_window.store(native_window); }

void CaptureWindow(void* /*native_window*/, const char* /*name_tag*/) {
  // Counted on every call, before the warning, so a test can tell that a bind fired although no
  // picture results.
  capture_requests.fetch_add(1);
  QEL_LOG_WARN(qel::log::core(), "Screenshots are not part of this build");
}

int CaptureRequests() { return capture_requests.load(); }

}  // namespace sorvane::screenshot

namespace sorvane::shader_disasm {

void RunIfRequested() {
  // One copy serves both the test and the message; the default, an empty string, returns without
  // logging.
  const std::string folder = QEL_FLAG(sorvane_disasm_ucode_dir).get();
  if (folder.empty()) return;
  QEL_LOG_WARN(qel::log::core(), "Shader microcode disassembly of {} is not part of this build",
               folder);
}

}  // namespace sorvane::shader_disasm
