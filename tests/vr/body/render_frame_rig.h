#pragma once

// One output frame of the render-owned body over the standard skater rig
// (its arms along the standard chains), as the game and the renderer make
// it: guest passes of the game's palette fill the guest handoff, then the
// renderer's frame runs on the calling thread in its order: Begin, the
// capture of each body draw's palette, the riding board frame, Finalize
// with the follow and both arms, the read-outs, the board's preparation
// and Apply on a copy of each body draw's palette.
//
// The host table is the caller's (the fake host in the tests, the
// benchmark's own); the rig only reads and writes guest memory and the
// body's records. The body draws are read back from the rig's instance
// records: one draw per part MeshContext, keyed as the sample capture
// keys its bone remaps, each drawing the game's palette of its bones.

#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qel_test/guest_address_space.h"
#include "scene/frame/frame_scene.h"
#include "skater_rig.h"
#include "vr/body/board/render_board.h"
#include "vr/body/board/riding_board_frame.h"
#include "vr/body/board/riding_camera_offset.h"
#include "vr/body/board/riding_stance.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/guest_pass.h"
#include "vr/body/palette_patches.h"
#include "vr/body/render/render_apply.h"
#include "vr/body/render/render_begin.h"
#include "vr/body/render/render_finalize.h"
#include "vr/body/render/render_frame.h"
#include "vr/body/render/render_palette.h"
#include "vr/body/render/torso_head_follow.h"

namespace sorvane::vr::body_ik::test {

class RenderFrameRig {
 public:
  static constexpr std::uint32_t kBones = 131;
  static constexpr std::uint32_t kWorldOffset = 352;
  // The board the skater rides: one draw of seven parts, slot k part k.
  static constexpr std::uint32_t kBoardCtx = 0x40060000;
  static constexpr std::uint32_t kBoardMesh = 0x40070000;

  struct Draw {
    std::uint32_t entity = 0;
    std::uint32_t model = 0;
    std::vector<float> rows;             // 12 floats a slot
    std::vector<std::uint32_t> sources;  // the source bone of each slot
  };

  // What one output frame gave.
  struct FrameResult {
    bool begun = false;
    bool finalized = false;
    bool root_delta = false;
    bool body_state = false;
    Matrix root_delta_matrix = kIdentityMatrix;
    Matrix body_state_matrix = kIdentityMatrix;
    // The shoulder lead read-out, which only updates the stance.
    bool camera_delta = false;
    float camera_delta_value[3] = {1.0f, 1.0f, 1.0f};
    std::uint32_t applied_draws = 0;
  };

  explicit RenderFrameRig(qel::test::GuestAddressSpace& guest, std::uint32_t own_vertices = 2)
      : guest_(guest), rig_(guest) {
    rig_.AddStandardSkater(SkaterArms::kAlongChains, own_vertices);
    rig_.Finish();
    WriteGuestMatrix(guest_, SkaterRig::kOwner + kWorldOffset, kIdentityMatrix);
    rig_.WritePalette(GamePalette());
  }

  SkaterRig& rig() { return rig_; }

  // The palette the game computes: the body a little off the origin.
  static std::vector<Matrix> GamePalette() {
    std::vector<Matrix> palette(kBones, kIdentityMatrix);
    for (std::uint32_t b = 0; b < kBones; ++b) {
      palette[b].m[12] = 0.002f * static_cast<float>(b);
      palette[b].m[13] = 0.5f;
    }
    return palette;
  }

  // One hooked call of the game's bone transforms: the pass, then the
  // restore of the palette after the game's routine.
  void GuestPass() {
    const BoneTransformPatchList list =
        BeginBoneTransforms(guest_.base(), rig_.instances(), rig_.count(), SkaterRig::kPalette,
                            rig_.source_tables(), SkaterRig::kOwner);
    ApplyBoneTransformPatches(guest_.base(), list);
  }

  // The body draws of the skater, read from its instance records with the
  // game's palette.
  void BuildDraws() {
    draws_.clear();
    scene_.items.clear();
    const std::vector<Matrix> palette = GamePalette();
    for (std::uint32_t i = 0; i < rig_.count(); ++i) {
      const std::uint32_t model = guest_.Read32(rig_.instances() + 40 * i);
      const std::uint32_t key = guest_.Read32(rig_.instances() + 40 * i + 4);
      const std::uint32_t sources = guest_.Read32(rig_.source_tables() + 4 * i);
      const std::uint32_t parts = guest_.Read32(model + 36);
      const std::uint32_t part_count = guest_.Read16(model + 50);
      const std::uint32_t bones = guest_.Read16(model + 52);
      std::vector<float> rows(12 * bones);
      std::vector<std::uint32_t> slot_sources(bones);
      for (std::uint32_t j = 0; j < bones; ++j) {
        const std::uint32_t s = guest_.Read32(sources + 4 * j);
        slot_sources[j] = s;
        MatrixToPaletteRows(s < palette.size() ? palette[s] : kIdentityMatrix,
                            rows.data() + 12 * j);
      }
      for (std::uint32_t t = 0; t < part_count; ++t) {
        const std::uint32_t context = guest_.Read32(parts + 8 * t);
        draws_.push_back({key & ~3u, context & ~3u, rows, slot_sources});
      }
    }
  }
  const std::vector<Draw>& draws() const { return draws_; }

  // The game's board under the skater's feet: its mapping, the native
  // capture of the local skater's board and the scene's board draw with
  // its root at `root`, each part a few centimetres further along.
  void PlaceBoard(const Matrix& root, std::int64_t now_ns) {
    BoardMapping mapping;
    mapping.entity = kBoardCtx;
    for (std::uint32_t k = 0; k < kBoardParts; ++k) {
      mapping.part[k] = static_cast<std::uint8_t>(k);
      mapping.source_palette_index[k] = static_cast<std::uint16_t>(140 + k);
    }
    mapping.slot_count = kBoardParts;
    scene_.items.clear();
    board_draw_.ctx = kBoardCtx;
    board_draw_.mesh = kBoardMesh;
    board_draw_.bones.assign(12 * kBoardParts, 0.0f);
    std::lock_guard lock(BoardOwnershipMutex());
    BoardOwnershipState& s = BoardOwnership();
    s.board_mappings[kBoardMesh] = mapping;
    s.capture_entity = SkaterRig::kOwner;
    for (std::uint32_t k = 0; k < kBoardParts; ++k) {
      Matrix part = root;
      part.m[12] += 0.03f * static_cast<float>(k);
      s.native_part[k] = part;
      s.native_part_present[k] = true;
      MatrixToPaletteRows(part, board_draw_.bones.data() + 12 * k);
    }
    s.capture_time_ns = static_cast<std::uint64_t>(now_ns);
  }

  // One output frame of the render-owned body. The copies of the body
  // draws' palettes that Apply wrote are kept in applied().
  FrameResult RunFrame(const Matrix& anchor, bool on_foot, bool prepare_board = true) {
    FrameResult r;
    if (scene_.items.empty()) BuildScene();
    const FrameScene& scene = scene_;
    SetLocalSkaterRenderFlags(!on_foot, !on_foot);
    r.begun = BeginRenderOwnedUpperBodyInternal(anchor, true, on_foot);
    if (r.begun) {
      for (const Draw& d : draws_) {
        CaptureRenderPalette(d.entity, d.model, d.rows.data(),
                             static_cast<std::uint32_t>(d.rows.size() / 12));
      }
      UpdateRenderOwnedBody(scene);
      r.finalized = FinalizeRenderOwnedUpperBodyInternal();
      if (r.finalized) {
        r.root_delta = ReadRenderRootDelta(&r.root_delta_matrix);
        r.body_state = ReadRenderBodyState(&r.body_state_matrix);
        r.camera_delta = GetRenderOwnedRightShoulderLeadCameraDelta(r.camera_delta_value);
      }
    }
    if (prepare_board) PrepareRenderSkateboard(scene, true, on_foot, nullptr);
    applied_.resize(draws_.size());
    for (std::size_t i = 0; i < draws_.size(); ++i) {
      applied_[i].assign(draws_[i].rows.begin(), draws_[i].rows.end());
      r.applied_draws +=
          ApplyRenderOwnedUpperBodyInternal(draws_[i].entity, draws_[i].model, applied_[i].data(),
                                            static_cast<std::uint32_t>(applied_[i].size() / 12))
              ? 1u
              : 0u;
    }
    return r;
  }
  const std::vector<std::vector<float>>& applied() const { return applied_; }

  // Where a controller of `side` (0 left) reaches in the world, turned a
  // little: seven tenths of the way from the shoulder to the wrist that
  // the last Finalize left with the arms untracked, and a little lower, so
  // that the elbow bends.
  static Matrix ReachTarget(int side) {
    static constexpr std::uint32_t kShoulder[2] = {13, 9};
    static constexpr std::uint32_t kHand[2] = {16, 12};
    const std::array<float, 3> s = GetRenderBonePosition(kShoulder[side]);
    const std::array<float, 3> w = GetRenderBonePosition(kHand[side]);
    const float a = side == 0 ? 0.4f : -0.3f;
    Matrix m = kIdentityMatrix;
    m.m[0] = std::cos(a);
    m.m[2] = -std::sin(a);
    m.m[8] = std::sin(a);
    m.m[10] = std::cos(a);
    m.m[12] = s[0] + 0.7f * (w[0] - s[0]);
    m.m[13] = s[1] + 0.7f * (w[1] - s[1]) - 0.05f;
    m.m[14] = s[2] + 0.7f * (w[2] - s[2]);
    return m;
  }

 private:
  // The frame scene the renderer draws: the body draws, then the board.
  void BuildScene() {
    scene_.items.clear();
    for (const Draw& d : draws_) {
      native_scene::DrawItem item;
      item.ctx = d.entity;
      item.mesh = d.model;
      item.bones = d.rows;
      scene_.items.push_back(std::move(item));
    }
    if (!board_draw_.bones.empty()) scene_.items.push_back(board_draw_);
  }

  qel::test::GuestAddressSpace& guest_;
  SkaterRig rig_;
  std::vector<Draw> draws_;
  native_scene::DrawItem board_draw_;
  FrameScene scene_;
  std::vector<std::vector<float>> applied_;
};

}  // namespace sorvane::vr::body_ik::test
