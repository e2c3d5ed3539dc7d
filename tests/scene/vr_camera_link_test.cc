// The scene's camera link without a VR bridge: every member is there, never
// overrides, and leaves the matrices it is offered as they were, whether
// nothing was registered or a table left members null.

#include <gtest/gtest.h>

#include <cstdint>

#include "scene/vr_camera_link.h"

namespace sorvane::native_scene {
namespace {

bool OverriddenView(std::uint32_t, float (&out)[16]) {
  out[0] = 5.0f;
  return true;
}

TEST(VrCameraLink, EveryMemberIsThereAndNeverOverridesWithoutABridge) {
  struct Row {
    const char* name;
    bool explicit_nulls;
    bool own_view;
  } rows[] = {
      {"nothing registered", false, false},
      {"a table of nulls", true, false},
      {"a table with one member", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VrCameraLink link;
    if (row.explicit_nulls) link = VrCameraLink{nullptr, nullptr};
    if (row.own_view) link.get_overridden_view_matrix = &OverriddenView;
    RegisterVrCameraLink(link);
    const VrCameraLink current = CurrentVrCameraLink();
    ASSERT_NE(current.get_overridden_view_matrix, nullptr);
    ASSERT_NE(current.override_camera, nullptr);

    float view[16] = {};
    float projection[16] = {};
    for (int i = 0; i < 16; ++i) {
      view[i] = float(i + 1);
      projection[i] = float(i + 20);
    }
    EXPECT_EQ(current.get_overridden_view_matrix(0x40010000u, view), row.own_view);
    EXPECT_EQ(view[0], row.own_view ? 5.0f : 1.0f);
    view[0] = 1.0f;
    EXPECT_FALSE(current.override_camera(0x40010000u, view, projection));
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(view[i], float(i + 1)) << i;
      EXPECT_EQ(projection[i], float(i + 20)) << i;
    }
  }
  RegisterVrCameraLink({});
}

}  // namespace
}  // namespace sorvane::native_scene
