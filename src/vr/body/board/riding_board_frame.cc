// The riding board frame of the local skater: the frame of the board it
// stands on as the renderer draws it this output frame, with its inverse,
// for the riding torso follow and the stance ("GPU Commands" thread,
// between the palette capture and Finalize).

#include "vr/body/board/riding_board_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "renderer/hooks/matrix.h"
#include "scene/frame/frame_scene.h"
#include "vr/body/board_mappings.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_thread_state.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr std::uint32_t kPaletteRowFloats = 12;
constexpr std::uint8_t kBoardRootPart = 0;

// Slot `slot` of a palette draw, or the world matrix of a palette-less one.
bool BoardCandidate(const native_scene::DrawItem& item, std::uint32_t slot, Matrix* out) {
  if (!item.bones.empty()) {
    if (item.bones.size() < std::size_t{kPaletteRowFloats} * (slot + 1)) return false;
    const float* rows = item.bones.data() + kPaletteRowFloats * slot;
    for (std::uint32_t k = 0; k < kPaletteRowFloats; ++k) {
      if (!std::isfinite(rows[k])) return false;
    }
    *out = PaletteRowsToMatrix(rows);
    return true;
  }
  std::memcpy(out->m, item.world, sizeof(out->m));
  return IsAffineMatrix(*out);
}

}  // namespace

void UpdateRenderOwnedBody(const FrameScene& scene) {
  BodyThreadState& state = ThreadBodyState();
  RidingBoardFrame& board = state.board_frame;
  board.valid = false;
  if (!state.frame.active || state.frame.on_foot) {
    ResetRidingBoardFrame(board);
    return;
  }
  if (board.entity != state.frame.local_entity) {
    ResetRidingBoardFrame(board);
    board.entity = state.frame.local_entity;
  }

  // The first single-slot board draw wins; failing one, the first root
  // slot of a multi-slot board draw.
  bool taken = false;
  bool taken_single = false;
  Matrix frame = kIdentityMatrix;
  BoardMapping mapping;
  for (const native_scene::DrawItem& item : scene.items) {
    if (!LookupBoardMapping(item.ctx, item.mesh, &mapping)) continue;
    const bool single = mapping.slot_count == 1;
    const std::uint32_t slots = std::min(mapping.slot_count, kMaxDrawSlots);
    for (std::uint32_t i = 0; i < slots; ++i) {
      if (mapping.part[i] != kBoardRootPart) continue;
      if (taken_single || (!single && taken)) continue;
      Matrix candidate;
      if (!BoardCandidate(item, i, &candidate)) continue;
      frame = candidate;
      taken = true;
      taken_single = single;
    }
  }
  if (!taken) return;
  Matrix inverse;
  if (!native_scene::InvertMatrix4x4(frame, inverse)) return;
  board.matrix = frame;
  board.inverse = inverse;
  board.valid = true;
}

}  // namespace sorvane::vr::body_ik
