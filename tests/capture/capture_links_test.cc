// The capture's upward links without their higher folders: every member
// is there and does the least, whether nothing was registered, a table left
// members null, or a table supplied only some of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "capture/hooks/demo_path_hooks.h"
#include "capture/hooks/hook_sites.h"
#include "capture/hooks/scene_link.h"
#include "capture/recording/capture_store.h"
#include "capture/renderer_link.h"
#include "capture/scene_frame.h"
#include "qel/kernel/guest_presence.h"
#include "qel_test/scoped_setting.h"

namespace sorvane::native_scene {
namespace {

// The least has_scene_failure answers false, so a true answer shows that this registered member
// was called.
bool AlwaysFailed() { return true; }
bool AlwaysForced() { return true; }
// Writes the first coordinate and leaves the other two alone. The scene test starts position[0] at
// 1, so 7 afterwards shows that this member ran, and 1 that the least one left that coordinate as
// it was.
bool AlwaysFocused(float position[3]) {
  position[0] = 7.0f;
  return true;
}

// Sets the presence context that the scene test reads back through is_loading_or_front_end: 0
// counts as loading or front end, 1 as gameplay.
void SetPresence(std::uint32_t value) {
  qel::kernel::guest_presence::NotifyContext(0, qel::kernel::guest_presence::kPresenceContextId,
                                             value);
}

// The three ways a link can arrive. The first registers a default-constructed table, the second
// one whose members are set to null by hand, and the third starts from those nulls and fills in a
// single member.
enum class Table { kNothingRegistered, kExplicitNulls, kOneMemberOfItsOwn };

struct Row {
  const char* name;
  Table table;
};
constexpr Row kRows[] = {
    {"nothing registered", Table::kNothingRegistered},
    {"a table of nulls", Table::kExplicitNulls},
    {"a table with one member", Table::kOneMemberOfItsOwn},
};

class CaptureLinksTest : public ::testing::Test {
 protected:
  // The registered links and the presence value outlive a test, so they are put back here;
  // otherwise a member such as AlwaysFailed would still answer in the next test. GoogleTest runs
  // this after a failed ASSERT too.
  void TearDown() override {
    RegisterRendererLink({});
    RegisterSceneLink({});
    demo_path::RegisterDemoPathLink({});
    SetPresence(0);
  }
};

TEST_F(CaptureLinksTest, RendererLinkMembersAreThereAndDoTheLeastWithoutARenderer) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    RendererLink link;
    // The row with one member passes here as well, so its other six members are null and have to
    // be filled in one by one, not by swapping the whole table for a default.
    if (row.table != Table::kNothingRegistered) {
      link = RendererLink{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    }
    if (row.table == Table::kOneMemberOfItsOwn) link.has_scene_failure = &AlwaysFailed;
    RegisterRendererLink(link);
    const RendererLink current = CurrentRendererLink();
    // These checks come before the calls because calling a null function pointer would crash the
    // run instead of failing the test.
    ASSERT_NE(current.install, nullptr);
    ASSERT_NE(current.get_native_covered_draws, nullptr);
    ASSERT_NE(current.add_suppressed_emulated_draws, nullptr);
    ASSERT_NE(current.has_scene_failure, nullptr);
    ASSERT_NE(current.reset_scene_failure, nullptr);
    ASSERT_NE(current.photo_mode_active_reason, nullptr);
    ASSERT_NE(current.is_park_editor_ui_latched, nullptr);

    current.install();
    // A stale list from an earlier frame is not served as covered.
    std::vector<std::uint32_t> covered = {0x40001000u, 0x40002000u};
    EXPECT_FALSE(current.get_native_covered_draws(covered));
    EXPECT_TRUE(covered.empty());
    current.add_suppressed_emulated_draws(3);
    EXPECT_EQ(current.has_scene_failure(), row.table == Table::kOneMemberOfItsOwn);
    current.reset_scene_failure();
    // Four zero bytes stand in for guest memory, so the least member has to answer without reading
    // at a guest offset beyond them.
    const std::uint8_t base[4] = {};
    EXPECT_EQ(current.photo_mode_active_reason(base), nullptr);
    EXPECT_FALSE(current.is_park_editor_ui_latched());
  }
}

TEST_F(CaptureLinksTest, SceneLinkMembersAreThereAndDoTheLeastWithoutAScene) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    SceneLink link;
    if (row.table != Table::kNothingRegistered) {
      link = SceneLink{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    }
    if (row.table == Table::kOneMemberOfItsOwn) link.get_freecam_focus = &AlwaysFocused;
    RegisterSceneLink(link);
    const SceneLink current = CurrentSceneLink();
    ASSERT_NE(current.drop_published_scene, nullptr);
    ASSERT_NE(current.drop_2d_lists, nullptr);
    ASSERT_NE(current.build_frame_scene, nullptr);
    ASSERT_NE(current.on_capture_frame_end, nullptr);
    ASSERT_NE(current.is_guest_snapshot_written, nullptr);
    ASSERT_NE(current.get_freecam_focus, nullptr);
    ASSERT_NE(current.is_loading_or_front_end, nullptr);

    current.drop_published_scene();
    current.drop_2d_lists();

    // The least build still ends the capture's frame: nothing captured
    // piles up into the next one.
    {
      // The lock ends with this block, before build_frame_scene runs and empties this same store.
      CaptureStore& store = GetCaptureStore();
      std::lock_guard lock(store.mutex);
      store.items.emplace_back();
      store.ortho_contexts.insert(0x40003000u);
    }
    // The frame number carries on from row to row, so the build is measured against the value just
    // before it, not against a fixed number.
    const std::uint64_t scene_frame = SceneFrameNumber();
    std::vector<native_render::FrameEvent> events(2);
    current.build_frame_scene(nullptr, events.data(), events.size());
    EXPECT_EQ(SceneFrameNumber(), scene_frame + 1);
    {
      CaptureStore& store = GetCaptureStore();
      std::lock_guard lock(store.mutex);
      EXPECT_TRUE(store.items.empty());
      EXPECT_TRUE(store.ortho_contexts.empty());
    }
    current.on_capture_frame_end(nullptr, 1, events);
    // Both events are still in the list: the least member neither consumes nor adds one.
    EXPECT_EQ(events.size(), 2u);
    EXPECT_FALSE(current.is_guest_snapshot_written());

    float position[3] = {1.0f, 2.0f, 3.0f};
    const bool focused = current.get_freecam_focus(position);
    if (row.table == Table::kOneMemberOfItsOwn) {
      EXPECT_TRUE(focused);
      EXPECT_EQ(position[0], 7.0f);
    } else {
      EXPECT_FALSE(focused);
      EXPECT_EQ(position[0], 1.0f);
    }

    // Without the scene's publication stamp, the guest's presence context
    // alone says whether it is in gameplay.
    SetPresence(0);
    EXPECT_TRUE(current.is_loading_or_front_end());
    SetPresence(1);
    EXPECT_FALSE(current.is_loading_or_front_end());
    SetPresence(0);
  }
}

TEST_F(CaptureLinksTest, DemoPathLinkMembersAreThereAndDoTheLeastWithoutADriver) {
  // With the demo path on, the boot flow's events still drive nothing but
  // the driver's own members: the intro movie is never forced by the least.
  qel::test::ScopedSetting demo_path("sorvane_demo_path", "true");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    demo_path::DemoPathLink link;
    if (row.table != Table::kNothingRegistered) {
      link = demo_path::DemoPathLink{nullptr, nullptr, nullptr, nullptr};
    }
    // The one-member row supplies the member whose answer the test can compare; the other three
    // stay null and are still called below.
    if (row.table == Table::kOneMemberOfItsOwn) link.force_intro_movie_complete = &AlwaysForced;
    demo_path::RegisterDemoPathLink(link);
    const demo_path::DemoPathLink current = demo_path::CurrentDemoPathLink();
    ASSERT_NE(current.language_select_event, nullptr);
    ASSERT_NE(current.press_start_event, nullptr);
    ASSERT_NE(current.language_select_shown, nullptr);
    ASSERT_NE(current.force_intro_movie_complete, nullptr);

    current.language_select_event(4);
    current.language_select_shown();
    const bool forced = row.table == Table::kOneMemberOfItsOwn;
    EXPECT_EQ(current.force_intro_movie_complete(), forced);
    // The movie update's question goes through the registered member.
    EXPECT_EQ(demo_path::ShouldForceIntroMovieComplete(), forced);
    current.press_start_event(1);
    // Asked again after press start: the events must not latch the answer, so it stays false in
    // the first two rows and true in the third.
    EXPECT_EQ(current.force_intro_movie_complete(), forced);
  }
}

}  // namespace
}  // namespace sorvane::native_scene
