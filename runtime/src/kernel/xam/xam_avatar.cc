// The XAM avatar exports: the avatar services are not available, so their
// start-up fails and the rest are stubs.

#include <cstdint>

#include "qel/kernel/export_marshal.h"

namespace qel::kernel::xam {

std::uint32_t XamAvatarInitialize_entry(std::uint32_t, std::uint32_t, std::uint32_t,
                                        std::uint32_t, std::uint32_t, std::uint32_t) {
  return 0xFFFFFFFF;
}

void XamAvatarShutdown_entry() {}

QEL_EXPORT(XamAvatarInitialize, XamAvatarInitialize_entry);
QEL_EXPORT(XamAvatarShutdown, XamAvatarShutdown_entry);

// Avatar exports the runtime does not implement: each logs its name and
// leaves the registers as they were.

}  // namespace qel::kernel::xam
