// The XAM video exports: the current video mode comes from the kernel's
// video-mode query.

#include <cstdint>

#include "kernel/xboxkrnl/xboxkrnl_video_exports.h"
#include "qel/kernel/export_marshal.h"
#include "qel/system/video_mode.h"

namespace qel::kernel::xam {

void XGetVideoMode_entry(MappedPtr<system::X_VIDEO_MODE> mode) {
  if (mode) xboxkrnl::VdQueryVideoMode(mode.get());
}

std::uint32_t XGetVideoCapabilities_entry() { return 0; }

QEL_EXPORT(XGetVideoMode, XGetVideoMode_entry);
QEL_EXPORT(XGetVideoCapabilities, XGetVideoCapabilities_entry);

// Video exports the runtime does not implement: each logs its name and
// leaves the registers as they were.

}  // namespace qel::kernel::xam
