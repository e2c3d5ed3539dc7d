/*
 * Checks the maximum-quality preset, the showcase order text and the debug windows through the
 * settings they read and write. The preset tests store values straight into the settings, switch
 * the preset and compare what it touched. The showcase tests turn text into a list and the list
 * back into text or preview lines, with no window. The dialog tests draw on an ImGui drawer over a
 * fake window and presenter, find labels in the captured text, send input there and read the
 * settings afterwards. Settings and scene state outlive a test, so fixtures and scoped settings
 * put them back.
 */
#include "scene/debug/native_debug_dialog.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/hooks/scene_switch.h"
#include "capture/renderer_link.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/ui/imgui_drawer.h"
#include "qel/ui/ui_drawer.h"
#include "qel_test/fake_immediate_drawer.h"
#include "qel_test/fake_presenter.h"
#include "qel_test/imgui_text_capture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ui_fakes.h"
#include "scene/frame/captured_constants.h"
#include "scene/frame/frame_scene.h"
#include "scene/frame/scene_state.h"

QEL_DECLARE_BOOL(sorvane_native_render);
QEL_DECLARE_DOUBLE(sorvane_draw_distance_scale);
QEL_DECLARE_DOUBLE(sorvane_lod_distance_scale);
QEL_DECLARE_DOUBLE(sorvane_draw_distance_stream_probe);
QEL_DECLARE_DOUBLE(sorvane_guest_fps_cap);
QEL_DECLARE_INT32(sorvane_native_render_scene_maxq_cycle);

namespace sorvane {
namespace {

using qel::test::ScopedSetting;

// The sixteen values the preset saves, as one comparable record.
struct Quality {
  // Position alone gives a value its meaning here, so ReadQuality and the expected record must
  // keep the same order: MSAA, shadow tile, static shadow size and shaft steps in this array.
  std::int32_t i[4];
  bool b[9];
  double d[3];
  // The comparison is exact, doubles included, so a value restored through rounding or through a
  // control's range would count as different.
  bool operator==(const Quality&) const = default;
};

Quality ReadQuality() {
  return {{QEL_FLAG(sorvane_native_render_scene_msaa).load(),
           QEL_FLAG(sorvane_native_render_scene_shadow_tile).load(),
           QEL_FLAG(sorvane_native_render_scene_shadow_static_size).load(),
           QEL_FLAG(sorvane_native_render_scene_shafts_steps).load()},
          {QEL_FLAG(sorvane_native_render_scene_ssao_full_res).load(),
           QEL_FLAG(sorvane_native_render_scene_hdr_packed).load(),
           QEL_FLAG(sorvane_native_render_scene_hdr).load(),
           QEL_FLAG(sorvane_native_render_scene_bloom).load(),
           QEL_FLAG(sorvane_native_render_scene_shafts).load(),
           QEL_FLAG(sorvane_native_render_scene_ssao).load(),
           QEL_FLAG(sorvane_native_render_scene_shadows).load(),
           QEL_FLAG(sorvane_native_render_scene_shadow_static_casters).load(),
           QEL_FLAG(sorvane_native_render_scene_shadow_pcss).load()},
          {QEL_FLAG(sorvane_draw_distance_scale).load(), QEL_FLAG(sorvane_lod_distance_scale).load(),
           QEL_FLAG(sorvane_draw_distance_stream_probe).load()}};
}

class PresetTest : public ::testing::Test {
 protected:
  PresetTest() { native_scene::ResetSceneStateForTesting(); }
  ~PresetTest() override { native_scene::ResetSceneStateForTesting(); }
};

TEST_F(PresetTest, OnThenOffRestoresEveryValueExactly) {
  // Values the dialog's controls could never set, and switches against the
  // preset's direction.
  const char* const kNames[] = {
      "sorvane_native_render_scene_msaa",
      "sorvane_native_render_scene_shadow_tile",
      "sorvane_native_render_scene_shadow_static_size",
      "sorvane_native_render_scene_shafts_steps",
      "sorvane_native_render_scene_ssao_full_res",
      "sorvane_native_render_scene_hdr_packed",
      "sorvane_native_render_scene_hdr",
      "sorvane_native_render_scene_bloom",
      "sorvane_native_render_scene_shafts",
      "sorvane_native_render_scene_ssao",
      "sorvane_native_render_scene_shadows",
      "sorvane_native_render_scene_shadow_static_casters",
      "sorvane_native_render_scene_shadow_pcss",
      "sorvane_draw_distance_scale",
      "sorvane_lod_distance_scale",
      "sorvane_draw_distance_stream_probe",
  };
  std::vector<std::unique_ptr<ScopedSetting>> held;  // each back to its default afterwards
  for (const char* name : kNames) {
    // Each guard is given the setting's present value, so nothing changes yet. It is there for its
    // destructor, because the stores below write to the settings directly.
    held.push_back(std::make_unique<ScopedSetting>(name, qel::cvar::Query<std::string>(name)));
  }
  // Values the dialog's controls could never set (as a configuration file
  // may hold them), and switches against the preset's direction.
  QEL_FLAG(sorvane_native_render_scene_msaa).store(3);
  QEL_FLAG(sorvane_native_render_scene_shadow_tile).store(777);
  QEL_FLAG(sorvane_native_render_scene_shadow_static_size).store(1500);
  QEL_FLAG(sorvane_native_render_scene_shafts_steps).store(5);
  // Packed HDR starts on and the other eight switches off, the reverse of what the preset wants,
  // so each of the nine has to move.
  QEL_FLAG(sorvane_native_render_scene_hdr_packed).store(true);
  for (auto* b : {&QEL_FLAG(sorvane_native_render_scene_ssao_full_res),
                  &QEL_FLAG(sorvane_native_render_scene_hdr),
                  &QEL_FLAG(sorvane_native_render_scene_bloom),
                  &QEL_FLAG(sorvane_native_render_scene_shafts),
                  &QEL_FLAG(sorvane_native_render_scene_ssao),
                  &QEL_FLAG(sorvane_native_render_scene_shadows),
                  &QEL_FLAG(sorvane_native_render_scene_shadow_static_casters),
                  &QEL_FLAG(sorvane_native_render_scene_shadow_pcss)}) {
    b->store(false);
  }
  QEL_FLAG(sorvane_draw_distance_scale).store(0.37);
  QEL_FLAG(sorvane_lod_distance_scale).store(-1.25);
  QEL_FLAG(sorvane_draw_distance_stream_probe).store(12345.5);
  const Quality before = ReadQuality();

  SetMaxQuality(true);
  EXPECT_TRUE(IsMaxQualityActive());
  const Quality pushed = ReadQuality();
  const Quality expected_max = {{8, 4096, 8192, 64},
                                {true, false, true, true, true, true, true, true, true},
                                {5.0, 5.0, 300.0}};
  EXPECT_EQ(pushed, expected_max);

  // A second "on", after a hand edit, saves nothing new.
  QEL_FLAG(sorvane_native_render_scene_msaa).store(2);
  SetMaxQuality(true);
  // Still 2: an "on" while already on does not push 8 again. That it did not save the 2 either
  // shows below, when "off" brings back 3.
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_msaa).load(), 2);

  SetMaxQuality(false);
  EXPECT_FALSE(IsMaxQualityActive());
  EXPECT_EQ(ReadQuality(), before);
  // Off while off changes nothing either.
  QEL_FLAG(sorvane_native_render_scene_msaa).store(1);
  SetMaxQuality(false);
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_msaa).load(), 1);
}

TEST_F(PresetTest, AutoCycleSchedulesFirstThenFlipsEveryNFrames) {
  ScopedSetting msaa("sorvane_native_render_scene_msaa", "2");
  qel::test::LogCapture log;
  // A due frame left behind by this call would already have passed at frame 200 and flip the
  // preset there, so the check after that call covers this one too.
  MaxQualityAutoCycle(100);  // off: not even scheduled
  ScopedSetting cycle("sorvane_native_render_scene_maxq_cycle", "3");
  MaxQualityAutoCycle(200);  // schedules 203
  EXPECT_FALSE(IsMaxQualityActive());
  std::vector<bool> states;
  // One call per frame and a reading after each: frames 201 and 202 stay off, 203 to 205 are on,
  // 206 to 208 off, and 209 is on again. That makes two ON lines and one OFF line in the log.
  for (std::uint64_t frame = 201; frame <= 209; ++frame) {
    MaxQualityAutoCycle(frame);
    states.push_back(IsMaxQualityActive());
  }
  // Flips at 203, 206 and 209.
  const std::vector<bool> expected = {false, false, true, true, true, false, false, false, true};
  EXPECT_EQ(states, expected);
  EXPECT_EQ(log.Count("native-scene: max-quality auto-cycle -> ON"), 2);
  EXPECT_EQ(log.Count("native-scene: max-quality auto-cycle -> OFF"), 1);
  // N = 0 stops it and keeps the state.
  QEL_FLAG(sorvane_native_render_scene_maxq_cycle).store(0);
  // 212 is 209 + 3, the frame at which the next flip would fall, so the unchanged state is due to
  // the 0.
  MaxQualityAutoCycle(212);
  EXPECT_TRUE(IsMaxQualityActive());
  SetMaxQuality(false);
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_msaa).load(), 2);
}

// --- Showcase layers.

std::string Describe(const std::vector<ShowcaseLayerEntry>& list) {
  // Marks a disabled layer with ! and one joined to its predecessor with ^, each entry ending in a
  // space: "-shadows+bloom" reads "!shadows ^bloom ".
  std::string out;
  for (const ShowcaseLayerEntry& e : list) {
    out += std::string(e.enabled ? "" : "!") + (e.join ? "^" : "") + e.layer->key + " ";
  }
  return out;
}

TEST(ShowcaseOrderTest, TokensTrimLowerCaseAndCompleteTheList) {
  // Commas separate steps, a plus joins a layer to the one before it and a minus disables it. The
  // empty item between two commas vanishes. The four layers named keep their order, and the six
  // not named follow, disabled, to make ten.
  const auto list = ParseShowcaseOrder("AO, -Shadows+bloom,,dyn");
  EXPECT_EQ(Describe(list),
            "ao !shadows ^bloom dyn !albedo !lighting !materials !decals !ssr !vol ");
  EXPECT_EQ(ShowcaseOrderText(list),
            "ao,-shadows+bloom,dyn,-albedo,-lighting,-materials,-decals,-ssr,-vol");
  // Unknown keys and repeats add nothing; a join on the first entry is
  // dropped.
  EXPECT_EQ(Describe(ParseShowcaseOrder("+nope,ao+ao,ssr")).substr(0, 7), "ao ssr ");
}

TEST(ShowcaseOrderTest, RunPreviewFollowsAvailability) {
  ScopedSetting hdr("sorvane_native_render_scene_hdr", "true");
  ScopedSetting shadows("sorvane_native_render_scene_shadows", "true");
  ScopedSetting ssao("sorvane_native_render_scene_ssao", "true");
  ScopedSetting ssr("sorvane_native_render_scene_ssr", "true");
  ScopedSetting shafts("sorvane_native_render_scene_shafts", "true");
  ScopedSetting bloom("sorvane_native_render_scene_bloom", "true");
  const auto list = ParseShowcaseOrder(kDefaultShowcaseOrder);
  const std::vector<std::string> full = {"1. clay geometry",
                                         "2. + albedo textures",
                                         "3. + baked lighting",
                                         "4. + materials & surface detail",
                                         "5. + decals & grime",
                                         "6. + dynamic entities",
                                         "7. + dynamic shadows & ambient occlusion",
                                         "8. + reflections",
                                         "9. + volumetrics & bloom"};
  EXPECT_EQ(ShowcaseRunPreview(list), full);

  QEL_FLAG(sorvane_native_render_scene_ssr).store(false);
  std::vector<std::string> closed = full;
  // Index 7 is the reflections line. Once it is gone the last line moves into its place and is
  // numbered 8 in place of 9.
  closed.erase(closed.begin() + 7);
  closed[7] = "8. + volumetrics & bloom";
  EXPECT_EQ(ShowcaseRunPreview(list), closed);

  // A disabled available post layer leaves the run to a full render.
  QEL_FLAG(sorvane_native_render_scene_ssr).store(true);
  // Clay, five single layers and the joined shadows+ao make seven steps. Reflections, volumetrics
  // and bloom are appended disabled although their features are on, so an eighth line with the
  // full render closes the run.
  const auto without_ssr = ParseShowcaseOrder("albedo,lighting,materials,decals,dyn,shadows+ao");
  const auto lines = ShowcaseRunPreview(without_ssr);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "8. full render");
}

// --- The dialogs on an ImGui drawer.

class DebugDialogTest : public ::testing::Test {
 protected:
  DebugDialogTest() : window_(context_, "Debug", 1280, 720) {
    native_scene::ResetSceneStateForTesting();
    native_scene::ResetCaptureStateForTesting();
    window_.SetPresenter(&presenter_);
    EXPECT_TRUE(window_.Open());
    drawer_ = std::make_unique<qel::ui::ImGuiDrawer>(&window_, 64);
    drawer_->SetPresenter(&presenter_);
    drawer_->SetImmediateDrawer(&immediate_);
    capture_ = std::make_unique<qel::test::ImGuiTextCapture>(*drawer_);
  }
  // The dialogs were built from a raw pointer to the drawer and the capture from a reference to
  // it, so all three go before it. The empty link at the end drops the function the indicator test
  // registers.
  ~DebugDialogTest() override {
    dialog_.reset();
    indicator_.reset();
    capture_.reset();
    drawer_.reset();
    native_scene::ResetSceneStateForTesting();
    native_scene::RegisterRendererLink({});
  }

  void Frame(int count = 1) {
    for (int i = 0; i < count; ++i) {
      qel::ui::UIDrawContext context(presenter_, 1280, 720);
      drawer_->Draw(context);
    }
  }
  bool Click(std::string_view label, int occurrence = 0) {
    return qel::test::ClickLabel(window_, *capture_, label, [this] { Frame(); }, occurrence);
  }
  bool Shows(std::string_view text) const { return capture_->Contains(text); }
  // Sends one character event and draws one frame for it, so a field sees its text grow: 1, then
  // 14, then 144. The cast to unsigned char keeps a character above 127 from turning into a
  // negative key code.
  void Type(std::string_view text) {
    for (char c : text) {
      qel::ui::KeyEvent e(&window_, static_cast<unsigned char>(c), 1, false, false, false, false,
                          false);
      window_.SendKeyChar(e);
      Frame();
    }
  }
  void OpenDialog() {
    dialog_ = std::make_unique<NativeDebugDialog>(drawer_.get());
    dialog_->Show();
    // ImGui sizes a new window from the content it measured in its first frame, so labels are
    // clicked only after the second.
    Frame(2);
  }
  // The guest output is presented once at the window's size.
  void Present() {
    qel::test::FakeSurface surface(1280, 720);
    presenter_.SetWindowSurfaceFromUIThread(&window_, &surface);
    qel::ui::Presenter::GuestOutputProperties properties{1280, 720, 1280, 720, true};
    presenter_.GetGuestOutputPaintFlow(properties, 1280, 720, 16384, 16384, {});
    // The surface is a local variable, so the presenter must let go of it before this function
    // returns.
    presenter_.SetWindowSurfaceFromUIThread(nullptr, nullptr);
  }

  qel::test::HeadlessAppContext context_;
  qel::test::FakeWindow window_;
  qel::test::FakePresenter presenter_;
  qel::test::FakeImmediateDrawer immediate_;
  std::unique_ptr<qel::ui::ImGuiDrawer> drawer_;
  std::unique_ptr<qel::test::ImGuiTextCapture> capture_;
  std::unique_ptr<NativeDebugDialog> dialog_;
  std::unique_ptr<RenderModeIndicator> indicator_;
};

TEST_F(DebugDialogTest, MsaaShowsTheNearestEntryAndKeepsItsValue) {
  // 3 lies midway between the entries 2 and 4, and the list shows the lower one. Drawing it must
  // not write that choice back, hence the check that the setting still holds 3.
  ScopedSetting msaa("sorvane_native_render_scene_msaa", "3");
  OpenDialog();
  EXPECT_TRUE(Shows("Native Render Debug (F12)"));
  EXPECT_TRUE(Shows("2x"));
  EXPECT_FALSE(Shows("4x"));
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_msaa).load(), 3);
  // Choosing an entry stores its value.
  ASSERT_TRUE(Click("2x"));
  Frame();
  ASSERT_TRUE(Click("8x"));
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_msaa).load(), 8);
}

TEST_F(DebugDialogTest, FpsCapIsClampedWhenTyped) {
  struct Row {
    const char* typed;
    double stored;
  } rows[] = {{"5000", 1000.0}, {"-5", 0.0}, {"144", 144.0}};
  OpenDialog();
  // Room for the pacing section.
  ASSERT_TRUE(Click("Showcase & capture"));
  ASSERT_TRUE(Click("Image quality"));
  ASSERT_TRUE(Click("Smoothness & pacing"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    // 77 is the text by which the click below finds the field. The guard starts each row from the
    // same value whatever the last row stored.
    ScopedSetting cap("sorvane_guest_fps_cap", "77");
    Frame(2);
    // A click in the field selects its text; typing replaces it.
    ASSERT_TRUE(Click("77"));
    Type(row.typed);
    EXPECT_EQ(QEL_FLAG(sorvane_guest_fps_cap).load(), row.stored);
    // Leave the field.
    ASSERT_TRUE(Click("Front-to-back opaque sort"));
    // The first click takes the focus off the field but also toggles this checkbox; the second
    // sets it back.
    ASSERT_TRUE(Click("Front-to-back opaque sort"));
  }
}

TEST_F(DebugDialogTest, SunOverrideSeedsFromTheKeptSun) {
  struct Row {
    // The direction has y up. Azimuth runs from +z towards +x, in 0 to 360: x = z = 0.5 gives 45,
    // and x = -1 gives 270 in place of -90. Elevation is the arcsine of y, held to 2 to 88
    // degrees, so 0.7071 gives 45.
    float dir[3];
    double azimuth, elevation;
  } rows[] = {
      {{0.5f, 0.70710677f, 0.5f}, 45.0, 45.0},
      {{-1.0f, 0.0f, 0.0f}, 270.0, 2.0},   // on the horizon: clamped up
      {{0.0f, 1.0f, 0.0f}, 0.0, 88.0},     // overhead: clamped down
  };
  OpenDialog();
  ASSERT_TRUE(Click("Showcase & capture"));
  ASSERT_TRUE(Click("Image quality"));
  ASSERT_TRUE(Click("Lighting & post"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.azimuth);
    native_scene::FrameScene scene;
    scene.sky_valid = true;
    for (int k = 0; k < 3; ++k) scene.sky_rows[k] = row.dir[k];
    native_scene::ApplyCapturedConstants(scene, nullptr);
    // The seeding happens as the override goes from off to on, so each row must start with it off.
    ScopedSetting override_off("sorvane_native_render_scene_sun_override", "false");
    Frame(2);
    ASSERT_TRUE(Click("Sun override (lighting lab)"));
    EXPECT_NEAR(QEL_FLAG(sorvane_native_render_scene_sun_azimuth).load(), row.azimuth, 0.01);
    EXPECT_NEAR(QEL_FLAG(sorvane_native_render_scene_sun_elevation).load(), row.elevation, 0.01);
  }
  native_scene::ResetSceneStateForTesting();
}

TEST_F(DebugDialogTest, HookLayerOffHeadsTheWindowAndRefusesTheSwitch) {
  ScopedSetting hook("sorvane_native_render", "false");
  ScopedSetting scene("sorvane_native_render_scene", "false");
  OpenDialog();
  const std::string& text = capture_->last_frame();
  const auto title = text.find("Native Render Debug (F12)");
  const auto line = text.find("sorvane_native_render hook layer is OFF (boot-time)");
  const auto checkbox = text.find("Native scene renderer (F5)");
  ASSERT_NE(line, std::string::npos);
  EXPECT_LT(title, line);
  EXPECT_LT(line, checkbox);
  ASSERT_TRUE(Click("Native scene renderer (F5)"));
  EXPECT_FALSE(QEL_FLAG(sorvane_native_render_scene).load());
}

TEST_F(DebugDialogTest, CloseButtonHidesAndShowReopens) {
  OpenDialog();
  ImGuiWindow* window = ImGui::FindWindowByName("Native Render Debug (F12)");
  ASSERT_NE(window, nullptr);
  // The close button's middle, at the title bar's right end.
  const ImRect title = window->TitleBarRect();
  // The close button has no text for Click to find, so its centre is worked out: it sits about one
  // frame height wide at the bar's right end, hence half that height inwards.
  const int x = static_cast<int>(title.Max.x - ImGui::GetFrameHeight() * 0.5f);
  const int y = static_cast<int>(title.GetCenter().y);
  // ImGui reads input once per frame: the pointer must hover before the press, and a button acts
  // on release. A frame is drawn after each event so that the steps stay apart.
  qel::ui::MouseEvent move(&window_, qel::ui::MouseEvent::Button::kNone, x, y, 0, 0);
  window_.SendMouseMove(move);
  Frame();
  qel::ui::MouseEvent down(&window_, qel::ui::MouseEvent::Button::kLeft, x, y, 0, 0);
  window_.SendMouseDown(down);
  Frame();
  qel::ui::MouseEvent up(&window_, qel::ui::MouseEvent::Button::kLeft, x, y, 0, 0);
  window_.SendMouseUp(up);
  Frame(2);
  EXPECT_FALSE(dialog_->visible());
  EXPECT_FALSE(dialog_->is_draw_active());
  dialog_->Show();
  const int frames = capture_->frames();
  Frame(2);
  EXPECT_GT(capture_->frames(), frames);
  EXPECT_TRUE(Shows("Native Render Debug (F12)"));
  dialog_->Toggle();
  EXPECT_FALSE(dialog_->visible());
  EXPECT_FALSE(dialog_->is_draw_active());
}

TEST_F(DebugDialogTest, FlushButtonsSetBothRequests) {
  OpenDialog();
  ASSERT_TRUE(Click("Showcase & capture"));
  ASSERT_TRUE(Click("Image quality"));
  ASSERT_TRUE(Click("Caches"));
  // Taking a request also clears it, so this shows that none was waiting and that the one found
  // below comes from the click.
  EXPECT_FALSE(native_scene::TakeTextureCacheFlushRequest());
  ASSERT_TRUE(Click("Flush texture cache"));
  ASSERT_TRUE(Click("Flush mesh cache"));
  EXPECT_TRUE(native_scene::TakeTextureCacheFlushRequest());
  EXPECT_TRUE(native_scene::TakeMeshCacheFlushRequest());
}

TEST_F(DebugDialogTest, MaxQualityCheckboxPushesAndMarksActive) {
  OpenDialog();
  ASSERT_TRUE(Click("MAX QUALITY (photo mode)"));
  EXPECT_TRUE(IsMaxQualityActive());
  Frame();
  EXPECT_TRUE(Shows("ACTIVE"));
  // Switching off again puts the pushed settings back; no scoped setting holds them in this test.
  ASSERT_TRUE(Click("MAX QUALITY (photo mode)"));
  EXPECT_FALSE(IsMaxQualityActive());
}

TEST_F(DebugDialogTest, SetupWindowEditsTheOrderText) {
  ScopedSetting order("sorvane_native_render_scene_showcase_order", "AO, -Shadows+bloom,,dyn");
  ScopedSetting hdr("sorvane_native_render_scene_hdr", "false");
  OpenDialog();
  ASSERT_TRUE(Click("Setup..."));
  Frame(2);
  ASSERT_TRUE(Shows("Showcase Setup"));
  // Without HDR the four post layers are off, and absent from the preview.
  for (const char* label : {"ambient occlusion (feature off)", "reflections (feature off)",
                            "volumetrics (feature off)", "bloom (feature off)"}) {
    EXPECT_TRUE(Shows(label)) << label;
  }
  EXPECT_EQ(capture_->Count("(feature off)"), 4);
  // Ambient occlusion and bloom are unavailable without HDR and shadows are disabled by the minus,
  // so dynamic entities are the sole step between the clay geometry and the full render.
  EXPECT_TRUE(Shows("2. + dynamic entities"));
  EXPECT_TRUE(Shows("3. full render"));
  // Any edit stores the normalised text: unchecking "dyn" here.
  ImGuiWindow* setup = ImGui::FindWindowByName("Showcase Setup");
  ASSERT_NE(setup, nullptr);
  ASSERT_TRUE(Click("dynamic entities"));  // the label does not toggle
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_showcase_order).get(),
            "AO, -Shadows+bloom,,dyn");
  // The window's note holds the first "join"; the third row's is bloom's.
  ASSERT_TRUE(Click("join", 3));
  // Clearing bloom's join turns "-shadows+bloom" into two steps. The same store trims, lowers the
  // case, drops the empty item and writes out the layers not named.
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_showcase_order).get(),
            "ao,-shadows,bloom,dyn,-albedo,-lighting,-materials,-decals,-ssr,-vol");
  ASSERT_TRUE(Click("Reset to default order"));
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_showcase_order).get(), kDefaultShowcaseOrder);
}

TEST_F(DebugDialogTest, IndicatorShowsWhenItMust) {
  // The rows run in order on one indicator. Once a frame has been presented that fact stays, so
  // the row without one must come first. After that the indicator shows if the setting is on, the
  // scene renderer is off or the scene has failed.
  struct Row {
    const char* name;
    bool scene_on;
    bool failed;
    bool setting;
    bool presented;
    bool shown;
  } rows[] = {
      {"nothing presented yet", false, false, true, false, false},
      {"scene off, setting off", false, false, false, true, true},
      {"scene on, no failure, setting off", true, false, false, true, false},
      {"scene on, no failure, setting on", true, false, true, true, true},
      {"scene on, sticky failure", true, true, false, true, true},
  };
  // Static, so the lambda below can read it without capturing anything and each row can change the
  // answer after registration.
  static bool failed = false;
  native_scene::RendererLink link;
  link.has_scene_failure = [] { return failed; };
  native_scene::RegisterRendererLink(link);
  indicator_ = std::make_unique<RenderModeIndicator>(drawer_.get());
  // The backend's last frame was emulated.
  qel::graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
  qel::graphics::TryRenderNativeGuestOutput({});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSetting scene("sorvane_native_render_scene", row.scene_on ? "true" : "false");
    ScopedSetting setting("sorvane_native_render_mode_indicator", row.setting ? "true" : "false");
    failed = row.failed;
    if (row.presented) Present();
    Frame(2);
    EXPECT_EQ(Shows("EMULATED"), row.shown);
    if (row.shown) {
      ImGuiWindow* window = ImGui::FindWindowByName("##render_mode_indicator");
      ASSERT_NE(window, nullptr);
      EXPECT_EQ(window->Flags, 537451);
      // The top-right corner.
      EXPECT_NEAR(window->Pos.x + window->Size.x, 1270.0f, 1.0f);
      EXPECT_NEAR(window->Pos.y, 10.0f, 1.0f);
    }
  }
  failed = false;

  // A frame the native renderer drew reads NATIVE.
  ScopedSetting setting("sorvane_native_render_mode_indicator", "true");
  qel::graphics::SetNativeGuestOutputRenderer([](const auto&, void*) { return true; }, nullptr);
  qel::graphics::TryRenderNativeGuestOutput({});
  Frame(2);
  EXPECT_TRUE(Shows("NATIVE"));
  EXPECT_FALSE(Shows("EMULATED"));
  // The renderer and the result of the last frame are global and the fixture does not reset them,
  // so both are put back to emulated here.
  qel::graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
  qel::graphics::TryRenderNativeGuestOutput({});
}

}  // namespace
}  // namespace sorvane
