// The disc-image installer's wizard and modal pump (driven over a headless
// context with a scripted pump pass and an injected picker), its unattended
// mode, the real file picker under Xvfb, and the program installing a game
// at start.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/ui/imgui_dialog.h"
#include "qel/ui/imgui_drawer.h"
#include "qel/ui/ui_drawer.h"
#include "qel_test/fake_immediate_drawer.h"
#include "qel_test/fake_presenter.h"
#include "qel_test/gdfx_builder.h"
#include "qel_test/host_process.h"
#include "qel_test/imgui_text_capture.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/temp_dir.h"
#include "qel_test/ui_fakes.h"
#include "qel_test/xvfb.h"
#include "install/file_picker.h"
#include "install/installer_pump.h"
#include "install/iso_installer.h"

namespace {

namespace fs = std::filesystem;

const char kFirstStatus[] =
    "Sorvane game files were not found. Select your Xbox 360 ISO to install them.";

void ExpectSamePaths(const qel::PathConfig& a, const qel::PathConfig& b) {
  EXPECT_EQ(a.game_data_root, b.game_data_root);
  EXPECT_EQ(a.user_data_root, b.user_data_root);
  EXPECT_EQ(a.update_data_root, b.update_data_root);
  EXPECT_EQ(a.cache_path, b.cache_path);
  EXPECT_EQ(a.config_path, b.config_path);
}

class IsoWizardTest : public ::testing::Test {
 protected:
  IsoWizardTest() : window_(context_, "Sorvane", 1280, 720) {
    window_.SetPresenter(&presenter_);
    EXPECT_TRUE(window_.Open());
    drawer_ = std::make_unique<qel::ui::ImGuiDrawer>(&window_, 64);
    drawer_->SetPresenter(&presenter_);
    drawer_->SetImmediateDrawer(&immediate_);
    capture_ = std::make_unique<qel::test::ImGuiTextCapture>(*drawer_);
    paths_.game_data_root = dir_ / "game";
    paths_.user_data_root = dir_ / "user";
    paths_.cache_path = dir_ / "cache";
    paths_.config_path = dir_ / "sorvane.toml";

    qel::test::GdfxImageBuilder builder;
    builder.AddFile("DEFAULT.XEX", "XEX2");
    builder.AddFile("media/intro.bik", std::string(9000, 'i'));
    EXPECT_TRUE(builder.Build().WriteTo(good_image_));
    dir_.WriteFile("not_an_image.iso", std::string(70000, 'n'));

    // Each pump pass: the real pass over the fake window, a frame of the
    // drawer, then the test's step; a bound ends a stuck test.
    sorvane::SetInstallerPumpPassForTesting(
        [this](qel::ui::WindowedAppContext& context, qel::ui::Window* window) {
          EXPECT_EQ(window, &window_);
          const bool keep = sorvane::RunInstallerPumpPass(context, window);
          Frame();
          ++passes_;
          if (step_) step_();
          if (passes_ > 3000) {
            ADD_FAILURE() << "the pump did not end";
            context.QuitFromUIThread();
          }
          return keep;
        });
    sorvane::SetIsoImagePickerForTesting([this] {
      ++picks_;
      if (picked_.empty()) return fs::path();
      fs::path next = picked_.front();
      picked_.erase(picked_.begin());
      return next;
    });
  }
  ~IsoWizardTest() override {
    sorvane::SetInstallerPumpPassForTesting(nullptr);
    sorvane::SetIsoImagePickerForTesting(nullptr);
    const std::vector<qel::ui::ImGuiDialog*> left = drawer_->dialogs();
    for (qel::ui::ImGuiDialog* dialog : left) delete dialog;
  }

  void Frame() {
    qel::ui::UIDrawContext context(presenter_, 1280, 720);
    drawer_->Draw(context);
  }
  bool Click(const std::string& label) {
    return qel::test::ClickLabel(window_, *capture_, label, [this] { Frame(); });
  }
  bool Run(qel::PathConfig& out) {
    return sorvane::RunQelglueIsoInstallWizardBlocking(context_, &window_, drawer_.get(), paths_,
                                                       out);
  }

  qel::test::TempDir dir_;
  const fs::path good_image_ = dir_ / "good.iso";
  qel::test::HeadlessAppContext context_;
  qel::test::FakeWindow window_;
  qel::test::FakePresenter presenter_;
  qel::test::FakeImmediateDrawer immediate_;
  std::unique_ptr<qel::ui::ImGuiDrawer> drawer_;
  std::unique_ptr<qel::test::ImGuiTextCapture> capture_;
  qel::PathConfig paths_;
  std::vector<fs::path> picked_;
  int picks_ = 0;
  int passes_ = 0;
  std::function<void()> step_;
};

TEST_F(IsoWizardTest, AFailedImageThenAGoodOneInstallsAndStartsTheGame) {
  picked_ = {dir_ / "not_an_image.iso", good_image_};
  std::vector<std::string> seen;
  step_ = [&] {
    if (seen.empty() && capture_->Contains(kFirstStatus)) {
      seen.push_back("start");
      EXPECT_TRUE(capture_->Contains("Setup"));
      EXPECT_TRUE(capture_->Contains("Game Files"));
      EXPECT_TRUE(capture_->Contains(paths_.game_data_root.string()));
      EXPECT_TRUE(Click("Select ISO"));
    } else if (seen.size() == 1 && capture_->Contains("Installation failed.")) {
      seen.push_back("failed");
      EXPECT_TRUE(capture_->Contains("The selected file is not a recognized Xbox 360 game ISO."));
      EXPECT_TRUE(Click("Select ISO"));
    } else if (seen.size() == 2 && capture_->Contains("Installation complete.")) {
      seen.push_back("complete");
      EXPECT_TRUE(Click("Start Game"));
    }
  };
  qel::test::LogCapture log;
  qel::PathConfig out;
  EXPECT_TRUE(Run(out));
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "failed", "complete"}));
  EXPECT_EQ(picks_, 2);
  ExpectSamePaths(out, paths_);
  EXPECT_EQ(qel::test::TempDir::ReadFile(paths_.game_data_root / "DEFAULT.XEX"), "XEX2");
  EXPECT_EQ(fs::file_size(paths_.game_data_root / "media/intro.bik"), 9000u);
  EXPECT_EQ(log.Count(spdlog::level::info, "Entering qelglue ISO installer pump", "core"), 1);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "Leaving qelglue ISO installer pump after successful installation", "core"),
            1);
  EXPECT_TRUE(drawer_->dialogs().empty());
  EXPECT_FALSE(context_.IsQuitRequested());
  EXPECT_GT(window_.calls().request_paint, 0);
}

TEST_F(IsoWizardTest, ACancelledPickerStaysOnTheStartScreenAndAQuitEndsThePump) {
  int cancelled_at = 0;
  step_ = [&] {
    if (picks_ == 0 && capture_->Contains("Select ISO")) {
      EXPECT_TRUE(Click("Select ISO"));
      cancelled_at = passes_;
    } else if (cancelled_at && passes_ == cancelled_at + 3) {
      EXPECT_EQ(picks_, 1);
      EXPECT_TRUE(capture_->Contains(kFirstStatus));
      EXPECT_TRUE(capture_->Contains("Select ISO"));
      EXPECT_FALSE(capture_->Contains("Installing game files..."));
      context_.QuitFromUIThread();
    }
  };
  qel::test::LogCapture log;
  qel::PathConfig out;
  out.game_data_root = "untouched";
  EXPECT_FALSE(Run(out));
  EXPECT_EQ(out.game_data_root, "untouched");
  EXPECT_EQ(log.Count(spdlog::level::info, "Leaving qelglue ISO installer pump without installation"),
            1);
  EXPECT_FALSE(fs::exists(paths_.game_data_root));
  EXPECT_EQ(passes_, cancelled_at + 3);  // the pump left on the quit
}

TEST_F(IsoWizardTest, UnattendedInstallsNeedNoWizard) {
  struct Case {
    const char* name;
    fs::path image;
    bool installed;
    const char* log_line;
  } cases[] = {
      {"a game image", good_image_, true, "Automated ISO installation completed successfully"},
      {"not an image", dir_ / "not_an_image.iso", false,
       "Automated ISO installation failed: The selected file is not a recognized Xbox 360 game "
       "ISO."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.game_data_root);
    qel::test::ScopedEnv env("SORVANE_INSTALL_ISO", c.image.c_str());
    step_ = [] { ADD_FAILURE() << "the unattended install pumped"; };
    qel::test::LogCapture log;
    qel::PathConfig out;
    EXPECT_EQ(Run(out), c.installed);
    EXPECT_EQ(log.Count(spdlog::level::info,
                        "Installing Sorvane game files from SORVANE_INSTALL_ISO=" + c.image.string(),
                        "core"),
              1);
    EXPECT_EQ(log.Count(c.installed ? spdlog::level::info : spdlog::level::err, c.log_line, "core"),
              1);
    EXPECT_TRUE(drawer_->dialogs().empty());
    EXPECT_EQ(picks_, 0);
    EXPECT_EQ(passes_, 0);
    EXPECT_EQ(sorvane::HasDefaultXex(paths_.game_data_root), c.installed);
    if (c.installed) ExpectSamePaths(out, paths_);
  }

  // Empty counts as unset: the wizard is shown.
  qel::test::ScopedEnv env("SORVANE_INSTALL_ISO", "");
  step_ = [&] {
    if (capture_->Contains(kFirstStatus)) context_.QuitFromUIThread();
  };
  qel::PathConfig out;
  EXPECT_FALSE(Run(out));
  EXPECT_GT(passes_, 0);
}

TEST_F(IsoWizardTest, WithoutADrawerThereIsNoWizard) {
  qel::test::LogCapture log;
  qel::PathConfig out;
  EXPECT_FALSE(sorvane::RunQelglueIsoInstallWizardBlocking(context_, &window_, nullptr, paths_,
                                                           out));
  EXPECT_EQ(passes_, 0);
  EXPECT_EQ(log.Count(spdlog::level::err, "SORVANE_INSTALL_ISO"), 1);
}

TEST(IsoFilePicker, TheArgumentsCarryTheTitleAndFilters) {
  EXPECT_EQ(sorvane::ZenityFileSelectionArguments(
                "Select Sorvane Xbox 360 ISO",
                {{"Xbox 360 ISO (*.iso)", "*.iso"}, {"All files (*.*)", "*"}}),
            (std::vector<std::string>{"--file-selection", "--title=Select Sorvane Xbox 360 ISO",
                                      "--file-filter=Xbox 360 ISO (*.iso) | *.iso",
                                      "--file-filter=All files (*.*) | *"}));
}

TEST(IsoFilePicker, AMissingOrFailingPickerGivesNoPath) {
  qel::test::TempDir dir;
  // Stand-ins for the picker: scripts that print or exit as told.
  auto script = [&](const char* name, const std::string& body) {
    const fs::path path = dir.WriteFile(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  struct Case {
    const char* name;
    std::string program;
    sorvane::FilePickerOutcome outcome;
    fs::path path;
  } cases[] = {
      {"chosen", script("chosen", "echo '/games/my disc.iso'"), sorvane::FilePickerOutcome::kChosen,
       "/games/my disc.iso"},
      {"cancelled", script("cancelled", "exit 1"), sorvane::FilePickerOutcome::kCancelled, ""},
      {"failed", script("failed", "exit 5"), sorvane::FilePickerOutcome::kFailed, ""},
      {"printed nothing", script("silent", "exit 0"), sorvane::FilePickerOutcome::kFailed, ""},
      {"not installed", (dir / "no-such-picker").string(),
       sorvane::FilePickerOutcome::kUnavailable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sorvane::FilePickerResult result = sorvane::PickFileWithZenity("t", {}, c.program);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.path, c.path);
  }

  // The disc-image picker without zenity on the path names the unattended
  // variable.
  qel::test::ScopedEnv path("PATH", dir.path().c_str());
  qel::test::LogCapture log;
  EXPECT_EQ(sorvane::PickIsoImage(), fs::path());
  EXPECT_EQ(log.Count(spdlog::level::warn, "SORVANE_INSTALL_ISO"), 1);
}

// The real picker on a private X server, answered with xdotool as a player
// would: type the path, or press Escape.
TEST(IsoFilePicker, ZenityReturnsTheChosenFileUnderXvfb) {
  const fs::path xdotool = qel::test::FindExecutable("xdotool");
  if (qel::test::FindExecutable("zenity").empty() || xdotool.empty()) {
    GTEST_SKIP() << "zenity or xdotool is not installed";
  }
  qel::test::XvfbDisplay xvfb;
  if (xvfb.missing()) GTEST_SKIP() << xvfb.error();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  // Settings kept in memory: no desktop settings service runs here.
  qel::test::ScopedEnv settings("GSETTINGS_BACKEND", "memory");
  qel::test::TempDir dir;
  const fs::path image = dir.WriteFile("my game.iso", "image");

  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> answer;  // xdotool commands
    sorvane::FilePickerOutcome outcome;
    fs::path path;
  } cases[] = {
      {"typed path",
       {{"key", "ctrl+l"},
        {"key", "ctrl+a"},
        {"type", "--delay", "40", image.string()},
        {"key", "Return"}},
       sorvane::FilePickerOutcome::kChosen, image},
      {"escape", {{"key", "Escape"}}, sorvane::FilePickerOutcome::kCancelled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sorvane::FilePickerResult result;
    std::atomic<bool> ended{false};
    std::thread picker([&] {
      result = sorvane::PickFileWithZenity(
          "Select Sorvane Xbox 360 ISO",
          {{"Xbox 360 ISO (*.iso)", "*.iso"}, {"All files (*.*)", "*"}});
      ended = true;
    });
    std::string window;
    EXPECT_TRUE(qel::test::PollUntil(
        [&] {
          const qel::test::ProcessResult found = qel::test::RunProcess(
              xdotool, {"search", "--onlyvisible", "--name", "Select Sorvane Xbox 360 ISO"});
          if (found.exit_code != 0) return false;
          window = found.output.substr(0, found.output.find('\n'));
          return !window.empty();
        },
        std::chrono::seconds(30)));
    // Keys can be lost while the dialog is still settling, the more so on a
    // loaded machine: answer again, waiting longer each time, and close the
    // window as a last resort so that the picker always returns.
    for (int attempt = 0; attempt < 6 && !window.empty() && !ended; ++attempt) {
      qel::test::RunProcess(xdotool, {"windowfocus", "--sync", window});
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 + 500 * attempt));
      for (const std::vector<std::string>& command : c.answer) {
        qel::test::RunProcess(xdotool, command);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      qel::test::PollUntil([&] { return ended.load(); }, std::chrono::seconds(10));
    }
    EXPECT_TRUE(ended);
    if (!ended && !window.empty()) qel::test::RunProcess(xdotool, {"windowkill", window});
    picker.join();
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.path, c.path);
  }
}

}  // namespace

namespace {

// The program at start: game files missing, SORVANE_INSTALL_ISO naming an
// image; it installs the image's files without a dialog, goes on to the
// title-update check, and fails the process when that unattended install
// finds no package.
TEST(SorvaneProgram, InstallsTheGameFromSorvaneInstallIsoAtStart) {
  qel::test::XvfbDisplay xvfb;
  if (xvfb.missing()) GTEST_SKIP() << xvfb.error();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  qel::test::TempDir dir;
  qel::test::GdfxImageBuilder builder(0xFB20);
  builder.AddFile("default.xex", "XEX2");
  builder.AddFile("Data/WebKit/readme.txt", "webkit");
  ASSERT_TRUE(builder.Build().WriteTo(dir / "game.iso"));
  const fs::path game = dir / "game folder";
  fs::create_directories(game);

  qel::test::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").c_str());
  qel::test::ScopedEnv cache_home("XDG_CACHE_HOME", (dir / "cache").c_str());
  qel::test::ScopedEnv iso("SORVANE_INSTALL_ISO", (dir / "game.iso").c_str());
  qel::test::ScopedEnv tu("SORVANE_INSTALL_TU", (dir / "missing.pkg").c_str());
  const qel::test::ProcessResult result =
      qel::test::RunProcess(SORVANE_EXECUTABLE_PATH, {"--game_data_root", game.string()});
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_NE(result.output.find("Automated title update installation failed: "),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("Automated ISO installation completed successfully"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("Sorvane Title Update 3 not staged at " + game.string() +
                               "; launching title update installer"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(qel::test::TempDir::ReadFile(game / "default.xex"), "XEX2");
  EXPECT_EQ(qel::test::TempDir::ReadFile(game / "Data/WebKit/readme.txt"), "webkit");
}

}  // namespace
