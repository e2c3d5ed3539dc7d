// The SetViewMatrix override in the image description: it takes the game
// function's row and keeps the translated body in its slot.

#include <gtest/gtest.h>

#include <vector>

#include "app/image_mappings.h"
#include "qel/system/ppc_context.h"
#include "scene/frame/drone_camera.h"

namespace {

int body_calls = 0;
void StandInBody(PPCContext& ctx, std::uint8_t*) {
  ++body_calls;
  ctx.r3 = 0x77;
}

TEST(ViewCameraMapping, TheOverrideTakesTheRowAndRunsTheTranslatedBody) {
  namespace native_scene = sorvane::native_scene;
  const qel::PPCFuncMapping translated[] = {{native_scene::kSetViewMatrix, &StandInBody},
                                            {native_scene::kSetViewMatrix + 4, &StandInBody},
                                            {0, nullptr}};
  const std::vector<qel::PPCFuncMapping> rows = sorvane::BuildImageMappings(translated);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].host, &native_scene::sub_82802A00);
  EXPECT_EQ(rows[1].host, &StandInBody);
  // No matrix: passed through to the game's function, memory untouched.
  PPCContext ctx{};
  rows[0].host(ctx, nullptr);
  EXPECT_EQ(body_calls, 1);
  EXPECT_EQ(ctx.r3, 0x77u);
  native_scene::ViewCameraOverrideRows()[0].body->store(nullptr);
}

}  // namespace
