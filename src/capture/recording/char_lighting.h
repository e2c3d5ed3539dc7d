#pragma once

// Character lighting: at the draw of a character item the game has set the
// pixel constants that light it (a light direction, a key colour, an
// exposure, eight rows of lighting coefficients and a few scalars of the
// character's family). The capture checks that they look like character
// lighting of the item's family and copies them into the item's
// `char_lighting` block, so that the native renderer lights the item as the
// game does; the last block of every mesh is kept for the frames that
// capture none.
//
// The block, 18 registers of four floats, all zero until captured: r0 light
// (w a family scalar), r1 key colour and exposure, r2 ambient terms, r3 a
// constant term, r4..r11 the eight rows, r12 and r13 two tint vectors, r14
// (x blend, y the family captured as, > 0 once captured, z alpha layer,
// w a family-2 scalar), r15..r17 the extended block of families 1 and 2.
//
// Threads: the game's render thread captures; the last-lighting map and the
// character scale triple are written only there and read by the scene
// assembly on the same thread at frame end, so they take no lock. The
// counters are atomic. Every register read is guarded: a pixel-constant
// block that cannot be read captures nothing.

#include <atomic>
#include <cstdint>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// The probe of one family's light, key and exposure registers (each number
// plus `variant`, 0 or 1) in the pixel-constant block `ps`: the light
// c(d).xyz below 4 in magnitude with |c(d).w| below 1, the exposure c(e).z,
// the key c(k).xyz in [0, 64), 0.25 < |light|² < 2.25 and 0.25 < exposure
// < 16. False at the first failed test (or an unreadable block); the
// outputs hold what was read up to then.
bool ProbeCharLightRows(const std::uint8_t* base, std::uint32_t ps, std::uint32_t family,
                        std::uint32_t variant, float (&light)[3], float& exposure,
                        float (&key)[3]);

// Captures the item's character lighting from the current pixel-constant
// block (render_state_notes.h). Nothing for family 0 or no block. A
// refused capture leaves the item as it was.
void CaptureCharLighting(const std::uint8_t* base, CapturedItem& item);

// A hair item's tint: c17.xyz each in [0, 4] sets `palette_anchor` to
// (c17.xyz, 1); otherwise it stays.
void CaptureHairTint(const std::uint8_t* base, CapturedItem& item);

// The opacity the renderer draws the item with, 0..1: its served `fade`
// (at most 1) for a character family, narrowed by the captured alpha row
// of families 4, 5 and 7; with no fade, 1 unless lighting was captured,
// then the captured alpha row.
float EffectiveItemFade(const CapturedItem& item);

// The last block captured for `mesh`; false when there is none.
bool LastCharLighting(std::uint32_t mesh, float (&block)[18][4]);

// The character scale triple of the last family-2 capture that carried one,
// with the scene frame number of its capture; `valid` false before.
struct CharScaleTriple {
  float scale[3] = {};
  std::uint64_t scene_frame = 0;
  bool valid = false;
};
CharScaleTriple LastCharScaleTriple();

struct CharLightingStats {
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<std::uint64_t> captures{0};
  std::atomic<std::uint64_t> rejections{0};  // thins the rejection log
};
CharLightingStats& char_lighting_stats();

}  // namespace sorvane::native_scene
