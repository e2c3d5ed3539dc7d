#pragma once

// What the native frame draws over the scene and its post chain: the game's
// captured full-screen popup blur, the game's 2D layer replayed from its
// published draws with movie quads substituted from their YUV planes, the
// VR touch panel (the park editor's radial menu) in each eye and the
// settings menu's backdrop blur.
//
// Threads: the "GPU Commands" thread. The 2D list is copied under its
// publication lock and drawn after; the movie stamps are atomics read by
// the movie yield.

#include <cstdint>
#include <vector>

#include "capture/recording/draw_completion.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

// What the overlay steps of one frame read, and the output state they
// leave.
struct OverlayFrame {
  const qel::graphics::NativeGuestOutputRenderContext* context = nullptr;
  const FrameScene* scene = nullptr;
  std::uint64_t native_frame = 0;
  bool warming = false;
  // The movie yield's decision: the movie is drawn natively this frame,
  // and the native frame it started at (planes uploaded before are stale).
  bool movie_native = false;
  std::uint64_t movie_start_frame = 0;
  // Stereo VR frame: eye width, the eyes' projections (row-major).
  bool vr_stereo = false;
  float eye_width = 0.0f;
  float eye_proj[2][16] = {};
  // The VR views of the frame: each eye's world-to-clip transform
  // (row-major, row vectors), read only while `views_valid`.
  bool views_valid = false;
  float eye_view_proj[2][16] = {};
  // Squeezes the 2D layer on outputs wider than 16:9 (1: none).
  float aspect = 1.0f;
  qel::graphics::nrhi::ResourceState output_state =
      qel::graphics::nrhi::ResourceState::kGuestOutput;
  // The output's shader view (the popup blur reads it).
  qel::graphics::nrhi::TextureView* output_view = nullptr;

  // Out: 2D draws drawn (a per-eye fade counts 2) and movie quads drawn.
  std::uint32_t overlay_draws = 0;
  std::uint32_t video_quads = 0;
};

// The captured popup blur over the whole output, faded in and out.
void DrawScreenBlurOverlay(OverlayFrame& frame);
// The published 2D draws over the output.
void Draw2dOverlayPass(OverlayFrame& frame);
// The same for a list of 2D draws in published form.
void Draw2dOverlayList(OverlayFrame& frame, const std::vector<Draw2dRecord>& draws);
// Whether the VR touch panel is drawn this frame (stereo, 2D pipeline and
// vertex room, not warming).
bool TouchPanelDrawn(const OverlayFrame& frame);
// The touch-panel step: marks whether the panel is drawn this frame,
// publishes the park editor as on screen when it is and `park_ui_passes`
// (the editor's UI passes are on), and draws a valid, open panel after the
// frame's 2D vertices, once per eye with the eye's view-projection
// (identity without valid VR views) and the eye's viewport. Returns the
// mark.
bool DrawTouchPanelPass(OverlayFrame& frame, bool park_ui_passes);
// The settings menu's backdrop blur sigma this frame: the setting while the
// blur is armed, else 0.
double SettingsMenuBlurSigma();

// The smoothed popup blur: kernel scale, tint and the last blur frame
// (scene clock; 0 = never).
struct ScreenBlurState {
  float amount = 0.0f;
  float tint[3] = {1.0f, 1.0f, 1.0f};
  std::int64_t last_ns = 0;
};
ScreenBlurState ReadScreenBlurState();
// One smoothing step at `now_ns` toward `scale` and `fade`.
void StepScreenBlur(ScreenBlurState& state, float scale, const float (&fade)[3],
                    std::int64_t now_ns);

// A 2D draw whose three fetches are a movie frame's Y, U and V planes.
bool IsMovieQuadCandidate(const Draw2dRecord& record);

// Capture-clock stamps of the last movie quad seen and drawn natively
// (-1: never).
std::int64_t LastMovieQuadSeenNs();
std::int64_t LastMovieQuadDrawnNs();

}  // namespace sorvane::native_scene
