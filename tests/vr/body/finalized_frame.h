#pragma once

// A frame of the render-owned body as Finalize leaves it, for the
// operations that run after it: the real Begin for the fixture's handoff,
// the local skater's draws published with their bone remaps and their
// palettes captured through CaptureRenderPalette, then what Finalize
// writes set by the test: solved bones (each a drawn bone times a delta of
// the test's own), `root_delta` and the finalized flag.
//
// The drawn pose turns every bone a little about the vertical and places it
// up the body, so that inverses and products of the test's references are
// not trivial.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "render_body_fixture.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/bone_remap.h"
#include "vr/body/render/render_palette.h"

namespace sorvane::vr::body_ik::test {

inline constexpr std::uint32_t kBodyModel = 0x41000000;
inline constexpr std::uint32_t kArmModel = 0x41000100;

inline Matrix RotationX(float a) {
  Matrix m = kIdentityMatrix;
  m.m[5] = std::cos(a);
  m.m[6] = std::sin(a);
  m.m[9] = -std::sin(a);
  m.m[10] = std::cos(a);
  return m;
}

inline Matrix RotationY(float a) {
  Matrix m = kIdentityMatrix;
  m.m[0] = std::cos(a);
  m.m[2] = -std::sin(a);
  m.m[8] = std::sin(a);
  m.m[10] = std::cos(a);
  return m;
}

inline Matrix Mul(const Matrix& a, const Matrix& b) { return native_scene::MulMatrix4x4(a, b); }

inline Matrix Inverse(const Matrix& m) {
  Matrix out = kIdentityMatrix;
  EXPECT_TRUE(native_scene::InvertMatrix4x4(m, out));
  return out;
}

// p·M for an affine M.
inline void Map(const float p[3], const Matrix& m, float out[3]) {
  for (int c = 0; c < 3; ++c) {
    out[c] = p[0] * m.m[c] + p[1] * m.m[4 + c] + p[2] * m.m[8 + c] + m.m[12 + c];
  }
}

// The drawn pose of source bone `b`.
inline Matrix NativePose(std::uint32_t b) {
  Matrix m = RotationY(0.05f * static_cast<float>(b % 13));
  m.m[12] = 0.01f * static_cast<float>(b % 29) - 0.1f;
  m.m[13] = 0.012f * static_cast<float>(b);
  m.m[14] = 0.003f * static_cast<float>(b % 17);
  return m;
}

// A solve's delta for bone `b`, different for neighbouring bones: a small
// turn about x and a shift of a few centimetres.
inline Matrix SolveDelta(std::uint32_t b) {
  Matrix m = RotationX(0.03f * static_cast<float>(b % 7 + 1));
  m.m[12] = 0.004f * static_cast<float>(b % 5 + 1);
  m.m[13] = -0.003f * static_cast<float>(b % 3 + 1);
  m.m[14] = 0.002f * static_cast<float>(b % 4);
  return m;
}

// One draw of the local skater: slot j stands for `sources[j]`.
struct DrawRow {
  std::uint32_t model;
  std::vector<std::uint16_t> sources;
};

// Every source index 0..count-1 in slot order.
inline std::vector<std::uint16_t> SourceRange(std::uint16_t first, std::uint16_t count) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t j = 0; j < count; ++j) out.push_back(static_cast<std::uint16_t>(first + j));
  return out;
}

// The palette of a draw in its drawn pose.
inline std::vector<float> DrawPalette(const std::vector<std::uint16_t>& sources) {
  std::vector<float> rows(12 * sources.size());
  for (std::size_t j = 0; j < sources.size(); ++j) {
    MatrixToPaletteRows(sources[j] < kMaxSourceBones ? NativePose(sources[j]) : kIdentityMatrix,
                        rows.data() + 12 * j);
  }
  return rows;
}

class FinalizedFrameTest : public RenderBodyTest {
 protected:
  // Publishes the draws' remaps as the sample capture does, with weights
  // and hand slots.
  static void PublishDraws(std::initializer_list<DrawRow> draws) {
    HeadSlotMaskMap masks;
    BoneRemapMap remaps;
    SampleSourceSet sources;
    for (const DrawRow& d : draws) {
      BoneRemap remap;
      HeadSlotMask mask;
      BuildPartRemap(d.sources.data(), static_cast<std::uint32_t>(d.sources.size()), &remap,
                     &mask);
      remaps[RemapKey(kSkater, d.model)] = remap;
    }
    PublishSampleMaps(masks, remaps, sources);
  }

  // Begin for the fixture's handoff, then the capture of each draw's
  // palette in the drawn pose.
  static void BeginAndCapture(std::initializer_list<DrawRow> draws, bool on_foot = true) {
    ASSERT_TRUE(Begin(true, on_foot));
    for (const DrawRow& d : draws) {
      const std::vector<float> rows = DrawPalette(d.sources);
      CaptureRenderPalette(kSkater, d.model, rows.data(),
                           static_cast<std::uint32_t>(d.sources.size()));
    }
  }

  // Finalize's outputs: solved bone b = drawn bone b · SolveDelta(b) for
  // every listed bone, a root delta, the finalized flag.
  static void FinishAsFinalize(std::initializer_list<std::uint32_t> solved) {
    BodyFrameState& f = Frame();
    for (std::uint32_t b : solved) Solve(b, SolveDelta(b));
    f.root_delta = Mul(Translation(0.0f, 0.05f, 0.0f), RotationY(0.2f));
    f.root_delta_valid = true;
    f.finalized = true;
  }

  static void Solve(std::uint32_t b, const Matrix& delta) {
    BodyFrameState& f = Frame();
    ASSERT_TRUE(f.native_bone_valid[b]) << b;
    f.solved_bone[b] = Mul(f.native_bone[b], delta);
    f.solved_bone_valid[b] = true;
  }

  // The reference move of a point from drawn bone `b` to its solved pose.
  static void Moved(const float p[3], std::uint32_t b, float out[3]) {
    const BodyFrameState& f = Frame();
    const Matrix& chosen = f.solved_bone_valid[b] ? f.solved_bone[b] : f.native_bone[b];
    float local[3];
    Map(p, Inverse(f.native_bone[b]), local);
    Map(local, chosen, out);
  }
};

}  // namespace sorvane::vr::body_ik::test
