// The local skater's bones as the renderer draws them this output frame,
// read from its body palettes through each draw's bone remap ("GPU
// Commands" thread, between Begin and Finalize).

#include "vr/body/render/render_palette.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/bone_remap.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr std::uint32_t kPaletteRowFloats = 12;

bool HasMappedSlot(const BoneRemap& remap) {
  return std::any_of(std::begin(remap.source), std::end(remap.source),
                     [](std::uint16_t s) { return s < kMaxSourceBones; });
}

bool AllFinite(const float* rows) {
  return std::all_of(rows, rows + kPaletteRowFloats, [](float v) { return std::isfinite(v); });
}

}  // namespace

// The first draw that delivers a bone in a frame wins: the body's draws
// share their bones, and a later draw of the same bone adds nothing.
void CaptureRenderPalette(std::uint32_t ctx, std::uint32_t mesh, const float* palette_rows,
                          std::uint32_t bone_count) {
  BodyFrameState& frame = ThreadBodyState().frame;
  if (bone_count == 0 || !palette_rows || !frame.active) return;
  BoneRemap remap;
  if (!LookupBoneRemap(ctx, mesh, &remap) || !HasMappedSlot(remap)) return;
  const std::uint32_t slots = std::min(bone_count, kMaxDrawSlots);
  for (std::uint32_t j = 0; j < slots; ++j) {
    const std::uint32_t s = remap.source[j];
    if (s >= kMaxSourceBones || frame.native_bone_valid[s]) continue;
    const float* rows = palette_rows + kPaletteRowFloats * j;
    if (!AllFinite(rows)) continue;
    frame.native_bone[s] = PaletteRowsToMatrix(rows);
    frame.native_bone_valid[s] = true;
  }
}

}  // namespace sorvane::vr::body_ik
