#pragma once

// One 2D overlay draw of the game's published 2D list: its vertices into the
// frame's 2D region of the overlay ring, its texture through the 2D texture
// resolver (or a movie frame's three planes), its constants and its draw,
// once, or once per eye for a full-screen black fade in a stereo frame.
//
// Threads: the "GPU Commands" thread, like `gpu_state`.

#include <cstdint>

#include "capture/recording/draw_completion.h"
#include "qel/graphics/native_rhi.h"
#include "renderer/overlay/overlay_textures.h"

namespace sorvane::native_scene {

// The 2D region of one frame in the overlay ring.
inline constexpr std::uint32_t kOverlayRegionBytes = 1u << 20;
inline constexpr std::uint32_t kOverlayVertexStride = 28;
// The 2D constants: the record's 36 floats and the shader's row 9.
inline constexpr std::uint32_t kOverlayConstantCount = 40;

// What the draws of one 2D pass share.
struct OverlayDrawContext {
  qel::graphics::nrhi::Cmd* cmd = nullptr;
  // The overlay ring, its mapping and this frame's region in it; `*cursor`
  // is the bytes already used in the region (splines, earlier draws).
  qel::graphics::nrhi::Buffer* buffer = nullptr;
  std::uint8_t* mapped = nullptr;
  std::uint64_t region_offset = 0;
  std::uint32_t* cursor = nullptr;
  // Scales the projection's first row (a wide output's pillarbox) and is
  // the shader's clip extent when not 1.
  float fade = 1.0f;
  // Stereo frame: only full-black fades draw, once per eye, with the eye's
  // projection (row-major, row vectors on the left).
  bool stereo = false;
  float eye_proj[2][16] = {};
  float eye_width = 0.0f;
  float output_height = 0.0f;
  qel::graphics::nrhi::Viewport full_viewport;
  qel::graphics::nrhi::ScissorRect full_scissor;
  // Drawn overlay draws (a per-eye fade counts 2).
  std::uint32_t draws = 0;
};

// Viewport (e W, 0, W, H) and scissor (e W, 0, (e + 1) W, H) of eye `eye`,
// W the per-eye width and H the output height.
void SetEyeViewport(qel::graphics::nrhi::Cmd& cmd, int eye, float eye_width, float output_height);

// Emits `record` (published form: stride 28, host vertices). With `planes`
// it samples the movie planes through the video pipeline.
void Emit2dOverlayDraw(OverlayDrawContext& context, const Draw2dRecord& record,
                       const MoviePlaneViews* planes);

// The 40 constants of `record` for the fade multiplier (no per-eye rows).
void Overlay2dConstants(const Draw2dRecord& record, float fade, float (&out)[40]);
// The colour multiplier (row 8) is exactly (0, 0, 0, 1).
bool IsFullBlackQuad(const Draw2dRecord& record);

// 2D draws dropped because the frame's region was full.
std::uint64_t Dropped2dDraws();

}  // namespace sorvane::native_scene
