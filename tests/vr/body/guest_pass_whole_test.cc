// The guest pass whole, entered as the game enters it: thirty calls of the
// hook layer's bone-transform override over the synthetic rig (its arms
// along the standard chains), with a stand-in for the game's routine in its
// body slot that writes the palette, the body installed into the hook
// layer's link and the fake host tracking both controllers.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/native_render.h"
#include "fake_host.h"
#include "guest_matrices.h"
#include "qel/core/cvar.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "skater_rig.h"
#include "vr/body/body.h"
#include "vr/body/body_diagnostics.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state.h"
#include "vr/body/guest_pass.h"
#include "vr/body/presentation/body_links.h"
#include "vr/body/render/render_frame.h"
#include "vr/body/skater_samples.h"

QEL_DECLARE_BOOL(sorvane_native_render);

namespace sorvane::vr::body_ik {
namespace {

using qel::test::ScopedScalar;
using test::SkaterRig;

constexpr std::uint32_t kBoneTransforms = 0x827A52C8;
constexpr std::uint32_t kWorldOffset = 352;
constexpr std::uint32_t kBones = 131;
constexpr std::uint32_t kPaletteBytes = 64 * kBones;
constexpr std::int64_t kCallSpacingNs = 100'000'000;

// The palette the stand-in game computes on every call.
std::vector<Matrix> GamePalette() {
  std::vector<Matrix> palette(kBones, kIdentityMatrix);
  for (std::uint32_t b = 0; b < kBones; ++b) {
    palette[b].m[12] = 0.002f * static_cast<float>(b);
    palette[b].m[13] = 0.5f;
  }
  return palette;
}

SkaterRig* rig = nullptr;
int game_calls = 0;
int instance_snapshots = 0;
// The hands' palette entries as the pass left them for the game's routine.
std::vector<std::uint8_t> hands_seen;

constexpr std::uint32_t kHands[2] = {16, 12};

void GameBoneTransforms(PPCContext&, std::uint8_t*) {
  ++game_calls;
  hands_seen.clear();
  for (std::uint32_t hand : kHands) {
    const std::uint8_t* at = rig->guest().at(SkaterRig::kPalette + 64 * hand);
    hands_seen.insert(hands_seen.end(), at, at + 64);
  }
  rig->WritePalette(GamePalette());
}

std::vector<std::uint8_t> PaletteBytes(qel::test::GuestAddressSpace& guest) {
  const std::uint8_t* at = guest.at(SkaterRig::kPalette);
  return {at, at + kPaletteBytes};
}

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class GuestPassWholeTest : public testing::Test {
 protected:
  void SetUp() override {
    native_scene::InstallGuardedReadHandler();
    ResetBodyStateForTesting();
    native_scene::ResetCaptureStateForTesting();
    native_render::HookTargets targets = native_render::DefaultHookTargets();
    targets.get_current_instance = [] { return SkaterRig::kOwner; };
    targets.snapshot_instances = [](const std::uint8_t*, std::uint32_t, std::uint32_t) {
      ++instance_snapshots;
    };
    native_render::SetHookTargetsForTesting(targets);
    Row().body->store(&GameBoneTransforms);
    InstallBody();

    rig = &rig_;
    game_calls = 0;
    instance_snapshots = 0;
    rig_.AddStandardSkater(test::SkaterArms::kAlongChains);
    rig_.Finish();
    Matrix world = kIdentityMatrix;
    world.m[12] = 30.0f;
    world.m[14] = -12.0f;
    test::WriteGuestMatrix(guest_, SkaterRig::kOwner + kWorldOffset, world);
    // The palette as the game left it on its last call.
    rig_.WritePalette(GamePalette());

    host_.snapshot.headValid = true;
    host_.snapshot.gameCameraFresh = true;
    host_.snapshot.gameCamera.m[12] = 31.0f;
    host_.snapshot.gameCamera.m[13] = 1.6f;
    host_.snapshot.leftHandValid = true;
    host_.snapshot.rightHandValid = true;
    host_.snapshot.recenterGeneration = 3;
  }
  void TearDown() override {
    UninstallBody();
    Row().body->store(nullptr);
    native_scene::ResetCaptureStateForTesting();
    ResetBodyStateForTesting();
    native_scene::UninstallGuardedReadHandler();
    rig = nullptr;
  }

  static const sorvane::OverrideRow& Row() {
    for (const sorvane::OverrideRow& row : native_render::OverrideRows()) {
      if (row.guest == kBoneTransforms) return row;
    }
    ADD_FAILURE() << "no bone-transform override";
    return native_render::OverrideRows()[0];
  }

  // One call of the game's bone transforms through the override.
  void Call() {
    PPCContext ctx{};
    ctx.r3 = rig_.instances();
    ctx.r4 = rig_.count();
    ctx.r5 = SkaterRig::kPalette;
    ctx.r6 = rig_.source_tables();
    Row().override_fn(ctx, guest_.base());
  }

  int HostCalls(const std::string& name) {
    auto lock = host_.Lock();
    int n = 0;
    for (const std::string& call : host_.calls) n += call == name;
    return n;
  }

  test::FakeHost host_;
  qel::test::GuestAddressSpace guest_;
  SkaterRig rig_{guest_};
  ScopedScalar<bool> layer_{QEL_FLAG(sorvane_native_render), true};
  ScopedScalar<bool> fp_{FLAGS_sorvane_vr_first_person_body_storage_(), true};
  ScopedScalar<bool> ik_{FLAGS_sorvane_vr_body_ik_storage_(), true};
  ScopedScalar<bool> ik_log_{FLAGS_sorvane_vr_body_ik_log_storage_(), true};
};

TEST_F(GuestPassWholeTest, ThirtyCallsThroughTheBoneTransformOverride) {
  qel::test::LogCapture log;
  const GuestPassCounters& c = GuestCounters();
  const std::vector<std::uint8_t> game = PaletteBytes(guest_);
  std::uint64_t ik_attempts_owned = 0;
  std::vector<std::uint8_t> game_hands;
  for (std::uint32_t hand : kHands) {
    game_hands.insert(game_hands.end(), game.begin() + 64 * hand, game.begin() + 64 * hand + 64);
  }
  const std::filesystem::path rig_file = host_.log_folder() / kRigHierarchyName;
  for (int call = 1; call <= 30; ++call) {
    SCOPED_TRACE(call);
    // The render-owned body off for the first half, then on with the
    // render stream ready.
    const bool owned = call > 15;
    ScopedScalar<bool> render_owned(FLAGS_sorvane_vr_render_owned_upper_body_storage_(), owned);
    SetRenderOwnedSceneReady(owned);
    if (call == 16) ik_attempts_owned = c.ik_attempts;

    const std::vector<std::uint8_t> before = PaletteBytes(guest_);
    Call();
    EXPECT_EQ(game_calls, call);
    // The palette holds what the game wrote, whatever the pass patched.
    EXPECT_EQ(PaletteBytes(guest_), before);
    EXPECT_EQ(PaletteBytes(guest_), game);

    // Every call is a hook; each ends in one of the owner outcomes or an
    // earlier end.
    EXPECT_EQ(c.hooks, static_cast<std::uint64_t>(call));
    EXPECT_EQ(c.hooks.load(), c.invalid + c.tracking_inactive + c.owner_direct +
                                  c.owner_fallback + c.owner_fail);
    EXPECT_EQ(c.owner_direct, static_cast<std::uint64_t>(call));
    EXPECT_EQ(c.invalid + c.tracking_inactive + c.owner_fallback + c.owner_fail, 0u);
    // The skater is accepted from its second sighting on.
    EXPECT_EQ(c.selection_fail, 1u);
    const std::uint64_t accepted = static_cast<std::uint64_t>(call - 1);
    EXPECT_EQ(c.sample_fail + c.frame_fail, 0u);
    // Every accepted call builds its tables and reaches the anchor: it is
    // published or counted as failed.
    EXPECT_EQ(c.published, accepted);
    EXPECT_EQ(c.anchor_fail, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(HostCalls("publish_body_anchor")), accepted);
    EXPECT_EQ(static_cast<std::uint64_t>(HostCalls("is_wipeout_guard_active")), accepted);
    // Both arms are solved on every accepted call of the guest-owned half.
    const std::uint64_t solved = static_cast<std::uint64_t>(std::min(call, 15) - 1);
    EXPECT_EQ(c.ik_attempts, solved);
    EXPECT_EQ(c.left_hand, solved);
    EXPECT_EQ(c.right_hand, solved);
    // The game's routine saw the tracked hands in place of its own while
    // the guest owned the arms, its own hands once the render side did.
    if (call >= 2 && call <= 15) {
      EXPECT_NE(hands_seen, game_hands);
    } else if (call > 15) {
      EXPECT_EQ(hands_seen, game_hands);
    }
    // The rig file and the role-map line come with the tenth vote frame.
    EXPECT_EQ(std::filesystem::exists(rig_file), call >= 11);
    EXPECT_EQ(log.Count("Sorvane VR body RX2 map:"), call >= 11 ? 1 : 0);
    EXPECT_EQ(GuestDiagnostics().entity, SkaterRig::kOwner);
    EXPECT_EQ(GuestDiagnostics().owner, SkaterRig::kOwner);
    EXPECT_EQ(instance_snapshots, call);
    host_.AdvanceNs(kCallSpacingNs);
  }
  // While the upper body is render-owned no named arm is solved.
  EXPECT_EQ(ik_attempts_owned, 14u);
  EXPECT_EQ(c.ik_attempts, ik_attempts_owned);
  EXPECT_EQ(c.published, 29u);
  EXPECT_GT(c.patched_bones, 0u);
  EXPECT_EQ(HostCalls("read_tracking_snapshot"), 30);

  // The samples are built once, on the first accepted call; the origin is
  // acted on once.
  EXPECT_EQ(log.Count(spdlog::level::info,
                      fmt::format("Sorvane VR body: captured {} weighted skater samples across "
                                  "131 source bones",
                                  rig_.samples().size()),
                      "core"),
            1);
  EXPECT_EQ(log.Count("XR origin changed to generation 3;"), 1);
  // The roles lock to the standard chains.
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "Sorvane VR body RX2 map: named=1 direct_fallback=1 score=", "core"),
            1);
  EXPECT_EQ(log.Count(" L[shoulder=13 arm=75 fore=76 hand=16] R[shoulder=9 arm=71 fore=72 "
                      "hand=12]"),
            1);
  const std::vector<std::string> rig_lines = Lines(rig_file);
  ASSERT_GE(rig_lines.size(), 13u);
  EXPECT_EQ(rig_lines[0], "Sorvane VR skater rig graph diagnostic");
  EXPECT_TRUE(rig_lines[1].starts_with("entity=0x40e00000 source_bones=131 samples=")) << rig_lines[1];
  const char* kArmRoles[8] = {"left_shoulder: detected=13 resolved=13 ",
                              "left_upperarm: detected=75 resolved=75 ",
                              "left_forearm: detected=76 resolved=76 ",
                              "left_hand: detected=16 resolved=16 ",
                              "right_shoulder: detected=9 resolved=9 ",
                              "right_upperarm: detected=71 resolved=71 ",
                              "right_forearm: detected=72 resolved=72 ",
                              "right_hand: detected=12 resolved=12 "};
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(rig_lines[5 + i].starts_with(kArmRoles[i])) << rig_lines[5 + i];
  }
  {
    std::lock_guard lock(SampleMutex());
    EXPECT_EQ(SampleStore().samples.size(), rig_.samples().size());
    EXPECT_EQ(SampleStore().skeletons.size(), 2u);
    EXPECT_EQ(GuestState().local_skater, SkaterRig::kOwner);
  }
  const std::int32_t height = GuestDiagnostics().height;
  EXPECT_GT(height, 1500);
  EXPECT_LT(height, 1600);

  // The health line once a second: calls 1, 11 and 21 of the 100 ms beat.
  const std::vector<std::string> health = Lines(host_.log_folder() / kFirstPersonDiagName);
  ASSERT_EQ(health.size(), 3u);
  EXPECT_TRUE(health[0].starts_with("[BODY] hooks=1 invalid=0 tracking_inactive=0 owner_direct=1 "
                                    "owner_fallback=0 owner_fail=0 selection_fail=1 "))
      << health[0];
  EXPECT_TRUE(health[2].starts_with("[BODY] hooks=21 ")) << health[2];
  EXPECT_TRUE(health[2].ends_with(fmt::format(" owner=0x40e00000 entity=0x40e00000 tracking=1 "
                                              "authored=1 fp=1 ik=1 height={}",
                                              height / 1000.0)))
      << health[2];

  // The arm IK file of a recent accepted call, rewritten once a second.
  const std::vector<std::string> arm = Lines(host_.log_folder() / kArmIkDiagName);
  ASSERT_GE(arm.size(), 8u);
  EXPECT_EQ(arm[0], "Sorvane VR arm IK resolver diagnostic");
  EXPECT_TRUE(arm[1].starts_with("rx2_named_valid=0 rx2_score=-inf direct_valid=1 direct_score="))
      << arm[1];
  EXPECT_TRUE(arm[1].find(" chosen_valid=1 ") != std::string::npos) << arm[1];
  EXPECT_TRUE(arm[1].ends_with(" part_remaps=2 used_bones=131 samples=275")) << arm[1];
  EXPECT_TRUE(arm[1].find(" hand_tracking_L=1 hand_tracking_R=1 ") != std::string::npos);
  // Every accepted call listed as many bones as the last one did.
  const std::size_t saved_at = arm[1].find(" patch_saved=");
  ASSERT_NE(saved_at, std::string::npos);
  EXPECT_EQ(c.patched_bones, 29u * std::stoull(arm[1].substr(saved_at + 13)));
  EXPECT_TRUE(arm.back().starts_with("PART 1 bone_count=51 seen=51 slots=0:80,"));
}

}  // namespace
}  // namespace sorvane::vr::body_ik
