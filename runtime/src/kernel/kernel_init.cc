#include "qel/kernel/kernel_init.h"

#include <memory>

#include "kernel/xam/apps/xam_app.h"
#include "kernel/xam/apps/xgi_app.h"
#include "kernel/xam/apps/xlivebase_app.h"
#include "kernel/xam/apps/xmp_app.h"
#include "kernel/xam/xam_module.h"
#include "kernel/xbdm/xbdm_module.h"
#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xam/app_manager.h"

namespace qel::kernel {

void InitializeKernel(Runtime* /*runtime*/, system::KernelState* kernel_state) {
  system::xam::AppManager* app_manager = kernel_state->app_manager();
  app_manager->RegisterApp(std::make_unique<xam::apps::XmpApp>(kernel_state));
  app_manager->RegisterApp(std::make_unique<xam::apps::XgiApp>(kernel_state));
  app_manager->RegisterApp(std::make_unique<xam::apps::XLiveBaseApp>(kernel_state));
  app_manager->RegisterApp(std::make_unique<xam::apps::XamApp>(kernel_state));

  // The kernel state's module list keeps the only lasting references. The
  // order fixes the guest addresses of the modules' records and variables.
  kernel_state->LoadKernelModule<xboxkrnl::XboxkrnlModule>();
  kernel_state->LoadKernelModule<xam::XamModule>();
  kernel_state->LoadKernelModule<xbdm::XbdmModule>();
}

}  // namespace qel::kernel
