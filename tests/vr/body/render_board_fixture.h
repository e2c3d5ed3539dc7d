#pragma once

// The rendered skateboard under test: a finalized frame of the local
// skater set straight into the thread state (as Begin and Finalize leave
// it), a native board capture, the board's published mapping and the
// frame scenes that draw it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "render_body_fixture.h"
#include "scene/frame/frame_scene.h"
#include "vr/body/board/render_board.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_thread_state.h"

namespace sorvane::vr::body_ik::test {

// The board draw of the local skater: a MeshContext and its board model.
inline constexpr std::uint32_t kBoardCtx = 0x40060000;
inline constexpr std::uint32_t kBoardMesh = 0x40070000;

// A rotation of `angle` radians about the world Y axis at (x, y, z).
inline Matrix YawAt(float angle, float x, float y, float z) {
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  Matrix m = Translation(x, y, z);
  m.m[0] = c;
  m.m[2] = -s;
  m.m[8] = s;
  m.m[10] = c;
  return m;
}

inline float MaxDifference(const Matrix& a, const Matrix& b) {
  float worst = 0.0f;
  for (int i = 0; i < 16; ++i) worst = std::fmax(worst, std::fabs(a.m[i] - b.m[i]));
  return worst;
}

inline float PositionDistance(const Matrix& a, const Matrix& b) {
  const float dx = a.m[12] - b.m[12], dy = a.m[13] - b.m[13], dz = a.m[14] - b.m[14];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

inline Matrix Mul(const Matrix& a, const Matrix& b) { return native_scene::MulMatrix4x4(a, b); }

inline Matrix Inverse(const Matrix& m) {
  Matrix out = kIdentityMatrix;
  EXPECT_TRUE(native_scene::InvertMatrix4x4(m, out));
  return out;
}

// The game's own pose of board part k: each part at its own place and
// turn, so a wrong re-basing shows in every element.
inline Matrix NativePart(std::uint32_t k) {
  return YawAt(0.1f * static_cast<float>(k) + 0.2f, 0.3f + 0.05f * static_cast<float>(k), 0.1f,
               -0.2f + 0.02f * static_cast<float>(k));
}

class RenderBoardTest : public RenderBodyTest {
 protected:
  void SetUp() override {
    RenderBodyTest::SetUp();
    PublishBoardMapping(kBoardCtx, kBoardMesh, {0, 1, 2, 3, 4, 5, 6});
  }

  // A fresh frame of the local skater as Finalize leaves it, with the
  // pelvis last set.
  void FinalizedFrame(bool on_foot = false) {
    ResetBodyFrameState(State());
    BodyFrameState& f = Frame();
    f.active = true;
    f.finalized = true;
    f.local_entity = kSkater;
    f.on_foot = on_foot;
    f.tracking.worldScale = 1.0f;
    if (pelvis_valid_) {
      f.native_bone[1] = pelvis_;
      f.native_bone_valid[1] = true;
    }
  }
  // The drawn pelvis (native bone 1) of this and the later frames.
  void SetPelvis(const Matrix& pelvis) {
    pelvis_ = pelvis;
    pelvis_valid_ = true;
    Frame().native_bone[1] = pelvis;
    Frame().native_bone_valid[1] = true;
  }

  // The native capture of the local skater's board, `age_ns` old; parts
  // listed in `missing` are not present.
  void CaptureNativeBoard(std::int64_t age_ns = 0,
                          std::initializer_list<std::uint32_t> missing = {}) {
    std::lock_guard lock(BoardOwnershipMutex());
    BoardOwnershipState& s = BoardOwnership();
    s.capture_entity = kSkater;
    for (std::uint32_t k = 0; k < kBoardParts; ++k) {
      s.native_part[k] = NativePart(k);
      s.native_part_present[k] = true;
    }
    for (std::uint32_t k : missing) s.native_part_present[k] = false;
    s.capture_time_ns = static_cast<std::uint64_t>(fake_.now_ns - age_ns);
  }

  // The board draw: seven slots, slot k of part k, each at `root` moved
  // by the part's native offset.
  static native_scene::DrawItem BoardDraw(const Matrix& root) {
    std::vector<float> rows(12 * kBoardParts);
    const Matrix native_inverse = Inverse(NativePart(0));
    for (std::uint32_t k = 0; k < kBoardParts; ++k) {
      MatrixToPaletteRows(Mul(Mul(NativePart(k), native_inverse), root), rows.data() + 12 * k);
    }
    return Item(kBoardCtx, kBoardMesh, rows);
  }
  static FrameScene SceneWith(std::initializer_list<native_scene::DrawItem> items) {
    FrameScene scene;
    for (const native_scene::DrawItem& item : items) scene.items.push_back(item);
    return scene;
  }

  // One output frame: a finalized frame, then the board's preparation.
  void Frame60(const FrameScene& scene, bool found = true, bool on_foot = false) {
    fake_.AdvanceNs(16'666'667);
    FinalizedFrame(on_foot);
    PrepareRenderSkateboard(scene, found, on_foot, nullptr);
  }

  static RenderBoardState& Board() { return State().render_board; }

  // The source of the last "VRBOARD render" line.
  std::string LastSource() {
    std::string source;
    for (const auto& line : log_.lines()) {
      const std::string& text = line.message;
      const auto at = text.find("VRBOARD render: ");
      if (at == std::string::npos) continue;
      const auto src = text.find("src=", at);
      source = text.substr(src + 4, text.find(' ', src) - src - 4);
    }
    return source;
  }
  int RenderLines() { return log_.Count("VRBOARD render: "); }

 private:
  Matrix pelvis_ = kIdentityMatrix;
  bool pelvis_valid_ = false;
};

}  // namespace sorvane::vr::body_ik::test
