/*
 * Checks the GPU settings in the flag registry and the decision whether GPU debug markers are on.
 * The settings tests compare registry entries with a table and change flags by name to see the
 * QEL_FLAG storage follow. The marker tests drive IsGpuDebugMarkersEnabled through its two
 * sources, the gpu_debug_markers flag and a fake RenderDoc, and watch the log and the number of
 * probes. The decision is kept for the whole process once taken, so it has to be reset around each
 * marker test, and flags and fakes must be in place before the first call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/graphics/flags.h"
#include "qel_test/fake_renderdoc.h"
#include "qel_test/log_capture.h"

namespace {

using qel::cvar::FlagType;
using qel::graphics::IsGpuDebugMarkersEnabled;

// Lines at info level or above: the library loader notes a failed probe at
// debug level, which is not a message of the detection itself.
int Messages(const qel::test::LogCapture& capture) {
  int count = 0;
  for (const qel::test::CapturedLine& line : capture.lines()) {
    // The comparison adds 1 or 0. The levels of spdlog rise with severity, so warnings and errors
    // count as well.
    count += line.level >= spdlog::level::info;
  }
  return count;
}

// Clears the cached decision before the test, in case earlier code has taken it, and again
// afterwards, together with the flag, so that neither leaks into the next test.
class GpuDebugMarkers : public ::testing::Test {
 protected:
  GpuDebugMarkers() { qel::graphics::testing::ResetGpuDebugMarkersDecision(); }
  ~GpuDebugMarkers() override {
    qel::cvar::ResetToDefault("gpu_debug_markers");
    qel::graphics::testing::ResetGpuDebugMarkersDecision();
  }
};

// The table is the expected state of the registry, down to the description texts, and its order is
// checked too.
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
    // The lock is held only while the names are copied. The lookups in the loop below run without
    // it.
    std::lock_guard lock(qel::cvar::RegistryMutex());
    for (const qel::cvar::FlagEntry& entry : qel::cvar::GetRegistry()) {
      names.push_back(entry.name);
    }
  }
  // Starts below zero so that a first flag at index 0 still counts as later.
  std::ptrdiff_t previous_index = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qel::cvar::FlagEntry* entry = qel::cvar::GetFlagInfo(c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, c.type);
    EXPECT_EQ(entry->category, "GPU");
    EXPECT_EQ(entry->description, c.description);
    EXPECT_EQ(entry->default_value, c.default_value);
    // Compares the current value and not just the stored default, so it holds only while no
    // earlier test has left one of these flags changed.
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
    // Later, not adjacent: flags from other places may stand in between.
    EXPECT_GT(it - names.begin(), previous_index);
    previous_index = it - names.begin();
  }
}

// Writes go through the registry by name and reads through QEL_FLAG, so a flag whose storage is
// not tied to its entry would show the old value.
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
  // An empty string is a valid value to set, and not a refusal.
  ASSERT_TRUE(qel::cvar::SetFlagByName("dump_shaders", ""));
  EXPECT_EQ(QEL_FLAG(dump_shaders).get(), "");
  // The registry is shared by the tests of the process, so the defaults are put back.
  qel::cvar::ResetToDefault("native_2x_msaa");
  qel::cvar::ResetToDefault("dump_shaders");
  EXPECT_TRUE(QEL_FLAG(native_2x_msaa));
}

// A working RenderDoc is present and would also turn the markers on. That it gets no call shows
// that the flag is looked at first and ends the search.
TEST_F(GpuDebugMarkers, SettingTurnsThemOnWithoutProbing) {
  qel::test::FakeRenderDoc renderdoc;
  ASSERT_TRUE(renderdoc.loaded());
  ASSERT_TRUE(qel::cvar::SetFlagByName("gpu_debug_markers", "true"));
  qel::test::LogCapture capture;
  EXPECT_TRUE(IsGpuDebugMarkersEnabled());
  EXPECT_EQ(capture.Count(spdlog::level::info, "GPU debug markers enabled via CVar", "core"), 1);
  EXPECT_EQ(renderdoc.calls(), 0);
  // Emptied so that the second call is checked alone: it answers from the cached decision and logs
  // nothing.
  capture.Clear();
  EXPECT_TRUE(IsGpuDebugMarkersEnabled());
  EXPECT_TRUE(capture.lines().empty());
}

// Eight threads race for the first decision. Each must see true, and the single log line shows
// that only one of them took it.
TEST_F(GpuDebugMarkers, ConcurrentFirstCallsDecideOnce) {
  ASSERT_TRUE(qel::cvar::SetFlagByName("gpu_debug_markers", "true"));
  qel::test::LogCapture capture;
  std::atomic<int> enabled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Adds 1 for each thread that got true, so the total of 8 leaves no room for a thread that saw
    // an unfinished decision.
    threads.emplace_back([&] { enabled += IsGpuDebugMarkersEnabled(); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(enabled.load(), 8);
  EXPECT_EQ(capture.Count(spdlog::level::info, "GPU debug markers enabled via CVar", "core"), 1);
}

TEST_F(GpuDebugMarkers, OffWithoutSettingOrDebugger) {
  qel::test::LogCapture capture;
  EXPECT_FALSE(IsGpuDebugMarkersEnabled());
  EXPECT_FALSE(IsGpuDebugMarkersEnabled());
  // Messages leaves out debug lines, so a failed library probe may be noted without failing this.
  EXPECT_EQ(Messages(capture), 0);
}

// The first call settles on off, and neither of the two sources can change that later.
TEST_F(GpuDebugMarkers, DecisionIsTakenOnce) {
  EXPECT_FALSE(IsGpuDebugMarkersEnabled());
  ASSERT_TRUE(qel::cvar::SetFlagByName("gpu_debug_markers", "true"));
  EXPECT_FALSE(IsGpuDebugMarkersEnabled());
  // A debugger showing up later changes nothing either.
  qel::test::FakeRenderDoc renderdoc;
  ASSERT_TRUE(renderdoc.loaded());
  // Leaves RenderDoc as the only source, which would turn the markers on if the decision were
  // taken afresh.
  qel::cvar::ResetToDefault("gpu_debug_markers");
  EXPECT_FALSE(IsGpuDebugMarkersEnabled());
  EXPECT_EQ(renderdoc.calls(), 0);
}

TEST_F(GpuDebugMarkers, InjectedRenderDocTurnsThemOn) {
  qel::test::FakeRenderDoc renderdoc;
  ASSERT_TRUE(renderdoc.loaded());
  qel::test::LogCapture capture;
  EXPECT_TRUE(IsGpuDebugMarkersEnabled());
  EXPECT_EQ(renderdoc.calls(), 1);
  // The version that the detection asked the API for.
  EXPECT_EQ(renderdoc.last_version(), 10000);
  EXPECT_EQ(capture.Count(spdlog::level::info, "RenderDoc API initialized", "core"), 1);
  EXPECT_EQ(
      capture.Count(spdlog::level::info, "GPU debug markers auto-enabled (RenderDoc detected)",
                    "core"),
      1);
  EXPECT_TRUE(IsGpuDebugMarkersEnabled());
  // Still one, as the second answer comes from the cache and not from another probe.
  EXPECT_EQ(renderdoc.calls(), 1);
}

TEST_F(GpuDebugMarkers, RenderDocRefusingTheVersionLeavesThemOff) {
  qel::test::FakeRenderDoc renderdoc;
  ASSERT_TRUE(renderdoc.loaded());
  // Makes the fake refuse the request. The library is still found, which sets this apart from
  // having no debugger at all.
  renderdoc.set_result(0);
  qel::test::LogCapture capture;
  EXPECT_FALSE(IsGpuDebugMarkersEnabled());
  EXPECT_EQ(renderdoc.calls(), 1);
  EXPECT_EQ(Messages(capture), 0);
  // Puts back the accepting result, so that the refusal is not left behind in the fake.
  renderdoc.set_result(1);
}

}  // namespace
