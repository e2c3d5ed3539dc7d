/*
 * Collects the items to outline, replays their captured draw ranges with a flat-colour pipeline
 * into the mask target, and later turns that mask into a contour with one three-vertex draw. Both
 * halves take their pipelines and the mask from the shared GPU state, and only the mask's contents
 * and resource state pass between them. The edge half may therefore run only after the mask half
 * returned true: it expects the mask to be readable by the pixel shader and hands it back as a
 * render target.
 */
#include "renderer/scene/selection_outline.h"

#include <cstdint>
#include <vector>

#include "qel/graphics/xenos.h"
#include "renderer/binding_layouts.h"
#include "renderer/gpu_state.h"
#include "renderer/post_pass.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

using qel::graphics::xenos::PrimitiveType;

namespace {

// Scene layout parameters.
constexpr std::uint32_t kParamConstants = kSceneParamConstants;
constexpr std::uint32_t kParamTexture0 = kSceneParamDiffuse;

// Guest primitive types of a draw range.

// The scene block C for a mask draw: world, world x view_proj, and tint
// (1, 0, 0, 1): w > 0 selects the scene shader's flat-colour output, whose
// red 1 is what the one-channel mask keeps.
struct MaskConstants {
  // Words 0 to 15 hold world, 16 to 31 the product and 32 to 35 the tint; 36 to 51 stay zero. The
  // length must agree with the 52 passed to SetRootConstants.
  float words[52] = {};
};

MaskConstants MakeMaskConstants(const DrawItem& item, const float (&view_proj)[16]) {
  MaskConstants constants;
  for (int i = 0; i < 16; ++i) constants.words[i] = item.world[i];
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      // Row-vector order: world is applied first, then view_proj. Row 3, column 0 sums
      // world[12..15] against view_proj[0], [4], [8] and [12] and lands in word 28.
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += item.world[row * 4 + k] * view_proj[k * 4 + column];
      constants.words[16 + row * 4 + column] = sum;
    }
  }
  constants.words[32] = 1.0f;
  constants.words[35] = 1.0f;
  return constants;
}

}  // namespace

bool RenderSelectionMask(const NativeGuestOutputRenderContext& context, const FrameScene& scene,
                         const nrhi::Viewport& viewport, const nrhi::ScissorRect& scissor,
                         bool keep_targets, nrhi::Texture* color_target,
                         nrhi::Texture* depth_target, bool depth_present) {
  const BlurOutlineTargets& targets = GpuState().blur_outline;
  // The edge pipeline and mask view are required here although only the edge pass uses them.
  // Without them that pass returns early, and a mask already moved to shader read would not be
  // moved back.
  if (!QEL_FLAG(sorvane_native_render_scene_selection_outline) || !GpuState().pso_outline_mask ||
      !GpuState().pso_outline_edge || !targets.outline_mask || !targets.outline_mask_view) {
    return false;
  }

  // Characters (skinned) keep the game's own look: it never outlines them.
  thread_local std::vector<const DrawItem*> selected;
  // The list keeps its capacity from call to call, but its pointers belong to the previous scene
  // and must go first.
  selected.clear();
  selected.reserve(64);
  for (const DrawItem& item : scene.items) {
    if (item.selected == 1 && item.skinned == 0) selected.push_back(&item);
  }
  // Leaving before the first command means the caller's targets, viewport and scissor need no
  // restoring.
  if (selected.empty()) return false;

  nrhi::Cmd& cmd = *context.cmd;
  const float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  cmd.ClearColor(targets.outline_mask, clear);
  cmd.SetRenderTargets(targets.outline_mask, nullptr);
  SetPostViewport(cmd, {targets.outline_width, targets.outline_height});
  cmd.SetPipeline(GpuState().pso_outline_mask);

  bool drew = false;
  for (const DrawItem* item : selected) {
    // An item whose mesh is no longer stored is skipped; if that happens to all of them, the mask
    // is cleared but the result is false.
    const auto found = GpuState().mesh_store.find(item->mesh);
    if (found == GpuState().mesh_store.end()) continue;
    const MeshEntry& mesh = found->second;
    // Rebuilt since the capture: its index ranges may not fit the new data.
    if (mesh.fingerprint != item->fp) continue;
    const MaskConstants constants = MakeMaskConstants(*item, scene.view_proj);
    cmd.SetRootConstants(kParamConstants, 52, constants.words, 0);
    cmd.SetVertexBuffer(mesh.vertex_view.buffer, mesh.vertex_view.offset, mesh.vertex_view.size,
                        mesh.vertex_view.stride);
    cmd.SetIndexBuffer(mesh.index_view.buffer, mesh.index_view.offset, mesh.index_view.size);
    for (const DrawRange& range : item->draws) {
      if (range.prim == static_cast<std::uint32_t>(PrimitiveType::kTriangleList)) {
        cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
      } else if (range.prim == static_cast<std::uint32_t>(PrimitiveType::kTriangleStrip)) {
        cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleStrip);
      } else {
        // Other primitive types are passed over without setting `drew`, so an item made only of
        // them does not count as drawn.
        continue;
      }
      cmd.DrawIndexed(range.index_count, range.first_index,
                      static_cast<std::int32_t>(range.base_vertex));
      drew = true;
    }
  }

  cmd.SetViewport(viewport);
  cmd.SetScissor(scissor);
  // With `keep_targets` the mask is still bound on return, so the caller has to bind its own
  // targets before drawing again.
  if (!keep_targets) cmd.SetRenderTargets(color_target, depth_present ? depth_target : nullptr);
  if (drew) {
    cmd.TransitionTexture(targets.outline_mask, nrhi::ResourceState::kRenderTarget,
                          nrhi::ResourceState::kPixelShaderRead);
  }
  return drew;
}

void RenderSelectionEdges(const NativeGuestOutputRenderContext& context, const FrameScene& scene,
                          nrhi::Texture* target, const nrhi::Viewport& viewport,
                          const nrhi::ScissorRect& scissor) {
  const BlurOutlineTargets& targets = GpuState().blur_outline;
  if (!GpuState().pso_outline_edge || !targets.outline_mask_view) return;
  nrhi::Cmd& cmd = *context.cmd;
  cmd.FlushBarriers();
  cmd.SetRenderTargets(target, nullptr);
  cmd.SetViewport(viewport);
  cmd.SetScissor(scissor);
  cmd.SetPipeline(GpuState().pso_outline_edge);
  // Overwrites only the first four words of the constants slot that the mask draws filled with 52.
  cmd.SetRootConstants(kParamConstants, 4, scene.outline_color, 0);
  cmd.SetTextureView(kParamTexture0, targets.outline_mask_view);
  cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
  cmd.Draw(3, 0);
  cmd.TransitionTexture(targets.outline_mask, nrhi::ResourceState::kPixelShaderRead,
                        nrhi::ResourceState::kRenderTarget);
}

}  // namespace sorvane::native_scene
