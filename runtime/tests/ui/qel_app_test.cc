// The application base's start-up template, its resume callback, its
// teardown of what exists, key binds, and its version texts.

#include "qel/ui/qel_app/qel_app.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "qel/ui/keybinds.h"
#include "qel/ui/ui_event.h"
#include "qel_app_test_app.h"
#include "qel_test/log_capture.h"

namespace qel::ui_test {
namespace {

using Calls = std::vector<std::string>;

// The whole vectors are compared, so a missing, extra, repeated or swapped step fails, not only a
// wrong last one.
TEST_F(QelAppTest, TheTemplateRunsItsStepsAndHooksInOrder) {
  EXPECT_TRUE(app_.OnInitialize());
  EXPECT_EQ(app_.calls, (Calls{"ConfigureEnvironment", "OnLoggingInitialized", "SetupPresentation",
                               "OnFinalizePaths", "ConstructRuntime", "LaunchModule"}));
  // By default the settled paths go straight to the construction.
  ASSERT_EQ(app_.constructed.size(), 1u);
  // OnFinalizePaths of the recording app hands over to the base here, so the paths given to
  // ConstructRuntime must match the ones the application holds.
  EXPECT_EQ(app_.constructed[0].user_data_root, app_.paths().user_data_root);
  // The file name comes from the application name "recorder" that RecordingApp passes to its base,
  // and the folder from the root set for testing.
  EXPECT_EQ(app_.constructed[0].config_path, root_ / "recorder.toml");
}

TEST_F(QelAppTest, AFailingStepEndsTheStartUp) {
  struct Case {
    const char* name;
    bool presentation, construction;
    Calls calls;
  } cases[] = {
      {"presentation",
       false,
       true,
       {"ConfigureEnvironment", "OnLoggingInitialized", "SetupPresentation"}},
      {"construction",
       true,
       false,
       {"ConfigureEnvironment", "OnLoggingInitialized", "SetupPresentation", "OnFinalizePaths",
        "ConstructRuntime"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own context and application, so the calls recorded by one cannot show up
    // in the next.
    test::HeadlessAppContext context;
    RecordingApp app(context, image_config_);
    // The fixture sets the root only for app_, so an application built here has to be given it
    // too.
    app.set_app_root_for_testing(root_.path());
    app.presentation_succeeds = c.presentation;
    app.construction_succeeds = c.construction;
    EXPECT_FALSE(app.OnInitialize());
    // ConstructRuntime is recorded before it returns false, so it ends the list of the second
    // case, and LaunchModule must not follow it.
    EXPECT_EQ(app.calls, c.calls);
  }
}

TEST_F(QelAppTest, TheResumeCallbackConstructsWithItsPathsOnce) {
  app_.finalize_later = true;
  // Holding back the paths is not a failure: start-up returns true with nothing constructed yet.
  EXPECT_TRUE(app_.OnInitialize());
  EXPECT_EQ(app_.calls.back(), "OnFinalizePaths");
  ASSERT_TRUE(app_.resume);

  // A path that start-up never saw shows that the construction uses the argument of the callback,
  // not the paths settled earlier.
  PathConfig later;
  later.game_data_root = "/later/game";
  app_.resume(later);
  ASSERT_EQ(app_.constructed.size(), 1u);
  EXPECT_EQ(app_.constructed[0].game_data_root, "/later/game");
  EXPECT_EQ(app_.calls.back(), "LaunchModule");
  // A second call would construct a second runtime over the first.
  app_.resume(later);
  EXPECT_EQ(app_.constructed.size(), 1u);
  // The ignored second call must not count as a failed construction, which would ask the loop to
  // quit.
  EXPECT_EQ(context_.platform_quit_count(), 0);
}

TEST_F(QelAppTest, AFailedConstructionThroughResumeQuitsTheLoop) {
  app_.finalize_later = true;
  app_.construction_succeeds = false;
  EXPECT_TRUE(app_.OnInitialize());
  // OnInitialize has already returned true, so a failure at this point can only show through the
  // quit request to the context.
  app_.resume(PathConfig());
  EXPECT_EQ(app_.calls.back(), "ConstructRuntime");
  EXPECT_EQ(context_.platform_quit_count(), 1);
}

TEST_F(QelAppTest, AfterTheWindowBeganClosingResumeDoesNothing) {
  app_.finalize_later = true;
  EXPECT_TRUE(app_.OnInitialize());
  // The capture has to exist before OnClosing, or the message would not be counted.
  test::LogCapture log;
  ui::UIEvent closing;
  app_.OnClosing(closing);
  EXPECT_TRUE(app_.shutting_down());
  EXPECT_EQ(context_.platform_quit_count(), 1);
  EXPECT_EQ(log.Count("Window closing, shutting down..."), 1);
  app_.resume(PathConfig());
  EXPECT_TRUE(app_.constructed.empty());
}

TEST_F(QelAppTest, TeardownAfterAFailedStartUpReleasesOnlyWhatExists) {
  int framework_bind_runs = 0;
  ui::RegisterBind("bind_console", "F9", "Toggle console overlay",
                   [&framework_bind_runs] { ++framework_bind_runs; });
  app_.presentation_succeeds = false;
  EXPECT_FALSE(app_.OnInitialize());
  app_.OnDestroy();
  // UnregisterBinds runs even though start-up ended at the presentation, before any runtime was
  // constructed.
  EXPECT_EQ(app_.calls.back(), "UnregisterBinds");
  EXPECT_EQ(app_.runtime(), nullptr);
  EXPECT_EQ(app_.window(), nullptr);
  // The framework's binds are gone with it.
  ui::KeyEvent f9(nullptr, 0x78, 1, false, false, false, false, false);
  app_.OnKeyDown(f9);
  EXPECT_EQ(framework_bind_runs, 0);
}

TEST_F(QelAppTest, KeysRunTheirBinds) {
  int runs = 0;
  ui::RegisterBind("qel_app_test_bind", "F10", "A test bind", [&runs] { ++runs; });
  // 0x79 is the virtual key code of F10, the key named in the bind above.
  ui::KeyEvent f10(nullptr, 0x79, 1, false, false, false, false, false);
  app_.OnKeyDown(f10);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(f10.is_handled());
  // The bind holds a reference to the local runs, so it has to go before the test returns.
  ui::UnregisterBind("qel_app_test_bind");
}

TEST_F(QelAppTest, VersionAndBuildTexts) {
  const std::string version(app_.GetVersionString());
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\[qelglue-v0\.1\.0\.0-dev\.g\w+-\w+\])")))
      << version;
  const std::string build(app_.GetBuildString());
  // regex_match must cover the whole text, so nothing may stand before "build:" or after the four
  // last digits. The platform part is literal and fits only a linux-amd64 build.
  EXPECT_TRUE(std::regex_match(
      build, std::regex(R"(build: qelglue-v0\.1\.0\.0-dev\.g\w+-linux-amd64-\w+@\d{8}_\d{4})")))
      << build;
  EXPECT_EQ(app_.GetWindowTitle(), "recorder " + version);
}

}  // namespace
}  // namespace qel::ui_test
