#pragma once

// The shadow map pipelines: the caster and alpha-tested caster (scene
// vertex stage, minimum blend into RG16_UNORM, depth clip off) and the
// tile blur, built by EnsureShadowPsos in the pipeline set's family order.
//
// Threads: the "GPU Commands" thread, like the rest of the pipeline set.

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

struct ShaderTable;

// The shadow block of gpu_state: null until built, and after a failure.
struct ShadowPipelines {
  qel::graphics::nrhi::Pipeline* caster = nullptr;
  qel::graphics::nrhi::Pipeline* caster_clip = nullptr;
  qel::graphics::nrhi::Pipeline* blur = nullptr;
};

// Where the shadow shaders come from: a table and the files that carry the
// caster entries (with the scene vertex stage) and the blur.
struct ShadowShaderSource {
  const ShaderTable* table = nullptr;
  const char* scene_file = nullptr;
  const char* blur_file = nullptr;
};

// Builds the three pipelines from the program's "scene.hlsl" and
// "shadow_blur.hlsl" into gpu_state.shadow, replacing earlier ones. A
// missing shader logs "native-scene: shadow shader compile failed", a
// missing pipeline "native-scene: shadow PSO creation failed"; both set
// the sticky flag and return false.
bool EnsureShadowPsos(const qel::graphics::NativeGuestOutputRenderContext& context);
// The same from another source (tests draw from their own table).
bool EnsureShadowPsosFrom(const qel::graphics::NativeGuestOutputRenderContext& context,
                          const ShadowShaderSource& source);

}  // namespace sorvane::native_scene
