#pragma once

// What the wizard tests share besides the dialog fixture: the checks of the
// finish countdown and of closing while a job runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string_view>
#include <thread>

#include "dialog_test_fixture.h"

namespace qel::ui_test {

class WizardTest : public DialogTest {
 protected:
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
};

}  // namespace qel::ui_test
