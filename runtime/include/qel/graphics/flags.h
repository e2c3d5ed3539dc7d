#pragma once

// General settings of the GPU emulation, read by several GPU parts and by
// both backends, and the once-per-process debug-marker decision.
//
// The settings live in the "GPU" category and may change at any time; read
// them with QEL_FLAG(name) each time they are needed.

#include "qel/core/cvar.h"

QEL_DECLARE_BOOL(gpu_allow_invalid_fetch_constants);
QEL_DECLARE_BOOL(native_2x_msaa);
QEL_DECLARE_BOOL(depth_float24_round);
QEL_DECLARE_BOOL(depth_float24_convert_in_pixel_shader);
QEL_DECLARE_BOOL(depth_transfer_not_equal_test);
QEL_DECLARE_BOOL(gamma_render_target_as_unorm16);
// Folder for shader dumps; empty means no dumps.
QEL_DECLARE_STRING(dump_shaders);
QEL_DECLARE_BOOL(use_fuzzy_alpha_epsilon);
QEL_DECLARE_BOOL(gpu_debug_markers);

namespace qel::graphics {

// Whether the backends insert debug markers into their GPU command streams:
// on when gpu_debug_markers is set, or when a RenderDoc in-application
// interface is present. Decided at the first call and never revised; a later
// change of the setting or a debugger attached later changes nothing.
// Callable from any thread; after the first call it is one atomic load.
bool IsGpuDebugMarkersEnabled();

namespace testing {
// Forgets the decision, so a test can take it again in the same process.
void ResetGpuDebugMarkersDecision();
}  // namespace testing

}  // namespace qel::graphics
