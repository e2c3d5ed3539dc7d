#include "kernel/xam/apps/xmp_app.h"

#include "qel/core/logging.h"

namespace qel::kernel::xam::apps {

XmpApp::XmpApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

XmpApp::~XmpApp() = default;

std::uint32_t XmpApp::DispatchMessageSync(std::uint32_t message, std::uint32_t buffer_ptr,
                                          std::uint32_t buffer_length) {
  QEL_LOG_ERROR(log::krnl(),
                "Unimplemented XMP message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}",
                app_id(), message, buffer_ptr, buffer_length);
  return system::xam::kAppResultUnknownMessage;
}

}  // namespace qel::kernel::xam::apps
