#pragma once

// Screen-space reflections on the HDR path: the reflection G-buffer's
// pipeline (the scene layout, scene.hlsl's ps_refl_gbuf) and the linearize,
// march and composite pipelines of ssr.hlsl, the half-size targets, and the
// constant block. Off by default; never built in classic mode.
//
// Threads: the "GPU Commands" thread, like `gpu_state`.

#include <cstdint>
#include <vector>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"
#include "renderer/native_scene_post.h"
#include "renderer/scene/scene_item_draw.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

// The pipelines, in the order their shaders are made.
enum SsrPipeline : int {
  kSsrGbuffer = 0,
  kSsrLinearize = 1,
  kSsrMarch = 2,
  kSsrComposite = 3,
  kSsrPipelineCount = 4,
};

// Constant block C of ssr.hlsl.
struct SsrConstants {
  float size[4] = {};   // destination width, height and reciprocals
  float proj[4] = {};   // PostProjectionRow
  float vrow[3][4] = {};
  float p0[4] = {};     // steps, thickness, intensity, debug view
  float p1[4] = {};     // maximum ray distance
  float p2[4] = {};     // showcase split x, visibility left, right
};
static_assert(sizeof(SsrConstants) == 128);

inline constexpr float kSsrMaxRayDistance = 250.0f;

// Whether a showcase side value shows reflections: below 255.5 (every
// layer), or its layer mask holds the reflections bit.
float SsrShowcaseVisibility(float side_value);

// The block from the settings, the row-vector projection and
// view-projection, the destination size and the showcase split
// (`showcase` false: both sides visible).
SsrConstants MakeSsrConstants(const float (&proj)[16], const float (&view_proj)[16],
                              PostSize destination, bool showcase,
                              const float (&showcase_split)[3]);

struct SsrState {
  qel::graphics::nrhi::BindingLayout* layout = nullptr;
  qel::graphics::nrhi::Pipeline* pipelines[kSsrPipelineCount] = {};
  bool setup_failed = false;
  bool gbuffer_drawn = false;
  bool built = false;
  std::uint32_t key_samples = 0;
  qel::graphics::nrhi::Format key_format = qel::graphics::nrhi::Format::NONE;
  bool key_showcase = false;

  // Half size, G-buffer depth, G-buffer and result.
  PostSize half;
  qel::graphics::nrhi::Texture* gbuffer_depth = nullptr;
  PostTarget gbuffer;
  PostTarget result;

  // Own linear depth at the output size, when the occlusion pass's plane
  // cannot be reused, and the depth texture its scene-depth view is for.
  PostTarget linear_depth;
  PostSize linear_size;
  qel::graphics::nrhi::Texture* depth_view_target = nullptr;
};
const SsrState& SsrPassState();

// The half size of an output: each side halved rounding up, at least 1.
PostSize SsrHalfSize(PostSize output);

// False in classic mode (no line) or after a failure; builds or reuses the
// four pipelines for the sample count, the HDR plane's format and the
// showcase flag. A failure logs "native-scene: ssr pipeline setup failed
// (binding layout|shader compile|pso)" and keeps reflections off.
bool EnsureSsrPipeline(const NativeGuestOutputRenderContext& context);

// The half-size targets, remade when the half size changed or one is
// missing; a failure sets the setup-failed flag without a line.
bool EnsureSsrTargets(const NativeGuestOutputRenderContext& context);

// Whether the scene pass records reflective items this frame: the HDR
// path active, no VR stereo, depth testing, no debug view, no loading
// screen, the pass not failed, `sorvane_native_render_scene_ssr` on and a
// projection the depth passes can use.
struct SsrFrameGates {
  bool hdr_active = false;
  bool vr_stereo = false;
  bool depth_test = false;
  std::int32_t debug_view = 0;
  bool loading_screen = false;
};
bool CollectReflectors(const SsrFrameGates& gates, const float (&proj)[16]);

// Right after the scene pass: clears the G-buffer-drawn flag, then, when
// there are records and the pipelines and targets exist, redraws them front
// to back into the half-size G-buffer with the scene layout still bound.
// True (and the flag set, the G-buffer left in shader read) when at least
// one record drew.
bool DrawSsrGbuffer(const NativeGuestOutputRenderContext& context, qel::graphics::nrhi::Cmd& cmd,
                    const FrameScene& scene, std::vector<ReflectorRecord>& records);

// The march and composite over the HDR scene plane, only on a frame whose
// G-buffer was drawn (the flag is cleared). The occlusion pass's
// linear-depth plane is read when it ran at this output size, else the
// pass linearizes the scene depth itself. A target or view failure sets
// the setup-failed flag silently; every way out leaves the G-buffer in the
// render-target state.
bool ApplySsrPass(const NativeGuestOutputRenderContext& context, qel::graphics::nrhi::Cmd& cmd,
                  const FrameScene& scene, const qel::graphics::nrhi::Viewport& viewport,
                  const qel::graphics::nrhi::ScissorRect& scissor, bool ao_ran);

// Destroys what the pass made (tests, device loss); the layout stays.
void DestroySsrResources(qel::graphics::nrhi::Device& device);

}  // namespace sorvane::native_scene
