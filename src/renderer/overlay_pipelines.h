#pragma once

// The native renderer's pipelines for what is not the 3D scene proper: the
// game's 2D interface layer with its full-motion video entry, and the
// in-world neon splines (additive glow and backdrop dimming) in the
// scene's HDR and showcase variants.
//
// Threads: the "GPU Commands" thread, like `gpu_state`.

#include <string>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

using qel::graphics::NativeGuestOutputRenderContext;

// `pso_2d` and `pso_video`. A missing 2D shader or pipeline logs, sets the
// sticky flag and returns false; a missing video shader or pipeline only
// warns and leaves `pso_video` null, so that movies yield to the emulated
// output.
bool Ensure2dPso(const NativeGuestOutputRenderContext& context);

// `pso_spline_darken` and `pso_spline_default`, on the scene's colour and
// depth targets. Any failure logs, sets the sticky flag and returns false.
bool EnsureSplinePsos(const NativeGuestOutputRenderContext& context);

// The variant macros of the scene and spline pixel shaders for the built
// key: ("HDR", "1") with HDR on, then ("SHOWCASE", "1") with the showcase
// variants, ended by an empty entry; and their defines string ("HDR=1",
// "SHOWCASE=1", "HDR=1;SHOWCASE=1" or empty).
struct VariantDefines {
  qel::graphics::nrhi::ShaderDefine macros[3] = {};
  std::string defines;
};
VariantDefines SceneVariantDefines(bool hdr, bool showcase);

}  // namespace sorvane::native_scene
