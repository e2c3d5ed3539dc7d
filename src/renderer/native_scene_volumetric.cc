/*
 * Runs the volumetric step between the shadow or occlusion work and the tone map.
 * VolumetricInputsOf gathers the frame's sun, fog and exposure, and ApplyVolumetricPass then
 * obtains a linear-depth plane, marches the shafts into plane A, filters them into plane B and
 * publishes constants and planes in the handover. Pipelines, targets and the handover live in one
 * renderer store, are created on first need and are rebuilt when the sample count or a size
 * changes. A failed setup is latched in that store and stops later attempts. Shafts and haze are
 * independent, so either can be published without the other.
 */
#include "renderer/native_scene_volumetric.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/gpu_state.h"
#include "renderer/native_scene_hdr.h"
#include "renderer/post_pass.h"
#include "renderer/post_pipelines.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/static_sun_map.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using State = nrhi::ResourceState;

namespace {

// The Henyey-Greenstein asymmetry of the shaft phase.
constexpr float kShaftPhaseG = 0.6f;

// The shafts' pipelines and targets and the handover from the shadow pass, a
// renderer store.
struct VolumetricStore {
  VolumetricHandover handover;  // "GPU Commands" only
  VolumetricState vol;
};

VolumetricStore& Store() { return RendererStore<VolumetricStore>(); }

// Latches the failure, which EnsureVolumetricPipeline tests first, so a broken shader isn't
// compiled and logged again each frame. The constant false result lets a caller return this call
// directly.
bool SetupFailed(const char* reason) {
  QEL_LOG_ERROR(qel::log::core(), "native-scene: volumetric pipeline setup failed ({})", reason);
  Store().vol.setup_failed = true;
  return false;
}

// Clearing `built` together with the pipelines keeps EnsureVolumetricPipeline from reporting
// destroyed objects as ready.
void DropPipelines(nrhi::Device& device) {
  DestroyPostPipelines(device, Store().vol.pipelines);
  Store().vol.built = false;
}

// The store remembers which depth texture the view was made for, and the helper gets that record
// with the texture wanted now.
nrhi::TextureView* EnsureDepthView(nrhi::Device& device, nrhi::Texture* depth) {
  return EnsurePostDepthView(device, kVolumetricDepthViewSlot, depth,
                             Store().vol.depth_view_target);
}

}  // namespace

VolumetricHandover& VolumetricPassHandover() { return Store().handover; }
const VolumetricState& VolumetricPassState() { return Store().vol; }

VolumetricInputs VolumetricInputsOf(const FrameScene& scene, bool atlas_drawn) {
  VolumetricInputs in;
  // Both conditions are needed: valid rows alone don't mean that the atlas was drawn this frame.
  in.shadow_valid = atlas_drawn && scene.shadow_rows_valid;
  // Haze follows the frame's fog: a scene with distance fog has a colour
  // to tint it with.
  in.haze = true;
  // Takes x, y and z of shadow row 6 as the sun direction and fog floats 4 to 6 as the colour.
  for (int i = 0; i < 3; ++i) {
    in.sun_dir[i] = scene.shadow_rows[6][i];
    in.fog_color[i] = scene.fog[4 + i];
  }
  // May be zero or negative here; ApplyVolumetricPass substitutes 2.5 in that case.
  in.exposure = scene.shadow_rows[10][0];
  return in;
}

PostSize ShaftPlaneSize(PostSize output, std::int32_t divisor_setting) {
  // Adding n - 1 before the integer division rounds up: a width of 1921 with n = 2 gives 1922 / 2
  // = 961, so the last odd column keeps a texel. An empty output would give 0, which the max
  // raises to 1.
  const std::uint32_t n = static_cast<std::uint32_t>(std::clamp(divisor_setting, 2, 8));
  return {std::max<std::uint32_t>(1, (output.width + n - 1) / n),
          std::max<std::uint32_t>(1, (output.height + n - 1) / n)};
}

// Reduces the 4 x 8 matrix [m | identity] until its left half is the identity, which leaves the
// inverse in the right half. The work is done in double precision, and `out` is written only on
// success, so a caller's initial contents survive a false result.
bool InvertMatrixGaussJordan(const float (&m)[16], float (&out)[16]) {
  double a[4][8];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      a[r][c] = m[r * 4 + c];
      a[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  }
  for (int i = 0; i < 4; ++i) {
    int pivot = i;
    for (int r = i + 1; r < 4; ++r) {
      if (std::fabs(a[r][i]) > std::fabs(a[pivot][i])) pivot = r;
    }
    // NaN fails here too.
    if (!(std::fabs(a[pivot][i]) >= 1e-12)) return false;
    // Whole rows of eight are swapped, so the right half follows the same row exchange.
    if (pivot != i) std::swap(a[pivot], a[i]);
    // The reciprocal is taken before the loop because scaling the row overwrites a[i][i] itself.
    const double inv = 1.0 / a[i][i];
    for (double& v : a[i]) v *= inv;
    for (int r = 0; r < 4; ++r) {
      if (r == i) continue;
      // The factor is copied first, since the subtraction sets a[r][i] to about zero when c
      // reaches i and the remaining columns still need the old value.
      const double factor = a[r][i];
      if (factor == 0.0) continue;
      for (int c = 0; c < 8; ++c) a[r][c] -= factor * a[i][c];
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r * 4 + c] = static_cast<float>(a[r][c + 4]);
  }
  return true;
}

bool EnsureVolumetricPipeline(const NativeGuestOutputRenderContext& context) {
  if (Store().vol.setup_failed || !GpuState().hdr_mode || !HdrPassState().layout) return false;
  // The sample count is the cache key because the linearize shader is compiled with VOL_MSAA from
  // 2 samples up. A change, such as 1 to 4, drops the three pipelines and builds them again.
  if (Store().vol.built && Store().vol.key_samples == GpuState().msaa_samples) return true;
  nrhi::Device& device = *context.device;
  DropPipelines(device);
  const nrhi::ShaderDefine msaa_define[] = {{"VOL_MSAA", "1"}, {}};
  nrhi::Shader* vertex =
      CreateProgramShader(device, kPostVertexStage, "hdr.hlsl", "vs_main", nullptr);
  nrhi::Shader* pixels[kVolPipelineCount] = {
      CreateProgramShader(device, kPostPixelStage, "hdr.hlsl", "ps_vol_linearize",
                          GpuState().msaa_samples >= 2 ? msaa_define : nullptr),
      CreateProgramShader(device, kPostPixelStage, "hdr.hlsl", "ps_vol_shafts", nullptr),
      CreateProgramShader(device, kPostPixelStage, "hdr.hlsl", "ps_bloom_up", nullptr),
  };
  // Linear depth needs one full-precision channel; the shaft and tent passes write four half-float
  // channels.
  const auto desc_of = [&](int i) {
    const nrhi::Format color =
        i == kVolLinearize ? nrhi::Format::R32_FLOAT : nrhi::Format::RGBA16_FLOAT;
    return FullScreenPipelineDesc(HdrPassState().layout, vertex, pixels[i], color);
  };
  // A null result means success; otherwise the text names what failed and goes to the log.
  if (const char* failure =
          BuildPostPipelines(device, vertex, pixels, Store().vol.pipelines, desc_of)) {
    return SetupFailed(failure);
  }
  // Set only after the build has succeeded, so the early return above can't accept a partial set.
  Store().vol.built = true;
  Store().vol.key_samples = GpuState().msaa_samples;
  QEL_LOG_INFO(qel::log::core(), "native-scene: volumetric pipeline created (MSAA x{})",
               GpuState().msaa_samples);
  return true;
}

// Works in a fixed order: decide what is wanted, make the targets, compute the constants, draw,
// then publish. Each false return comes before the first write to the handover, which then still
// holds its earlier contents. The return value therefore has to be checked before the handover is
// used.
bool ApplyVolumetricPass(const NativeGuestOutputRenderContext& context, nrhi::Cmd& cmd,
                         const FrameScene& scene, const VolumetricInputs& inputs,
                         const nrhi::Viewport& viewport, const nrhi::ScissorRect& scissor,
                         bool ao_ran, std::uint64_t frame_index) {
  const ShadowTargets& shadow = GpuState().shadow_targets;
  const bool shafts_setting = QEL_FLAG(sorvane_native_render_scene_shafts);
  // Marching samples the blurred atlas with the shadow constants, so the shafts are dropped unless
  // both exist and the atlas is already in the shader-read state. Haze needs none of these.
  const bool shafts_wanted = shafts_setting && inputs.shadow_valid && shadow.frame_constants &&
                             shadow.atlas_blurred_view && shadow.atlas_in_shader_read;
  const bool haze_wanted = inputs.haze && QEL_FLAG(sorvane_native_render_scene_haze);
  if (!(shafts_wanted || haze_wanted) || !GpuState().hdr_plane || !GpuState().hdr_plane_view) {
    return false;
  }
  if (!PostProjectionUsable(scene.proj) || !EnsureVolumetricPipeline(context)) return false;
  nrhi::Device& device = *context.device;

  // The occlusion pass's plane when it ran at this size.
  const PostSize output{context.output_width, context.output_height};
  const SsaoState& ssao = SsaoPassState();
  // The size comparison matters because an occlusion plane left from another output size would not
  // line up with this frame's pixels.
  const bool reuse = ao_ran && ssao.output == output && ssao.linear_depth.texture &&
                     ssao.linear_depth.view;
  nrhi::Texture* depth = GpuState().output_targets.depth;
  nrhi::TextureView* depth_view = nullptr;
  if (!reuse) {
    if (!depth) return false;
    // The recorded size is cleared before the new target is made and set only after that succeeds,
    // so it can't describe a plane that doesn't exist.
    if (!(Store().vol.linear_size == output) || !Store().vol.linear_depth.view) {
      DestroyPostTarget(device, Store().vol.linear_depth);
      Store().vol.linear_size = {};
      if (!CreatePostTarget(device, output, nrhi::Format::R32_FLOAT, Store().vol.linear_depth)) {
        Store().vol.setup_failed = true;
        return false;
      }
      Store().vol.linear_size = output;
    }
    depth_view = EnsureDepthView(device, depth);
    if (!depth_view) {
      Store().vol.setup_failed = true;
      return false;
    }
  }
  // From here on both sources are handled through the same `linear` target; only the linearize
  // draw still depends on `reuse`.
  const PostTarget linear = reuse ? ssao.linear_depth : Store().vol.linear_depth;

  // The shaft planes follow the output at 1/2 to 1/8 of its size.
  const std::int32_t divisor =
      std::clamp(static_cast<std::int32_t>(QEL_FLAG(sorvane_native_render_scene_shafts_res)),
                 std::int32_t{2}, std::int32_t{8});
  // The same clamped divisor is published in vs0[0] below, so the tone map is told the ratio the
  // plane was really made with.
  const PostSize shaft_size = ShaftPlaneSize(output, divisor);
  // Checked only when shafts are wanted, so a haze-only frame creates no shaft planes. A change of
  // output size or of the divisor replaces both planes together.
  if (shafts_wanted && (!(Store().vol.shaft_size == shaft_size) || !Store().vol.shaft_a.view ||
                        !Store().vol.shaft_b.view)) {
    DestroyPostTarget(device, Store().vol.shaft_a);
    DestroyPostTarget(device, Store().vol.shaft_b);
    Store().vol.shaft_size = {};
    if (!CreatePostTarget(device, shaft_size, nrhi::Format::RGBA16_FLOAT, Store().vol.shaft_a) ||
        !CreatePostTarget(device, shaft_size, nrhi::Format::RGBA16_FLOAT, Store().vol.shaft_b)) {
      Store().vol.setup_failed = true;
      return false;
    }
    Store().vol.shaft_size = shaft_size;
  }

  // The sun in the view space the tone map rebuilds from depth.
  float proj_row[4];
  PostProjectionRow(scene.proj, proj_row);
  const float* s = inputs.sun_dir;
  const float* m = scene.view_proj;
  // Transforms the sun as a direction, so the translation row m[12] to m[15] is left out. Columns
  // 0 and 1 give clip x and y, which are divided by the projection terms to get back to view
  // space; column 3 gives the third component.
  float sun_view[3] = {(s[0] * m[0] + s[1] * m[4] + s[2] * m[8]) / proj_row[0],
                       (s[0] * m[1] + s[1] * m[5] + s[2] * m[9]) / proj_row[1],
                       s[0] * m[3] + s[1] * m[7] + s[2] * m[11]};
  const float length =
      std::sqrt(sun_view[0] * sun_view[0] + sun_view[1] * sun_view[1] + sun_view[2] * sun_view[2]);
  // A zero direction is left as it is, because dividing by its length would fill the published row
  // with NaN.
  if (length > 1e-6f) {
    for (float& v : sun_view) v /= length;
  }

  const float f = EnhancedLightingFactor();
  const float exposure = inputs.exposure > 0.0f ? inputs.exposure : 2.5f;
  // Each strength grows with the enhanced lighting factor: at f = 1 haze intensity is scaled by
  // 1.5, haze density by 1.2 and shaft intensity by 1.25, while f = 0 leaves the settings
  // unchanged.
  const float haze_intensity =
      haze_wanted
          ? (1.0f + 0.5f * f) * static_cast<float>(QEL_FLAG(sorvane_native_render_scene_haze_intensity))
          : 0.0f;
  const float haze_density =
      (1.0f + 0.2f * f) * static_cast<float>(QEL_FLAG(sorvane_native_render_scene_haze_density));
  const float shaft_intensity =
      shafts_wanted ? (1.0f + 0.25f * f) *
                          static_cast<float>(QEL_FLAG(sorvane_native_render_scene_shafts_intensity))
                    : 0.0f;

  // A view-projection that can't be inverted cancels only the shafts, which need world positions;
  // the haze rows are still published.
  float inverse[16] = {};
  const bool inverted = InvertMatrixGaussJordan(scene.view_proj, inverse);

  cmd.SetBindingLayout(HdrPassState().layout);
  cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
  // The constants sit in a ring of eight slices, so the offset must follow the frame index: frame
  // 10 reads slice 2. With haze alone the buffer may be absent and the slot is left unset.
  if (shadow.frame_constants) {
    cmd.SetConstantBuffer(kHdrParamShadowConstants, shadow.frame_constants,
                          (frame_index % 8) * kHdrShadowSliceBytes);
  }

  if (!reuse) {
    HdrConstants c;
    std::copy_n(proj_row, 4, c.vp);
    cmd.SetRootConstants(kHdrParamConstants, 32, &c, 0);
    // Depth is made readable only for this draw and then returned to depth-write, the state it is
    // expected in on entry.
    cmd.TransitionTexture(depth, State::kDepthWrite, State::kPixelShaderRead);
    cmd.FlushBarriers();
    cmd.SetViewport(viewport);
    cmd.SetScissor(scissor);
    cmd.SetTextureView(kHdrParamTexture0, depth_view);
    DrawFullScreen(cmd, linear.texture, Store().vol.pipelines[kVolLinearize]);
    cmd.TransitionTexture(depth, State::kPixelShaderRead, State::kDepthWrite);
  }
  // Names render target as the old state for both the reused plane and the own one, so either must
  // arrive in that state. The plane stays shader-readable for the tone map and has to be a render
  // target again before the next pass.
  cmd.TransitionTexture(linear.texture, State::kRenderTarget, State::kPixelShaderRead);
  cmd.FlushBarriers();

  // A map counts only if it exists, is primed or valid, and is already shader-readable; otherwise
  // the white texture fills its slot below, so the shader never samples an unbound view.
  const bool world_valid =
      shadow.world_map_view && shadow.world_map_in_shader_read && shadow.world_map_primed;
  const bool nsm_valid =
      StaticSunMapResults().valid && shadow.static_map_in_shader_read && shadow.static_map_view;
  bool shafts_ran = false;
  if (shafts_wanted && Store().vol.shaft_a.view && Store().vol.shaft_b.view && inverted) {
    HdrConstants c;
    PostSizeRow(c.size, shaft_size);
    c.src[0] = scene.cam[0];
    c.src[1] = scene.cam[1];
    c.src[2] = scene.cam[2];
    c.src[3] = static_cast<float>(QEL_FLAG(sorvane_native_render_scene_shafts_reach));
    c.p0[0] = static_cast<float>(QEL_FLAG(sorvane_native_render_scene_shafts_steps));
    c.p0[2] = kShaftPhaseG;
    c.p1[0] = scene.proj[10];
    c.p1[1] = scene.proj[14];
    // The four rows of the inverse travel in vp, vs0, vs1 and vs2, from which the shader can turn
    // depth back into world positions.
    std::copy_n(inverse, 4, c.vp);
    std::copy_n(inverse + 4, 4, c.vs0);
    std::copy_n(inverse + 8, 4, c.vs1);
    std::copy_n(inverse + 12, 4, c.vs2);
    cmd.SetRootConstants(kHdrParamConstants, 32, &c, 0);
    SetPostViewport(cmd, shaft_size);
    nrhi::TextureView* white = GpuState().white_texture.view;
    cmd.SetTextureView(kHdrParamTexture0 + 1, linear.view);
    cmd.SetTextureView(kHdrParamTexture0 + 2, shadow.atlas_blurred_view);
    cmd.SetTextureView(kHdrParamTexture0 + 3, world_valid ? shadow.world_map_view : white);
    cmd.SetTextureView(kHdrParamTexture0 + 4, nsm_valid ? shadow.static_map_view : white);
    DrawFullScreen(cmd, Store().vol.shaft_a.texture, Store().vol.pipelines[kVolShafts]);
    cmd.TransitionTexture(Store().vol.shaft_a.texture, State::kRenderTarget,
                          State::kPixelShaderRead);
    cmd.FlushBarriers();

    // The tent pass takes the plane size where the march had the camera, so only the first 8
    // constants are sent again.
    PostSizeRow(c.src, shaft_size);
    cmd.SetRootConstants(kHdrParamConstants, 8, &c, 0);
    cmd.SetTextureView(kHdrParamTexture0, Store().vol.shaft_a.view);
    DrawFullScreen(cmd, Store().vol.shaft_b.texture, Store().vol.pipelines[kVolTent]);
    // Plane A returns to render target for the next frame's march, while plane B stays
    // shader-readable for the tone map.
    cmd.TransitionTexture(Store().vol.shaft_a.texture, State::kPixelShaderRead,
                          State::kRenderTarget);
    cmd.TransitionTexture(Store().vol.shaft_b.texture, State::kRenderTarget,
                          State::kPixelShaderRead);
    cmd.FlushBarriers();
    shafts_ran = true;
  }

  VolumetricRows& rows = Store().handover.rows;
  // Starts from zeroed rows so that no value of an earlier frame remains in a field that isn't set
  // below.
  rows = VolumetricRows{};
  std::copy_n(proj_row, 4, rows.vp);
  rows.vs0[0] = static_cast<float>(divisor);
  // The intensity depends on the shafts having been drawn, not merely wanted, so a failed
  // inversion publishes zero and an empty shaft plane.
  rows.vs0[3] = shafts_ran ? shaft_intensity : 0.0f;
  for (int i = 0; i < 3; ++i) {
    // The haze tint is the fog colour already multiplied by exposure; for example 0.2 at an
    // exposure of 2.5 is published as 0.5.
    rows.vs1[i] = exposure * inputs.fog_color[i];
    rows.vs2[i] = sun_view[i];
  }
  rows.vs1[3] = haze_intensity;
  rows.vs2[3] = haze_density;
  Store().handover.shafts_ran = shafts_ran;
  Store().handover.shaft_plane = shafts_ran ? Store().vol.shaft_b : PostTarget{};
  Store().handover.linear_depth = linear;
  Store().handover.linear_depth_valid = true;
  Store().handover.rows_valid = true;

  const std::uint64_t call = ++Store().vol.calls;
  // Logs the first four calls and then each 36000th, enough to see which gate is closed without a
  // line per frame.
  if (call <= 4 || call % 36000 == 0) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: vol2 shafts={} gates[cvar={} shvalid={} atlas={} insrv={}] inv={} "
                 "ws={} nsm={} tex={} tint=({:.3f},{:.3f},{:.3f}) expo={:.2f} "
                 "sunv=({:.2f},{:.2f},{:.2f}) lin={}",
                 shafts_ran, shafts_setting, inputs.shadow_valid,
                 shadow.atlas_blurred_view != nullptr, shadow.atlas_in_shader_read, inverted,
                 world_valid, nsm_valid, Store().vol.shaft_a.view != nullptr, rows.vs1[0],
                 rows.vs1[1], rows.vs1[2], exposure, sun_view[0], sun_view[1], sun_view[2],
                 reuse ? "ao" : "own");
  }
  return true;
}

// Resetting the sizes along with the targets makes the next ApplyVolumetricPass create them anew
// instead of matching a size whose plane is gone.
void DestroyVolumetricResources(nrhi::Device& device) {
  DropPipelines(device);
  DestroyPostTarget(device, Store().vol.linear_depth);
  DestroyPostTarget(device, Store().vol.shaft_a);
  DestroyPostTarget(device, Store().vol.shaft_b);
  Store().vol.linear_size = Store().vol.shaft_size = {};
  DestroyPostDepthView(device, kVolumetricDepthViewSlot, Store().vol.depth_view_target);
}

}  // namespace sorvane::native_scene
