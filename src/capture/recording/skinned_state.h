#pragma once

// Skinned-state capture: the bone palette of a skinned draw, checked
// against the mesh itself, and the world of a garment the game draws rigid.
//
// The caller has a candidate first palette register b (FindPaletteRegister,
// vertex_constants.h). The capture skins six sample vertices with it,
// projects them with the view-projection in c0..c3 and keeps b only when
// they land on screen with the mesh's size, else it tries the other known
// layouts (palette_scoring.h). It then copies the palette into the item and
// captures its character lighting. Garments (`ropa`) drawn rigid carry
// their world in the register bank c188..c190 (or c191..c193) or take it
// from their owner entity (entity_identity.h); the portrait render-to-
// texture views are refused.
//
// Every register read and every vertex sample is a guarded read: a block
// or a buffer that cannot be read refuses the capture. A refusal leaves the
// item as the caller passed it.
//
// Threads: the game's render thread; the counters are atomic.

#include <atomic>
#include <cstdint>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// Floats of a captured palette: 252 registers of four from the palette's
// first register; those past c255 are zero.
inline constexpr std::uint32_t kPaletteFloats = 1008;

// Captures the item's palette (or, for a rigid garment, its world) and its
// character lighting; false, the item unchanged, when refused.
bool CaptureSkinnedState(const std::uint8_t* base, std::uint32_t vs, std::uint32_t b,
                         CapturedItem& item);

// A perspective view whose horizontal and vertical scales differ by less
// than a factor 1.2 (1.44 |c0.xyz|² > |c1.xyz|²): the square portrait
// views, not the widescreen main view. Never an orthographic c3 =
// (0, 0, 0, 1); false when c0..c3 cannot be read or are out of range.
bool IsAuxPerspectivePass(const std::uint8_t* base, std::uint32_t vs);

// The first palette register that fits the item: b itself, a corrected one,
// or (when `strict`) b on looser terms; 0 for none. b unchanged when the
// item cannot be tested (no blend elements, too few vertices, an
// out-of-range view-projection, samples that do not decode).
std::uint32_t RefinePaletteBase(const std::uint8_t* base, std::uint32_t vs, std::uint32_t b,
                                const CapturedItem& item, bool strict);

// The six samples moved by the rows c(r)..c(r + 2) and projected: tight ×
// 16 / 6 (tight: |x'| and |y'| at most 1.5 max(|w'|, 1)); -1 when the item
// cannot be tested. `all_in` (when given): all six wide (w' > 0, within 6).
int ScoreBankRows(const std::uint8_t* base, std::uint32_t vs, std::uint32_t r,
                  const CapturedItem& item, bool* all_in = nullptr);

// Reads c(r)..c(r + 2) into `rows`; true when all three are plausible
// matrix rows (IsPlausibleMatrixRow).
bool ReadPlausibleRows(const std::uint8_t* base, std::uint32_t vs, std::uint32_t r,
                       float (&rows)[12]);

// Whether the item's own palette keeps 32 even samples within max(2 + d,
// 6 d) of each other (d the bounding-box diagonal); true, `extent` 0, when
// the item cannot be tested. `extent` gets the skinned extent.
bool SkinnedExtentPlausible(const std::uint8_t* base, const CapturedItem& item, float& extent);

struct SkinnedCaptureStats {
  std::atomic<std::uint64_t> bases_corrected{0};         // b + 1 taken in place of b
  std::atomic<std::uint64_t> refused{0};                 // skinned captures refused
  std::atomic<std::uint64_t> garments_relaxed{0};        // garments accepted by the relaxed tests
  std::atomic<std::uint64_t> garments_rigid{0};          // garments made rigid from their bank
  std::atomic<std::uint64_t> aux_pass_refusals{0};       // thins its log
  std::atomic<std::uint64_t> garment_diagnostics{0};     // thins its log
  std::atomic<std::uint64_t> relaxed_accepts{0};         // thins its log
};
SkinnedCaptureStats& skinned_capture_stats();

}  // namespace sorvane::native_scene
