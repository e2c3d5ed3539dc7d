// The ImGui drawer over a recording window, presenter and immediate drawer:
// the font atlas texture, attaching with the dialogs, the dialog loop, the
// frame's draw lists, fonts and style, and the input it feeds to ImGui.

#include "qel/ui/imgui_drawer.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imgui_test_fixture.h"
#include "qel/ui/imgui_dialog.h"
#include "qel_test/fake_immediate_drawer.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "ui/imgui_system_fonts.h"

namespace qel::ui_test {
namespace {

using test::FakeImmediateDrawer;
using test::FakeImmediateTexture;
using ui::ImGuiDrawer;
using ui::ImGuiDrawerKey;
using Button = ui::MouseEvent::Button;
using TouchAction = ui::TouchEvent::Action;

// A dialog with one ImGui window holding some text.
ScriptedDialog::Script TextWindow(const char* name = "Text") {
  // Only the pointer is captured, so the name has to outlive the dialog, as a string literal does.
  return [name](ScriptedDialog&) {
    // Position and size are forced in each frame, so the window covers x 100 to 400 and y 100 to
    // 300. The input tests count on this: (150, 150) is inside it and (1000, 600) is outside.
    ImGui::SetNextWindowPos(ImVec2(100.0f, 100.0f), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(300.0f, 200.0f), ImGuiCond_Always);
    ImGui::Begin(name);
    ImGui::TextUnformatted("Some text");
    ImGui::End();
  };
}

// A dialog whose text field takes the keyboard in its first frame.
ScriptedDialog::Script TextField(char* buffer, std::size_t size) {
  // Shared, not captured by value, so that copies of the script use one flag and the focus is
  // asked for once in all. Asking again in each frame would take the keyboard back after Escape
  // had let it go.
  auto first = std::make_shared<bool>(true);
  // The buffer is captured as a bare pointer that ImGui writes into, so it must be declared before
  // the dialog that uses it.
  return [buffer, size, first](ScriptedDialog&) {
    ImGui::SetNextWindowPos(ImVec2(100.0f, 100.0f), ImGuiCond_Always);
    ImGui::Begin("Field");
    if (*first) ImGui::SetKeyboardFocusHere();
    *first = false;
    ImGui::InputText("##field", buffer, size);
    ImGui::End();
  };
}

// Counts entries equal to the whole string; a call whose name merely contains it is not counted.
int CountCalls(const FakeImmediateDrawer& drawer, const std::string& call) {
  return static_cast<int>(std::count(drawer.calls.begin(), drawer.calls.end(), call));
}

using ImGuiDrawerTest = ImGuiTest;

TEST_F(ImGuiDrawerTest, FontAtlasReachesTheImmediateDrawerAsATexture) {
  ScriptedDialog dialog(drawer_.get(), TextWindow());
  Frame();
  ASSERT_EQ(CountCalls(immediate_, "texture"), 1);
  EXPECT_EQ(immediate_.calls.front(), "texture");  // before the pass that uses it

  ImFontAtlas& atlas = *io().Fonts;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  // Cast in two steps because TexID is an untyped pointer that was stored as an ImmediateTexture.
  // It must become that type again before the downcast, or the address could be wrong for the
  // derived class.
  auto* texture =
      static_cast<FakeImmediateTexture*>(static_cast<ui::ImmediateTexture*>(atlas.TexID));
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->width(), static_cast<std::uint32_t>(width));
  EXPECT_EQ(texture->height(), static_cast<std::uint32_t>(height));
  EXPECT_EQ(texture->filter, ui::ImmediateTextureFilter::kLinear);
  EXPECT_TRUE(texture->is_repeated);
  // Four bytes per pixel: an atlas of 512 by 64 would need 131072 bytes. The size is asserted
  // before the comparison below, which reads as many bytes from the atlas as the texture holds.
  ASSERT_EQ(texture->pixels.size(), std::size_t(width) * height * 4);
  EXPECT_TRUE(std::equal(texture->pixels.begin(), texture->pixels.end(), pixels));

  ASSERT_FALSE(immediate_.draws.empty());
  // ImGui takes plain rectangles from a white spot in the font atlas, so backgrounds and borders
  // use this texture as well as the text.
  for (const auto& record : immediate_.draws) EXPECT_EQ(record.draw.texture, texture);

  Frame(3);
  // The upload belongs to the first frame only; later frames use the same texture.
  EXPECT_EQ(CountCalls(immediate_, "texture"), 1);
}

TEST_F(ImGuiDrawerTest, FontAtlasIsMadeAgainAfterTheImmediateDrawerChanges) {
  ScriptedDialog dialog(drawer_.get(), TextWindow());
  Frame();
  ASSERT_EQ(CountCalls(immediate_, "texture"), 1);

  drawer_->SetImmediateDrawer(&immediate_);  // the same one: nothing changes
  Frame();
  EXPECT_EQ(CountCalls(immediate_, "texture"), 1);

  // This local drawer is destroyed before the fixture's drawer_, so the test must switch away from
  // it before it ends.
  FakeImmediateDrawer other;
  drawer_->SetImmediateDrawer(&other);
  // The handle is cleared during the switch, not in the next frame, so that no draw can pass one
  // drawer's texture to another.
  EXPECT_EQ(io().Fonts->TexID, nullptr);
  // Taken after the switch, so that only calls made by the following frame would change the count.
  const std::size_t old_calls = immediate_.calls.size();
  Frame();
  EXPECT_EQ(immediate_.calls.size(), old_calls);
  ASSERT_EQ(CountCalls(other, "texture"), 1);
  ASSERT_FALSE(other.draws.empty());
  EXPECT_EQ(other.draws.back().draw.texture, io().Fonts->TexID);
  EXPECT_NE(io().Fonts->TexID, nullptr);

  // Without an immediate drawer no frame is built: dialogs are not drawn.
  drawer_->SetImmediateDrawer(nullptr);
  // The count is kept to show that frames without an immediate drawer do not run the script, and
  // that one frame after the return adds exactly one draw.
  const int draws = dialog.draws;
  Frame(2);
  EXPECT_EQ(dialog.draws, draws);
  drawer_->SetImmediateDrawer(&immediate_);
  Frame();
  // The first texture was given up when the drawer was switched away, so coming back to the same
  // immediate drawer needs a second one.
  EXPECT_EQ(CountCalls(immediate_, "texture"), 2);
  EXPECT_EQ(dialog.draws, draws + 1);
}

TEST_F(ImGuiDrawerTest, FontAtlasIsMadeAgainWhenItIsRebuilt) {
  ScriptedDialog dialog(drawer_.get(), TextWindow());
  Frame();
  ImFontAtlas& atlas = *io().Fonts;
  ImFontConfig config;
  config.SizePixels = 40.0f;
  // Adding a font throws away the atlas's built pixels, so the atlas must be built again and the
  // texture made from the old pixels no longer fits. No setter of the drawer is called: it has to
  // notice the change by itself in the next frame.
  atlas.AddFontDefault(&config);
  Frame();
  ASSERT_EQ(CountCalls(immediate_, "texture"), 2);
  EXPECT_NE(atlas.TexID, nullptr);
  EXPECT_EQ(immediate_.draws.back().draw.texture, atlas.TexID);
  int width = 0, height = 0;
  unsigned char* pixels = nullptr;
  // Read again after the second build, as the larger font may have changed the size of the atlas.
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  auto* texture =
      static_cast<FakeImmediateTexture*>(static_cast<ui::ImmediateTexture*>(atlas.TexID));
  EXPECT_EQ(texture->width(), static_cast<std::uint32_t>(width));
  EXPECT_EQ(texture->height(), static_cast<std::uint32_t>(height));
}

TEST_F(ImGuiDrawerTest, DrawListsReachTheImmediateDrawerClippedAndIndexed) {
  ScriptedDialog dialog(drawer_.get(), TextWindow());
  Frame();
  // Entry 0 is the font texture of the first frame; begin and the first batch follow it. The size
  // check guards the fixed indices below.
  ASSERT_GE(immediate_.calls.size(), 5u);
  EXPECT_EQ(immediate_.calls[1], "begin");
  EXPECT_EQ(immediate_.calls.back(), "end");
  EXPECT_EQ(immediate_.calls[2], "batch");

  // ImGui keeps the draw data until the next frame starts, so it can still be compared with what
  // was recorded. Another Frame() before this point would replace both.
  ImDrawData* data = ImGui::GetDrawData();
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(immediate_.batch_vertices.size(), static_cast<std::size_t>(data->CmdListsCount));
  // Runs on across the lists, because the recorded draws form one flat sequence. With lists of 2
  // and 3 commands, the first uses draws 0 and 1, the second 2 to 4, and the index ends at 5.
  std::size_t draw_index = 0;
  for (int list = 0; list < data->CmdListsCount; ++list) {
    const ImDrawList& cmd_list = *data->CmdLists[list];
    ASSERT_EQ(immediate_.batch_vertices[list].size(),
              static_cast<std::size_t>(cmd_list.VtxBuffer.Size));
    ASSERT_EQ(immediate_.batch_indices[list].size(),
              static_cast<std::size_t>(cmd_list.IdxBuffer.Size));
    EXPECT_EQ(immediate_.batch_vertices[list][0].x, cmd_list.VtxBuffer[0].pos.x);
    EXPECT_EQ(immediate_.batch_vertices[list][0].color, cmd_list.VtxBuffer[0].col);
    for (const ImDrawCmd& command : cmd_list.CmdBuffer) {
      ASSERT_LT(draw_index, immediate_.draws.size());
      const ui::ImmediateDraw& draw = immediate_.draws[draw_index++].draw;
      EXPECT_EQ(draw.primitive, ui::ImmediatePrimitiveType::kTriangles);
      EXPECT_EQ(draw.count, command.ElemCount);
      // Each draw list is its own batch, so ImGui's offset, counted from the start of that list's
      // indices, is passed on unchanged and the base vertex stays 0.
      EXPECT_EQ(draw.index_offset, command.IdxOffset);
      EXPECT_EQ(draw.base_vertex, 0);
      EXPECT_TRUE(draw.scissor);
      // ClipRect holds two corners, not a position and a size: x and y are left and top, z and w
      // are right and bottom.
      EXPECT_EQ(draw.scissor_left, command.ClipRect.x);
      EXPECT_EQ(draw.scissor_top, command.ClipRect.y);
      EXPECT_EQ(draw.scissor_right, command.ClipRect.z);
      EXPECT_EQ(draw.scissor_bottom, command.ClipRect.w);
    }
  }
  // The loop shows that each command has its draw; this shows that no draw was recorded beyond
  // them.
  EXPECT_EQ(draw_index, immediate_.draws.size());
}

TEST_F(ImGuiDrawerTest, FrameUsesTheWindowSizeAndAPositiveTimeStep) {
  // Both values are written by the script during the frame and read afterwards, so they are
  // declared before the dialog that refers to them.
  ImVec2 display;
  float delta_time = 0.0f;
  ScriptedDialog dialog(drawer_.get(), [&](ScriptedDialog&) {
    display = ImGui::GetIO().DisplaySize;
    delta_time = ImGui::GetIO().DeltaTime;
  });
  Frame();
  EXPECT_EQ(display.x, 1280.0f);
  EXPECT_EQ(display.y, 720.0f);
  // The first frame has no earlier one to measure from and still needs a step above zero. The
  // second follows at once, when the measured time can be tiny; ImGui asserts that the step is
  // positive there.
  EXPECT_GT(delta_time, 0.0f);
  Frame();
  EXPECT_GT(delta_time, 0.0f);
}

TEST_F(ImGuiDrawerTest, AttachesWithTheFirstDialogAndDetachesWithTheLast) {
  // Tells whether the drawer listens to the window: a left press makes it ask for the mouse
  // capture. The result is read before the release, and the release returns the count to zero, so
  // that the probe can be used again.
  auto mouse_reaches_drawer = [this] {
    ui::MouseEvent down = MakeMouse(window_, Button::kLeft, 5, 5);
    window_.SendMouseDown(down);
    const bool captured = window_.mouse_capture_request_count() == 1;
    ui::MouseEvent up = MakeMouse(window_, Button::kLeft, 5, 5);
    window_.SendMouseUp(up);
    return captured;
  };
  EXPECT_FALSE(PresenterRunsDrawer());
  EXPECT_FALSE(mouse_reaches_drawer());

  auto first = std::make_unique<ScriptedDialog>(drawer_.get());
  EXPECT_TRUE(PresenterRunsDrawer());
  EXPECT_TRUE(mouse_reaches_drawer());
  auto second = std::make_unique<ScriptedDialog>(drawer_.get());
  first.reset();
  // One of two dialogs is gone. The drawer stays attached until the list is empty, whichever
  // dialog was added first.
  EXPECT_TRUE(PresenterRunsDrawer());
  EXPECT_TRUE(mouse_reaches_drawer());
  second.reset();
  EXPECT_TRUE(drawer_->dialogs().empty());
  EXPECT_FALSE(PresenterRunsDrawer());
  EXPECT_FALSE(mouse_reaches_drawer());
}

TEST_F(ImGuiDrawerTest, PresenterChangeMovesTheRegistrationWhileAttached) {
  test::FakePresenter other;
  // No dialog exists yet, so there is no registration to move. The dialog created below then
  // registers the drawer with this presenter and not with the fixture's.
  drawer_->SetPresenter(&other);  // detached: only stored
  EXPECT_EQ(drawer_->presenter(), &other);
  ScriptedDialog dialog(drawer_.get());
  EXPECT_FALSE(PresenterRunsDrawer());
  // Runs the other presenter's UI drawers and looks for new calls on the immediate drawer. The
  // dialog has no script, but even a frame without windows leaves calls behind.
  auto other_runs_drawer = [&] {
    const std::size_t before = immediate_.calls.size();
    ui::UIDrawContext context(other, 1280, 720);
    other.ExecuteUIDrawersFromUIThread(context);
    return immediate_.calls.size() != before;
  };
  EXPECT_TRUE(other_runs_drawer());
  drawer_->SetPresenter(&presenter_);
  EXPECT_FALSE(other_runs_drawer());
  EXPECT_TRUE(PresenterRunsDrawer());
  // A null presenter is accepted while a dialog is shown: the drawer leaves the old one and
  // registers nowhere.
  drawer_->SetPresenter(nullptr);
  EXPECT_FALSE(PresenterRunsDrawer());
}

TEST_F(ImGuiDrawerTest, SameDialogIsShownOnceAndUnknownRemovalsDoNothing) {
  ScriptedDialog dialog(drawer_.get());
  // The constructor has already added the dialog, so this is a second add of the same pointer. A
  // duplicate entry would draw it twice per frame.
  drawer_->AddDialog(&dialog);
  ASSERT_EQ(drawer_->dialogs().size(), 1u);
  Frame();
  EXPECT_EQ(dialog.draws, 1);

  ScriptedDialog hidden(drawer_.get());
  hidden.SetDrawActive(false);
  // The hidden dialog is no longer listed, so there is nothing to remove. The other dialog must
  // stay, and the drawer must not detach because of this call.
  drawer_->RemoveDialog(&hidden);
  EXPECT_EQ(drawer_->dialogs().size(), 1u);
  EXPECT_TRUE(PresenterRunsDrawer());

  hidden.SetDrawActive(false);  // already hidden: nothing
  hidden.SetDrawActive(true);
  hidden.SetDrawActive(true);  // already shown: nothing
  EXPECT_EQ(drawer_->dialogs().size(), 2u);
}

TEST_F(ImGuiDrawerTest, DialogLoopNeitherSkipsNorRepeatsWhenDialogsChange) {
  // Dialogs 1, 2 and 3 (and a 4th one made during the loop); the change runs
  // once, inside the draw of `actor` during the first frame.
  struct Dialogs {
    // Null marks a place without a dialog. The fourth starts out null, which is how the script
    // below finds out that a change has made one.
    ScriptedDialog* d[4] = {};
  };
  struct Case {
    const char* name;
    int actor;  // 0-based
    std::function<void(Dialogs&, ImGuiDrawer*)> change;
    // Dialog numbers, counted from 1, in the order they were drawn, while the actor is counted
    // from 0: actor 1 is dialog 2.
    std::vector<int> first_frame;
    std::vector<int> second_frame;
  } cases[] = {
      {"a later dialog deletes an earlier one",
       1,
       [](Dialogs& ds, ImGuiDrawer*) {
         // Dialog 2 runs this while it is at position 1. The deletion moves it to position 0 and
         // dialog 3 to position 1, so a loop that simply went on to position 2 would skip dialog
         // 3. The pointer is then cleared to keep the clean-up from deleting it again.
         delete ds.d[0];
         ds.d[0] = nullptr;
       },
       {1, 2, 3},
       {2, 3}},
      {"a dialog closes itself",
       1,
       [](Dialogs& ds, ImGuiDrawer*) { ds.d[1]->Close(); },
       {1, 2, 3},
       {1, 3}},
      {"a dialog hides itself",
       1,
       [](Dialogs& ds, ImGuiDrawer*) { ds.d[1]->SetDrawActive(false); },
       {1, 2, 3},
       {1, 3}},
      {"the last dialog removes the one before it",
       2,
       [](Dialogs& ds, ImGuiDrawer*) { ds.d[1]->SetDrawActive(false); },
       {1, 2, 3},
       {1, 3}},
      {"an earlier dialog removes a later one",
       0,
       [](Dialogs& ds, ImGuiDrawer*) { ds.d[2]->SetDrawActive(false); },
       {1, 2},
       {1, 2}},
      {"a dialog adds one",
       0,
       [](Dialogs& ds, ImGuiDrawer* drawer) { ds.d[3] = new ScriptedDialog(drawer); },
       {1, 2, 3, 4},
       {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialogs ds;
    bool destroyed[4] = {};
    // Gives the dialogs their numbers by address. The addresses are only looked up, not followed,
    // because some of these dialogs no longer exist when the order is read.
    std::map<const ScriptedDialog*, int> numbers_of;
    std::vector<const ScriptedDialog*> order;
    // The actor is drawn again in the second frame in most cases; without this flag the change
    // would run twice and, for example, delete or add another dialog.
    bool acted = false;
    for (int i = 0; i < 3; ++i) {
      ds.d[i] = new ScriptedDialog(drawer_.get());
      ds.d[i]->order = &order;
      ds.d[i]->destroyed = &destroyed[i];
      numbers_of[ds.d[i]] = i + 1;
    }
    // The script refers to locals of this loop pass, so the dialogs have to be gone before the
    // pass ends. The clean-up at its end sees to that.
    ds.d[c.actor]->script = [&](ScriptedDialog&) {
      if (acted) return;
      acted = true;
      c.change(ds, drawer_.get());
      // Still inside the actor's draw: the new dialog is set up before the loop reaches it, so its
      // first draw is recorded as number 4 in the same frame.
      if (ds.d[3]) {
        ds.d[3]->order = &order;
        ds.d[3]->destroyed = &destroyed[3];
        numbers_of[ds.d[3]] = 4;
      }
    };
    auto numbers = [&] {
      std::vector<int> result;
      for (const ScriptedDialog* dialog : order) result.push_back(numbers_of[dialog]);
      // Emptied after each reading, so that the second frame's list does not begin with the first
      // frame's.
      order.clear();
      return result;
    };
    Frame();
    EXPECT_EQ(numbers(), c.first_frame);
    Frame();
    EXPECT_EQ(numbers(), c.second_frame);
    for (int i = 0; i < 4; ++i) {
      // A closed dialog leaves its old pointer in the array, and only the flag tells that it is
      // gone. Hidden dialogs are off the drawer's list but still exist, so they are deleted here
      // too.
      if (ds.d[i] && !destroyed[i]) delete ds.d[i];  // closed ones deleted themselves
    }
    EXPECT_TRUE(drawer_->dialogs().empty());
  }
}

TEST_F(ImGuiDrawerTest, RemovingTheLastDialogInTheLoopDetachesAfterTheFrame) {
  bool destroyed = false;
  auto* dialog = new ScriptedDialog(drawer_.get(), TextWindow());
  dialog->destroyed = &destroyed;
  // Replaces the script given to the constructor with one that draws the same window and then
  // closes the dialog. Drawing comes first, so that the frame has something to show.
  dialog->script = [inner = TextWindow()](ScriptedDialog& self) {
    inner(self);
    self.Close();
  };
  // The button is left pressed, so the drawer still holds the mouse capture when the last dialog
  // goes. Detaching has to give it back without waiting for a release.
  ui::MouseEvent down = MakeMouse(window_, Button::kLeft, 5, 5);
  window_.SendMouseDown(down);
  ASSERT_EQ(window_.mouse_capture_request_count(), 1u);
  // Cleared so that the last entry checked below belongs to the closing frame.
  immediate_.calls.clear();
  // This probe is the closing frame itself: it makes the presenter run the drawer, which draws the
  // dialog and destroys it. The same probe further down finds the drawer gone.
  ASSERT_TRUE(PresenterRunsDrawer());
  EXPECT_TRUE(destroyed);
  // The closing dialog's windows were still drawn in that frame.
  EXPECT_EQ(immediate_.calls.back(), "end");
  EXPECT_FALSE(immediate_.draws.empty());
  // Then the drawer let go of presenter, window and mouse.
  EXPECT_FALSE(PresenterRunsDrawer());
  EXPECT_EQ(window_.mouse_capture_request_count(), 0u);
}

TEST_F(ImGuiDrawerTest, DialogsShownFromAnotherThreadWaitForTheUIThread) {
  std::atomic<bool> done{false};
  ScriptedDialog* dialog = nullptr;
  // The constructor cannot finish on this thread alone, as adding the dialog waits for the UI
  // thread. The test thread plays that part by running the pending functions in the pump.
  std::thread shower([&] {
    dialog = new ScriptedDialog(drawer_.get());
    done = true;
  });
  auto pump_until_done = [&] {
    qel::test::PollUntilWith([&] { return done.load(); },
                             [&] {
                               context_.ExecutePendingFunctionsFromUIThread();
                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             });
  };
  // Pumping must come before the join. Joining first would block the thread that has to run the
  // pending functions, and neither thread could go on.
  pump_until_done();
  shower.join();
  ASSERT_TRUE(done);
  ASSERT_EQ(drawer_->dialogs().size(), 1u);
  EXPECT_EQ(drawer_->dialogs()[0], dialog);
  EXPECT_TRUE(PresenterRunsDrawer());

  // Reset before the second thread starts; otherwise the pump would stop at once on the first
  // thread's result.
  done = false;
  std::thread closer([&] {
    // Deletion takes the same path as showing: the dialog leaves the list on the UI thread while
    // the deleting thread waits.
    delete dialog;
    done = true;
  });
  pump_until_done();
  closer.join();
  EXPECT_TRUE(drawer_->dialogs().empty());
  EXPECT_FALSE(PresenterRunsDrawer());
}

TEST_F(ImGuiDrawerTest, ContinuousRepaintIsAskedOnlyWhileADialogWantsIt) {
  ScriptedDialog still(drawer_.get(), nullptr, /*repaint_continuously=*/false);
  Frame();
  // Counted after a first frame, so that requests made while the dialog was being shown are left
  // out and only the next frame's are compared.
  int requests = window_.calls().request_paint;
  Frame();
  EXPECT_EQ(window_.calls().request_paint, requests);

  ScriptedDialog animated(drawer_.get(), nullptr, /*repaint_continuously=*/true);
  // Taken again after the second dialog was added, for the same reason. The frame then asks
  // exactly once, although only one of the two dialogs wants it.
  requests = window_.calls().request_paint;
  Frame();
  EXPECT_EQ(window_.calls().request_paint, requests + 1);
}

TEST_F(ImGuiDrawerTest, DestroyingAnAttachedDrawerLetsGoOfWindowAndPresenter) {
  // The dialog must not outlive the drawer; it is left unowned here.
  union Unowned {
    // A union does not construct or destroy such a member by itself, so the dialog's destructor
    // does not run at the end of the test, when its drawer no longer exists.
    Unowned() {}
    ~Unowned() {}
    ScriptedDialog dialog;
  } unowned;
  // Constructed in place, since the union has left its storage empty. The dialog is still listed
  // when the drawer is destroyed below, which is the case under test.
  new (&unowned.dialog) ScriptedDialog(drawer_.get());
  ui::MouseEvent down = MakeMouse(window_, Button::kRight, 5, 5);
  window_.SendMouseDown(down);
  ASSERT_EQ(window_.mouse_capture_request_count(), 1u);
  // Destroyed with a dialog shown and a button held: it has to release the capture and leave both
  // the window and the presenter by itself.
  drawer_.reset();
  EXPECT_EQ(window_.mouse_capture_request_count(), 0u);
  EXPECT_FALSE(PresenterRunsDrawer());
  ui::MouseEvent again = MakeMouse(window_, Button::kRight, 5, 5);
  window_.SendMouseDown(again);  // no listener left to capture
  EXPECT_EQ(window_.mouse_capture_request_count(), 0u);
}

// Fonts and style.

TEST(ImGuiDrawerSetup, FontsAreSetUpAndReported) {
  // Created before the drawer, because the lines it has to catch are written during the drawer's
  // setup.
  test::LogCapture log;
  test::HeadlessAppContext context;
  TestWindow window(context);
  ImFontAtlas* seen_atlas = nullptr;
  // Starts at -1, so that a callback that was not run can be told from one that saw an empty
  // atlas.
  int fonts_at_callback = -1;
  ImGuiDrawer drawer(&window, 64, [&](ImFontAtlas& atlas) {
    seen_atlas = &atlas;
    fonts_at_callback = atlas.Fonts.Size;
  });
  ImFontAtlas& atlas = *drawer.GetIO().Fonts;
  EXPECT_EQ(seen_atlas, &atlas);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);  // sizes are known once built
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(fonts_at_callback, 1);  // the base font, before the UI fonts

  ASSERT_GE(atlas.Fonts.Size, 6);
  EXPECT_EQ(atlas.Fonts[0]->FontSize, 10.0f);
  // With no default set, ImGui falls back to the first font in the atlas. This is why the base
  // font must be added before the others.
  EXPECT_EQ(ImGui::GetIO().FontDefault, nullptr);  // the first font is the default

  std::vector<ImFont*> ui_fonts = {drawer.ui_font(), drawer.ui_semibold_font(),
                                   drawer.ui_bold_font(), drawer.ui_secondary_font(),
                                   drawer.ui_secondary_semibold_font()};
  for (ImFont* font : ui_fonts) {
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->FontSize, 18.0f);
    EXPECT_NE(font, atlas.Fonts[0]);
  }
  // std::unique only drops equal neighbours, so the pointers are sorted first. If it then returns
  // the old end, all five are different fonts.
  std::sort(ui_fonts.begin(), ui_fonts.end());
  EXPECT_EQ(std::unique(ui_fonts.begin(), ui_fonts.end()), ui_fonts.end());

  EXPECT_EQ(log.Count(spdlog::level::info, "imgui fonts: drawer=", "core"), 1);
  EXPECT_TRUE(log.Contains(fmt::format("count={}", atlas.Fonts.Size)));
  // Whether the font exists depends on the machine, so the warning is required only where the file
  // is missing.
  if (!std::filesystem::exists(ui::internal::GetJapaneseFontPath())) {
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        "Unable to load Japanese font; JP characters will be boxes", "core"),
              1);
  }
  EXPECT_FALSE(log.Contains("No system UI font found"));
}

TEST(ImGuiDrawerSetup, StyleIsTheSystemTheme) {
  test::HeadlessAppContext context;
  TestWindow window(context);
  ImGuiDrawer drawer(&window, 64);
  // Called before GetStyle(), which reads the current ImGui context, like the other direct ImGui
  // calls after GetIO() in these tests.
  drawer.GetIO();
  const ImGuiStyle& style = ImGui::GetStyle();
  EXPECT_EQ(style.WindowRounding, 0.0f);
  EXPECT_EQ(style.ScrollbarRounding, 0.0f);
  EXPECT_EQ(style.TabRounding, 0.0f);
  struct Case {
    const char* name;
    ImGuiCol color;
    ImVec4 expected;
  } cases[] = {
      {"text", ImGuiCol_Text, {0.89f, 0.9f, 0.9f, 1.0f}},
      {"window background", ImGuiCol_WindowBg, {0.0f, 0.06f, 0.0f, 1.0f}},
      {"button", ImGuiCol_Button, {0.15f, 0.56f, 0.11f, 0.6f}},
      {"selected tab", ImGuiCol_TabActive, {0.19f, 0.6f, 0.09f, 1.0f}},
      {"tab of an unfocused bar", ImGuiCol_TabUnfocused, {0.8f, 0.8f, 0.8f, 0.3f}},
      {"selected tab of an unfocused bar", ImGuiCol_TabUnfocusedActive, {0.9f, 0.8f, 0.8f, 0.4f}},
      {"modal dimming", ImGuiCol_ModalWindowDimBg, {0.2f, 0.2f, 0.2f, 0.35f}},
      // Not in the theme: ImGui's dark default.
      {"drag-and-drop target", ImGuiCol_DragDropTarget, {1.0f, 1.0f, 0.0f, 0.9f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Most rows are colors set by the theme. The last is one the theme leaves alone, which shows
    // that the theme is laid over ImGui's dark colors and not over an empty table.
    const ImVec4& value = style.Colors[c.color];
    EXPECT_FLOAT_EQ(value.x, c.expected.x);
    EXPECT_FLOAT_EQ(value.y, c.expected.y);
    EXPECT_FLOAT_EQ(value.z, c.expected.z);
    EXPECT_FLOAT_EQ(value.w, c.expected.w);
  }
  // A null name keeps ImGui from reading or writing a settings file, so window positions are not
  // carried from one run to the next.
  EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
}

TEST_F(ImGuiDrawerTest, TextIsDrawnAtTheWindowDpiScale) {
  // 144 DPI against the medium 96 gives a scale of 1.5: the base font's 10 becomes 15, a pushed 20
  // becomes 30 and a nested 14 becomes 21.
  window_.latest_dpi = 144;
  float base_size = 0.0f, scaled = 0.0f, pushed = 0.0f, nested = 0.0f, popped = 0.0f;
  float base_scale_after = 0.0f;
  ScriptedDialog dialog(drawer_.get(), [&](ScriptedDialog& self) {
    ImGui::Begin("Scaled");
    base_size = ImGui::GetFont()->FontSize;
    scaled = ImGui::GetFontSize();
    self.imgui_drawer()->PushFont(nullptr, 20.0f);
    pushed = ImGui::GetFontSize();
    self.imgui_drawer()->PushFont(self.imgui_drawer()->ui_font(), 14.0f);
    nested = ImGui::GetFontSize();
    // Two pushes need two pops before End(). Afterwards the size is back at 15, which shows that
    // the nested push did not lose the outer state.
    self.imgui_drawer()->PopFont();
    self.imgui_drawer()->PopFont();
    popped = ImGui::GetFontSize();
    base_scale_after = ImGui::GetFont()->Scale;
    ImGui::End();
  });
  Frame();
  EXPECT_EQ(base_size, 10.0f);
  EXPECT_FLOAT_EQ(scaled, 15.0f);
  EXPECT_FLOAT_EQ(pushed, 30.0f);
  EXPECT_FLOAT_EQ(nested, 21.0f);
  EXPECT_FLOAT_EQ(popped, 15.0f);
  // Scale is a field of the font object, which is shared by all text drawn with it. A value left
  // behind by a push would add to the window's scale in later text.
  EXPECT_EQ(base_scale_after, 1.0f);

  // At the medium DPI the scale is 1, so the text is drawn at its base size of 10. Dividing the
  // zero by 96 instead would give text of no size.
  window_.latest_dpi = 0;  // unknown: the medium DPI
  Frame();
  EXPECT_FLOAT_EQ(scaled, 10.0f);
}

// Input.

TEST(ImGuiDrawerKeys, VirtualKeysMapToImGuiKeys) {
  struct Case {
    ui::VirtualKey key;
    ImGuiDrawerKey expected;
  } cases[] = {
      {0x09, ImGuiDrawerKey::kTab},
      {0x25, ImGuiDrawerKey::kLeftArrow},
      {0x28, ImGuiDrawerKey::kDownArrow},
      {0x21, ImGuiDrawerKey::kPageUp},
      {0x08, ImGuiDrawerKey::kBackspace},
      {0x1B, ImGuiDrawerKey::kEscape},
      {0x41, ImGuiDrawerKey::kA},
      {0x5A, ImGuiDrawerKey::kZ},
      {0x30, ImGuiDrawerKey::k0},
      {0x39, ImGuiDrawerKey::k9},
      {0x70, ImGuiDrawerKey::kF1},
      {0x7B, ImGuiDrawerKey::kF12},
      {0x10, ImGuiDrawerKey::kLeftShift},
      {0xA0, ImGuiDrawerKey::kLeftShift},
      {0xA1, ImGuiDrawerKey::kRightShift},
      {0x11, ImGuiDrawerKey::kLeftCtrl},
      {0xA3, ImGuiDrawerKey::kRightCtrl},
      {0x12, ImGuiDrawerKey::kLeftAlt},
      {0xA5, ImGuiDrawerKey::kRightAlt},
      {0x5C, ImGuiDrawerKey::kRightSuper},
      {0xC0, ImGuiDrawerKey::kGraveAccent},
      {0xDC, ImGuiDrawerKey::kBackslash},
      {0xBF, ImGuiDrawerKey::kSlash},
      {0x60, ImGuiDrawerKey::kKeypad0},
      {0x69, ImGuiDrawerKey::kKeypad9},
      {0x6E, ImGuiDrawerKey::kKeypadDecimal},
      {0x13, ImGuiDrawerKey::kPause},
      {0x2C, ImGuiDrawerKey::kPrintScreen},
      // Not told to ImGui.
      {0x00, ImGuiDrawerKey::kNone},
      {0x01, ImGuiDrawerKey::kNone},  // left mouse
      {0x5D, ImGuiDrawerKey::kNone},
      {0x7C, ImGuiDrawerKey::kNone},  // F13
      {0x87, ImGuiDrawerKey::kNone},
      {0x6C, ImGuiDrawerKey::kNone},  // separator
      {0x5814, ImGuiDrawerKey::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ImGuiDrawer::VirtualKeyToImGuiKey(c.key), c.expected);
  }
  // Counts virtual keys, not ImGui keys: 0x10 and 0xA0 both map to the left Shift and count as
  // two. A mapping added or lost anywhere changes the total, even if the table above does not list
  // it.
  int mapped = 0;
  // The counter is an int because a 16-bit one would wrap from 0xFFFF to 0 and the loop would not
  // end.
  for (int key = 0; key <= 0xFFFF; ++key) {
    if (ImGuiDrawer::VirtualKeyToImGuiKey(static_cast<ui::VirtualKey>(key)) !=
        ImGuiDrawerKey::kNone) {
      ++mapped;
    }
  }
  EXPECT_EQ(mapped, 105);
}

TEST_F(ImGuiDrawerTest, LeftThenRightButtonCapturesTheMouseOnce) {
  ScriptedDialog dialog(drawer_.get(), TextWindow());
  Frame();
  auto send = [this](bool down, Button button) {
    ui::MouseEvent e = MakeMouse(window_, button, 150, 150);
    if (down) {
      window_.SendMouseDown(e);
    } else {
      window_.SendMouseUp(e);
    }
  };
  send(true, Button::kLeft);
  send(true, Button::kRight);
  // The second button joins the capture already held. The call count shows that the window was
  // asked once, and the request count that one request is open.
  EXPECT_EQ(window_.calls().mouse_capture, 1);
  EXPECT_EQ(window_.mouse_capture_request_count(), 1u);
  Frame(3);
  EXPECT_TRUE(io().MouseDown[0]);
  EXPECT_TRUE(io().MouseDown[1]);
  // The capture belongs to the held buttons together: releasing one of two keeps it, and the last
  // release gives it back.
  send(false, Button::kRight);
  EXPECT_EQ(window_.mouse_capture_request_count(), 1u);
  send(false, Button::kLeft);
  EXPECT_EQ(window_.mouse_capture_request_count(), 0u);
  EXPECT_EQ(window_.calls().mouse_release, 1);
  Frame(3);
  EXPECT_FALSE(io().MouseDown[0]);
  EXPECT_FALSE(io().MouseDown[1]);

  // Other buttons only move the mouse.
  send(true, Button::kMiddle);
  EXPECT_EQ(window_.calls().mouse_capture, 1);
  Frame(2);
  EXPECT_FALSE(io().MouseDown[2]);

  // A release whose press the drawer never saw reaches ImGui but leaves the
  // capture alone.
  io().MouseDown[0] = true;
  send(false, Button::kLeft);
  // The count is still the 1 from the earlier release. Giving back a capture the drawer does not
  // hold would upset the window's count of requests.
  EXPECT_EQ(window_.calls().mouse_release, 1);
  Frame(2);
  // The flag was set directly in ImGui's state, so only a release that was passed on to ImGui can
  // have cleared it.
  EXPECT_FALSE(io().MouseDown[0]);
}

TEST_F(ImGuiDrawerTest, MouseEventsOverAWindowAreHandled) {
  ScriptedDialog dialog(drawer_.get(), TextWindow());
  float wheel = 0.0f;
  dialog.script = [&, inner = TextWindow()](ScriptedDialog& self) {
    inner(self);
    // ImGui resets the wheel value at the end of the frame, so it has to be read during the draw
    // and kept; after Frame() it would be 0 again.
    if (ImGui::GetIO().MouseWheel != 0.0f) wheel = ImGui::GetIO().MouseWheel;
  };
  ui::MouseEvent move = MakeMouse(window_, Button::kNone, 150, 150);
  window_.SendMouseMove(move);
  // No frame has been built yet, so ImGui has not claimed the mouse. The claim follows from the
  // position seen by the next frames, which is why the move goes first.
  EXPECT_FALSE(move.is_handled());
  Frame(2);
  ASSERT_TRUE(io().WantCaptureMouse);
  // Two steps of the wheel at 120 units each, so 240 reaches ImGui as 2.0.
  ui::MouseEvent wheel_event = MakeMouse(window_, Button::kNone, 150, 150, 240);
  window_.SendMouseWheel(wheel_event);
  EXPECT_TRUE(wheel_event.is_handled());
  ui::MouseEvent down = MakeMouse(window_, Button::kLeft, 150, 150);
  window_.SendMouseDown(down);
  EXPECT_TRUE(down.is_handled());
  ui::MouseEvent up = MakeMouse(window_, Button::kLeft, 150, 150);
  window_.SendMouseUp(up);
  // A release is left unhandled even over a window, so other listeners that saw the press can also
  // see it end.
  EXPECT_FALSE(up.is_handled());
  Frame(3);
  EXPECT_FLOAT_EQ(wheel, 2.0f);

  // Away from every ImGui window the game gets the clicks.
  ui::MouseEvent away = MakeMouse(window_, Button::kNone, 1000, 600);
  window_.SendMouseMove(away);
  // The claim on the mouse is worked out when a frame is built. Without these frames the click
  // below would still be judged by the old position over the window.
  Frame(2);
  ui::MouseEvent away_down = MakeMouse(window_, Button::kLeft, 1000, 600);
  window_.SendMouseDown(away_down);
  EXPECT_FALSE(away_down.is_handled());
}

TEST_F(ImGuiDrawerTest, TouchTakesOverFromTheHeldMouseAndTheMouseTakesItBack) {
  ScriptedDialog dialog(drawer_.get(), TextWindow());
  ui::MouseEvent down = MakeMouse(window_, Button::kLeft, 150, 150);
  window_.SendMouseDown(down);
  Frame(2);
  ASSERT_TRUE(io().MouseDown[0]);
  ASSERT_EQ(window_.mouse_capture_request_count(), 1u);

  ui::TouchEvent touch(&window_, 7, TouchAction::kDown, 200.0f, 210.0f);
  window_.SendTouch(touch);
  EXPECT_FALSE(touch.is_handled());
  // Checked before any frame: the capture is given back while the touch event is handled, not when
  // ImGui gets the input.
  EXPECT_EQ(window_.mouse_capture_request_count(), 0u);
  Frame();
  EXPECT_FALSE(io().MouseDown[0]);  // the mouse's press ends first
  Frame(2);
  EXPECT_TRUE(io().MouseDown[0]);  // then the finger presses
  EXPECT_EQ(io().MousePos.x, 200.0f);
  EXPECT_EQ(io().MousePos.y, 210.0f);

  // Another finger's moves are ignored; the mouse takes over again.
  ui::TouchEvent other(&window_, 8, TouchAction::kMove, 400.0f, 400.0f);
  window_.SendTouch(other);
  // Pointer 7 is the one being followed, so the move of pointer 8 to x = 400 must leave the
  // position at 200.
  Frame(2);
  EXPECT_EQ(io().MousePos.x, 200.0f);
  // The finger is still down at this point. The mouse move has to end its press as well as take
  // over the position, or the button would stay held.
  ui::MouseEvent move = MakeMouse(window_, Button::kNone, 160, 160);
  window_.SendMouseMove(move);
  Frame(3);
  EXPECT_FALSE(io().MouseDown[0]);
  EXPECT_EQ(io().MousePos.x, 160.0f);
  // One release in all, for the capture the touch took away. The later return to the mouse has
  // none to give back.
  EXPECT_EQ(window_.calls().mouse_release, 1);
}

TEST_F(ImGuiDrawerTest, TouchReleaseLeavesNothingHovered) {
  ScriptedDialog dialog(drawer_.get(), TextWindow());
  ui::TouchEvent down(&window_, 3, TouchAction::kDown, 150.0f, 150.0f);
  window_.SendTouch(down);
  Frame(2);
  ASSERT_TRUE(io().MouseDown[0]);
  ASSERT_EQ(io().MousePos.x, 150.0f);
  ui::TouchEvent up(&window_, 3, TouchAction::kUp, 150.0f, 150.0f);
  window_.SendTouch(up);
  Frame(3);
  EXPECT_FALSE(io().MouseDown[0]);
  // ImGui's own mark for no mouse position. Moving there after the finger lifts keeps the window
  // at (150, 150) from staying hovered and from claiming later mouse input.
  EXPECT_EQ(io().MousePos.x, -FLT_MAX);
  EXPECT_EQ(io().MousePos.y, -FLT_MAX);
  EXPECT_FALSE(io().WantCaptureMouse);
  EXPECT_EQ(window_.calls().mouse_capture, 0);  // touches never capture
}

TEST_F(ImGuiDrawerTest, EscapeIsHandledOnlyWhileATextFieldHasTheKeyboard) {
  char buffer[64] = "";
  ScriptedDialog dialog(drawer_.get(), TextField(buffer, sizeof(buffer)));
  // Focus asked for in one frame takes effect in a later one, so the field needs a few frames
  // before it reports that it wants text.
  Frame(3);
  ASSERT_TRUE(io().WantTextInput);
  // Three frames have passed but the window was told once: only a change of the wish is passed on,
  // not its state in each frame.
  EXPECT_EQ(window_.text_input_calls, std::vector<bool>{true});

  ui::KeyEvent escape = MakeKey(window_, 0x1B);
  window_.SendKeyDown(escape);
  EXPECT_TRUE(escape.is_handled());
  ui::KeyEvent escape_up = MakeKey(window_, 0x1B);
  window_.SendKeyUp(escape_up);
  EXPECT_FALSE(escape_up.is_handled());
  // The drawer goes by what ImGui reported in the last frame, so the next Escape counts as free
  // only after these frames.
  Frame(3);  // the field lets go of the keyboard
  EXPECT_FALSE(io().WantTextInput);
  EXPECT_EQ(window_.text_input_calls, (std::vector<bool>{true, false}));

  ui::KeyEvent again = MakeKey(window_, 0x1B);
  window_.SendKeyDown(again);
  EXPECT_FALSE(again.is_handled());
  Frame();
  EXPECT_TRUE(io().KeysDown[static_cast<int>(ImGuiDrawerKey::kEscape)]);  // ImGui saw it too
}

TEST_F(ImGuiDrawerTest, TypedCharactersAndEditingKeysReachATextField) {
  char buffer[64] = "";
  ScriptedDialog dialog(drawer_.get(), TextField(buffer, sizeof(buffer)));
  Frame(2);
  // The key of a character event carries the character's code. All the events are sent before the
  // next frame, so the drawer has to keep characters and key presses in their order.
  for (char c : std::string("abcd")) {
    ui::KeyEvent e = MakeKey(window_, static_cast<ui::VirtualKey>(c));
    window_.SendKeyChar(e);
    EXPECT_TRUE(e.is_handled());
  }
  ui::KeyEvent backspace = MakeKey(window_, 0x08);
  window_.SendKeyDown(backspace);
  ui::KeyEvent backspace_up = MakeKey(window_, 0x08);
  window_.SendKeyUp(backspace_up);
  ui::KeyEvent e = MakeKey(window_, 'x');
  window_.SendKeyChar(e);
  // Code 0 is no character: it is marked handled, as the field has the keyboard, but must add
  // nothing to the text.
  ui::KeyEvent nothing = MakeKey(window_, 0);
  window_.SendKeyChar(nothing);
  EXPECT_TRUE(nothing.is_handled());
  Frame(6);
  // "abcd" loses its d to the backspace and then gets the x. If the characters overtook the key,
  // the backspace would remove the x and leave "abcd".
  EXPECT_STREQ(buffer, "abcx");
}

TEST_F(ImGuiDrawerTest, ModifierKeysAlsoSendTheirModifier) {
  ScriptedDialog dialog(drawer_.get());
  struct Case {
    ui::VirtualKey key;
    ImGuiDrawerKey imgui_key;
    // A pointer to the member, so that one loop can check a different modifier flag for each row.
    bool ImGuiIO::*modifier;
  } cases[] = {
      {0xA5, ImGuiDrawerKey::kRightAlt, &ImGuiIO::KeyAlt},
      {0x12, ImGuiDrawerKey::kLeftAlt, &ImGuiIO::KeyAlt},
      {0x10, ImGuiDrawerKey::kLeftShift, &ImGuiIO::KeyShift},
      {0xA1, ImGuiDrawerKey::kRightShift, &ImGuiIO::KeyShift},
      {0xA3, ImGuiDrawerKey::kRightCtrl, &ImGuiIO::KeyCtrl},
      {0x5B, ImGuiDrawerKey::kLeftSuper, &ImGuiIO::KeySuper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ui::KeyEvent down = MakeKey(window_, c.key);
    window_.SendKeyDown(down);
    // No text field has the keyboard, so the key is passed to ImGui but stays free for other
    // listeners.
    EXPECT_FALSE(down.is_handled());
    Frame();
    EXPECT_TRUE(io().KeysDown[static_cast<int>(c.imgui_key)]);
    EXPECT_TRUE(io().*c.modifier);
    ui::KeyEvent up = MakeKey(window_, c.key);
    window_.SendKeyUp(up);
    Frame();
    EXPECT_FALSE(io().KeysDown[static_cast<int>(c.imgui_key)]);
    EXPECT_FALSE(io().*c.modifier);
  }
}

TEST_F(ImGuiDrawerTest, PressAndReleaseBetweenFramesAreBothSeen) {
  int pressed_frames = 0;
  ScriptedDialog dialog(drawer_.get(), [&](ScriptedDialog&) {
    // The false turns off key repeat, so each press counts in one frame only, however long the key
    // is held.
    if (ImGui::IsKeyPressed(static_cast<int>(ImGuiDrawerKey::kF5), false)) ++pressed_frames;
  });
  ui::KeyEvent down = MakeKey(window_, 0x74);
  window_.SendKeyDown(down);
  ui::KeyEvent up = MakeKey(window_, 0x74);
  window_.SendKeyUp(up);
  // The press has to be given to one frame and the release to a later one. Applied together they
  // would leave the key up, and the script would count no press at all.
  Frame(3);
  EXPECT_EQ(pressed_frames, 1);
  EXPECT_FALSE(io().KeysDown[static_cast<int>(ImGuiDrawerKey::kF5)]);
}

TEST_F(ImGuiDrawerTest, DetachingClearsInputAndTextInput) {
  char buffer[16] = "";
  auto dialog = std::make_unique<ScriptedDialog>(drawer_.get(), TextField(buffer, sizeof(buffer)));
  Frame(3);
  ASSERT_TRUE(io().WantTextInput);
  // Shift and the left button stay down while the dialog is destroyed, so there is state in the
  // keyboard, the mouse and the text input to clear.
  ui::KeyEvent shift = MakeKey(window_, 0x10);
  window_.SendKeyDown(shift);
  ui::MouseEvent down = MakeMouse(window_, Button::kLeft, 150, 150);
  window_.SendMouseDown(down);
  Frame();
  ASSERT_TRUE(io().KeyShift);
  dialog.reset();
  EXPECT_EQ(window_.mouse_capture_request_count(), 0u);
  EXPECT_EQ(window_.text_input_calls, (std::vector<bool>{true, false}));
  // Read without another frame: detaching clears ImGui's state itself, as no frame follows that
  // could do it.
  EXPECT_FALSE(io().KeyShift);
  EXPECT_FALSE(io().KeysDown[static_cast<int>(ImGuiDrawerKey::kLeftShift)]);
  EXPECT_FALSE(io().MouseDown[0]);

  // Input sent while detached is not seen by the next frames.
  ScriptedDialog next(drawer_.get());
  // Run with a new dialog attached, so that anything still queued from before would now reach
  // ImGui and show up as a held button or Shift.
  Frame(2);
  EXPECT_FALSE(io().MouseDown[0]);
  EXPECT_FALSE(io().KeyShift);
}

}  // namespace
}  // namespace qel::ui_test
