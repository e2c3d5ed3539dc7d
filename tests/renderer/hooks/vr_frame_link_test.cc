// The renderer's frame link without a bridge: every member is there and does
// the least (no VR session), whether nothing was registered or a table left
// some members out.

#include <gtest/gtest.h>

#include <cstdint>

#include "qel/graphics/native_guest_output.h"
#include "renderer/hooks/vr_frame_link.h"

namespace sorvane::native_scene {
namespace {

// Writes 3 over the caller's 9, so the reader can be told apart from the default one, which stores
// 0.
std::uint32_t ToggleIntent(std::uint32_t* sequence) {
  *sequence = 3;
  return kBoardIntentToggle;
}

// `own_intent` says whether the intent reader is ToggleIntent; all the other members must be the
// defaults in either case. The null checks come first and are fatal, so no call below goes through
// a null pointer.
void ExpectLeastForms(const VrFrameLink& link, bool own_intent) {
  ASSERT_NE(link.begin, nullptr);
  ASSERT_NE(link.is_camera_near_body_anchor, nullptr);
  ASSERT_NE(link.set_challenge_spectator_turn_active, nullptr);
  ASSERT_NE(link.set_first_person_body_scene_present, nullptr);
  ASSERT_NE(link.set_on_foot_smooth_turn_state, nullptr);
  ASSERT_NE(link.set_body_heading_hint, nullptr);
  ASSERT_NE(link.set_body_heading_angle, nullptr);
  ASSERT_NE(link.read_board_ride_input_intent, nullptr);
  ASSERT_NE(link.set_wipeout_guard_state, nullptr);

  // The diagonal of 2s differs from an identity, so a `begin` that copied its input into the
  // record would fail the comparison below.
  const float view_proj[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
  const VrFrameRecord record =
      link.begin(qel::graphics::NativeGuestOutputRenderContext{}, view_proj, view_proj,
                 view_proj, true);
  EXPECT_FALSE(record.stereo);
  EXPECT_FALSE(record.views_valid);
  EXPECT_FALSE(record.has_camera_override);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(record.eyes[0].view_proj.m[i], kIdentityMatrix.m[i]) << i;
    EXPECT_EQ(record.eyes[1].view_proj.m[i], kIdentityMatrix.m[i]) << i;
  }
  EXPECT_FALSE(link.is_camera_near_body_anchor(1e9f));
  // Starts at a value neither reader writes, so a 0 afterwards shows that the default reader
  // stored it.
  std::uint32_t sequence = 9;
  const std::uint32_t intent = link.read_board_ride_input_intent(&sequence);
  if (own_intent) {
    EXPECT_EQ(intent, kBoardIntentToggle);
    EXPECT_EQ(sequence, 3u);
  } else {
    EXPECT_EQ(intent, kBoardIntentNone);
    EXPECT_EQ(sequence, 0u);
  }
  // The setters have nowhere to go.
  link.set_challenge_spectator_turn_active(true);
  link.set_first_person_body_scene_present(true);
  link.set_on_foot_smooth_turn_state(true);
  link.set_body_heading_hint(true, 1.0f);
  link.set_body_heading_angle(true, 1.0f);
  link.set_wipeout_guard_state(true);
}

TEST(VrFrameLink, EveryMemberIsThereAndDoesTheLeastWithoutABridge) {
  struct Row {
    const char* name;
    bool explicit_nulls;
    bool own_intent;
  } rows[] = {
      {"nothing registered", false, false},
      {"a table of nulls", true, false},
      {"a table with one member", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VrFrameLink link;
    // Writes null over nine members, whatever a plain VrFrameLink holds, so registration itself
    // has to fill them in.
    if (row.explicit_nulls) link = VrFrameLink{nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr};
    // Comes after the nulls, which would otherwise overwrite it; the third row thus mixes one real
    // member with eight nulls.
    if (row.own_intent) link.read_board_ride_input_intent = &ToggleIntent;
    RegisterVrFrameLink(link);
    ExpectLeastForms(CurrentVrFrameLink(), row.own_intent);
  }
  // The registration outlives the test, so an empty table replaces the one that points at
  // ToggleIntent.
  RegisterVrFrameLink({});
}

}  // namespace
}  // namespace sorvane::native_scene
