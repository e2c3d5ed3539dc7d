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

}  // namespace qel::kernel::xboxkrnl
