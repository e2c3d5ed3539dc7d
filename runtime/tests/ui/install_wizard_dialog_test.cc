// The install wizard, driven as a player would: its screens read back from
// the drawn text, its buttons clicked where they were drawn.

#include "qel/ui/install_wizard_dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>

#include "wizard_test_fixture.h"

namespace qel::ui_test {
namespace {

using Counter = std::atomic<std::uint64_t>;

// Makes Close callable from a test, so that CloseWaitsForARunningInstall can close the dialog
// while its install is still held back.
class ClosableInstallWizard : public ui::InstallWizardDialog {
 public:
  using ImGuiDialog::Close;
  using InstallWizardDialog::InstallWizardDialog;
};

class InstallWizardTest : public WizardTest {
 protected:
  // What the install callback does and saw; read once the worker has ended.
  struct Install {
    bool succeeds = true;
    std::string error;
    // The callback puts these into the dialog's counters before it waits on hold, so a held
    // install shows a fixed progress.
    std::uint64_t done = 0, total = 0;  // stored before returning
    // Null lets the callback run straight through. A latch set here is a local of the test and has
    // to outlive the callback that waits on it.
    std::latch* hold = nullptr;         // waited on before returning
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    std::filesystem::path source;
    // Start at 1, so that a 0 read later proves both that the callback ran and that the dialog
    // passed in cleared counters.
    std::uint64_t done_at_entry = 1, total_at_entry = 1;
    std::thread::id thread;
  };

  // An empty path plays a cancelled pick. The pick callback reads picked_ when the button is
  // clicked, not when the dialog is opened, so a test can change the answer between two clicks.
  ClosableInstallWizard* Open(std::filesystem::path picked) {
    picked_ = std::move(picked);
    auto* wizard = new ClosableInstallWizard(
        drawer_.get(), "Setup", "Game Files", "Select your game image.", "/games/sorvane",
        [this] {
          ++picks_;
          return picked_;
        },
        [this](const std::filesystem::path& source, Counter& done, Counter& total,
               std::string& error) {
          install_.thread = std::this_thread::get_id();
          install_.source = source;
          // Both counters are read before they are written below; otherwise the test would see its
          // own values instead of those the dialog handed over.
          install_.done_at_entry = done;
          install_.total_at_entry = total;
          // The total goes first: a frame drawn between the two stores then sees 0 of the total,
          // not a done count above a total of 0.
          total = install_.total;
          done = install_.done;
          if (install_.hold) install_.hold->wait();
          error = install_.error;
          ++install_.calls;
          // Set after the wait on hold, so it cannot be true while a test still holds the install.
          install_.returned = true;
          return install_.succeeds;
        },
        [this] {
          ++finishes_;
          finish_thread_ = std::this_thread::get_id();
        });
    Frame(2);  // the first frame sizes the window
    return wizard;
  }

  std::filesystem::path picked_;
  int picks_ = 0;
  Install install_;
  int finishes_ = 0;
  std::thread::id finish_thread_;
};

TEST_F(InstallWizardTest, StartScreenAndACancelledPick) {
  Open({});
  for (const char* text : {"Setup", "Game Files", "Select your game image.", "Install Directory",
                           "/games/sorvane", "Select ISO"}) {
    EXPECT_TRUE(Shows(text)) << text;
  }
  EXPECT_FALSE(Shows("Source"));
  const std::string start_screen = capture_.last_frame();

  ASSERT_TRUE(Click("Select ISO"));
  Frame(2);
  EXPECT_EQ(picks_, 1);
  // Comparing the whole drawn text also catches an extra line, such as an error, that a search for
  // single labels would miss.
  EXPECT_EQ(capture_.last_frame(), start_screen);
  EXPECT_EQ(install_.calls, 0);
}

TEST_F(InstallWizardTest, PickedImageInstallsOnAWorkerWithProgress) {
  std::latch hold(1);
  install_.hold = &hold;
  install_.done = 256;
  install_.total = 1024;
  Open("/images/sorvane.iso");
  ASSERT_TRUE(Click("Select ISO"));
  // 256 of 1024 bytes is 25%, and 1024 bytes read as 1.0 KiB. The worker is blocked on the latch,
  // so the numbers cannot move on before a frame shows them.
  ASSERT_TRUE(FramesUntil("256 B of 1.0 KiB (25%)")) << capture_.last_frame();
  EXPECT_TRUE(Shows("Installing game files..."));
  EXPECT_TRUE(Shows("Source"));
  EXPECT_TRUE(Shows("/images/sorvane.iso"));
  EXPECT_FALSE(Shows("Select ISO"));
  hold.count_down();
  ASSERT_TRUE(FramesUntil("Installation complete."));
  EXPECT_EQ(install_.source, "/images/sorvane.iso");
  EXPECT_NE(install_.thread, std::this_thread::get_id());
  EXPECT_EQ(install_.done_at_entry, 0u);
  EXPECT_EQ(install_.total_at_entry, 0u);
}

TEST_F(InstallWizardTest, EndScreens) {
  struct Case {
    const char* name;
    bool succeeds;
    // The first entry is also the text waited for, so it has to be one that appears only on the
    // end screen.
    const char* shown[3];
    const char* hidden[2];
  } cases[] = {
      {"success", true, {"Installation complete.", "Start Game", "Source"}, {"Select ISO", "gone"}},
      {"failure",
       false,
       {"Installation failed.", "The image is gone.", "Select ISO"},
       {"Start Game", "Installing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_.succeeds = c.succeeds;
    install_.error = c.succeeds ? "" : "The image is gone.";
    ui::InstallWizardDialog* wizard = Open("/images/sorvane.iso");
    ASSERT_TRUE(Click("Select ISO"));
    ASSERT_TRUE(FramesUntil(c.shown[0]));
    Frame();  // the window grows to its new content
    for (const char* text : c.shown) EXPECT_TRUE(Shows(text)) << text;
    for (const char* text : c.hidden) EXPECT_FALSE(Shows(text)) << text;
    // Each case opens a dialog of its own; this one has to go first, or its text could satisfy or
    // break the checks of the next case.
    delete wizard;
  }
}

TEST_F(InstallWizardTest, RetryAfterAFailureStartsAfresh) {
  install_.succeeds = false;
  install_.error = "The image is gone.";
  // Non-zero counts leave the counters dirty after the failure, so the zeros checked at the end
  // show that the retry reset them.
  install_.done = install_.total = 777;
  Open("/images/bad.iso");
  ASSERT_TRUE(Click("Select ISO"));
  // The error on screen came from the first callback, so install_ can now be set up for the
  // second.
  ASSERT_TRUE(FramesUntil("The image is gone."));

  std::latch hold(1);
  install_.hold = &hold;
  install_.succeeds = true;
  install_.done = 1;
  install_.total = 2;
  picked_ = "/images/good.iso";
  Frame();
  ASSERT_TRUE(Click("Select ISO"));
  ASSERT_TRUE(FramesUntil("Installing game files..."));
  Frame();
  EXPECT_FALSE(Shows("The image is gone."));
  EXPECT_TRUE(Shows("/images/good.iso"));
  hold.count_down();
  ASSERT_TRUE(FramesUntil("Installation complete."));
  EXPECT_EQ(install_.done_at_entry, 0u);
  EXPECT_EQ(install_.total_at_entry, 0u);
  // The count runs over both attempts: one failed, one succeeded.
  EXPECT_EQ(install_.calls, 2);
}

TEST_F(InstallWizardTest, StartGameClosesTwoDrawsLaterAndFinishesOnce) {
  Open("/images/sorvane.iso");
  ASSERT_TRUE(Click("Select ISO"));
  ASSERT_TRUE(FramesUntil("Start Game"));
  Frame();
  ASSERT_TRUE(Click("Start Game"));  // pressed in the last of its frames
  ExpectFinishTwoDrawsLater("Start Game", "Starting the game...", finishes_, finish_thread_);
}

TEST_F(InstallWizardTest, CloseWaitsForARunningInstall) {
  std::latch hold(1);
  install_.hold = &hold;
  ClosableInstallWizard* wizard = Open("/images/sorvane.iso");
  ASSERT_TRUE(Click("Select ISO"));
  ASSERT_TRUE(FramesUntil("Installing game files..."));
  // The latch goes along because the install cannot end until it is counted down, and this test
  // does not do that itself.
  ExpectCloseWaitsForTheJob([wizard] { wizard->Close(); }, hold, install_.returned);
}

}  // namespace
}  // namespace qel::ui_test
