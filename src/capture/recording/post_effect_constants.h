#pragma once

// The constants of the game's own post-effect passes (the final visual
// effects pass, bloom and depth of field, motion blur, the combining pass,
// a fisheye pass), captured when the draw completion meets a draw whose
// shader is one of them, so that the native renderer's post-processing can
// match the game's.
//
// Threads: the game's render thread captures; the scene assembly copies the
// records on the same thread at frame end. The records are written without
// a lock; the pass cache has its own mutex.

#include <cstdint>

#include "capture/recording/render_state_notes.h"

namespace sorvane::native_scene {

// Passes by shader name: 0 "postfx_visualfxPS", 1
// "bloom_dof_motionblur_dof_dowsample", 2 "bloom_dof_tap9dofMotionBlur", 3
// "bloom_dof_tap9dofPS", 4 "postfx_uberPS", 5 "postfx_basictex_fisheye".
inline constexpr int kPfxPassCount = 6;

// The captured constants of one pass, in host order.
struct PfxConstantRecord {
  float pixel[32][4] = {};        // pixel constants c0..c31
  float vertex[8][4] = {};        // vertex constants c0..c7
  std::uint32_t fetch[8][6] = {};  // the fetch-state block's fetch constants 0..7
  std::int64_t captured_ns = -1;  // CaptureClockNs of the last pixel capture; -1 before
  std::uint8_t vertex_captured = 0;
};

// Record `pass` (0..5).
const PfxConstantRecord& PfxConstants(int pass);

// The pass whose text the shader object's name (its first 111 characters)
// contains, the first of the list above that matches; -1 for none or an
// object below 0x10000. Cached for the first 4096 objects.
int PfxPassOfShader(const std::uint8_t* base, std::uint32_t shader_object);

// Captures into the record of the pass of `vs_obj`, else of `ps_obj`
// (nothing when neither is a pass): for the vertex stage c0..c7 of `block`
// and the vertex flag; for the pixel stage c0..c31 of `block`, the fetch
// constants at `fetch_state` + 0x480 when `fetch_state` is non-zero, and
// the capture time. A block that cannot be read captures nothing. Logs the
// first capture of each pass and stage.
void CapturePfxConstants(const std::uint8_t* base, std::uint32_t block, std::uint32_t fetch_state,
                         ShaderStage stage);

// Record `pass` to write (tests of the scene assembly's freshness rule).
PfxConstantRecord& PfxConstantsForTesting(int pass);

}  // namespace sorvane::native_scene
