// Body render frame: one output frame of the render-owned body on the
// skater rig's scene, riding its board (Begin, the capture of both body
// draws' palettes, the riding board frame, Finalize with the torso and head
// follow and both arm solves, the read-outs, Apply on a copy of each body
// draw's palette), against a by-hand baseline that copies the draw
// palettes into a 512-bone table, solves both arms with the law of cosines,
// turns their chains and writes the palettes back. A program figure: the
// executable links the program's VR body folder; the rig and the frame
// driver come from the body's tests.
//
// The host table gives steady tracking with both controllers within reach
// and a clock that moves 11 ms a frame; no diagnostics folder is set.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "body_bench_host.h"
#include "capture/guest/guarded_guest_read.h"
#include "qel_bench/figure.h"
#include "qel_test/guest_address_space.h"
#include "render_frame_rig.h"
#include "renderer/hooks/matrix.h"
#include "vr/body/body.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/guest/guest_handoff.h"
#include "vr/body/host_calls.h"
#include "vr/body/render_stream_state.h"

namespace qel::bench {
namespace {

namespace body = sorvane::vr::body_ik;
using sorvane::native_scene::Matrix;
using sorvane::native_scene::MulMatrix4x4;

constexpr std::int64_t kFrameNs = 11'000'000;
constexpr std::int32_t kChains[2][7] = {{13, 75, 14, 76, 77, 15, 16}, {9, 71, 10, 72, 73, 11, 12}};

using namespace body_host;

Matrix TurnY(float a) {
  Matrix m = sorvane::vr::kIdentityMatrix;
  m.m[0] = std::cos(a);
  m.m[2] = -std::sin(a);
  m.m[8] = std::sin(a);
  m.m[10] = std::cos(a);
  return m;
}

struct Rig {
  qel::test::GuestAddressSpace guest;
  body::test::RenderFrameRig frame{guest};
  body::HostCalls host;
  Matrix anchor = MulMatrix4x4(TurnY(0.3f), Translation(0.06f, 0.0f, 0.1f));
  std::array<float, 3> target[2] = {};
  bool ready = false;  // a frame finalizes and both hands reach

  Rig() {
    sorvane::native_scene::InstallGuardedReadHandler();
    InstallBodyBenchHost(host, true);
    body::StreamState().scene_ready.store(true);

    tracking.headValid = true;
    tracking.gameCameraFresh = true;
    tracking.worldScale = 1.0f;
    tracking.headPose = MulMatrix4x4(TurnY(3.14159265f), Translation(0.0f, 0.86f, 0.0f));

    for (int pass = 0; pass < 4; ++pass) {
      frame.GuestPass();
      clock_ns += kFrameNs;
    }
    {
      std::lock_guard lock(body::HandoffMutex());
      if (!body::GuestHandoff().valid || !body::GuestHandoff().anchor_captured) return;
    }
    frame.BuildDraws();
    frame.PlaceBoard(Translation(0.044f, 0.42f, 0.0f), clock_ns);

    // A frame with the arms untracked, then both controllers within reach.
    if (!Frame().finalized) return;
    const Matrix to_tracking = Inverse(body::ThreadBodyState().frame.anchor);
    tracking.leftHandValid = true;
    tracking.rightHandValid = true;
    for (int side = 0; side < 2; ++side) {
      const Matrix world = body::test::RenderFrameRig::ReachTarget(side);
      (side == 0 ? tracking.leftHandPose : tracking.rightHandPose) =
          MulMatrix4x4(world, to_tracking);
      target[side] = {world.m[12], world.m[13], world.m[14]};
    }
    const body::test::RenderFrameRig::FrameResult r = Frame();
    if (!r.finalized || r.applied_draws != 2) return;
    const body::BodyThreadState& s = body::ThreadBodyState();
    for (int side = 0; side < 2; ++side) {
      if (!s.solved_hand_valid[side]) return;
      const Matrix& hand = s.solved_hand[side];
      const float dx = hand.m[12] - target[side][0], dy = hand.m[13] - target[side][1],
                  dz = hand.m[14] - target[side][2];
      if (!(dx * dx + dy * dy + dz * dz < 1e-6f)) return;
    }
    ready = true;
  }

  static Matrix Inverse(const Matrix& m) {
    Matrix out = sorvane::vr::kIdentityMatrix;
    sorvane::native_scene::InvertMatrix4x4(m, out);
    return out;
  }

  body::test::RenderFrameRig::FrameResult Frame() {
    clock_ns += kFrameNs;
    return frame.RunFrame(anchor, false, false);
  }
};

Rig& TheRig() {
  static Rig* rig = new Rig;
  return *rig;
}

void Ours(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ready) {
    state.SkipWithError("the render frame does not finalize with both arms on their controllers");
    return;
  }
  for (auto _ : state) {
    const body::test::RenderFrameRig::FrameResult r = rig.Frame();
    benchmark::DoNotOptimize(r.applied_draws);
  }
}

// The baseline's swing: the shortest turn of direction a onto b, about
// the pivot.
Matrix Swing(const float pivot[3], const float a[3], const float b[3]) {
  auto norm = [](const float v[3], float out[3]) {
    const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int i = 0; i < 3; ++i) out[i] = l > 1e-8f ? v[i] / l : 0.0f;
  };
  float u[3], v[3];
  norm(a, u);
  norm(b, v);
  float k[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  const float c = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
  const float s = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
  Matrix r = sorvane::vr::kIdentityMatrix;
  if (s > 1e-6f) {
    for (float& x : k) x /= s;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        float e = (1.0f - c) * k[i] * k[j] + (i == j ? c : 0.0f);
        const int m = 3 - i - j;  // the third axis when i != j
        if (i != j) e += s * ((j == (i + 1) % 3) ? k[m] : -k[m]);
        r.m[4 * i + j] = e;
      }
    }
  }
  for (int j = 0; j < 3; ++j) {
    r.m[12 + j] = pivot[j] - (pivot[0] * r.m[j] + pivot[1] * r.m[4 + j] + pivot[2] * r.m[8 + j]);
  }
  return r;
}

void Point(const Matrix& m, float out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = m.m[12 + i];
}

void Baseline(benchmark::State& state) {
  Rig& rig = TheRig();
  const std::vector<body::test::RenderFrameRig::Draw>& draws = rig.frame.draws();
  std::vector<Matrix> table(512, sorvane::vr::kIdentityMatrix);
  std::vector<std::vector<float>> out(draws.size());
  for (auto _ : state) {
    for (const auto& d : draws) {
      for (std::size_t j = 0; j < d.sources.size(); ++j) {
        if (d.sources[j] < table.size()) {
          table[d.sources[j]] = body::PaletteRowsToMatrix(d.rows.data() + 12 * j);
        }
      }
    }
    for (int side = 0; side < 2; ++side) {
      const std::int32_t* chain = kChains[side];
      float s[3], e[3], w[3];
      Point(table[chain[0]], s);
      Point(table[chain[3]], e);
      Point(table[chain[6]], w);
      const float* t = rig.target[side].data();
      float d[3], se[3], ew[3];
      for (int i = 0; i < 3; ++i) {
        d[i] = t[i] - s[i];
        se[i] = e[i] - s[i];
        ew[i] = w[i] - e[i];
      }
      const float l1 = std::sqrt(se[0] * se[0] + se[1] * se[1] + se[2] * se[2]);
      const float l2 = std::sqrt(ew[0] * ew[0] + ew[1] * ew[1] + ew[2] * ew[2]);
      float dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      dist = std::fmin(std::fmax(dist, std::fabs(l1 - l2) + 1e-4f), l1 + l2);
      const float a = (dist * dist + l1 * l1 - l2 * l2) / (2.0f * dist);
      const float h = std::sqrt(std::fmax(0.0f, l1 * l1 - a * a));
      float dir[3], pole[3];
      const float dl = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      for (int i = 0; i < 3; ++i) dir[i] = d[i] / dl;
      const float along = se[0] * dir[0] + se[1] * dir[1] + se[2] * dir[2];
      for (int i = 0; i < 3; ++i) pole[i] = se[i] - along * dir[i];
      const float pl = std::sqrt(pole[0] * pole[0] + pole[1] * pole[1] + pole[2] * pole[2]);
      float e1[3], w1[3], to_e1[3], low_to[3];
      for (int i = 0; i < 3; ++i) {
        e1[i] = s[i] + a * dir[i] + h * (pl > 1e-6f ? pole[i] / pl : 0.0f);
        w1[i] = s[i] + dist * dir[i];
        to_e1[i] = e1[i] - s[i];
        low_to[i] = w1[i] - e1[i];
      }
      const Matrix r1 = Swing(s, se, to_e1);
      float em[3], wm[3], low_from[3];
      body::TransformPoint(e, r1, em);
      body::TransformPoint(w, r1, wm);
      for (int i = 0; i < 3; ++i) low_from[i] = wm[i] - em[i];
      Matrix r2 = Swing(em, low_from, low_to);
      for (int i = 0; i < 3; ++i) r2.m[12 + i] += e1[i] - em[i];
      const Matrix r12 = MulMatrix4x4(r1, r2);
      table[chain[1]] = MulMatrix4x4(table[chain[1]], r1);
      table[chain[2]] = MulMatrix4x4(table[chain[2]], r1);
      for (int k = 3; k < 7; ++k) table[chain[k]] = MulMatrix4x4(table[chain[k]], r12);
    }
    for (std::size_t i = 0; i < draws.size(); ++i) {
      out[i].assign(draws[i].rows.begin(), draws[i].rows.end());
      for (std::size_t j = 0; j < draws[i].sources.size(); ++j) {
        if (draws[i].sources[j] < table.size()) {
          body::MatrixToPaletteRows(table[draws[i].sources[j]], out[i].data() + 12 * j);
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"body render frame", "body_render_frame", Measure::kTime, AtMost(20.0)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
