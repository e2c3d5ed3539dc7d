#pragma once

// What the application base's tests share: an application whose steps and
// hooks record themselves and whose presentation, runtime construction and
// launch a test scripts, over a headless UI thread, with a temporary folder
// standing for the program's and another for the user's Documents.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/ui/qel_app/qel_app.h"
#include "qel_test/temp_dir.h"
#include "qel_test/ui_fakes.h"

namespace qel::ui_test {

class RecordingApp : public QelApp {
 public:
  RecordingApp(ui::WindowedAppContext& context, const QelAppImageConfig& image_config)
      : QelApp(context, "recorder", image_config) {}

  using QelApp::GetBuildString;
  using QelApp::GetVersionString;
  using QelApp::GetWindowTitle;
  using QelApp::SetupEnvironment;

  // Steps and hooks as they ran.
  std::vector<std::string> calls;
  bool presentation_succeeds = true;
  bool construction_succeeds = true;
  // OnFinalizePaths keeps the resume callback and gives no paths.
  bool finalize_later = false;
  ResumeCallback resume;
  std::vector<PathConfig> constructed;
  std::optional<std::filesystem::path> configured_update_root;

 protected:
  void ConfigureEnvironment(PathConfig& paths) override {
    calls.push_back("ConfigureEnvironment");
    if (configured_update_root) paths.update_data_root = *configured_update_root;
  }
  void OnLoggingInitialized() override { calls.push_back("OnLoggingInitialized"); }
  bool SetupPresentation() override {
    calls.push_back("SetupPresentation");
    return presentation_succeeds;
  }
  std::optional<PathConfig> OnFinalizePaths(const PathConfig& paths,
                                            ResumeCallback resume_callback) override {
    calls.push_back("OnFinalizePaths");
    if (finalize_later) {
      resume = std::move(resume_callback);
      return std::nullopt;
    }
    return QelApp::OnFinalizePaths(paths, std::move(resume_callback));
  }
  bool ConstructRuntime(const PathConfig& paths) override {
    calls.push_back("ConstructRuntime");
    constructed.push_back(paths);
    return construction_succeeds;
  }
  void LaunchModule() override { calls.push_back("LaunchModule"); }
  void UnregisterBinds() override { calls.push_back("UnregisterBinds"); }
};

class QelAppTest : public ::testing::Test {
 protected:
  QelAppTest() {
    app_.set_app_root_for_testing(root_.path());
    // A test that stalls after a close must fail, not end the process with
    // exit code 0.
    app_.set_shutdown_watchdog_delay_for_testing(std::chrono::hours(1));
  }
  ~QelAppTest() override {
    for (const char* name : {"game_data_root", "user_data_root", "update_data_root", "cache_path",
                             "log_level", "log_verbose"}) {
      cvar::ResetToDefault(name);
    }
  }

  test::TempDir root_;
  test::TempDir documents_;
  test::ScopedEnv documents_env_{"XDG_DOCUMENTS_DIR", documents_.path().c_str()};
  test::HeadlessAppContext context_;
  QelAppImageConfig image_config_;
  RecordingApp app_{context_, image_config_};
};

}  // namespace qel::ui_test
