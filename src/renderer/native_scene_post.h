#pragma once

// The native scene's full-screen post passes and what they share: the
// projection check and constants, the enhanced-lighting factor, and the
// ambient-occlusion pass (GTAO) with its by-products, the full-size
// linear-depth plane L that the later passes reuse and the occlusion grid
// read back for the scene pass's culling.
//
// Each pass keeps its objects in one process-wide state, made on the first
// frame that needs them: a binding layout made once, pipelines rebuilt
// when their cache key changes, and a sticky setup-failed flag after which
// the pass stays off until restart while the frame goes on without it.
//
// Threads: the "GPU Commands" thread, like `gpu_state`.

#include <atomic>
#include <cstdint>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"
#include "renderer/binding_layouts.h"
#include "renderer/post_pass.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

using qel::graphics::NativeGuestOutputRenderContext;

// --- Shared by the passes.

// Whether the depth-reading passes may run on a frame with this
// row-vector projection: m23 exactly 1, and m00, m11 and m32 not 0.
bool PostProjectionUsable(const float (&proj)[16]);

// (|m00|, |m11|, m22, m32).
void PostProjectionRow(const float (&proj)[16], float (&row)[4]);

// f: clamp(strength, 0, 1.5) with `sorvane_vr_enhanced_lighting` on, else 0.
float EnhancedLightingFactor();

// The occlusion raster of an output: the output itself at full resolution,
// else half of it rounded up, at least 1 x 1.
PostSize OcclusionRasterSize(PostSize output, bool full_resolution);

// --- Ambient occlusion.

// The pipelines, in the order their shaders are made.
enum SsaoPipeline : int {
  kSsaoLinearize = 0,
  kSsaoGtao = 1,
  kSsaoBlur = 2,
  kSsaoLuma = 3,
  kSsaoComposite = 4,
  kSsaoDebug = 5,
  kSsaoPipelineCount = 6,
};

// Constant block C of ssao.hlsl.
struct SsaoConstants {
  float size[4] = {};  // raster width, height, 1 / width, 1 / height
  float proj[4] = {};  // PostProjectionRow
  float p0[4] = {};    // radius, intensity * (1 + 0.1 f), fade start 150, 1 / fade range
  float p1[4] = {};    // blur axis (1, 0), luma protection, 0
};
static_assert(sizeof(SsaoConstants) == 64);

// The block of a frame from the settings and the projection.
SsaoConstants MakeSsaoConstants(const float (&proj)[16], PostSize raster);

// The fade of occlusion with view depth: full up to 150, none from 250.
inline constexpr float kSsaoFadeStart = 150.0f;
inline constexpr float kSsaoInvFadeRange = 0.01f;

// Occlusion grid: 160 x 90 tiles of the farthest linear depth, copied into
// one of two readback slots in rows of 768 bytes.
inline constexpr std::uint32_t kGridWidth = 160;
inline constexpr std::uint32_t kGridHeight = 90;
inline constexpr std::uint32_t kGridRowPitch = 768;
inline constexpr std::uint32_t kGridReadbackBytes = kGridRowPitch * kGridHeight;  // 69,120
// Frames the consumer keeps a grid without new data.
inline constexpr std::uint64_t kGridMaxAgeFrames = 240;

struct GridSlot {
  qel::graphics::nrhi::Buffer* buffer = nullptr;
  const std::uint8_t* mapped = nullptr;
  std::uint64_t submission = 0;
  float view_proj[16] = {};
  float cam[3] = {};
  // Stored with release order after the fields above.
  std::atomic<bool> ready{false};
};

struct SsaoState {
  qel::graphics::nrhi::BindingLayout* layout = nullptr;
  qel::graphics::nrhi::Pipeline* pipelines[kSsaoPipelineCount] = {};
  bool setup_failed = false;
  // The cache key the pipelines were built for.
  bool built = false;
  std::uint32_t key_samples = 0;
  qel::graphics::nrhi::Format key_format = qel::graphics::nrhi::Format::NONE;
  bool key_hdr = false;

  // L at the output size; A, B and Y at the raster size; all resting in
  // the render-target state between passes.
  PostTarget linear_depth;
  PostTarget plane_a;
  PostTarget plane_b;
  PostTarget luma;
  PostSize raster;
  PostSize output;  // what L was made for; read by the later passes

  // The scene depth view and the depth texture it was made for.
  qel::graphics::nrhi::Texture* depth_view_target = nullptr;

  // Plane A holds this frame's multiplier for the tone map (HDR only),
  // which clears it.
  bool occlusion_plane_ready = false;

  qel::graphics::nrhi::Pipeline* depth_max = nullptr;
  qel::graphics::nrhi::Texture* grid = nullptr;
  GridSlot slots[2];
  std::uint32_t slot = 0;
  bool grid_off = false;
  // The submission of the slot the consumer took last: an older slot that
  // finishes later must not replace a newer grid.
  std::uint64_t consumed_submission = 0;
};
const SsaoState& SsaoPassState();
void ClearOcclusionPlaneReady();

// Builds or reuses the pipelines for the scene's sample count, the target
// format (the HDR plane's in HDR mode, the output's otherwise) and the HDR
// mode; false when the sticky flag is set or building fails (one error
// line, "binding layout", "shader compile" or "pso", and the flag).
bool EnsureSsaoPipeline(const NativeGuestOutputRenderContext& context);

// Records the occlusion chain after the scene pass; true when it drew.
// `output_state` is the output texture's state, in and out (the output is
// read for its luma and, on the classic path, drawn into).
bool ApplySsaoPass(const NativeGuestOutputRenderContext& context, qel::graphics::nrhi::Cmd& cmd,
                   const FrameScene& scene, const qel::graphics::nrhi::Viewport& viewport,
                   const qel::graphics::nrhi::ScissorRect& scissor,
                   qel::graphics::nrhi::ResourceState& output_state);

// Before the scene draw: takes the newest slot the GPU has finished with
// into the scene's occlusion grid (SceneOcclusionGrid) and clears its ready
// flag, never one older than the grid it holds; drops a grid that has had
// no new data for kGridMaxAgeFrames frames. True when a slot was taken.
bool ConsumeOcclusionGrid(qel::graphics::nrhi::Device& device, std::uint64_t native_frame);

// Destroys what the pass made (tests, device loss); the layout stays with
// the device unless `with_layout`.
void DestroySsaoResources(qel::graphics::nrhi::Device& device, bool with_layout);

}  // namespace sorvane::native_scene
