#pragma once

// What the ImGui drawer and dialog tests share: a headless UI thread (the
// test's thread), an opened recording window, a recording presenter and
// immediate drawer, a drawer over them, and a dialog whose drawing a test
// scripts.

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "qel/ui/imgui_dialog.h"
#include "qel/ui/imgui_drawer.h"
#include "qel/ui/ui_drawer.h"
#include "qel_test/fake_immediate_drawer.h"
#include "qel_test/fake_presenter.h"
#include "qel_test/ui_fakes.h"

namespace qel::ui_test {

// A window with a DPI of the test's choice that records the platform text
// input switches.
class TestWindow : public test::FakeWindow {
 public:
  explicit TestWindow(ui::WindowedAppContext& context) : FakeWindow(context, "ImGui", 1280, 720) {}

  void SetTextInputActive(bool active) override { text_input_calls.push_back(active); }

  std::uint32_t latest_dpi = 0;  // 0: the medium DPI
  std::vector<bool> text_input_calls;

 protected:
  std::uint32_t GetLatestDpiImpl() const override {
    return latest_dpi ? latest_dpi : GetMediumDpi();
  }
};

// A dialog that runs the test's function in each OnDraw.
class ScriptedDialog : public ui::ImGuiDialog {
 public:
  using Script = std::function<void(ScriptedDialog& self)>;

  explicit ScriptedDialog(ui::ImGuiDrawer* drawer, Script draw_script = nullptr,
                          bool repaint_continuously = true)
      : ImGuiDialog(drawer),
        script(std::move(draw_script)),
        continuous_repaint(repaint_continuously) {}
  ~ScriptedDialog() override {
    if (destroyed) *destroyed = true;
  }

  bool WantsContinuousRepaint() const override { return continuous_repaint; }

  using ImGuiDialog::Close;
  using ImGuiDialog::SetDrawActive;

  Script script;
  bool continuous_repaint;
  int draws = 0;
  int closes = 0;
  bool* destroyed = nullptr;
  // Appended to by every dialog that shares it, in draw order.
  std::vector<const ScriptedDialog*>* order = nullptr;

 protected:
  void OnDraw(ImGuiIO& /*io*/) override {
    ++draws;
    if (order) order->push_back(this);
    if (script) script(*this);
  }
  void OnClose() override { ++closes; }
};

class ImGuiTest : public ::testing::Test {
 protected:
  ImGuiTest() : window_(context_) {
    window_.SetPresenter(&presenter_);
    EXPECT_TRUE(window_.Open());
    drawer_ = std::make_unique<ui::ImGuiDrawer>(&window_, 64);
    drawer_->SetPresenter(&presenter_);
    drawer_->SetImmediateDrawer(&immediate_);
  }

  // One UI pass of the drawer, as the presenter runs it.
  void Frame(int count = 1) {
    for (int i = 0; i < count; ++i) {
      ui::UIDrawContext context(presenter_, 1280, 720);
      drawer_->Draw(context);
    }
  }
  // Whether the presenter runs the drawer in its UI passes.
  bool PresenterRunsDrawer() {
    const std::size_t before = immediate_.calls.size();
    ui::UIDrawContext context(presenter_, 1280, 720);
    presenter_.ExecuteUIDrawersFromUIThread(context);
    return immediate_.calls.size() != before;
  }
  ImGuiIO& io() { return drawer_->GetIO(); }

  test::HeadlessAppContext context_;
  TestWindow window_;
  test::FakePresenter presenter_;
  test::FakeImmediateDrawer immediate_;
  std::unique_ptr<ui::ImGuiDrawer> drawer_;
};

inline ui::KeyEvent MakeKey(ui::Window& window, ui::VirtualKey key) {
  return ui::KeyEvent(&window, key, 1, false, false, false, false, false);
}

inline ui::MouseEvent MakeMouse(ui::Window& window, ui::MouseEvent::Button button, int x, int y,
                                int wheel = 0) {
  return ui::MouseEvent(&window, button, x, y, 0, wheel);
}

}  // namespace qel::ui_test
