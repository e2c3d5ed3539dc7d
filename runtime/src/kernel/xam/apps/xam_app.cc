#include "kernel/xam/apps/xam_app.h"

#include "qel/core/logging.h"

namespace qel::kernel::xam::apps {

XamApp::XamApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

XamApp::~XamApp() = default;

std::uint32_t XamApp::DispatchMessageSync(std::uint32_t message, std::uint32_t buffer_ptr,
                                          std::uint32_t buffer_length) {
  QEL_LOG_ERROR(log::krnl(),
                "Unimplemented XAM message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}",
                app_id(), message, buffer_ptr, buffer_length);
  return system::xam::kAppResultUnknownMessage;
}

}  // namespace qel::kernel::xam::apps
