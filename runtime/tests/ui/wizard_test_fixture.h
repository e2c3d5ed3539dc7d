#pragma once

// What the wizard tests share: the headless drawer of the ImGui tests, a
// capture of the text each frame shows, clicks on labels, and the clean-up
// of wizards that own themselves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

#include "imgui_test_fixture.h"
#include "qel/ui/imgui_dialog.h"
#include "qel_test/imgui_text_capture.h"
#include "qel_test/poll.h"

namespace qel::ui_test {

class WizardTest : public ImGuiTest {
 protected:
  // Wizards still open at the end of a test are deleted; their destructors
  // wait for their workers.
  ~WizardTest() override {
    const std::vector<ui::ImGuiDialog*> left = drawer_->dialogs();
    for (ui::ImGuiDialog* dialog : left) delete dialog;
  }

  // Clicks the label as the last frame drew it; the press happens in the
  // last of the three frames this runs.
  bool Click(std::string_view label) {
    return test::ClickLabel(window_, capture_, label, [this] { Frame(); });
  }
  // Draws frames until one shows `text` (a worker finishes at its own pace).
  bool FramesUntil(std::string_view text) {
    return test::PollUntil([&] {
      Frame();
      return capture_.Contains(text);
    });
  }
  bool Shows(std::string_view text) const { return capture_.Contains(text); }

  // After the press of the finish button `label`: the next draw shows
  // `status` without the button, the one after closes the wizard and calls
  // the finish callback (counting into `finishes`, noting its thread) once,
  // on this thread.
  void ExpectFinishTwoDrawsLater(std::string_view label, std::string_view status,
                                 const int& finishes, const std::thread::id& finish_thread) {
    Frame();
    EXPECT_TRUE(Shows(status));
    EXPECT_FALSE(Shows(label));
    EXPECT_EQ(finishes, 0);
    ASSERT_EQ(drawer_->dialogs().size(), 1u);
    Frame();
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(finish_thread, std::this_thread::get_id());
    EXPECT_TRUE(drawer_->dialogs().empty());
    Frame(2);
    EXPECT_EQ(finishes, 1);
  }

  // Closes a wizard (`close` asks it to) while its job waits on `hold`,
  // which another thread opens a little later: the closing draw returns only
  // once the job has returned, and the wizard is gone.
  void ExpectCloseWaitsForTheJob(const std::function<void()>& close, std::latch& hold,
                                 const std::atomic<bool>& job_returned) {
    std::thread releaser([&hold] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      hold.count_down();
    });
    close();
    Frame();
    EXPECT_TRUE(job_returned);
    EXPECT_TRUE(drawer_->dialogs().empty());
    releaser.join();
  }

  test::ImGuiTextCapture capture_{*drawer_};
};

}  // namespace qel::ui_test
