// The renderer's per-draw board lookups: the rendered board's part
// matrices for a board draw's palette and its root for the draw's world.
// They read only the calling thread's board record, so another thread than
// the one that prepared the board sees its own, empty, copy.

#include "vr/body/board/render_board_lookup.h"

#include <cstdint>

#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/bone_remap.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr std::uint32_t kPaletteRowFloats = 12;

const BoardMapping* CachedMapping(const RenderBoardState& board, std::uint32_t entity,
                                  std::uint32_t model) {
  const auto it = board.mapping_cache.find(RemapKey(entity, model));
  return it == board.mapping_cache.end() ? nullptr : &it->second;
}

}  // namespace

bool WriteRenderBoardPartsToPalette(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                                    std::uint32_t bone_count) {
  if (!palette_rows) return false;
  const RenderBoardState& board = ThreadBodyState().render_board;
  const BoardMapping* mapping = CachedMapping(board, ctx, mesh);
  if (!mapping) return false;
  const std::uint32_t slots = mapping->slot_count;
  // A draw carries at most 128 slots; a larger count is no mapping of ours.
  if (slots > bone_count || slots > kMaxDrawSlots) return false;
  // Every slot is checked before any is written: a palette half from the
  // rendered board and half from the capture would draw a torn board.
  for (std::uint32_t j = 0; j < slots; ++j) {
    const std::uint8_t part = mapping->part[j];
    if (part >= kBoardParts || !board.part_valid[part]) return false;
  }
  for (std::uint32_t j = 0; j < slots; ++j) {
    MatrixToPaletteRows(board.part_matrix[mapping->part[j]], palette_rows + kPaletteRowFloats * j);
  }
  return true;
}

bool GetRenderBoardRootMatrix(std::uint32_t ctx, std::uint32_t mesh, Matrix* out) {
  if (!out) return false;
  const RenderBoardState& board = ThreadBodyState().render_board;
  if (!board.part_valid[0] || !CachedMapping(board, ctx, mesh)) return false;
  *out = board.part_matrix[0];
  return true;
}

}  // namespace sorvane::vr::body_ik
