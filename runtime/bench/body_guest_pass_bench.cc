// Body guest pass: one steady-path call of the guest body pass (its
// samples cached, both named arms solved) with the restore after the game's
// routine, against a by-hand baseline that reads the same palette entries
// through the guarded read and skins the cached samples once. A program
// figure: the executable links the program's VR body folder; the rig comes
// from the body's tests.
//
// The skater is the standard one with its arms along the standard chains
// and twelve vertices a bone, some 1,600 samples: as many as the capture
// takes from a skater, so that the skinning weighs what it weighs in the
// game. The host table gives steady tracking and a clock that moves 11 ms
// per call; no diagnostics folder is set, so the once-a-second files are
// not written (they are not part of the per-call cost).

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "body_bench_host.h"
#include "capture/guest/guarded_guest_read.h"
#include "qel/core/byte_order.h"
#include "qel_bench/figure.h"
#include "qel_test/guest_address_space.h"
#include "skater_rig.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/guest_pass.h"
#include "vr/body/host_calls.h"
#include "vr/body/palette_patches.h"
#include "vr/body/skater_samples.h"

namespace qel::bench {
namespace {

namespace body = sorvane::vr::body_ik;
using sorvane::native_scene::Matrix;

constexpr std::uint32_t kBones = 131;
constexpr std::uint32_t kOwnVertices = 12;
constexpr std::uint32_t kWorldOffset = 352;

using namespace body_host;

struct Rig {
  qel::test::GuestAddressSpace guest;
  body::test::SkaterRig rig{guest};
  body::HostCalls host;
  std::vector<std::uint32_t> sources;
  std::vector<body::SkinSample> samples;
  bool ready = false;  // the steady pass solves both arms and restores

  Rig() {
    sorvane::native_scene::InstallGuardedReadHandler();
    InstallBodyBenchHost(host, false);

    rig.AddStandardSkater(body::test::SkaterArms::kAlongChains, kOwnVertices);
    rig.Finish();
    body::test::WriteGuestMatrix(guest, body::test::SkaterRig::kOwner + kWorldOffset,
                                 Translation(30.0f, 0.0f, -12.0f));
    rig.WritePalette(GamePalette());
    tracking.headValid = true;
    tracking.gameCameraFresh = true;
    tracking.gameCamera = Translation(31.0f, 1.6f, 0.0f);
    tracking.leftHandValid = true;
    tracking.rightHandValid = true;
    tracking.leftHandPose = Translation(0.3f, -0.4f, -0.3f);
    tracking.rightHandPose = Translation(-0.3f, -0.4f, -0.3f);

    // The skater is accepted on its second sighting; the third pass runs
    // on cached samples.
    for (int i = 0; i < 3; ++i) Pass();
    const body::GuestPassCounters& c = body::GuestCounters();
    const std::uint64_t left = c.left_hand, right = c.right_hand, built = c.hooks;
    const std::vector<std::uint8_t> palette(PaletteBytes(), PaletteBytes() + 64 * kBones);
    const std::uint32_t patched = Pass();
    ready = patched > 0 && c.left_hand == left + 1 && c.right_hand == right + 1 &&
            c.hooks == built + 1 &&
            std::memcmp(palette.data(), PaletteBytes(), palette.size()) == 0;

    std::lock_guard lock(body::SampleMutex());
    const body::SkaterSampleStore& store = body::SampleStore();
    sources.assign(store.source_bones, store.source_bones + store.source_bone_count);
    samples = store.samples;
  }

  static std::vector<Matrix> GamePalette() {
    std::vector<Matrix> palette(kBones, sorvane::vr::kIdentityMatrix);
    for (std::uint32_t b = 0; b < kBones; ++b) {
      palette[b].m[12] = 0.002f * static_cast<float>(b);
      palette[b].m[13] = 0.5f;
    }
    return palette;
  }
  const std::uint8_t* PaletteBytes() { return guest.at(body::test::SkaterRig::kPalette); }

  // One call as the hook makes it: the pass, then the restore after the
  // game's routine. The number of bones the pass patched.
  std::uint32_t Pass() {
    clock_ns += 11'000'000;
    const body::BoneTransformPatchList list = body::BeginBoneTransforms(
        guest.base(), rig.instances(), rig.count(), body::test::SkaterRig::kPalette,
        rig.source_tables(), body::test::SkaterRig::kOwner);
    body::ApplyBoneTransformPatches(guest.base(), list);
    return list.count;
  }
};

Rig& TheRig() {
  static Rig* rig = new Rig;
  return *rig;
}

void Ours(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ready) {
    state.SkipWithError("the steady pass does not solve both arms and restore the palette");
    return;
  }
  for (auto _ : state) {
    const std::uint32_t patched = rig.Pass();
    benchmark::DoNotOptimize(patched);
  }
}

void Baseline(benchmark::State& state) {
  Rig& rig = TheRig();
  const std::uint8_t* base = rig.guest.base();
  std::vector<Matrix> palette(512, sorvane::vr::kIdentityMatrix);
  std::vector<float> skinned(3 * rig.samples.size());
  for (auto _ : state) {
    for (const std::uint32_t bone : rig.sources) {
      std::uint8_t bytes[64];
      if (!sorvane::native_scene::ReadGuestBytes(
              base, body::test::SkaterRig::kPalette + 64 * bone, bytes, sizeof(bytes))) {
        continue;
      }
      for (int i = 0; i < 16; ++i) {
        palette[bone].m[i] = std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(bytes + 4 * i));
      }
    }
    for (std::size_t s = 0; s < rig.samples.size(); ++s) {
      const body::SkinSample& sample = rig.samples[s];
      float out[3] = {0.0f, 0.0f, 0.0f};
      for (int i = 0; i < 4; ++i) {
        if (sample.weight[i] == 0 || sample.bone[i] < 0) continue;
        float p[3];
        body::TransformPoint(sample.position, palette[sample.bone[i]], p);
        const float w = static_cast<float>(sample.weight[i]) * (1.0f / 255.0f);
        for (int a = 0; a < 3; ++a) out[a] += w * p[a];
      }
      std::memcpy(&skinned[3 * s], out, sizeof(out));
    }
    benchmark::DoNotOptimize(skinned.data());
    benchmark::ClobberMemory();
  }
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"body guest pass", "body_guest_pass", Measure::kTime, AtMost(6.0)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
