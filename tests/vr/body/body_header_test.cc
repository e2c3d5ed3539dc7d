#include <gtest/gtest.h>

#include "fake_host.h"
#include "guest_matrices.h"
#include "scene/frame/frame_scene.h"
#include "vr/body/body.h"
#include "vr/body/body_state.h"

namespace sorvane::vr::body_ik::test {

struct HeaderOnlyAnswers {
  std::uint32_t begin_count = 1;
  bool select_switched = true;
  bool head_mask_cleared = false;
  bool any_zero_key_found = true;
};
HeaderOnlyAnswers CallEveryBodyOperation(const FrameScene& scene);

namespace {

// Every operation of the header runs without guest memory and without state,
// whatever it asks of the host reaching the fake: nothing is found for key 0
// or null memory, and the out records are cleared.
TEST(BodyHeader, EveryOperationLinksAndRunsWithoutState) {
  FakeHost fake;
  ResetBodyStateForTesting();
  native_scene::FrameScene scene;
  const HeaderOnlyAnswers a = CallEveryBodyOperation(scene);
  EXPECT_EQ(a.begin_count, 0u);
  EXPECT_FALSE(a.select_switched);
  EXPECT_TRUE(a.head_mask_cleared);
  EXPECT_FALSE(a.any_zero_key_found);
  ResetBodyStateForTesting();
}

// The tests' guest matrices are big-endian, as the game's palettes are.
TEST(BodyHeader, GuestMatricesAreBigEndian) {
  qel::test::GuestAddressSpace guest;
  Matrix m = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2.5f, -4, 8, 1}};
  WriteGuestMatrix(guest, 0x40010000, m);
  EXPECT_EQ(guest.Read32(0x40010000), 0x3F800000u);
  EXPECT_EQ(*guest.at(0x40010000), 0x3F);
  EXPECT_EQ(guest.Read32(0x40010000 + 4 * 12), 0x40200000u);
  const Matrix back = ReadGuestMatrix(guest, 0x40010000);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(back.m[i], m.m[i]) << i;
}

}  // namespace
}  // namespace sorvane::vr::body_ik::test
