// The kernel's USB keyboard and mouse (Hid), controller (XInputd) and
// wireless driver (Drv) exports. The guest has no such devices here: the
// keyboard and mouse reach it as a controller through the input system. The
// four Hid exports answer as a console without them; the rest only log
// their use and leave the guest's registers as they were (QEL_EXPORT_STUB).
//
// One placeholder per line: the line of its log site names it. Registered at
// static initialisation in the order of this file.

#include <cstdint>

#include "qel/core/status.h"
#include "qel/core/endian_store.h"
#include "qel/kernel/export_marshal.h"
#include "qel/memory/mapped_ptr.h"

namespace qel::kernel::xboxkrnl {
std::uint32_t HidReadKeys_entry(std::uint32_t, std::uint32_t, std::uint32_t) {
  return X_STATUS_DEVICE_NOT_CONNECTED;
}

std::uint32_t HidGetCapabilities_entry(std::uint32_t, std::uint32_t) {
  return X_STATUS_UNSUCCESSFUL;
}

std::uint32_t HidGetLastInputTime_entry(MappedPtr<endian_store<std::uint32_t>> last_input_time) {
  if (last_input_time) *last_input_time = 0u;
  return X_STATUS_SUCCESS;
}

std::uint32_t HidReadMouseChanges_entry(std::uint32_t, std::uint32_t) {
  return X_STATUS_UNSUCCESSFUL;
}

QEL_EXPORT(HidReadKeys, HidReadKeys_entry);
QEL_EXPORT(HidGetCapabilities, HidGetCapabilities_entry);
QEL_EXPORT(HidGetLastInputTime, HidGetLastInputTime_entry);
QEL_EXPORT(HidReadMouseChanges, HidReadMouseChanges_entry);

QEL_EXPORT_STUB(XInputdGetCapabilities);
QEL_EXPORT_STUB(XInputdReadState);
QEL_EXPORT_STUB(XInputdWriteState);
QEL_EXPORT_STUB(XInputdNotify);
QEL_EXPORT_STUB(XInputdRawState);
QEL_EXPORT_STUB(XInputdGetDeviceStats);
QEL_EXPORT_STUB(XInputdResetDevice);
QEL_EXPORT_STUB(XInputdSetRingOfLight);
QEL_EXPORT_STUB(XInputdSetRFPowerMode);
QEL_EXPORT_STUB(XInputdSetRadioFrequency);
QEL_EXPORT_STUB(XInputdPassThroughRFCommand);
QEL_EXPORT_STUB(XInputdPowerDownDevice);
QEL_EXPORT_STUB(XInputdReadTextKeystroke);
QEL_EXPORT_STUB(XInputdSendStayAliveRequest);
QEL_EXPORT_STUB(XInputdFFGetDeviceInfo);
QEL_EXPORT_STUB(XInputdFFSetEffect);
QEL_EXPORT_STUB(XInputdFFUpdateEffect);
QEL_EXPORT_STUB(XInputdFFEffectOperation);
QEL_EXPORT_STUB(XInputdFFDeviceControl);
QEL_EXPORT_STUB(XInputdFFSetDeviceGain);
QEL_EXPORT_STUB(XInputdFFCancelIo);
QEL_EXPORT_STUB(XInputdFFSetRumble);
QEL_EXPORT_STUB(XInputdGetLastTextInputTime);
QEL_EXPORT_STUB(XInputdSetTextMessengerIndicator);
QEL_EXPORT_STUB(XInputdSetTextDeviceKeyLocks);
QEL_EXPORT_STUB(XInputdGetTextDeviceKeyLocks);
QEL_EXPORT_STUB(XInputdControl);
QEL_EXPORT_STUB(XInputdSetWifiChannel);
QEL_EXPORT_STUB(XInputdGetDevicePid);
QEL_EXPORT_STUB(XInputdGetFailedConnectionOrBind);
QEL_EXPORT_STUB(XInputdSetFailedConnectionOrBindCallback);
QEL_EXPORT_STUB(XInputdSetMinMaxAuthDelay);
QEL_EXPORT_STUB(DrvSetSysReqCallback);
QEL_EXPORT_STUB(DrvSetUserBindingCallback);
QEL_EXPORT_STUB(DrvSetContentStorageCallback);
QEL_EXPORT_STUB(DrvSetAutobind);
QEL_EXPORT_STUB(DrvGetContentStorageNotification);
QEL_EXPORT_STUB(DrvXenonButtonPressed);
QEL_EXPORT_STUB(DrvBindToUser);
QEL_EXPORT_STUB(DrvSetDeviceConfigChangeCallback);
QEL_EXPORT_STUB(DrvDeviceConfigChange);
QEL_EXPORT_STUB(DrvSetMicArrayStartCallback);
QEL_EXPORT_STUB(DrvSetAudioLatencyCallback);

}  // namespace qel::kernel::xboxkrnl
