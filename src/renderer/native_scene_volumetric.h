#pragma once

// Volumetric sun shafts and directional haze of the HDR path: the air along
// each view ray is marched at reduced resolution against the cascaded
// shadow atlas and the static sun-shadow maps, and the shadowed share dims
// the light seen through it; haze adds sun-scattered light with view
// distance. This pass marches the shafts and publishes the rows of both
// terms; the tone map upsamples the shaft plane, evaluates the haze and
// consumes the hand-over.
//
// Threads: the "GPU Commands" thread, like `gpu_state`.

#include <cstdint>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"
#include "renderer/native_scene_post.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

// Rows vp, vs0, vs1, vs2 of hdr.hlsl's C for the tone map.
struct VolumetricRows {
  float vp[4] = {};
  float vs0[4] = {};
  float vs1[4] = {};
  float vs2[4] = {};
};
static_assert(sizeof(VolumetricRows) == 64);

// What the volumetric pass hands the tone map of the same frame: the
// shaft plane B and the linear-depth plane in the shader-read state.
struct VolumetricHandover {
  VolumetricRows rows;
  bool rows_valid = false;
  bool shafts_ran = false;
  PostTarget shaft_plane;
  PostTarget linear_depth;
  bool linear_depth_valid = false;
};
VolumetricHandover& VolumetricPassHandover();

// The pipelines, in the order their pixel shaders are made.
enum VolumetricPipeline : int {
  kVolLinearize = 0,
  kVolShafts = 1,
  kVolTent = 2,
  kVolPipelineCount = 3,
};

struct VolumetricState {
  bool setup_failed = false;
  qel::graphics::nrhi::Pipeline* pipelines[kVolPipelineCount] = {};
  bool built = false;
  std::uint32_t key_samples = 0;
  // Own linear depth at the output size, when the occlusion pass's plane
  // cannot be reused, and the depth texture its scene-depth view is for.
  PostTarget linear_depth;
  PostSize linear_size;
  qel::graphics::nrhi::Texture* depth_view_target = nullptr;
  PostTarget shaft_a;
  PostTarget shaft_b;
  PostSize shaft_size;
  std::uint64_t calls = 0;
};
const VolumetricState& VolumetricPassState();

// What the pass reads of the frame besides the projection and the camera.
struct VolumetricInputs {
  // This frame's shadow pass drew the atlas and the shadow rows are valid.
  bool shadow_valid = false;
  bool haze = false;
  float sun_dir[3] = {};  // towards the sun, world space
  float exposure = 0.0f;
  float fog_color[3] = {};
};
VolumetricInputs VolumetricInputsOf(const FrameScene& scene, bool atlas_drawn);

// The shaft plane's size for an output and the divisor setting (clamped
// to 2..8): ceil(output / n), at least 1 x 1.
PostSize ShaftPlaneSize(PostSize output, std::int32_t divisor_setting);

// False after a failure, in classic mode, or before the HDR layout exists;
// else builds or reuses the pipelines for the sample count.
bool EnsureVolumetricPipeline(const NativeGuestOutputRenderContext& context);

// Marches the shafts and publishes the rows for the tone map; true when it
// published (shafts, haze or both).
bool ApplyVolumetricPass(const NativeGuestOutputRenderContext& context,
                         qel::graphics::nrhi::Cmd& cmd, const FrameScene& scene,
                         const VolumetricInputs& inputs,
                         const qel::graphics::nrhi::Viewport& viewport,
                         const qel::graphics::nrhi::ScissorRect& scissor, bool ao_ran,
                         std::uint64_t frame_index);

// Destroys what the pass made (tests, device loss).
void DestroyVolumetricResources(qel::graphics::nrhi::Device& device);

// Gauss-Jordan elimination with partial pivoting (the largest magnitude in
// the column, the earlier row on ties); false when a pivot is below 1e-12.
// Unlike InvertMatrix4x4 it inverts matrices of very small scale.
bool InvertMatrixGaussJordan(const float (&m)[16], float (&out)[16]);

}  // namespace sorvane::native_scene
