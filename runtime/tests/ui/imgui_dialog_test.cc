// ImGui dialogs: showing, hiding, closing, the fences of waiting threads,
// and the message box.

#include "qel/ui/imgui_dialog.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "imgui_test_fixture.h"
#include "qel/core/thread.h"
#include "qel/ui/imgui_drawer.h"
#include "qel_test/imgui_text_capture.h"
#include "qel_test/poll.h"

namespace qel::ui_test {
namespace {

using Button = ui::MouseEvent::Button;

// A thread that waits on a fence, as a guest thread waits for its dialog.
class FenceWaiter {
 public:
  // The lambda keeps a reference to the fence, so the fence must be declared before the waiter in
  // a test and so outlive it. The thread starts here, in the initializer list, and may already be
  // blocked in Wait() before the constructor returns.
  explicit FenceWaiter(thread::Fence& fence)
      : thread_([this, &fence] {
          fence.Wait();
          woken_ = true;
        }) {}
  // The join lasts until Wait() has returned, so each test with a waiter has to get its fence
  // signalled before the waiter goes out of scope.
  ~FenceWaiter() { thread_.join(); }

  bool woken() const { return woken_; }
  // Whether the waiter wakes within a generous bound.
  bool Wakes() const {
    return qel::test::PollUntil([this] { return woken_.load(); });
  }

 private:
  // Declared before thread_: members are initialized in declaration order, and the new thread may
  // store to this flag at once. It is atomic because the test reads it while the thread runs.
  std::atomic<bool> woken_{false};
  std::thread thread_;
};

class ImGuiDialogTest : public ImGuiTest {
 protected:
  // Clicks at a position in the drawer's display, one frame per step.
  void Click(float x, float y) {
    // The cast drops any fraction, so 20.7 becomes 20. Move, press and release use the same point,
    // which keeps ImGui from taking the click as a drag.
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    ui::MouseEvent move = MakeMouse(window_, Button::kNone, ix, iy);
    window_.SendMouseMove(move);
    Frame();
    ui::MouseEvent down = MakeMouse(window_, Button::kLeft, ix, iy);
    window_.SendMouseDown(down);
    Frame();
    ui::MouseEvent up = MakeMouse(window_, Button::kLeft, ix, iy);
    window_.SendMouseUp(up);
    Frame();
  }
  // The content area of a shown ImGui window: its first item's top-left
  // corner and the bottom of its last item.
  bool ContentOf(const char* window_name, ImVec2& start, ImVec2& end) {
    // The returned IO is not used. The call comes first because the ImGui functions after it work
    // on whichever context is current.
    drawer_->GetIO();
    ImGuiWindow* window = ImGui::FindWindowByName(window_name);
    // ImGui copies Active into WasActive when a frame starts, so this tells of the frame before
    // the latest one: a window needs two frames or more before it is found. On false, start and
    // end are left as they were.
    if (!window || !window->WasActive) return false;
    start = window->DC.CursorStartPos;
    end = window->DC.CursorMaxPos;
    return true;
  }
};

// Closing inside the draw has to be put off until OnDraw returns, as the script still runs inside
// the object. The second dialog checks that this removal neither skips nor repeats the dialog
// after it.
TEST_F(ImGuiDialogTest, DialogClosedWhileDrawingIsDrawnThenGone) {
  test::ImGuiTextCapture capture(*drawer_);
  bool destroyed = false;
  auto* dialog = new ScriptedDialog(drawer_.get(), [&](ScriptedDialog& self) {
    // Sized, so that ImGui shows it in its first frame.
    ImGui::SetNextWindowSize(ImVec2(200.0f, 100.0f));
    ImGui::Begin("Closing");
    ImGui::TextUnformatted("last words");
    ImGui::End();
    self.Close();
    EXPECT_FALSE(destroyed);  // not before OnDraw has returned
  });
  // Set after construction, which is early enough, as nothing is drawn before Frame(). The flag
  // lives in the test, so it can be read once the dialog is gone.
  dialog->destroyed = &destroyed;
  ScriptedDialog next(drawer_.get());
  Frame();
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(capture.Contains("last words"));
  EXPECT_EQ(next.draws, 1);
  ASSERT_EQ(drawer_->dialogs().size(), 1u);
  EXPECT_EQ(drawer_->dialogs()[0], &next);
  Frame();
  EXPECT_FALSE(capture.Contains("last words"));
  EXPECT_EQ(next.draws, 2);
}

TEST_F(ImGuiDialogTest, OnCloseRunsOnceBeforeTheDeletion) {
  struct Closing : ScriptedDialog {
    using ScriptedDialog::ScriptedDialog;
    // The pointer is a member, so the hook can only report through it while the dialog still
    // exists. It has to be set before the first frame, in which the script closes the dialog.
    void OnClose() override { *closed_while_alive = true; }
    bool* closed_while_alive = nullptr;
  };
  bool closed = false, destroyed = false;
  auto* dialog = new Closing(drawer_.get(), [](ScriptedDialog& self) { self.Close(); });
  dialog->closed_while_alive = &closed;
  dialog->destroyed = &destroyed;
  Frame();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(drawer_->dialogs().empty());
}

TEST_F(ImGuiDialogTest, FencesAreSignalledWhenTheOwnerDestroysTheDialog) {
  // Both fences come before the dialog and the waiters, which hold their addresses, and so are
  // destroyed after them.
  thread::Fence first, second;
  auto dialog = std::make_unique<ScriptedDialog>(drawer_.get());
  dialog->Then(&first);
  dialog->Then(&second);
  dialog->Then(&first);  // twice: signalled twice
  FenceWaiter first_waiter(first), second_waiter(second);
  Frame(2);
  // Gives a waiter that was woken by mistake time to store its flag. Without the pause the two
  // checks below could pass just because the threads had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(first_waiter.woken());
  EXPECT_FALSE(second_waiter.woken());
  dialog.reset();
  EXPECT_TRUE(first_waiter.Wakes());
  EXPECT_TRUE(second_waiter.Wakes());
  EXPECT_TRUE(drawer_->dialogs().empty());
}

TEST_F(ImGuiDialogTest, HiddenDialogsAreNotDrawnAndLeaveTheDrawerAlone) {
  ScriptedDialog dialog(drawer_.get());
  Frame();
  ASSERT_EQ(dialog.draws, 1);
  dialog.SetDrawActive(false);
  EXPECT_FALSE(dialog.is_draw_active());
  // The hidden dialog was the only one, so the drawer has also left the presenter. A presenter
  // pass therefore does not reach it.
  EXPECT_FALSE(PresenterRunsDrawer());
  Frame(2);
  EXPECT_EQ(dialog.draws, 1);
  dialog.SetDrawActive(true);
  Frame();
  EXPECT_EQ(dialog.draws, 2);

  // A hidden dialog's destruction does not touch its drawer, which may be
  // gone by then.
  auto drawer = std::make_unique<ui::ImGuiDrawer>(&window_, 65);
  auto hidden = std::make_unique<ScriptedDialog>(drawer.get());
  // Hiding takes the dialog off the drawer's list, and that is what allows the drawer to be
  // destroyed first below. A dialog still shown has to go before its drawer.
  hidden->SetDrawActive(false);
  thread::Fence fence;
  hidden->Then(&fence);
  FenceWaiter waiter(fence);
  drawer.reset();
  hidden.reset();
  // The fence depends on the dialog alone: it is signalled even though the drawer is already gone.
  EXPECT_TRUE(waiter.Wakes());
}

TEST_F(ImGuiDialogTest, MessageBoxShowsTitleBodyAndOk) {
  test::ImGuiTextCapture capture(*drawer_);
  ui::ImGuiDialog* dialog = ui::ImGuiDialog::ShowMessageBox(drawer_.get(), "Notice", "Hello there");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->WantsContinuousRepaint());
  // More than one frame, since ImGui keeps a new window without a set size hidden while it
  // measures the contents.
  Frame(3);
  EXPECT_TRUE(capture.Contains("Notice")) << capture.last_frame();
  EXPECT_TRUE(capture.Contains("Hello there"));
  EXPECT_TRUE(capture.Contains("OK"));
  delete dialog;
}

TEST_F(ImGuiDialogTest, MessageBoxWithAnEmptyBodyShowsAnEmptyField) {
  test::ImGuiTextCapture capture(*drawer_);
  ui::ImGuiDialog* dialog = ui::ImGuiDialog::ShowMessageBox(drawer_.get(), "Empty", "");
  Frame(3);
  // The whole frame is compared, not searched, so a stray line between the title and the button
  // would fail the test.
  EXPECT_EQ(capture.last_frame(), "Empty\nOK") << capture.last_frame();
  delete dialog;
}

TEST_F(ImGuiDialogTest, MessageBoxOkSignalsItsFenceInThatFrame) {
  thread::Fence fence;
  ui::ImGuiDialog* dialog = ui::ImGuiDialog::ShowMessageBox(drawer_.get(), "Question", "Body");
  dialog->Then(&fence);
  FenceWaiter waiter(fence);
  Frame(3);
  ImVec2 start, end;
  ASSERT_TRUE(ContentOf("Question", start, end));
  EXPECT_FALSE(waiter.woken());

  // Aims 4 pixels inside the lower left corner of the content, where the last item, the OK button,
  // lies. With content from x = 60 down to y = 120, that is (64, 116).
  ui::MouseEvent move =
      MakeMouse(window_, Button::kNone, static_cast<int>(start.x + 4), static_cast<int>(end.y - 4));
  window_.SendMouseMove(move);
  Frame();
  ui::MouseEvent down =
      MakeMouse(window_, Button::kLeft, static_cast<int>(start.x + 4), static_cast<int>(end.y - 4));
  window_.SendMouseDown(down);
  Frame();
  // The press alone must not close the box, so it is still listed here.
  EXPECT_EQ(drawer_->dialogs().size(), 1u);
  ui::MouseEvent up =
      MakeMouse(window_, Button::kLeft, static_cast<int>(start.x + 4), static_cast<int>(end.y - 4));
  window_.SendMouseUp(up);
  Frame();  // the button fires on release: closed and deleted in this frame
  EXPECT_TRUE(drawer_->dialogs().empty());
  EXPECT_TRUE(waiter.Wakes());
  EXPECT_FALSE(PresenterRunsDrawer());
}

TEST_F(ImGuiDialogTest, MessageBoxDestroyedByItsOwnerSignalsItsFence) {
  thread::Fence fence;
  ui::ImGuiDialog* dialog = ui::ImGuiDialog::ShowMessageBox(drawer_.get(), "Owned", "Body");
  dialog->Then(&fence);
  FenceWaiter waiter(fence);
  Frame(2);
  // No button was pressed, so the box has not deleted itself and the test still has to. Deleting
  // it after a click on OK would free it twice.
  delete dialog;
  EXPECT_TRUE(waiter.Wakes());
}

TEST_F(ImGuiDialogTest, MessageBoxBodyIsCopiedWithItsLastCharacter) {
  test::ImGuiTextCapture capture(*drawer_);
  ui::ImGuiDialog* dialog =
      ui::ImGuiDialog::ShowMessageBox(drawer_.get(), "Selectable", "copy me whole!");
  Frame(3);
  EXPECT_TRUE(capture.Contains("copy me whole!")) << capture.last_frame();
  ImVec2 start, end;
  ASSERT_TRUE(ContentOf("Selectable", start, end));
  // Into the read-only field: a click, Ctrl+A, Ctrl+C.
  Click(start.x + 20.0f, start.y + 10.0f);
  // Each key change gets a frame of its own, so ImGui sees Ctrl held before the letter goes down
  // and sees each letter released before the next one.
  auto press = [this](ui::VirtualKey key, bool down) {
    ui::KeyEvent e = MakeKey(window_, key);
    if (down) {
      window_.SendKeyDown(e);
    } else {
      window_.SendKeyUp(e);
    }
    Frame();
  };
  press(0x11, true);
  for (ui::VirtualKey key : {ui::VirtualKey{'A'}, ui::VirtualKey{'C'}}) {
    press(key, true);
    press(key, false);
  }
  press(0x11, false);
  drawer_->GetIO();
  const char* clipboard = ImGui::GetClipboardText();
  ASSERT_NE(clipboard, nullptr);
  // An exact comparison up to the terminator: a copy that lost one character would end in "whole"
  // and fail, which a search for part of the text would miss.
  EXPECT_STREQ(clipboard, "copy me whole!");
  delete dialog;
}

}  // namespace
}  // namespace qel::ui_test
