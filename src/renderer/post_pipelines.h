#pragma once

// The native renderer's fullscreen pipelines: the MSAA resolve of the scene
// colour, the popup background blur chain with the settings-menu blur, and
// the selection outline's edge composite. Each builder destroys the
// pipelines it made before and makes them anew for the key in `gpu_state`
// (output format, HDR mode and format, sample count); EnsurePipeline runs
// them when the key changes.
//
// Threads: the "GPU Commands" thread, like `gpu_state`.

#include <cstdint>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

using qel::graphics::NativeGuestOutputRenderContext;

// A shader of the program's table: the file's embedded text with its
// macro list (null for none), and the table's module for the defines
// string they join to. Null when the device refuses it.
qel::graphics::nrhi::Shader* CreateProgramShader(qel::graphics::nrhi::Device& device,
                                                 std::uint32_t stage, const char* file,
                                                 const char* entry,
                                                 const qel::graphics::nrhi::ShaderDefine* macros);

// `pso_resolve`, none below two scene samples (true then). A shader or
// pipeline failure logs, sets the sticky flag and returns false.
bool EnsureResolvePso(const NativeGuestOutputRenderContext& context);

// `pso_blur`, `pso_blit`, `pso_down` and `pso_menu_gauss`. A shader failure
// logs, sets the sticky flag and returns false; a missing pipeline drops
// all four (the blur is off) and still returns true.
bool EnsureBlurPsos(const NativeGuestOutputRenderContext& context);

// `pso_outline_edge`. A shader failure logs, sets the sticky flag and
// returns false; a missing pipeline leaves the outline off and returns
// true.
bool EnsureOutlineEdgePso(const NativeGuestOutputRenderContext& context);

}  // namespace sorvane::native_scene
