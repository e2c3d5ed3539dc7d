// Hardware-layer exports. On the host only the return to firmware has an
// effect, ending the process; power, tray, audio and video output, SMC and
// firmware-storage services are stubs that log their use and leave the guest
// untouched (made from xboxkrnl_exports.inc in xboxkrnl_stubs.cc).
//
// Registered at static initialisation in the order of this file.

#include "kernel/xboxkrnl/xboxkrnl_hal_exports.h"

#include <spdlog/logger.h>

#include <cstdlib>

#include "qel/core/logger.h"
#include "qel/core/logging.h"
#include "qel/kernel/export_marshal.h"

namespace qel::kernel::xboxkrnl {

void HalReturnToFirmware_entry(std::uint32_t /*routine*/) {
  QEL_LOG_ERROR(log::krnl(), "Game requested shutdown via HalReturnToFirmware");
  if (spdlog::logger* logger = GetLoggerRaw(log::krnl())) {
    logger->flush();
  }
  // The normal exit, not an abrupt one: exit handlers and the destructors of
  // static objects run, as they do when the program ends by itself.
  std::exit(0);
}

QEL_EXPORT(HalReturnToFirmware, HalReturnToFirmware_entry);

}  // namespace qel::kernel::xboxkrnl
