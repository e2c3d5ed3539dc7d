#pragma once

// A standing skater with the standard skeleton's arms, in guest memory on
// the synthetic rig: one model over source bones 0..79 (local bone j is
// source j), two vertices of its own per placed bone, and shared vertices
// between the neighbours that the arm chains and the role detection score.
// The fixture builds its samples and bone table through the real capture.
//
// Bones: 0 feet (y 0), 1 pelvis, 2..5 spine, 7 neck, 8 chest, 6 head
// (y 1.7); the right arm 9, 71, 10, 72, 73, 11, 12 and the left arm 13, 75,
// 14, 76, 77, 15, 16 leave the shoulders at y 1.4 along -x and +x.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "fake_host.h"
#include "qel_test/guest_address_space.h"
#include "skater_rig.h"
#include "vr/body/body_state.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/guest_pass.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik::test {

inline constexpr std::int32_t kRightArm[7] = {9, 71, 10, 72, 73, 11, 12};
inline constexpr std::int32_t kLeftArm[7] = {13, 75, 14, 76, 77, 15, 16};

struct ArmRigOptions {
  // The left arm's neighbours share skin (else the direct map fails).
  bool left_arm_shares = true;
};

class ArmRigTest : public testing::Test {
 protected:
  static constexpr std::uint32_t kBones = 80;

  void SetUp() override {
    native_scene::InstallGuardedReadHandler();
    ResetBodyStateForTesting();
  }
  void TearDown() override {
    ResetBodyStateForTesting();
    native_scene::UninstallGuardedReadHandler();
  }

  static void Point(std::int32_t bone, float out[3]) {
    out[0] = out[1] = out[2] = 0.0f;
    for (int k = 0; k < 7; ++k) {
      if (bone == kRightArm[k] || bone == kLeftArm[k]) {
        out[0] = (bone == kRightArm[k] ? -1.0f : 1.0f) * (0.15f + 0.08f * static_cast<float>(k));
        out[1] = 1.4f;
        return;
      }
    }
    static constexpr float kHeights[9] = {0.0f, 0.6f, 1.0f, 1.08f, 1.16f, 1.24f, 1.7f, 1.45f, 1.3f};
    if (bone >= 0 && bone < 9) out[1] = kHeights[bone];
  }

  // Writes the skater into guest memory (palette identity) and finishes
  // the rig.
  void WriteSkater(const ArmRigOptions& options = {}) {
    std::vector<RigVertex> vertices;
    std::vector<std::int32_t> placed = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (int k = 0; k < 7; ++k) {
      placed.push_back(kRightArm[k]);
      placed.push_back(kLeftArm[k]);
    }
    for (std::int32_t bone : placed) {
      float p[3];
      Point(bone, p);
      for (float dz : {-0.01f, 0.01f}) {
        vertices.push_back(
            SkaterRig::Vertex(p[0], p[1], p[2] + dz, static_cast<std::uint8_t>(bone), 255));
      }
    }
    auto share = [&](std::int32_t a, std::int32_t b, int n) {
      float p[3], q[3];
      Point(a, p);
      Point(b, q);
      for (int i = 0; i < n; ++i) {
        RigVertex v = SkaterRig::Vertex(0.5f * (p[0] + q[0]), 0.5f * (p[1] + q[1]),
                                        0.5f * (p[2] + q[2]), static_cast<std::uint8_t>(a), 255);
        v.index[1] = static_cast<std::uint8_t>(b);
        v.weight[1] = 255;
        vertices.push_back(v);
      }
    };
    share(2, 3, 4);
    share(3, 4, 4);
    share(4, 5, 4);
    share(9, 71, 2);
    for (int k = 1; k < 6; ++k) share(kRightArm[k], kRightArm[k + 1], 1);
    if (options.left_arm_shares) {
      for (int k = 0; k < 6; ++k) share(kLeftArm[k], kLeftArm[k + 1], 1);
    }
    std::vector<std::uint16_t> slots;
    std::vector<std::uint32_t> sources;
    for (std::uint32_t j = 0; j < kBones; ++j) {
      slots.push_back(static_cast<std::uint16_t>(j));
      sources.push_back(j);
    }
    rig_.AddInstance(rig_.WriteModel(sources, {rig_.WriteContext(slots, vertices)}));
    rig_.Finish();
    guest_.Commit(SkaterRig::kPalette, 64 * kBones);
    rig_.WritePalette(std::vector<Matrix>(kBones, kIdentityMatrix));
  }

  // Captures the samples and builds the bone table from the palette.
  void Capture() {
    std::lock_guard lock(SampleMutex());
    EmptySampleStore();
    ASSERT_TRUE(BuildSamples(rig_.base(), rig_.instances(), rig_.count(), rig_.source_tables()));
    *table_ = BoneSampleTable{};
    ASSERT_TRUE(
        BuildBoneSampleTable(rig_.base(), SkaterRig::kPalette, kIdentityMatrix, table_.get()));
  }

  FakeHost fake_;
  qel::test::GuestAddressSpace guest_;
  SkaterRig rig_{guest_};
  std::unique_ptr<BoneSampleTable> table_ = std::make_unique<BoneSampleTable>();
};

}  // namespace sorvane::vr::body_ik::test
