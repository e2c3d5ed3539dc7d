#pragma once

// The render side of the body under test: the fake host with a valid head,
// the stream ready, a captured guest handoff, and the builders of the test
// draws the frame calls take (bone remaps, board mappings, palettes).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_host.h"
#include "qel_test/log_capture.h"
#include "scene/frame/frame_scene.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_state.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/bone_remap.h"
#include "vr/body/guest/guest_handoff.h"
#include "vr/body/render/render_begin.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik::test {

inline constexpr std::uint32_t kSkater = 0x40040000;
inline constexpr std::uint32_t kOtherSkater = 0x40050000;

inline Matrix Translation(float x, float y, float z) {
  Matrix m = kIdentityMatrix;
  m.m[12] = x;
  m.m[13] = y;
  m.m[14] = z;
  return m;
}

inline bool SameMatrix(const Matrix& a, const Matrix& b) {
  return std::equal(std::begin(a.m), std::end(a.m), std::begin(b.m));
}

// A palette of the given bone matrices, 12 floats each.
inline std::vector<float> Palette(std::initializer_list<Matrix> bones) {
  std::vector<float> rows(12 * bones.size());
  std::size_t j = 0;
  for (const Matrix& m : bones) MatrixToPaletteRows(m, rows.data() + 12 * j++);
  return rows;
}

// Publishes one bone remap per (entity, model, slot sources).
struct RemapRow {
  std::uint32_t entity;
  std::uint32_t model;
  std::vector<std::uint16_t> sources;
};
inline void PublishRemaps(std::initializer_list<RemapRow> rows) {
  HeadSlotMaskMap masks;
  BoneRemapMap remaps;
  SampleSourceSet sources;
  for (const RemapRow& row : rows) {
    BoneRemap remap;
    for (std::size_t j = 0; j < row.sources.size(); ++j) remap.source[j] = row.sources[j];
    remaps[RemapKey(row.entity, row.model)] = remap;
  }
  PublishSampleMaps(masks, remaps, sources);
}

// A board mapping of `model` drawn as `entity`, with one part per slot.
inline void PublishBoardMapping(std::uint32_t entity, std::uint32_t model,
                                std::initializer_list<std::uint8_t> parts) {
  BoardMapping mapping;
  mapping.entity = entity;
  std::uint32_t j = 0;
  for (std::uint8_t part : parts) {
    mapping.part[j] = part;
    mapping.source_palette_index[j] = static_cast<std::uint16_t>(100 + j);
    ++j;
  }
  mapping.slot_count = j;
  std::lock_guard lock(BoardOwnershipMutex());
  BoardOwnership().board_mappings[model] = mapping;
}

inline native_scene::DrawItem Item(std::uint32_t ctx, std::uint32_t mesh, std::vector<float> bones,
                                   const Matrix& world = kIdentityMatrix) {
  native_scene::DrawItem item;
  item.ctx = ctx;
  item.mesh = mesh;
  item.bones = std::move(bones);
  std::copy(std::begin(world.m), std::end(world.m), item.world);
  return item;
}

// A guest handoff of `entity` as the VR-owned upper body leaves it.
inline void PutHandoff(std::uint32_t entity) {
  std::lock_guard lock(HandoffMutex());
  GuestBodyHandoff& h = GuestHandoff();
  h.entity = entity;
  h.valid = true;
  h.anchor_captured = true;
  h.reference = Translation(0.0f, 1.0f, 0.0f);
  h.reference_point[1] = 1.0f;
}

class RenderBodyTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetBodyStateForTesting();
    fake_.snapshot.headValid = true;
    StreamState().scene_ready.store(true);
    PutHandoff(kSkater);
  }
  void TearDown() override { ResetBodyStateForTesting(); }

  static bool Begin(bool found = true, bool on_foot = true,
                    const Matrix& anchor = Translation(0.0f, 1.6f, 0.0f)) {
    return BeginRenderOwnedUpperBodyInternal(anchor, found, on_foot);
  }
  static BodyThreadState& State() { return ThreadBodyState(); }
  static BodyFrameState& Frame() { return ThreadBodyState().frame; }

  int Calls(const std::string& name) {
    auto lock = fake_.Lock();
    return static_cast<int>(std::count(fake_.calls.begin(), fake_.calls.end(), name));
  }

  FakeHost fake_;
  qel::test::LogCapture log_;
};

}  // namespace sorvane::vr::body_ik::test
