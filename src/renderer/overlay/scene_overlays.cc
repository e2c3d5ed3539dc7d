/*
 * Draws the layers that go over a frame's output: a smoothed full-screen blur, the published 2D
 * draws with movie quads fed from Y, U and V textures, and the VR touch panel. The three passes
 * share one OverlayFrame and move the output through MoveOutput, which keeps its tracked state
 * right for whichever pass comes next. The 2D list and the panel write to the same ring region
 * through one cursor, overlay_ring_used, so the panel's vertices follow those already there. The
 * blur's smoothing state and the movie stamps and counters outlive the frame in
 * SceneOverlaysStore.
 */
#include "renderer/overlay/scene_overlays.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "capture/capture_stats.h"
#include "capture/hooks/scene_switch.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/binding_layouts.h"
#include "renderer/gpu_state.h"
#include "renderer/hooks/vr_frame_views.h"
#include "renderer/overlay/overlay_draw.h"
#include "renderer/overlay/overlay_textures.h"
#include "renderer/overlay/radial_menu.h"
#include "renderer/overlay/radial_menu_overlay.h"
#include "renderer/overlay/touch_panel.h"
#include "renderer/renderer_state_owner.h"
#include "scene/overlay_publication.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using State = nrhi::ResourceState;

namespace {

constexpr std::uint32_t kParamConstants = kSceneParamConstants;
constexpr std::uint32_t kParamTexture0 = kSceneParamDiffuse;
// A blur that was off this long fades in from nothing.
constexpr std::int64_t kBlurRestartNs = 250'000'000;
// Seconds. A 50 ms step closes about 63% of the gap to the target, and a 250 ms step, the longest
// that does not restart, about 99%.
constexpr double kBlurTimeConstant = 0.05;
constexpr std::uint32_t kMaxMovieTriples = 4;
constexpr std::uint32_t kMinMoviePlane = 32;
constexpr std::uint32_t kVideoFlag = 0x2;
constexpr std::uint32_t kBracketSourceStride = 24;

// The screen blur and the movie plane's stamps and counters, a renderer store.
struct SceneOverlaysStore {
  ScreenBlurState blur_state;  // "GPU Commands" only

  std::atomic<std::int64_t> movie_seen_ns{-1};
  std::atomic<std::int64_t> movie_drawn_ns{-1};
  // These three counters keep counting past their log limits; only the messages are thinned out.
  std::atomic<std::uint64_t> plane_failures{0};
  std::atomic<std::uint64_t> bracket_fallbacks{0};
  std::atomic<std::uint64_t> skipped_video_quads{0};
  std::atomic<bool> movie_native_logged{false};
};

SceneOverlaysStore& Store() { return RendererStore<SceneOverlaysStore>(); }

// The low 13 bits hold the width minus one and the next 13 the height minus one. In 0x59E4FF they
// are 0x4FF and 0x2CF, which gives 1280 x 720. A zero word means 1 x 1, not an empty texture.
std::uint32_t Width(std::uint32_t size_word) { return (size_word & 0x1FFFu) + 1; }
std::uint32_t Height(std::uint32_t size_word) { return ((size_word >> 13) & 0x1FFFu) + 1; }
// Odd sizes may be halved down or up: for 721 both 360 and 361 pass, for 720 only 360.
bool HalfOf(std::uint32_t half, std::uint32_t full) {
  return half == full / 2 || half == (full + 1) / 2;
}

// The barrier's source state comes from output_state, so moving the output elsewhere without
// updating that field would give the next barrier a wrong source.
void MoveOutput(nrhi::Cmd& cmd, OverlayFrame& frame, State to) {
  if (frame.output_state == to) return;
  cmd.TransitionTexture(frame.context->output, frame.output_state, to);
  frame.output_state = to;
}

nrhi::Viewport FullViewport(const OverlayFrame& frame) {
  return {0.0f,
          0.0f,
          static_cast<float>(frame.context->output_width),
          static_cast<float>(frame.context->output_height),
          0.0f,
          1.0f};
}
nrhi::ScissorRect FullScissor(const OverlayFrame& frame) {
  return {0, 0, static_cast<std::int32_t>(frame.context->output_width),
          static_cast<std::int32_t>(frame.context->output_height)};
}

// Viewport and scissor are set with the target because the blur alternates between popup-sized
// targets and the full output. No depth target is bound.
void BindTarget(nrhi::Cmd& cmd, nrhi::Texture* target, const nrhi::Viewport& viewport,
                const nrhi::ScissorRect& scissor) {
  cmd.SetRenderTargets(target, nullptr);
  cmd.SetViewport(viewport);
  cmd.SetScissor(scissor);
}

// Draws a single triangle without binding a vertex buffer. The texture and constant slots belong
// to scene_layout, which the caller has to bind first.
void Fullscreen(nrhi::Cmd& cmd, nrhi::Pipeline* pipeline, nrhi::TextureView* source,
                const float (&constants)[8]) {
  cmd.SetPipeline(pipeline);
  cmd.SetTextureView(kParamTexture0, source);
  cmd.SetRootConstants(kParamConstants, 8, constants, 0);
  cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
  cmd.Draw(3, 0);
}

// The movie triples of one frame, by Y address.
struct MovieTriple {
  std::uint32_t y_address = 0;
  MoviePlaneViews views;
  // A false result is kept too, so an address that failed is not resolved again this frame.
  bool ok = false;
};

struct MovieFrame {
  MovieTriple triples[kMaxMovieTriples];
  std::uint32_t count = 0;
  // Points into the fixed array above, so it stays valid as triples are added, but a copy of this
  // struct would still point into the original.
  const MovieTriple* last_good = nullptr;
};

// Resolves the three planes of `record`; false when one is unusable.
bool ResolvePlanes(const Draw2dRecord& record, std::uint64_t start_frame, MoviePlaneViews& out) {
  // Collected locally, so `out` is written only when all three planes are usable.
  nrhi::TextureView* views[3] = {};
  for (int plane = 0; plane < 3; ++plane) {
    std::uint32_t words[6];
    std::memcpy(words, record.fetch + 6 * plane, sizeof(words));
    const TextureEntry* entry = Resolve2dTexture(words, true, false);
    // Getting the shared white texture back counts as not ready, since it holds no movie plane.
    // With a movie start at frame 100, a plane uploaded at 99 is refused and one at 100 passes.
    if (!entry || entry == &GpuState().white_texture || !entry->view ||
        entry->upload_frame < start_frame) {
      return false;
    }
    views[plane] = entry->view;
  }
  out = {views[0], views[1], views[2]};
  return true;
}

// The planes a movie quad is drawn with, or null (not drawn).
const MoviePlaneViews* SubstituteMovie(const OverlayFrame& frame, const Draw2dRecord& record,
                                       MovieFrame& movies, bool candidate) {
  const std::uint32_t y_address = record.fetch[1] & 0xFFFFF000u;
  if (candidate) {
    for (std::uint32_t i = 0; i < movies.count; ++i) {
      if (movies.triples[i].y_address == y_address) {
        // A later quad with the same Y address takes the first one's result, good or bad, without
        // resolving its own U and V.
        return movies.triples[i].ok ? &movies.triples[i].views : nullptr;
      }
    }
    if (movies.count >= kMaxMovieTriples) return nullptr;
    // The slot is taken before the planes are resolved, so a failed triple also uses up one of the
    // four.
    MovieTriple& triple = movies.triples[movies.count++];
    triple.y_address = y_address;
    triple.ok = ResolvePlanes(record, frame.movie_start_frame, triple.views);
    if (!triple.ok) {
      if (Store().plane_failures.fetch_add(1, std::memory_order_relaxed) < 8) {
        QEL_LOG_INFO(qel::log::core(), "native-scene: FMV plane triple resolve FAILED (y={:08X})",
                     record.fetch[1]);
      }
      return nullptr;
    }
    movies.last_good = &triple;
    return &triple.views;
  }
  // A quad without planes of its own can only borrow from a triple resolved earlier in the same
  // list, so before the first good one it is not drawn.
  if (!movies.last_good) return nullptr;
  if (Store().bracket_fallbacks.fetch_add(1, std::memory_order_relaxed) < 4) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: FMV bracket fallback served a quad (no readable YUV triple on "
                 "it)");
  }
  return &movies.last_good->views;
}

}  // namespace

// The step is 1 - exp(-dt / 0.05), which makes the fade speed independent of the frame rate. At
// 16.7 ms it is about 0.28, so from 0 toward 2.0 the amount goes to 0.57 and then 0.97.
void StepScreenBlur(ScreenBlurState& state, float scale, const float (&fade)[3],
                    std::int64_t now_ns) {
  // A zero last_ns counts as a one second gap, which is over the limit and sends the first blur
  // down the restart path.
  double dt = state.last_ns == 0 ? 1.0 : static_cast<double>(now_ns - state.last_ns) * 1e-9;
  if (dt > static_cast<double>(kBlurRestartNs) * 1e-9) {
    state.amount = 0.0f;
    state.tint[0] = state.tint[1] = state.tint[2] = 1.0f;
    // A zero dt makes the step zero, so the restart frame itself has amount 0 and a white tint;
    // the fade begins with the next step.
    dt = 0.0;
  }
  state.last_ns = now_ns;
  const float step = static_cast<float>(1.0 - std::exp(dt / -kBlurTimeConstant));
  state.amount += (scale - state.amount) * step;
  for (int i = 0; i < 3; ++i) state.tint[i] += (fade[i] - state.tint[i]) * step;
}

// Draws the output into popup[0], filters it into popup[1] and back, then draws the result over
// the output. Both popup textures are expected as render targets on entry and are returned to that
// state, so an exit added midway would break the next frame's barriers.
void DrawScreenBlurOverlay(OverlayFrame& frame) {
  BlurOutlineTargets& blur = GpuState().blur_outline;
  nrhi::TextureView* output_view = frame.output_view;
  // The negated comparison also turns away a NaN scale. Leaving here does not touch last_ns, so
  // frames without blur build up the gap that makes StepScreenBlur restart.
  if (!(frame.scene->blur_scale > 0.0f) || !GpuState().pso_down || !GpuState().pso_blur ||
      !GpuState().pso_blit || !blur.popup[0] || !blur.popup[1] || !output_view) {
    return;
  }
  StepScreenBlur(Store().blur_state, frame.scene->blur_scale, frame.scene->blur_fade,
                 SceneClockNs());
  const auto& ctx = *frame.context;
  nrhi::Cmd& cmd = *ctx.cmd;
  const float amount = Store().blur_state.amount;
  const float* tint = Store().blur_state.tint;

  cmd.SetBindingLayout(GpuState().scene_layout);
  // The first draw samples the output and the last one draws over it, so it becomes readable here
  // and a render target again before the blit.
  MoveOutput(cmd, frame, State::kPixelShaderRead);
  cmd.FlushBarriers();
  const nrhi::Viewport popup_viewport{0.0f,
                                      0.0f,
                                      static_cast<float>(BlurOutlineTargets::kPopupWidth),
                                      static_cast<float>(BlurOutlineTargets::kPopupHeight),
                                      0.0f,
                                      1.0f};
  const nrhi::ScissorRect popup_scissor{0, 0, BlurOutlineTargets::kPopupWidth,
                                        BlurOutlineTargets::kPopupHeight};
  BindTarget(cmd, blur.popup[0], popup_viewport, popup_scissor);
  const float down[8] = {1.0f / static_cast<float>(ctx.output_width),
                         1.0f / static_cast<float>(ctx.output_height),
                         0.0f,
                         0.0f,
                         1.0f,
                         1.0f,
                         0.0f,
                         0.0f};
  Fullscreen(cmd, GpuState().pso_down, output_view, down);

  cmd.TransitionTexture(blur.popup[0], State::kRenderTarget, State::kPixelShaderRead);
  cmd.FlushBarriers();
  BindTarget(cmd, blur.popup[1], popup_viewport, popup_scissor);
  // The two filter passes differ in the direction held by the first two constants, (1, 0) here and
  // (0, 1) in the next, and in which popup texture they read.
  const float across[8] = {1.0f, 0.0f, amount, 0.0f, tint[0], tint[1], tint[2], 1.0f};
  Fullscreen(cmd, GpuState().pso_blur, blur.popup_views[0], across);

  // The roles swap: popup[1] was just written and is read next, while popup[0] is written again. A
  // texture cannot be sampled while it is the bound target.
  cmd.TransitionTexture(blur.popup[0], State::kPixelShaderRead, State::kRenderTarget);
  cmd.TransitionTexture(blur.popup[1], State::kRenderTarget, State::kPixelShaderRead);
  cmd.FlushBarriers();
  BindTarget(cmd, blur.popup[0], popup_viewport, popup_scissor);
  const float down_pass[8] = {0.0f, 1.0f, amount, 0.0f, tint[0], tint[1], tint[2], 1.0f};
  Fullscreen(cmd, GpuState().pso_blur, blur.popup_views[1], down_pass);

  cmd.TransitionTexture(blur.popup[1], State::kPixelShaderRead, State::kRenderTarget);
  cmd.TransitionTexture(blur.popup[0], State::kRenderTarget, State::kPixelShaderRead);
  MoveOutput(cmd, frame, State::kRenderTarget);
  cmd.FlushBarriers();
  BindTarget(cmd, ctx.output, FullViewport(frame), FullScissor(frame));
  const float blit[8] = {};
  Fullscreen(cmd, GpuState().pso_blit, blur.popup_views[0], blit);
  cmd.TransitionTexture(blur.popup[0], State::kPixelShaderRead, State::kRenderTarget);
}

// Judges by the fetch words alone and resolves no texture. A 1280 x 720 Y plane with 640 x 360 U
// and V planes passes the size tests; three planes of equal size do not.
bool IsMovieQuadCandidate(const Draw2dRecord& record) {
  const std::uint32_t* y = record.fetch;
  const std::uint32_t* u = record.fetch + 6;
  const std::uint32_t* v = record.fetch + 12;
  for (const std::uint32_t* plane : {y, u, v}) {
    if ((plane[0] & 3u) != 2u) return false;
  }
  const std::uint32_t ya = y[1] & 0xFFFFF000u;
  const std::uint32_t ua = u[1] & 0xFFFFF000u;
  const std::uint32_t va = v[1] & 0xFFFFF000u;
  // The addresses must differ pairwise, so one texture bound to several slots is not taken for a
  // movie.
  if (va == 0 || ya == ua || ya == va || ua == va) return false;
  const std::uint32_t yw = Width(y[2]);
  const std::uint32_t yh = Height(y[2]);
  if (yw < kMinMoviePlane || yh < kMinMoviePlane) return false;
  // Compares both 13-bit size fields at once, so V needs no check of its own against Y.
  if ((u[2] & 0x3FFFFFFu) != (v[2] & 0x3FFFFFFu)) return false;
  return HalfOf(Width(u[2]), yw) && HalfOf(Height(u[2]), yh);
}

void Draw2dOverlayPass(OverlayFrame& frame) {
  // Tested before the list is fetched, so a frame that cannot draw does not ask for it.
  if (!GpuState().pso_2d || !GpuState().overlay_ring.buffer || !GpuState().overlay_ring.mapped) {
    return;
  }
  Draw2dOverlayList(frame, Published2dDraws());
}

void Draw2dOverlayList(OverlayFrame& frame, const std::vector<Draw2dRecord>& draws) {
  UploadRing& ring = GpuState().overlay_ring;
  if (!GpuState().pso_2d || !ring.buffer || !ring.mapped || draws.empty()) return;

  const auto& ctx = *frame.context;
  nrhi::Cmd& cmd = *ctx.cmd;
  OverlayDrawContext draw;
  draw.cmd = &cmd;
  draw.buffer = ring.buffer;
  draw.mapped = ring.mapped;
  // Each frame slot writes to its own slice of the ring; slot 1 starts at kSliceSize.
  draw.region_offset = std::uint64_t{GpuState().frame_slot} * UploadRing::kSliceSize;
  draw.cursor = &GpuState().overlay_ring_used;
  draw.fade = frame.aspect;
  draw.stereo = frame.vr_stereo;
  std::memcpy(draw.eye_proj, frame.eye_proj, sizeof(draw.eye_proj));
  draw.eye_width = frame.eye_width;
  draw.output_height = static_cast<float>(ctx.output_height);
  draw.full_viewport = FullViewport(frame);
  draw.full_scissor = FullScissor(frame);

  cmd.SetBindingLayout(GpuState().scene_layout);
  MoveOutput(cmd, frame, State::kRenderTarget);
  cmd.FlushBarriers();
  BindTarget(cmd, ctx.output, draw.full_viewport, draw.full_scissor);
  cmd.SetPipeline(GpuState().pso_2d);

  MovieFrame movies;
  // When this is false each record takes the plain path, even one that looks like a movie quad.
  const bool substitute = frame.movie_native && GpuState().pso_video;
  std::uint32_t video_drawn = 0;
  for (const Draw2dRecord& record : draws) {
    const bool candidate = substitute && IsMovieQuadCandidate(record);
    const bool bracket = substitute && !candidate && record.zero == kBracketSourceStride &&
                         (record.pass_mask & kVideoFlag) != 0;
    if (!candidate && !bracket) {
      Emit2dOverlayDraw(draw, record, nullptr);
      continue;
    }
    // Stamped before the planes are looked up, so a movie whose quads are being skipped still
    // counts as seen. movie_drawn_ns moves only after a quad was really drawn.
    Store().movie_seen_ns.store(CaptureClockNs(), std::memory_order_relaxed);
    const MoviePlaneViews* planes = SubstituteMovie(frame, record, movies, candidate);
    if (!planes) {
      const std::uint64_t n = Store().skipped_video_quads.fetch_add(1, std::memory_order_relaxed);
      // Logs n = 0 to 7, then 512, 1024 and so on.
      if (n < 8 || n % 512 == 0) {
        QEL_LOG_INFO(qel::log::core(),
                     "native-scene: video quad skipped (planes not ready, y={:08X}, "
                     "movie_sub={}) (n={})",
                     record.fetch[1], substitute ? 1 : 0, n);
      }
      continue;
    }
    // The counter is compared around the call so that a quad that added no draw is not counted,
    // and one that added several counts once.
    const std::uint32_t before = draw.draws;
    Emit2dOverlayDraw(draw, record, planes);
    if (draw.draws != before) ++video_drawn;
  }
  frame.overlay_draws += draw.draws;
  frame.video_quads += video_drawn;
  if (video_drawn > 0) {
    Store().movie_drawn_ns.store(CaptureClockNs(), std::memory_order_relaxed);
    if (!Store().movie_native_logged.exchange(true, std::memory_order_relaxed)) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: FMV rendering NATIVELY (movie-quad YUV substitution)");
    }
  }
}

// The answer depends on overlay_ring_used at the time of the call. Asked before the frame's 2D
// vertices are written, it could promise room that they then take.
bool TouchPanelDrawn(const OverlayFrame& frame) {
  return frame.vr_stereo && GpuState().pso_2d && !frame.warming && GpuState().overlay_ring.buffer &&
         GpuState().overlay_ring.mapped &&
         GpuState().overlay_ring_used + kRadialMenuReserveBytes <= kOverlayRegionBytes;
}

// The mark and the editor flag are written before ReadTouchPanelState because the read picks up
// both; in the other order it would work with the previous values. The result is the mark, so it
// is true even when a closed menu draws nothing.
bool DrawTouchPanelPass(OverlayFrame& frame, bool park_ui_passes) {
  const bool drawn = TouchPanelDrawn(frame);
  SetTouchPanelVisible(drawn);
  PublishParkUiActive(drawn && park_ui_passes);
  const TouchPanelRead panel = ReadTouchPanelState();
  if (!drawn || !panel.valid) return drawn;
  const std::vector<OverlayVertex> vertices = BuildTouchPanelGeometry(panel.state);
  const std::uint64_t bytes = vertices.size() * sizeof(OverlayVertex);
  UploadRing& ring = GpuState().overlay_ring;
  // TouchPanelDrawn only tested for a fixed reserve; here the real mesh size is checked before
  // anything is written to the ring.
  if (vertices.empty() || !ring.mapped || !GpuState().white_texture.view ||
      GpuState().overlay_ring_used + bytes > kOverlayRegionBytes) {
    return drawn;
  }

  const auto& ctx = *frame.context;
  nrhi::Cmd& cmd = *ctx.cmd;
  OverlayDrawContext draw;
  draw.cmd = &cmd;
  draw.buffer = ring.buffer;
  draw.mapped = ring.mapped;
  draw.region_offset = std::uint64_t{GpuState().frame_slot} * UploadRing::kSliceSize;
  draw.cursor = &GpuState().overlay_ring_used;
  draw.stereo = true;
  for (int eye = 0; eye < 2; ++eye) {
    // Without valid views the panel's world positions go straight to clip
    // space rather than through a stale or zero eye transform.
    const float* m = frame.views_valid ? frame.eye_view_proj[eye] : kIdentityMatrix.m;
    // The vertices are in world space, so this field carries a full view-projection here, while
    // the 2D list fills it with the projection alone.
    std::memcpy(draw.eye_proj[eye], m, sizeof(draw.eye_proj[eye]));
  }
  draw.eye_width = frame.eye_width;
  draw.output_height = static_cast<float>(ctx.output_height);
  draw.full_viewport = FullViewport(frame);
  draw.full_scissor = FullScissor(frame);
  cmd.SetBindingLayout(GpuState().scene_layout);
  MoveOutput(cmd, frame, State::kRenderTarget);
  cmd.FlushBarriers();
  BindTarget(cmd, ctx.output, draw.full_viewport, draw.full_scissor);
  DrawOverlayMeshPerEye(draw, vertices, GpuState().white_texture.view);
  frame.overlay_draws += draw.draws;
  return drawn;
}

double SettingsMenuBlurSigma() {
  return IsSettingsMenuBlurArmed() ? QEL_FLAG(sorvane_menu_blur_sigma) : 0.0;
}

// Copies the state without a lock, so it belongs on the thread that steps the blur.
ScreenBlurState ReadScreenBlurState() { return Store().blur_state; }

std::int64_t LastMovieQuadSeenNs() { return Store().movie_seen_ns.load(std::memory_order_relaxed); }
std::int64_t LastMovieQuadDrawnNs() {
  return Store().movie_drawn_ns.load(std::memory_order_relaxed);
}

}  // namespace sorvane::native_scene
