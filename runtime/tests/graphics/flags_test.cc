#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/graphics/flags.h"

namespace {

using qel::cvar::FlagType;

TEST(GpuSettings, RegisterWithTheirNamesDefaultsAndConstraints) {
  struct Case {
    const char* name;
    FlagType type;
    const char* default_value;
    const char* description;
  } cases[] = {
      {"gpu_allow_invalid_fetch_constants", FlagType::kBool, "true",
       "Allow invalid fetch constants"},
      {"native_2x_msaa", FlagType::kBool, "true", "Enable native 2x MSAA"},
      {"depth_float24_round", FlagType::kBool, "false", "Round float24 depth values"},
      {"depth_float24_convert_in_pixel_shader", FlagType::kBool, "false",
       "Convert float24 depth in pixel shader"},
      {"depth_transfer_not_equal_test", FlagType::kBool, "true",
       "Use not-equal test for depth transfer"},
      {"gamma_render_target_as_unorm16", FlagType::kBool, "true",
       "Use R16G16B16A16_UNORM for gamma render targets (more accurate than sRGB)"},
      {"dump_shaders", FlagType::kString, "", "Path to dump shaders to"},
      {"use_fuzzy_alpha_epsilon", FlagType::kBool, "false",
       "Use approximate compare for alpha test values to prevent flickering on NVIDIA graphics "
       "cards"},
      {"gpu_debug_markers", FlagType::kBool, "false",
       "Insert debug markers into GPU command streams for tools like PIX and RenderDoc. "
       "Automatically enabled when RenderDoc is detected."},
  };
  std::vector<std::string> names;
  {
    std::lock_guard lock(qel::cvar::RegistryMutex());
    for (const qel::cvar::FlagEntry& entry : qel::cvar::GetRegistry()) {
      names.push_back(entry.name);
    }
  }
  std::ptrdiff_t previous_index = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qel::cvar::FlagEntry* entry = qel::cvar::GetFlagInfo(c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, c.type);
    EXPECT_EQ(entry->category, "GPU");
    EXPECT_EQ(entry->description, c.description);
    EXPECT_EQ(entry->default_value, c.default_value);
    EXPECT_EQ(qel::cvar::GetFlagByName(c.name), c.default_value);
    EXPECT_EQ(entry->lifecycle, qel::cvar::Lifecycle::kHotReload);
    EXPECT_FALSE(entry->constraints.min.has_value());
    EXPECT_FALSE(entry->constraints.max.has_value());
    EXPECT_TRUE(entry->constraints.allowed_values.empty());
    EXPECT_FALSE(entry->debug_only);
    EXPECT_FALSE(entry->secret);
    // Registered in this order, at static initialisation.
    auto it = std::find(names.begin(), names.end(), c.name);
    ASSERT_NE(it, names.end());
    EXPECT_GT(it - names.begin(), previous_index);
    previous_index = it - names.begin();
  }
}

TEST(GpuSettings, StorageFollowsTheRegistry) {
  EXPECT_TRUE(QEL_FLAG(gpu_allow_invalid_fetch_constants));
  EXPECT_TRUE(QEL_FLAG(native_2x_msaa));
  EXPECT_FALSE(QEL_FLAG(depth_float24_round));
  EXPECT_FALSE(QEL_FLAG(depth_float24_convert_in_pixel_shader));
  EXPECT_TRUE(QEL_FLAG(depth_transfer_not_equal_test));
  EXPECT_TRUE(QEL_FLAG(gamma_render_target_as_unorm16));
  EXPECT_FALSE(QEL_FLAG(use_fuzzy_alpha_epsilon));
  EXPECT_FALSE(QEL_FLAG(gpu_debug_markers));
  EXPECT_EQ(QEL_FLAG(dump_shaders).get(), "");

  ASSERT_TRUE(qel::cvar::SetFlagByName("native_2x_msaa", "false"));
  ASSERT_TRUE(qel::cvar::SetFlagByName("dump_shaders", "/tmp/shaders"));
  EXPECT_FALSE(QEL_FLAG(native_2x_msaa));
  EXPECT_EQ(QEL_FLAG(dump_shaders).get(), "/tmp/shaders");
  ASSERT_TRUE(qel::cvar::SetFlagByName("dump_shaders", ""));
  EXPECT_EQ(QEL_FLAG(dump_shaders).get(), "");
  qel::cvar::ResetToDefault("native_2x_msaa");
  qel::cvar::ResetToDefault("dump_shaders");
  EXPECT_TRUE(QEL_FLAG(native_2x_msaa));
}

}  // namespace
