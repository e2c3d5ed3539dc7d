// The frame scene's fresh state and the published slot: generations,
// readers that keep their scene, and the ways the slot is emptied.

#include "scene/frame/frame_scene.h"
#include "scene/frame/scene_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "capture/hooks/guest_hooks.h"
#include "capture/hooks/scene_link.h"
#include "qel_test/scoped_setting.h"

namespace sorvane::native_scene {
namespace {

// A scene whose items name the frame they came from.
FrameScene SceneOf(std::uint32_t ctx, std::size_t items) {
  FrameScene scene;
  scene.items.resize(items);
  for (DrawItem& item : scene.items) item.ctx = ctx;
  scene.culled_keys.push_back(ctx);
  return scene;
}

class FrameSceneSlot : public testing::Test {
 protected:
  void SetUp() override { ResetSceneStateForTesting(); }
  void TearDown() override {
    RegisterSceneLink({});
    ResetSceneStateForTesting();
  }
};

TEST(FrameScene, AFreshSceneHoldsItsDefaultsAndZerosElsewhere) {
  // In zeroed storage, so that padding compares as zero too.
  alignas(FrameScene) unsigned char storage[sizeof(FrameScene)] = {};
  FrameScene& scene = *new (storage) FrameScene{};
  EXPECT_EQ(scene.fog[2], 1.0f);
  const float env_rows[4] = {0.3435f, 0.02f, 1.0f, 0.45f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(scene.env_rows[i], env_rows[i]) << i;
  EXPECT_EQ(scene.sky_height, 165.0f);
  for (float fade : scene.blur_fade) EXPECT_EQ(fade, 1.0f);
  const float outline[4] = {0.21569f, 0.64706f, 1.0f, 1.0f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(scene.outline_color[i], outline[i], 5e-6) << i;
  EXPECT_TRUE(scene.items.empty());
  EXPECT_TRUE(scene.culled_keys.empty());

  // With the defaults cleared, the whole fixed block is zero.
  scene.fog[2] = 0.0f;
  std::memset(scene.env_rows, 0, sizeof(scene.env_rows));
  scene.sky_height = 0.0f;
  std::memset(scene.blur_fade, 0, sizeof(scene.blur_fade));
  std::memset(scene.outline_color, 0, sizeof(scene.outline_color));
  std::size_t non_zero = 0;
  for (std::size_t i = 0; i < offsetof(FrameScene, items); ++i) non_zero += storage[i] != 0;
  EXPECT_EQ(non_zero, 0u);
  scene.~FrameScene();
}

TEST_F(FrameSceneSlot, GenerationsCountPublicationsOnly) {
  EXPECT_EQ(GetPublishedFrameScene(), nullptr);
  EXPECT_EQ(PublishFrameScene(SceneOf(1, 2)), 1u);
  ASSERT_NE(GetPublishedFrameScene(), nullptr);
  EXPECT_EQ(GetPublishedFrameScene()->generation, 1u);

  // A frame that publishes nothing (here: the scene switched off for it)
  // takes no number, and emptying the slot starts none again.
  {
    qel::test::ScopedSetting off("sorvane_native_render_scene", "false");
    EXPECT_FALSE(BeginSceneBuild());
  }
  EXPECT_TRUE(BeginSceneBuild());
  EXPECT_EQ(PublishFrameScene(SceneOf(2, 2)), 2u);
  EXPECT_EQ(GetPublishedFrameScene()->generation, 2u);
}

TEST_F(FrameSceneSlot, PublicationMovesTheItemsAndReadersKeepTheirScene) {
  FrameScene first = SceneOf(1, 3);
  const DrawItem* first_items = first.items.data();
  PublishFrameScene(std::move(first));
  const std::shared_ptr<const FrameScene> held = GetPublishedFrameScene();
  ASSERT_NE(held, nullptr);
  // Moved, not copied.
  EXPECT_EQ(held->items.data(), first_items);

  PublishFrameScene(SceneOf(2, 1));
  PublishFrameScene(SceneOf(3, 5));
  EXPECT_EQ(held->generation, 1u);
  ASSERT_EQ(held->items.size(), 3u);
  for (const DrawItem& item : held->items) EXPECT_EQ(item.ctx, 1u);
  EXPECT_EQ(held->culled_keys, std::vector<std::uint32_t>{1});

  const std::shared_ptr<const FrameScene> newest = GetPublishedFrameScene();
  EXPECT_EQ(newest->generation, 3u);
  EXPECT_EQ(newest->items.size(), 5u);
}

TEST_F(FrameSceneSlot, OnlyAListEveryHolderReleasedComesBackEmptyForReuse) {
  // Nothing released yet.
  EXPECT_EQ(TakeRecycledSceneItems().capacity(), 0u);

  PublishFrameScene(SceneOf(1, 6));
  const DrawItem* second_items = nullptr;
  {
    FrameScene second = SceneOf(2, 2);
    second_items = second.items.data();
    PublishFrameScene(std::move(second));  // the first scene released by the slot
  }
  std::vector<DrawItem> reused = TakeRecycledSceneItems();
  EXPECT_TRUE(reused.empty());
  EXPECT_GE(reused.capacity(), 6u);
  EXPECT_EQ(TakeRecycledSceneItems().capacity(), 0u);  // taken once

  // A scene a reader holds stays whole and is not handed back.
  const std::shared_ptr<const FrameScene> held = GetPublishedFrameScene();
  ASSERT_EQ(held->items.data(), second_items);
  PublishFrameScene(SceneOf(3, 1));
  EXPECT_EQ(TakeRecycledSceneItems().capacity(), 0u);
  ASSERT_EQ(held->items.size(), 2u);
  for (const DrawItem& item : held->items) EXPECT_EQ(item.ctx, 2u);
  // The newest scene's list is not the recycled one.
  EXPECT_NE(GetPublishedFrameScene()->items.data(), reused.data());
}

TEST_F(FrameSceneSlot, TheSceneSettingOffEmptiesTheSlot) {
  PublishFrameScene(SceneOf(1, 1));
  {
    qel::test::ScopedSetting off("sorvane_native_render_scene", "false");
    EXPECT_FALSE(BeginSceneBuild());
    EXPECT_EQ(GetPublishedFrameScene(), nullptr);
  }
  // On again, the build goes ahead and leaves the slot to the publication.
  EXPECT_TRUE(BeginSceneBuild());
  PublishFrameScene(SceneOf(2, 1));
  EXPECT_TRUE(BeginSceneBuild());
  EXPECT_NE(GetPublishedFrameScene(), nullptr);
}

TEST_F(FrameSceneSlot, TheSceneToggleDropsThePublishedSceneOnlyToNative) {
  qel::test::ScopedSetting hook_layer("sorvane_native_render", "true");
  qel::test::ScopedSetting scene_on("sorvane_native_render_scene", "true");

  // Without the scene's link the toggle has nothing to drop.
  PublishFrameScene(SceneOf(1, 1));
  EXPECT_FALSE(ToggleSceneEnabled());
  EXPECT_NE(GetPublishedFrameScene(), nullptr);
  EXPECT_TRUE(ToggleSceneEnabled());

  InstallSceneLink();
  EXPECT_FALSE(ToggleSceneEnabled());  // to emulated: the renderer just stops drawing
  EXPECT_NE(GetPublishedFrameScene(), nullptr);
  PublishFrameScene(SceneOf(2, 1));
  EXPECT_TRUE(ToggleSceneEnabled());  // to native: no scene from before the switch
  EXPECT_EQ(GetPublishedFrameScene(), nullptr);

  // A refused toggle (hook layer off) changes nothing.
  PublishFrameScene(SceneOf(3, 1));
  qel::test::ScopedSetting hook_layer_off("sorvane_native_render", "false");
  EXPECT_FALSE(ToggleSceneEnabled());
  EXPECT_NE(GetPublishedFrameScene(), nullptr);
}

// One writer publishing while readers take scenes: every scene a reader
// sees is whole, and generations never go back.
TEST_F(FrameSceneSlot, ReadersSeeWholeScenesWhileTheWriterPublishes) {
  constexpr std::uint32_t kScenes = 500;
  std::atomic<bool> failed{false};
  auto reader = [&] {
    std::uint64_t last = 0;
    while (last < kScenes) {
      const std::shared_ptr<const FrameScene> scene = GetPublishedFrameScene();
      if (!scene) continue;
      const std::uint64_t generation = scene->generation;
      bool whole = generation >= last && scene->items.size() == generation % 4 + 1 &&
                   scene->culled_keys.size() == 1 && scene->culled_keys[0] == generation;
      for (const DrawItem& item : scene->items) whole = whole && item.ctx == generation;
      if (!whole) failed = true;
      last = generation;
    }
  };
  std::thread first(reader);
  std::thread second(reader);
  for (std::uint32_t g = 1; g <= kScenes; ++g) PublishFrameScene(SceneOf(g, g % 4 + 1));
  first.join();
  second.join();
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace sorvane::native_scene
