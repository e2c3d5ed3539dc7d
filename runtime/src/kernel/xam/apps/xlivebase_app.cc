#include "kernel/xam/apps/xlivebase_app.h"

#include "qel/core/logging.h"

namespace qel::kernel::xam::apps {

XLiveBaseApp::XLiveBaseApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

XLiveBaseApp::~XLiveBaseApp() = default;

std::uint32_t XLiveBaseApp::DispatchMessageSync(std::uint32_t message, std::uint32_t buffer_ptr,
                                                std::uint32_t buffer_length) {
  QEL_LOG_ERROR(log::krnl(),
                "Unimplemented XLIVEBASE message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}",
                app_id(), message, buffer_ptr, buffer_length);
  return system::xam::kAppResultUnknownMessage;
}

}  // namespace qel::kernel::xam::apps
