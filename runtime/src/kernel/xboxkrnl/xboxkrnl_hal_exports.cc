// Hardware-layer exports. On the host only the return to firmware has an
// effect, ending the process; power, tray, audio and video output, SMC and
// firmware-storage services are stubs that log their use and leave the guest
// untouched (see QEL_EXPORT_STUB).
//
// One export per line: the line of a stub's log site names it. Registered at
// static initialisation in the order of this file.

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

QEL_EXPORT_STUB(HalGetCurrentAVPack);
QEL_EXPORT_STUB(HalGpioControl);
QEL_EXPORT_STUB(HalOpenCloseODDTray);
QEL_EXPORT_STUB(HalReadWritePCISpace);
QEL_EXPORT_STUB(HalRegisterPowerDownNotification);
QEL_EXPORT_STUB(HalRegisterSMCNotification);
QEL_EXPORT_STUB(HalSendSMCMessage);
QEL_EXPORT_STUB(HalSetAudioEnable);
QEL_EXPORT_STUB(HalIsExecutingPowerDownDpc);
QEL_EXPORT_STUB(HalGetPowerUpCause);
QEL_EXPORT_STUB(HalRegisterPowerDownCallback);
QEL_EXPORT_STUB(HalRegisterBackgroundModeTransitionCallback);
QEL_EXPORT_STUB(HalClampUnclampOutputDACs);
QEL_EXPORT_STUB(HalPowerDownToBackgroundMode);
QEL_EXPORT_STUB(HalNotifyAddRemoveBackgroundTask);
QEL_EXPORT_STUB(HalCallBackgroundModeNotificationRoutines);
QEL_EXPORT_STUB(HalGetMemoryInformation);
QEL_EXPORT_STUB(HalNotifyBackgroundModeTransitionComplete);
QEL_EXPORT_STUB(HalFinalizePowerLossRecovery);
QEL_EXPORT_STUB(HalSetPowerLossRecovery);
QEL_EXPORT_STUB(HalRegisterXamPowerDownCallback);
QEL_EXPORT_STUB(HalRegisterHdDvdRomNotification);
QEL_EXPORT_STUB(HalGetNotedArgonErrors);
QEL_EXPORT_STUB(HalReadArgonEeprom);
QEL_EXPORT_STUB(HalWriteArgonEeprom);
QEL_EXPORT_STUB(HalConfigureVeDevice);

}  // namespace qel::kernel::xboxkrnl
