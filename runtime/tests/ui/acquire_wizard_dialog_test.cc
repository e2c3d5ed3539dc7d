// The acquire wizard, driven as a player would: its states read back from
// the drawn text, its buttons clicked where they were drawn.

#include "qel/ui/acquire_wizard_dialog.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "qel/ui/imgui_drawer.h"
#include "wizard_test_fixture.h"

namespace qel::ui_test {
namespace {

using Counter = std::atomic<std::uint64_t>;
using State = ui::AcquireWizardDialog::State;

class ClosableAcquireWizard : public ui::AcquireWizardDialog {
 public:
  using AcquireWizardDialog::AcquireWizardDialog;
  using ImGuiDialog::Close;
};

// Texts chosen so that none is part of another.
ui::AcquireWizardDialog::Options MakeOptions() {
  ui::AcquireWizardDialog::Options options;
  options.title = "TU Setup";
  options.subtitle = "Game Update";
  options.description = "The update is required.";
  options.install_dir = "/games/sorvane";
  options.idle_status = "Choose a way.";
  options.fetch_label = "Fetch Now";
  options.pick_label = "Pick Package";
  options.connecting_status = "Connecting to server";
  options.fetching_status = "Receiving update";
  options.installing_status = "Installing package";
  options.success_status = "Update ready";
  options.finish_label = "Play";
  options.finishing_status = "Launching";
  return options;
}

// What a job callback does and saw; read once its worker has ended.
struct Job {
  bool succeeds = true;
  std::string error;
  std::uint64_t done = 0, total = 0;
  std::latch* hold = nullptr;
  std::uint64_t done_at_entry = 1, total_at_entry = 1;
  std::filesystem::path source;
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};

  bool Run(Counter& done_counter, Counter& total_counter, std::string& error_out) {
    done_at_entry = done_counter;
    total_at_entry = total_counter;
    total_counter = total;
    done_counter = done;
    if (hold) hold->wait();
    error_out = error;
    ++calls;
    returned = true;
    return succeeds;
  }
};

// Which of the job callbacks the wizard gets.
struct Callbacks {
  bool fetch = true, pick = true, install = true;
};

class AcquireWizardTest : public WizardTest {
 protected:
  ClosableAcquireWizard* Open(ui::AcquireWizardDialog::Options options = MakeOptions(),
                              Callbacks with = {}) {
    ui::AcquireWizardDialog::FetchCallback fetch;
    if (with.fetch) {
      fetch = [this](Counter& received, Counter& total, std::string& error) {
        return fetch_.Run(received, total, error);
      };
    }
    ui::AcquireWizardDialog::PickCallback pick;
    if (with.pick) {
      pick = [this] {
        ++picks_;
        if (during_pick_) during_pick_();
        return picked_;
      };
    }
    ui::AcquireWizardDialog::InstallCallback install;
    if (with.install) {
      install = [this](const std::filesystem::path& source, Counter& done, Counter& total,
                       std::string& error) {
        install_.source = source;
        return install_.Run(done, total, error);
      };
    }
    auto* wizard = new ClosableAcquireWizard(drawer_.get(), std::move(options), std::move(fetch),
                                             std::move(pick), std::move(install), [this] {
                                               ++finishes_;
                                               finish_thread_ = std::this_thread::get_id();
                                             });
    Frame(2);  // the first frame sizes the window
    return wizard;
  }

  Job fetch_;
  Job install_;
  std::filesystem::path picked_;
  std::function<void()> during_pick_;
  int picks_ = 0;
  int finishes_ = 0;
  std::thread::id finish_thread_;
};

TEST_F(AcquireWizardTest, WhatEachStateShows) {
  enum class Reach { kChoose, kWorking, kSucceeded, kFailed };
  const auto options = MakeOptions();
  struct Case {
    const char* name;
    Reach reach;
    void (*change)(ui::AcquireWizardDialog::Options&);
    Callbacks with;
    std::vector<const char*> shown;
    std::vector<const char*> hidden;
  } cases[] = {
      // After a job starts, the frames run until the first shown text is up.
      {"choose",
       Reach::kChoose,
       nullptr,
       {},
       {"TU Setup", "Game Update", "The update is required.", "Choose a way.", "Install Directory",
        "/games/sorvane", "Fetch Now", "Pick Package"},
       {"Source", "Play"}},
      {"choose, no fetch label",
       Reach::kChoose,
       [](auto& o) { o.fetch_label.clear(); },
       {},
       {"Pick Package"},
       {"Fetch Now"}},
      {"choose, no fetch callback",
       Reach::kChoose,
       nullptr,
       {false, true, true},
       {"Pick Package"},
       {"Fetch Now"}},
      {"choose, no pick label",
       Reach::kChoose,
       [](auto& o) { o.pick_label.clear(); },
       {},
       {"Fetch Now"},
       {"Pick Package"}},
      {"choose, no pick callback",
       Reach::kChoose,
       nullptr,
       {true, false, true},
       {"Fetch Now"},
       {"Pick Package"}},
      {"choose, no install callback",
       Reach::kChoose,
       nullptr,
       {true, true, false},
       {"Fetch Now"},
       {"Pick Package"}},
      {"choose, no description or directory",
       Reach::kChoose,
       [](auto& o) {
         o.description.clear();
         o.install_dir.clear();
       },
       {},
       {"Choose a way."},
       {"The update is required.", "Install Directory"}},
      {"working",
       Reach::kWorking,
       nullptr,
       {},
       {"0 B of 2.0 KiB (0%)", "Connecting to server", "The update is required."},
       {"Receiving update", "Fetch Now", "Pick Package", "Play"}},
      {"working, no connecting status",
       Reach::kWorking,
       [](auto& o) { o.connecting_status.clear(); },
       {},
       {"Receiving update"},
       {"Fetch Now"}},
      {"succeeded",
       Reach::kSucceeded,
       nullptr,
       {},
       {"Update ready", "Play"},
       {"Fetch Now", "Pick Package", "Choose a way."}},
      {"succeeded, no finish label",
       Reach::kSucceeded,
       [](auto& o) { o.finish_label.clear(); },
       {},
       {"Update ready"},
       {"Play"}},
      {"failed",
       Reach::kFailed,
       nullptr,
       {},
       {"No route.", "Choose a way.", "Fetch Now", "Pick Package"},
       {"Update ready", "Play"}},
      {"failed, no fetch callback",
       Reach::kFailed,
       nullptr,
       {false, true, true},
       {"No route.", "Choose a way.", "Pick Package"},
       {"Fetch Now"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row_options = options;
    if (c.change) c.change(row_options);
    std::latch hold(1);
    fetch_.hold = c.reach == Reach::kWorking ? &hold : nullptr;
    fetch_.total = 2048;
    fetch_.succeeds = install_.succeeds = c.reach == Reach::kSucceeded;
    fetch_.error = install_.error = "No route.";
    picked_ = "/downloads/tu.bin";
    ClosableAcquireWizard* wizard = Open(row_options, c.with);
    if (c.reach != Reach::kChoose) {
      ASSERT_TRUE(Click(c.with.fetch ? "Fetch Now" : "Pick Package"));
      ASSERT_TRUE(FramesUntil(c.shown.front()));
      Frame();  // the window fits its new content
    }
    for (const char* text : c.shown) EXPECT_TRUE(Shows(text)) << text;
    for (const char* text : c.hidden) EXPECT_FALSE(Shows(text)) << text;
    hold.count_down();
    delete wizard;
  }
}

TEST_F(AcquireWizardTest, FetchShowsConnectingUntilTheFirstByteThenProgress) {
  std::latch hold(1);
  fetch_.hold = &hold;
  fetch_.total = 4096;
  fetch_.done = 1024;
  Open();
  ASSERT_TRUE(Click("Fetch Now"));
  // The callback stores its counts at once and then waits: the wizard
  // switches from the connecting to the fetching status with the first byte.
  ASSERT_TRUE(FramesUntil("1.0 KiB of 4.0 KiB (25%)")) << capture_.last_frame();
  EXPECT_TRUE(Shows("Receiving update"));
  EXPECT_FALSE(Shows("Connecting to server"));
  hold.count_down();
  EXPECT_TRUE(FramesUntil("Update ready"));
}

TEST_F(AcquireWizardTest, AJobStartsCleanAndAFetchForgetsTheChosenFile) {
  install_.succeeds = false;
  install_.error = "Bad package.";
  install_.done = 5;
  install_.total = 9;
  picked_ = "/downloads/tu.bin";
  ClosableAcquireWizard* wizard = Open();
  ASSERT_TRUE(Click("Pick Package"));
  ASSERT_TRUE(FramesUntil("Bad package."));
  Frame();
  EXPECT_TRUE(Shows("Source"));
  EXPECT_TRUE(Shows("/downloads/tu.bin"));
  EXPECT_EQ(install_.source, "/downloads/tu.bin");

  std::latch hold(1);
  fetch_.hold = &hold;
  ASSERT_TRUE(Click("Fetch Now"));
  Frame(2);
  EXPECT_EQ(wizard->state(), State::kWorking);
  EXPECT_TRUE(Shows("Connecting to server"));
  for (const char* text : {"Source", "/downloads/tu.bin", "Bad package.", "Choose a way."}) {
    EXPECT_FALSE(Shows(text)) << text;
  }
  hold.count_down();
  ASSERT_TRUE(FramesUntil("Update ready"));
  EXPECT_EQ(fetch_.done_at_entry, 0u);
  EXPECT_EQ(fetch_.total_at_entry, 0u);
}

TEST_F(AcquireWizardTest, ChoosingAFileReleasesTheInputThePickerTook) {
  Open();
  ImGuiIO& imgui = io();
  const int enter = static_cast<int>(ui::ImGuiDrawerKey::kEnter);
  const int space = static_cast<int>(ui::ImGuiDrawerKey::kSpace);
  // The press that ends a modal picker reaches the window; its release
  // goes to the picker.
  during_pick_ = [this] {
    ui::MouseEvent down = MakeMouse(window_, ui::MouseEvent::Button::kLeft, 5, 5);
    window_.SendMouseDown(down);
    for (ui::VirtualKey key : {ui::VirtualKey(0x0D), ui::VirtualKey(0x20)}) {
      ui::KeyEvent key_down = MakeKey(window_, key);
      window_.SendKeyDown(key_down);
    }
  };
  const int releases = window_.calls().mouse_release;
  ASSERT_TRUE(Click("Pick Package"));
  EXPECT_EQ(picks_, 1);
  Frame(4);
  EXPECT_FALSE(imgui.MouseDown[0]);
  EXPECT_FALSE(imgui.KeysDown[enter]);
  EXPECT_FALSE(imgui.KeysDown[space]);
  // The drawer's capture of the mouse ended with the press it held.
  EXPECT_EQ(window_.calls().mouse_release, releases + 2);
  // An empty pick started nothing.
  EXPECT_EQ(install_.calls, 0);
  EXPECT_TRUE(Shows("Pick Package"));
  EXPECT_FALSE(Shows("Source"));
}

TEST_F(AcquireWizardTest, FinishClosesTwoDrawsLaterAndFinishesOnce) {
  struct Case {
    const char* name;
    const char* finishing_status;
    const char* shown_after_press;
  } cases[] = {
      {"finishing status", "Launching", "Launching"},
      {"no finishing status", "", "Update ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finishes_ = 0;
    auto options = MakeOptions();
    options.finishing_status = c.finishing_status;
    Open(options);
    ASSERT_TRUE(Click("Fetch Now"));
    ASSERT_TRUE(FramesUntil("Play"));
    Frame();
    ASSERT_TRUE(Click("Play"));
    ExpectFinishTwoDrawsLater("Play", c.shown_after_press, finishes_, finish_thread_);
  }
}

TEST_F(AcquireWizardTest, CloseWaitsForARunningJob) {
  std::latch hold(1);
  fetch_.hold = &hold;
  ClosableAcquireWizard* wizard = Open();
  ASSERT_TRUE(Click("Fetch Now"));
  ExpectCloseWaitsForTheJob([wizard] { wizard->Close(); }, hold, fetch_.returned);
}

}  // namespace
}  // namespace qel::ui_test
