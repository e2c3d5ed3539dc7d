// The application base's presentation step with the real backends on a
// private X server: Direct3D 12 on vkd3d is tried first and, as it cannot
// present to a window here, the set-up falls back to Vulkan on lavapipe,
// whose window gets both drawers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qel/core/log_capture_sink.h"
#include "qel/ui/imgui_drawer.h"
#include "qel/ui/immediate_drawer.h"
#include "qel/ui/qel_app/qel_app.h"
#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context_sdl.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "qel_test/ui_fakes.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/xvfb.h"

namespace {

// Keeps the base class's presentation set-up and replaces the steps around it: building the
// runtime reports success without doing anything, launching the module is empty, and error texts
// are collected so that a test can check that none appeared.
class WindowApp : public qel::QelApp {
 public:
  explicit WindowApp(qel::ui::WindowedAppContext& context)
      : QelApp(context, "sorvane_window", qel::QelAppImageConfig{}) {}

  std::vector<std::string> error_boxes;

 protected:
  void ShowErrorBox(std::string_view text) override { error_boxes.emplace_back(text); }
  bool ConstructRuntime(const qel::PathConfig&) override { return true; }
  void LaunchModule() override {}
};

class QelAppPresentationWindowTest : public qel::test::VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    // A machine without the X server skips the test, while a server that is there but did not
    // start fails it.
    if (xvfb_.missing()) GTEST_SKIP() << xvfb_.error();
    ASSERT_TRUE(xvfb_.running()) << xvfb_.error();
    context_ = std::make_unique<qel::ui::SDLWindowedAppContext>();
    ASSERT_TRUE(context_->Initialize());
  }
  void TearDown() override {
    // OnDestroy comes before the app is deleted, and the app goes before the context it was
    // constructed with. After a skipped set-up both pointers are null.
    if (app_) app_->OnDestroy();
    app_.reset();
    context_.reset();
    VulkanTest::TearDown();
  }

  std::vector<qel::LogEntry> Lines() const {
    std::vector<qel::LogEntry> entries;
    app_->log_capture()->CopyEntries(entries);
    return entries;
  }
  // Matches the level exactly and the text as a substring.
  int Count(int level, std::string_view text) const {
    int count = 0;
    for (const qel::LogEntry& entry : Lines()) {
      if (entry.level == level && entry.message.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  qel::test::ScopedSetting windowed_{"fullscreen", "false"};
  qel::test::ScopedSetting backend_{"gpu_backend", "auto"};
  qel::test::XvfbDisplay xvfb_;
  qel::test::TempDir root_;
  qel::test::TempDir documents_;
  // Members are constructed in order of declaration, so this has to stay below documents_, whose
  // path it reads.
  qel::test::ScopedEnv documents_env_{"XDG_DOCUMENTS_DIR", documents_.path().c_str()};
  std::unique_ptr<qel::ui::SDLWindowedAppContext> context_;
  std::unique_ptr<WindowApp> app_;
};

TEST_F(QelAppPresentationWindowTest, AutoFallsBackFromDirect3D12ToVulkanWithBothDrawers) {
  app_ = std::make_unique<WindowApp>(*context_);
  // Set before OnInitialize, so that initialisation already works with the temporary folder.
  app_->set_app_root_for_testing(root_.path());
  ASSERT_TRUE(app_->OnInitialize());

  // The failed first attempt, the switch and the final choice are logged once each, at three
  // different levels. A fallback that succeeds must not reach the user as an error box.
  EXPECT_EQ(Count(4, "Graphics presentation setup failed: "), 1);
  EXPECT_EQ(Count(3, "Trying the Vulkan graphics backend instead"), 1);
  EXPECT_EQ(Count(2, "Graphics backend: Vulkan (gpu_backend=auto)"), 1);
  EXPECT_TRUE(app_->error_boxes.empty());

  qel::ui::Window* window = app_->window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->IsOpen());
  EXPECT_EQ(window->GetDesiredLogicalWidth(), 1280u);
  EXPECT_EQ(window->GetDesiredLogicalHeight(), 720u);
  ASSERT_NE(window->presenter(), nullptr);
  EXPECT_NE(app_->immediate_drawer(), nullptr);
  EXPECT_NE(app_->imgui_drawer(), nullptr);

  // A few frames through the real presenter, the drawers attached.
  for (int i = 0; i < 20; ++i) context_->PumpEventsFromUIThread(std::chrono::milliseconds(5));
}

}  // namespace
