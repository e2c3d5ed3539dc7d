/*
 * Turns one recorded 2D draw into GPU commands. Emit2dOverlayDraw checks the record and the ring
 * space, finds a texture view, copies the vertices into the frame's region, and then binds, draws
 * and advances the shared cursor. A draw without space or without a view leaves the cursor where
 * it was. In a stereo frame only full black quads are drawn, with their position rows rebuilt for
 * each eye. Apart from a counter of dropped draws, the state lies in the caller's context, which
 * the draws of a pass use one after another.
 */
#include "renderer/overlay/overlay_draw.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state_owner.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

namespace {

constexpr std::uint32_t kParamConstants = kSceneParamConstants;
constexpr std::uint32_t kParamElement = kSceneParamDiffuse;  // element or Y plane
constexpr std::uint32_t kParamUPlane = kSceneParamLightmap;
constexpr std::uint32_t kParamVPlane = kSceneParamDecalNormal;  // t4 (t5 unused)
constexpr std::uint32_t kTriangleStrip = 5;
// The eye's share of a fade quad's extent.
constexpr float kEyeFadeScale = 0.42f;

// 2D draws dropped for want of ring space, a renderer store.
struct OverlayDrawStore {
  std::atomic<std::uint64_t> dropped_draws{0};
};

OverlayDrawStore& Store() { return RendererStore<OverlayDrawStore>(); }

// The record keeps floats as raw 32-bit words, so they are reinterpreted, not converted; row 8
// starts at word 8 * 4 = 32.
float Row8(const Draw2dRecord& record, int i) {
  return std::bit_cast<float>(record.constants[32 + i]);
}

// sx for eye `eye` from the |m[index]| of both projections.
float EyeScale(const float (&proj)[2][16], int eye, int index) {
  const float mean = 0.5f * (std::fabs(proj[0][index]) + std::fabs(proj[1][index]));
  // Written as a negated comparison so that a NaN mean also takes the plain scale instead of
  // reaching the division.
  if (!(mean > 0.00001f)) return kEyeFadeScale;
  // Dividing by the mean evens out the eyes' differing extents around 0.42: terms of 1.0 and 1.2
  // have a mean of 1.1 and give about 0.38 and 0.46.
  return kEyeFadeScale * std::fabs(proj[eye][index]) / mean;
}

}  // namespace

void SetEyeViewport(nrhi::Cmd& cmd, int eye, float eye_width, float output_height) {
  // The scissor takes edges where the viewport takes a size: eye 1 at a width of 960 has x = 960,
  // viewport width 960 and a scissor from 960 to 1920.
  const float x = static_cast<float>(eye) * eye_width;
  cmd.SetViewport({x, 0.0f, eye_width, output_height, 0.0f, 1.0f});
  cmd.SetScissor({static_cast<std::int32_t>(x), 0,
                  static_cast<std::int32_t>(static_cast<float>(eye + 1) * eye_width),
                  static_cast<std::int32_t>(output_height)});
}

bool IsFullBlackQuad(const Draw2dRecord& record) {
  return Row8(record, 0) == 0.0f && Row8(record, 1) == 0.0f && Row8(record, 2) == 0.0f &&
         Row8(record, 3) == 1.0f;
}

void Overlay2dConstants(const Draw2dRecord& record, float fade, float (&out)[40]) {
  for (int i = 0; i < 36; ++i) out[i] = std::bit_cast<float>(record.constants[i]);
  // Only the first row, floats 0 to 3, is scaled, so the picture narrows horizontally and keeps
  // its height.
  if (fade != 1.0f) {
    for (int i = 0; i < 4; ++i) out[i] *= fade;
  }
  // Emit2dOverlayDraw reads this flag back from slot 36 to recognise a black fade, so the slot
  // must keep the exact values 1 and 0.
  out[36] = IsFullBlackQuad(record) ? 1.0f : 0.0f;
  out[37] = static_cast<float>(
      std::clamp(static_cast<double>(QEL_FLAG(sorvane_native_render_scene_2d_sharp)), 0.0, 2.0));
  out[38] = fade != 1.0f ? fade : 0.0f;
  out[39] = 0.0f;
}

void Emit2dOverlayDraw(OverlayDrawContext& context, const Draw2dRecord& record,
                       const MoviePlaneViews* planes) {
  const std::size_t bytes = record.vertex_bytes.size();
  if (bytes == 0 || record.stride != kOverlayVertexStride) return;
  // Tested before anything is written. A draw that doesn't fit is counted and skipped without
  // moving the cursor, so a later, smaller one can still use the rest of the region.
  if (*context.cursor + bytes > kOverlayRegionBytes) {
    Store().dropped_draws.fetch_add(1, std::memory_order_relaxed);
    FrameCount(FrameCounter::k2dDropped).fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::uint32_t count = static_cast<std::uint32_t>(bytes / kOverlayVertexStride);
  const std::uint64_t offset = context.region_offset + *context.cursor;

  nrhi::TextureView* view = nullptr;
  if (planes) {
    view = planes->y;
  } else {
    std::uint32_t fetch[6];
    std::memcpy(fetch, record.fetch, sizeof(fetch));
    // Neither forced nor required inline, so a large new texture may yield null while a worker
    // decodes it; the draw is then left out for this frame.
    const TextureEntry* entry = Resolve2dTexture(fetch, false, false);
    if (!entry) return;
    view = entry->view;
  }
  if (!view) return;
  // Copied only once a view is certain, so a skipped draw uses up no ring space.
  std::memcpy(context.mapped + offset, record.vertex_bytes.data(), bytes);

  float constants[kOverlayConstantCount];
  Overlay2dConstants(record, context.fade, constants);
  const bool black = constants[36] == 1.0f;

  nrhi::Cmd& cmd = *context.cmd;
  cmd.SetTextureView(kParamElement, view);
  // Without a video pipeline the Y plane alone is drawn through the pipeline already bound.
  const bool video = planes && GpuState().pso_video;
  if (video) {
    cmd.SetPipeline(GpuState().pso_video);
    cmd.SetTextureView(kParamUPlane, planes->u);
    cmd.SetTextureViewPair(kParamVPlane, planes->v, planes->v);
  }
  cmd.SetVertexBuffer(context.buffer, offset, static_cast<std::uint32_t>(bytes),
                      kOverlayVertexStride);
  cmd.SetPrimitiveTopology(record.a1 == kTriangleStrip ? nrhi::Cmd::kTopologyTriangleStrip
                                                       : nrhi::Cmd::kTopologyTriangleList);
  std::uint32_t drawn = 0;
  if (context.stereo) {
    if (black) {
      float row0[4];
      float row1[4];
      const float* row3 = constants + 12;
      // Rows 0 and 1 are saved because the loop overwrites them in `constants`, and the second eye
      // must start from the originals. Row 3 is never changed, so a pointer to it is enough.
      std::memcpy(row0, constants, sizeof(row0));
      std::memcpy(row1, constants + 4, sizeof(row1));
      for (int eye = 0; eye < 2; ++eye) {
        const float* proj = context.eye_proj[eye];
        const float sx = EyeScale(context.eye_proj, eye, 0);
        const float sy = EyeScale(context.eye_proj, eye, 5);
        for (int i = 0; i < 4; ++i) {
          // Scales the position row for the eye and subtracts the projection's off-centre term
          // times the w row, which moves the quad to that eye's centre.
          constants[i] = sx * row0[i] - proj[8] * row3[i];
          constants[4 + i] = sy * row1[i] - proj[9] * row3[i];
        }
        SetEyeViewport(cmd, eye, context.eye_width, context.output_height);
        cmd.SetRootConstants(kParamConstants, kOverlayConstantCount, constants, 0);
        cmd.Draw(count, 0);
      }
      // The eye viewports would otherwise stay in force for the commands that follow this draw.
      cmd.SetViewport(context.full_viewport);
      cmd.SetScissor(context.full_scissor);
      drawn = 2;
    }
  } else {
    cmd.SetRootConstants(kParamConstants, kOverlayConstantCount, constants, 0);
    cmd.Draw(count, 0);
    drawn = 1;
  }
  // Puts the normal 2D pipeline back, since a draw without planes doesn't bind one itself.
  if (video) cmd.SetPipeline(GpuState().pso_2d);
  *context.cursor += static_cast<std::uint32_t>(bytes);
  context.draws += drawn;
}

std::uint64_t Dropped2dDraws() { return Store().dropped_draws.load(std::memory_order_relaxed); }

}  // namespace sorvane::native_scene
