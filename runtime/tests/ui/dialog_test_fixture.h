#pragma once

// What the tests of the set-up and settings dialogs share: the headless
// drawer of the ImGui tests, a capture of the text each frame shows, clicks
// on labels, typing, and the clean-up of dialogs that own themselves.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "imgui_test_fixture.h"
#include "qel/ui/imgui_dialog.h"
#include "qel_test/imgui_text_capture.h"
#include "qel_test/poll.h"

namespace qel::ui_test {

class DialogTest : public ImGuiTest {
 protected:
  // Dialogs still shown at the end of a test are deleted (those a test owns
  // are gone by then).
  ~DialogTest() override {
    const std::vector<ui::ImGuiDialog*> left = drawer_->dialogs();
    for (ui::ImGuiDialog* dialog : left) delete dialog;
  }

  // Clicks the label (its `occurrence`-th appearance) as the last frame drew
  // it; the press happens in the last of the three frames this runs.
  bool Click(std::string_view label, int occurrence = 0) {
    return test::ClickLabel(
        window_, capture_, label, [this] { Frame(); }, occurrence);
  }
  // Draws frames until one shows `text` (a worker finishes at its own pace).
  bool FramesUntil(std::string_view text) {
    return test::PollUntil([&] {
      Frame();
      return capture_.Contains(text);
    });
  }
  bool Shows(std::string_view text) const { return capture_.Contains(text); }

  // Types the characters into the field that has the keyboard.
  void TypeText(std::string_view text) {
    for (char c : text) {
      ui::KeyEvent e = MakeKey(window_, static_cast<unsigned char>(c));
      window_.SendKeyChar(e);
    }
    Frame();
  }
  // Presses and releases a key, a frame after each.
  void Press(ui::VirtualKey key) {
    ui::KeyEvent down = MakeKey(window_, key);
    window_.SendKeyDown(down);
    Frame();
    ui::KeyEvent up = MakeKey(window_, key);
    window_.SendKeyUp(up);
    Frame();
  }

  test::ImGuiTextCapture capture_{*drawer_};
};

}  // namespace qel::ui_test
