/*
 * Draws the F12 debug window of the native scene renderer, its showcase setup window and a corner
 * readout of whether native output is active. The widgets hold no setting themselves: each draw
 * copies a setting, shows it and stores it back only when the user changes it. The quality preset
 * first saves the settings it will overwrite and later writes them back. The showcase order lives
 * as one text setting, parsed into entries on each draw, edited as a list and turned back into
 * text. The preset state and the setup window's open flag sit in records taken from the scene
 * state.
 */
#include "scene/debug/native_debug_dialog.h"

#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "capture/hooks/scene_switch.h"
#include "capture/renderer_link.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/ui/imgui_drawer.h"
#include "qel/ui/presenter.h"
#include "scene/diagnostics/signal_recordings.h"
#include "scene/frame/captured_constants.h"
#include "scene/scene_state_owner.h"

// With false here the readout still shows while either native render switch is off, and also after
// a scene failure, because OnDraw tests those beside this flag. True keeps it up during normal
// native rendering as well.
QEL_DEFINE_BOOL(sorvane_native_render_mode_indicator, false, "Sorvane",
                "Small top-right corner readout of which renderer produced the last presented "
                "frame: NATIVE (native scene renderer) or EMULATED (Xenos GPU emulation; "
                "menus/loading yields, F5 off). Shows automatically while the native scene "
                "renderer is switched off, regardless of this setting.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// MaxQualityAutoCycle reads this on each call, but a flip already scheduled keeps its frame, so a
// new interval counts only from the next flip on. Going back to 0 stops the flips and leaves the
// preset in whichever state it has reached.
QEL_DEFINE_INT32(sorvane_native_render_scene_maxq_cycle, 0, "Sorvane",
                 "DEBUG: auto-toggle MAX QUALITY every N native-scene frames (0 = off). "
                 "Stress-tests the hot pipeline/target/shadow-map rebuild path; pair with Vulkan "
                 "validation layers when hunting stale bindings.")
    .range(0, 1000000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

QEL_DECLARE_BOOL(sorvane_native_render);
QEL_DECLARE_BOOL(native_render_suppress_emulated_draws);
QEL_DECLARE_BOOL(sorvane_native_render_scene_lw_palette);
QEL_DECLARE_DOUBLE(sorvane_guest_fps_cap);
QEL_DECLARE_DOUBLE(sorvane_draw_distance_scale);
QEL_DECLARE_DOUBLE(sorvane_lod_distance_scale);
QEL_DECLARE_DOUBLE(sorvane_draw_distance_stream_probe);

namespace sorvane {

namespace {

using qel::cvar::Scalar;

// --- MAX QUALITY.

struct QualityValues {
  // The field order matters: kMaxQuality and ReadQuality fill this struct by position. Two swapped
  // fields of the same type would still compile and put, say, the bloom value into shafts. A new
  // setting needs the same place in all three and its own line in WriteQuality.
  std::int32_t msaa, shadow_tile, static_size, shaft_steps;
  bool ssao_full_res, hdr_packed, hdr, bloom, shafts, ssao, shadows, static_casters, pcss;
  double draw_distance, lod_distance, stream_probe;
};

// hdr_packed is the one switch set to false, as the packed format gives up precision for
// bandwidth. 8, 4096 and 8192 are the top entries of their combo boxes and 64 is the top of the
// shaft steps slider, so the dialog can show these values exactly.
constexpr QualityValues kMaxQuality = {8,    4096, 8192, 64,   true, false, true, true,
                                       true, true, true, true, true, 5.0,   5.0,  300.0};

// Collects the snapshot that SetMaxQuality keeps for the way back, so it has to run before the
// first WriteQuality of a preset.
QualityValues ReadQuality() {
  return {QEL_FLAG(sorvane_native_render_scene_msaa).load(),
          QEL_FLAG(sorvane_native_render_scene_shadow_tile).load(),
          QEL_FLAG(sorvane_native_render_scene_shadow_static_size).load(),
          QEL_FLAG(sorvane_native_render_scene_shafts_steps).load(),
          QEL_FLAG(sorvane_native_render_scene_ssao_full_res).load(),
          QEL_FLAG(sorvane_native_render_scene_hdr_packed).load(),
          QEL_FLAG(sorvane_native_render_scene_hdr).load(),
          QEL_FLAG(sorvane_native_render_scene_bloom).load(),
          QEL_FLAG(sorvane_native_render_scene_shafts).load(),
          QEL_FLAG(sorvane_native_render_scene_ssao).load(),
          QEL_FLAG(sorvane_native_render_scene_shadows).load(),
          QEL_FLAG(sorvane_native_render_scene_shadow_static_casters).load(),
          QEL_FLAG(sorvane_native_render_scene_shadow_pcss).load(),
          QEL_FLAG(sorvane_draw_distance_scale).load(),
          QEL_FLAG(sorvane_lod_distance_scale).load(),
          QEL_FLAG(sorvane_draw_distance_stream_probe).load()};
}

// Serves both directions of the preset: kMaxQuality on the way in, the saved snapshot on the way
// out. The stores go by name, so their order is free, but a field left out here would be saved and
// never restored.
void WriteQuality(const QualityValues& v) {
  QEL_FLAG(sorvane_native_render_scene_msaa).store(v.msaa);
  QEL_FLAG(sorvane_native_render_scene_shadow_tile).store(v.shadow_tile);
  QEL_FLAG(sorvane_native_render_scene_shadow_static_size).store(v.static_size);
  QEL_FLAG(sorvane_native_render_scene_shafts_steps).store(v.shaft_steps);
  QEL_FLAG(sorvane_native_render_scene_ssao_full_res).store(v.ssao_full_res);
  QEL_FLAG(sorvane_native_render_scene_hdr_packed).store(v.hdr_packed);
  QEL_FLAG(sorvane_native_render_scene_hdr).store(v.hdr);
  QEL_FLAG(sorvane_native_render_scene_bloom).store(v.bloom);
  QEL_FLAG(sorvane_native_render_scene_shafts).store(v.shafts);
  QEL_FLAG(sorvane_native_render_scene_ssao).store(v.ssao);
  QEL_FLAG(sorvane_native_render_scene_shadows).store(v.shadows);
  QEL_FLAG(sorvane_native_render_scene_shadow_static_casters).store(v.static_casters);
  QEL_FLAG(sorvane_native_render_scene_shadow_pcss).store(v.pcss);
  QEL_FLAG(sorvane_draw_distance_scale).store(v.draw_distance);
  QEL_FLAG(sorvane_lod_distance_scale).store(v.lod_distance);
  QEL_FLAG(sorvane_draw_distance_stream_probe).store(v.stream_probe);
}

// saved_quality is a plain struct that has meaning only while max_quality_active is true; the flag
// is stored after it to publish it. A next_toggle_frame of 0 means that no flip of the auto-cycle
// is scheduled yet.
struct PresetRecords {
  std::atomic<bool> max_quality_active{false};
  QualityValues saved_quality{};
  std::atomic<std::uint64_t> next_toggle_frame{0};
};
// The preset relies on getting the same record each time: the snapshot written by one
// SetMaxQuality call is read back by a later one.
PresetRecords& presets() { return native_scene::SceneState::Record<PresetRecords>(); }

// --- Showcase layers.

constexpr ShowcaseLayer kLayers[kShowcaseLayerCount] = {
    {"albedo", 0x1, "albedo textures"},
    {"lighting", 0x2, "baked lighting"},
    {"materials", 0x4, "materials & surface detail"},
    {"decals", 0x100, "decals & grime"},
    {"dyn", 0x200, "dynamic entities"},
    {"shadows", 0x8, "dynamic shadows"},
    {"ao", 0x10, "ambient occlusion"},
    {"ssr", 0x20, "reflections"},
    {"vol", 0x40, "volumetrics"},
    {"bloom", 0x80, "bloom"},
};

// setup_open is set by the "Setup..." button and cleared by the setup window's own close button,
// which writes through the pointer given to ImGui::Begin.
struct DialogRecords {
  bool setup_open = false;
};
DialogRecords& dialog() { return native_scene::SceneState::Record<DialogRecords>(); }

// --- Controls.

void Tip(const char* text, bool while_active = false) {
  // Null is a normal value: Check, Slider, SliderInt and ComboIndex hand their default tip
  // straight on, so a control without help text needs no test of its own.
  if (!text) return;
  // Both queries concern the item submitted last, so Tip has to come directly after its widget;
  // another widget in between would take over the tooltip. The active test keeps a slider's help
  // visible while it is dragged and the mouse has left it.
  if (ImGui::IsItemHovered() || (while_active && ImGui::IsItemActive())) {
    // The text goes through "%s" because tips contain bare percent signs, such as "~63% at 200
    // units", which would be read as format directives if the tip itself were the format.
    ImGui::SetTooltip("%s", text);
  }
}

// The widget edits a local copy, and the store happens only on a click. Storing on each draw would
// overwrite a value that a key, a config reload or the auto-cycle had set in the meantime.
void Check(const char* label, Scalar<bool>& setting, const char* tip = nullptr) {
  bool value = setting.load();
  if (ImGui::Checkbox(label, &value)) setting.store(value);
  Tip(tip);
}

// The setting is a double but ImGui edits a float. Storing only on a change keeps a value set
// elsewhere at full precision, and also leaves a value outside lo..hi alone until the user moves
// the slider.
void Slider(const char* label, Scalar<double>& setting, float lo, float hi, const char* format,
            const char* tip = nullptr, bool tip_while_active = true) {
  float value = static_cast<float>(setting.load());
  if (ImGui::SliderFloat(label, &value, lo, hi, format)) setting.store(value);
  Tip(tip, tip_while_active);
}

void SliderInt(const char* label, Scalar<std::int32_t>& setting, int lo, int hi,
               const char* tip = nullptr) {
  int value = setting.load();
  if (ImGui::SliderInt(label, &value, lo, hi, "%d")) setting.store(value);
  Tip(tip, true);
}

// One combo row: the text shown and the number stored. Used where the values are not consecutive,
// as in 1, 2, 4, 8; ComboIndex serves settings that number their items from 0.
struct ComboValue {
  const char* text;
  std::int32_t value;
};

// Shows the entry nearest the setting (the earlier on a tie); stores the
// chosen entry's value.
template <std::size_t N>
void ComboValues(const char* label, Scalar<std::int32_t>& setting, const ComboValue (&values)[N],
                 const char* tip) {
  // Widened to 64 bits so that the differences below cannot overflow, even for a setting near the
  // limits of int32. With 3000 among the shadow tile sizes, 2048 is 952 away and 4096 is 1096
  // away, so "2048" is shown.
  const std::int64_t current = setting.load();
  std::size_t shown = 0;
  for (std::size_t i = 1; i < N; ++i) {
    if (std::llabs(values[i].value - current) < std::llabs(values[shown].value - current)) {
      shown = i;
    }
  }
  if (ImGui::BeginCombo(label, values[shown].text)) {
    for (std::size_t i = 0; i < N; ++i) {
      // Picking the entry already shown stores as well. A setting of 3000 displays as 2048, and
      // choosing 2048 then turns it into exactly that; merely opening the list changes nothing.
      if (ImGui::Selectable(values[i].text, i == shown)) setting.store(values[i].value);
    }
    ImGui::EndCombo();
  }
  Tip(tip);
}

// Stores the item index.
template <std::size_t N>
void ComboIndex(const char* label, Scalar<std::int32_t>& setting, const char* const (&items)[N],
                const char* tip = nullptr) {
  // The position in the array is the stored value, so inserting or reordering items changes the
  // meaning of settings already saved. New items belong at the end. An index outside the array
  // shows an empty preview until the user picks an item.
  int index = setting.load();
  if (ImGui::Combo(label, &index, items, static_cast<int>(N))) setting.store(index);
  Tip(tip);
}

void SeparatorText(const char* text) {
  ImGui::Separator();
  ImGui::TextUnformatted(text);
}

// Shared by the main window and the setup window. ImGui derives a widget's ID from its window and
// its label, so the same button can stand in both without a clash. The return value reports the
// press, not the new state.
bool ShowcaseButton(const ImVec2& size) {
  Scalar<bool>& showcase = QEL_FLAG(sorvane_native_render_scene_showcase);
  const bool on = showcase.load();
  const bool pressed =
      ImGui::Button(on ? "Cancel showcase" : "Start showcase (Ctrl+Shift+B)", size);
  if (pressed) showcase.store(!on);
  return pressed;
}

// Drawn in both windows as well, so its controls edit the same settings from either place.
void DroneCameraPanel() {
  SeparatorText("Drone camera");
  Check("Free-fly drone cam (End)", QEL_FLAG(sorvane_native_render_scene_freecam));
  ImGui::SameLine();
  Check("capture game input", QEL_FLAG(sorvane_native_render_scene_freecam_capture_input),
        "While flying, keep keyboard/controller input away from the game so\nthe fly keys don't "
        "also steer the skater.");
  Slider("fly speed (m/s)", QEL_FLAG(sorvane_native_render_scene_freecam_speed), 0.5f, 60.0f,
         "%.1f", "Base fly speed; Shift = 4x, Ctrl = 0.2x");
  Slider("look speed (deg/s)", QEL_FLAG(sorvane_native_render_scene_freecam_look_speed), 20.0f,
         240.0f, "%.0f", "Arrow-key look rate");
  ImGui::TextDisabled("%s",
                      "WASD fly, E/Space up, Q/C down, arrows or right-mouse drag look,\nZ/X "
                      "zoom, Shift fast, Ctrl slow.");
}

void Header() {
  if (!QEL_FLAG(sorvane_native_render)) {
    ImGui::TextColored(ImVec4(1.0f, 0.6f, 0.3f, 1.0f), "%s",
                       "sorvane_native_render hook layer is OFF (boot-time)");
  }
  // A throwaway copy: the checkbox flips it, but only ToggleSceneEnabled changes the real state.
  // If the switch refuses, the next draw reads the old state again and the tick disappears.
  bool scene = native_scene::IsSceneEnabled();
  // The F5 switch decides (it refuses while the hook layer is off).
  if (ImGui::Checkbox("Native scene renderer (F5)", &scene)) native_scene::ToggleSceneEnabled();
  Tip("Full native/emulated switch, same as F5");
  Check("Suppress emulated draws", QEL_FLAG(native_render_suppress_emulated_draws),
        "Skip emulated GPU work for framebuffer-sized passes while native output is active "
        "(perf). Small-surface passes (lightmap page composition) always run.");
}

void ShowcaseSection() {
  // A closed header returns false and the section stops here, so its widgets are neither submitted
  // nor able to change a setting. The other sections follow the same pattern.
  if (!ImGui::CollapsingHeader("Showcase & capture", ImGuiTreeNodeFlags_DefaultOpen)) return;
  bool max_quality = IsMaxQualityActive();
  if (ImGui::Checkbox("MAX QUALITY (photo mode)", &max_quality)) SetMaxQuality(max_quality);
  Tip("Push every quality setting to its maximum for recording: MSAA 8x,\n4096 shadow tiles, "
      "8192 static sun map, full-res SSAO, RGBA16F\nHDR, max shaft steps, 5x draw/LOD distance, "
      "300 m streaming, all\nquality features on. GPU-heavy; previous values restore when\n"
      "unchecked. Applies live (a one-frame pipeline rebuild).");
  // Asked again and not taken from the local copy, so that the label follows a click made just
  // above within the same draw.
  if (IsMaxQualityActive()) {
    ImGui::SameLine();
    ImGui::TextColored(ImVec4(1.0f, 0.85f, 0.3f, 1.0f), "ACTIVE");
  }
  ShowcaseButton(ImVec2(0, 0));
  Tip("Strip the frame to clay geometry, then rebuild it layer by\nlayer, each layer revealed "
      "by a live vertical split wiping\nacross the screen. Layer order, grouping and pacing are "
      "edited\nin the setup window.");
  ImGui::SameLine();
  if (ImGui::Button("Setup...")) dialog().setup_open = true;
  DroneCameraPanel();
}

void ImageQualitySection() {
  if (!ImGui::CollapsingHeader("Image quality", ImGuiTreeNodeFlags_DefaultOpen)) return;
  static constexpr ComboValue kMsaa[] = {{"Off (1x)", 1}, {"2x", 2}, {"4x", 4}, {"8x", 8}};
  ComboValues("MSAA", QEL_FLAG(sorvane_native_render_scene_msaa), kMsaa,
              "Scene multisampling. Distant thin geometry (railings, wires) shimmers without "
              "it. Applies live (pipeline rebuild).");
  static constexpr ComboValue kTiles[] = {
      {"Auto (render scale)", 0}, {"512", 512}, {"1024", 1024}, {"2048", 2048}, {"4096", 4096}};
  // Auto is the value 0 and takes part in the nearest-entry search like the others: a setting of
  // 200 is 200 away from 0 and 312 away from 512, so it shows as Auto although the stored number
  // is not 0.
  ComboValues("shadow tile size", QEL_FLAG(sorvane_native_render_scene_shadow_tile), kTiles,
              "Dynamic-shadow cascade tile resolution. Auto matches the emulated renderer's "
              "crispness at the current Resolution Scale; 512 = the softer original-console "
              "look.");
  static constexpr ComboValue kStatic[] = {
      {"1024", 1024}, {"2048", 2048}, {"4096", 4096}, {"8192", 8192}};
  ComboValues("static sun map size", QEL_FLAG(sorvane_native_render_scene_shadow_static_size),
              kStatic, "Static sun-shadow map resolution per cascade tile (the map is three tiles).");
  Check("Full-res SSAO", QEL_FLAG(sorvane_native_render_scene_ssao_full_res),
        "Evaluate SSAO at full output resolution instead of half. ~4x the AO cost for slightly "
        "sharper contact shadows.");
  Check("Packed HDR format (R11G11B10)", QEL_FLAG(sorvane_native_render_scene_hdr_packed),
        "Halves scene-pass color bandwidth vs RGBA16F at slightly lower precision in very dark "
        "gradients.");
}

// Writes the kept sun direction into the two override sliders as angles, so that switching the
// override on starts from the present sun and not from angles left by an earlier session.
void SeedSunFromKeptSun() {
  float d[3];
  native_scene::LastSunDirection(d);
  // Azimuth is measured from +Z towards +X, in degrees. atan2 gives -180..180; adding 360 and
  // taking the remainder brings it into 0..360, the slider's range. A direction of (-1, 0, 0)
  // gives -90, then 270.
  const double azimuth =
      std::fmod(std::atan2(static_cast<double>(d[0]), static_cast<double>(d[2])) * 57.29578 +
                    360.0,
                360.0);
  // Rounding can leave a unit vector's component just beyond 1, for which asin returns NaN; the
  // clamp prevents that.
  const double y = std::clamp(static_cast<double>(d[1]), -1.0, 1.0);
  // The limits are those of the elevation slider. A sun straight overhead gives 90 degrees and is
  // stored as 88; one below the horizon is stored as 2.
  const double elevation = std::clamp(std::asin(y) * 57.29578, 2.0, 88.0);
  QEL_FLAG(sorvane_native_render_scene_sun_azimuth).store(azimuth);
  QEL_FLAG(sorvane_native_render_scene_sun_elevation).store(elevation);
}

void LightingSection() {
  if (!ImGui::CollapsingHeader("Lighting & post")) return;
  // Four showcase layers hang on this switch: without HDR, IsShowcaseLayerAvailable reports
  // ambient occlusion, reflections, volumetrics and bloom as off, whatever their own settings say.
  Check("HDR intermediate", QEL_FLAG(sorvane_native_render_scene_hdr),
        "Float scene target + single host tonemap, the basis for bloom, shafts and haze. Off = "
        "the classic in-material tonemap (parity A/B).");
  Check("Bloom", QEL_FLAG(sorvane_native_render_scene_bloom),
        "Downsample/upsample pyramid driven by pre-tonemap brightness (night lamps, neon, sun "
        "glare).");
  Slider("bloom threshold", QEL_FLAG(sorvane_native_render_scene_bloom_threshold), 0.0f, 1.5f,
         "%.2f",
         "Pre-tonemap onset (1.0 = the tone curve's saturation point). Below ~0.7 the sunlit day "
         "frame starts feeding the pyramid and veils in glow.");
  Slider("bloom knee", QEL_FLAG(sorvane_native_render_scene_bloom_knee), 0.0f, 0.5f, "%.2f");
  Slider("bloom intensity", QEL_FLAG(sorvane_native_render_scene_bloom_intensity), 0.0f, 0.3f,
         "%.3f");
  Check("Volumetric sun shafts", QEL_FLAG(sorvane_native_render_scene_shafts),
        "Shadow-marched air: shadowed portions of each view ray proportionally dim the light "
        "seen through them (dark crepuscular shafts from buildings/trees/underpasses). Fully lit "
        "air is untouched.");
  Slider("shaft intensity", QEL_FLAG(sorvane_native_render_scene_shafts_intensity), 0.0f, 1.5f,
         "%.2f",
         "How strongly fully shadowed air dims the scene behind it (scaled by the "
         "forward-scatter phase toward the sun).");
  Slider("shaft reach (world units)", QEL_FLAG(sorvane_native_render_scene_shafts_reach), 5.0f,
         300.0f, "%.0f",
         "How far in front of the camera the air is sampled. Longer = more distant shadow "
         "volumes, coarser sampling.");
  SliderInt("shaft steps", QEL_FLAG(sorvane_native_render_scene_shafts_steps), 8, 64);
  Check("Directional haze", QEL_FLAG(sorvane_native_render_scene_haze),
        "Fog-tinted sun scattering added with view distance, strongest toward the sun. Off by "
        "default: the game's authored sky/fog already carry the base atmosphere.");
  Slider("haze intensity", QEL_FLAG(sorvane_native_render_scene_haze_intensity), 0.0f, 0.5f,
         "%.3f");
  // The figure in the tip fits 1 - exp(-density * distance): 0.005 * 200 is 1, and 1 - 1/e is
  // about 0.63. At the slider's top of 0.02 the same share is reached at 50 units.
  Slider("haze density (1/unit)", QEL_FLAG(sorvane_native_render_scene_haze_density), 0.0f,
         0.02f, "%.4f",
         "How quickly the scattering saturates with distance (0.005 reaches ~63% at 200 "
         "units).");
  Check("SSAO (GTAO)", QEL_FLAG(sorvane_native_render_scene_ssao),
        "Screen-space ambient occlusion: contact shading under ledges, rails, vehicles, feet.");
  Slider("SSAO radius (world units)", QEL_FLAG(sorvane_native_render_scene_ssao_radius), 0.1f,
         4.0f, "%.2f");
  Slider("SSAO intensity", QEL_FLAG(sorvane_native_render_scene_ssao_intensity), 0.0f, 3.0f,
         "%.2f", "Exponent on the visibility term (1 = physical, >1 = accentuated).");
  Slider("SSAO sunlit protection", QEL_FLAG(sorvane_native_render_scene_ssao_luma_protect), 0.0f,
         3.0f, "%.2f",
         "How strongly bright (sun-lit) surfaces resist SSAO darkening (ambient-only "
         "approximation).");
  Scalar<bool>& sun_override = QEL_FLAG(sorvane_native_render_scene_sun_override);
  bool override_on = sun_override.load();
  if (ImGui::Checkbox("Sun override (lighting lab)", &override_on)) {
    // Seeds the angles before the override is stored, so they are in place when it takes effect.
    // Each tick of the box seeds again and replaces angles dragged earlier; clearing it leaves
    // them as they are.
    if (override_on) SeedSunFromKeptSun();
    sun_override.store(override_on);
  }
  Tip("Move the sun with the sliders below: dynamic CSM shadows, the static world-shadow map, "
      "shadow receivers and the volumetric shafts all follow. Baked lightmap shade and the sky "
      "dome's painted sun stay put (game content).");
  Slider("sun azimuth (deg)", QEL_FLAG(sorvane_native_render_scene_sun_azimuth), 0.0f, 360.0f,
         "%.0f");
  Slider("sun elevation (deg)", QEL_FLAG(sorvane_native_render_scene_sun_elevation), 2.0f, 88.0f,
         "%.0f", "Low elevations give long shadows and the most visible volumetric shafts.");
}

void ShadowsSection() {
  if (!ImGui::CollapsingHeader("Shadows")) return;
  Check("Dynamic shadows", QEL_FLAG(sorvane_native_render_scene_shadows),
        "Native CSM: skater/NPC/prop shadows onto the world");
  Check("Static sun shadows", QEL_FLAG(sorvane_native_render_scene_shadow_static_casters),
        "Native static sun-shadow map: buildings, trees, rails and placed props cast live "
        "shadows from a dedicated sun-aligned depth map: shade on characters and props, and "
        "shadows that follow a moved sun. The game's own dynamic shadow cascades are "
        "untouched.");
  Slider("static shadow strength", QEL_FLAG(sorvane_native_render_scene_shadow_static_strength),
         0.0f, 1.0f, "%.2f",
         "How dark static-geometry shadows get (characters/props always cast at full "
         "strength). Lower if live static shade fights the baked lighting.");
  // By the ratios in the tip, a radius of 240 m gives a mid cascade of 120 m and an inner one of
  // 40 m, so raising the radius also thins out the detail close to the player.
  Slider("static shadow radius (m)", QEL_FLAG(sorvane_native_render_scene_shadow_static_radius),
         40.0f, 600.0f, "%.0f",
         "Far-cascade half-extent of the static sun-shadow map (mid and inner cascades cover "
         "1/2 and 1/6 at 2x/6x density). Larger reaches farther at lower far-cascade density.");
  Check("Soft shadows (PCSS)", QEL_FLAG(sorvane_native_render_scene_shadow_pcss),
        "Contact-hardening filter: crisp where a shadow touches its caster, progressively "
        "softer with caster height.");
  Slider("sun angular size (deg)", QEL_FLAG(sorvane_native_render_scene_shadow_pcss_sun_deg),
         0.1f, 8.0f, "%.1f",
         "Penumbra growth per meter of caster height (the real sun is ~0.53 deg).");
  Slider("max penumbra (m)", QEL_FLAG(sorvane_native_render_scene_shadow_pcss_max_m), 0.05f, 5.0f,
         "%.2f");
  Slider("static receive bias (m)", QEL_FLAG(sorvane_native_render_scene_shadow_static_bias),
         0.0f, 0.5f, "%.3f");
}

void WorldShadingSection() {
  if (!ImGui::CollapsingHeader("World shading")) return;
  Check("Lightmaps", QEL_FLAG(sorvane_native_render_scene_lightmaps),
        "Baked lighting atlas sample x2 on world materials");
  Check("Macro overlay", QEL_FLAG(sorvane_native_render_scene_macro),
        "Large-scale grime/crack multiply (ground/wall weathering)");
  Check("Decal art composite", QEL_FLAG(sorvane_native_render_scene_decals),
        "Graffiti/paint art lerped over environment.decal sections");
  Check("Transparent sub-pass", QEL_FLAG(sorvane_native_render_scene_transparents),
        "environment.transparent items (mist sheets, glass, fences)");
  Check("Backface cull (game parity)", QEL_FLAG(sorvane_native_render_scene_backface_cull),
        "World env materials cull FRONT like the game's material XMLs; off = legacy cull-none "
        "(shows interior faces)");
}

void ContentSection() {
  if (!ImGui::CollapsingHeader("Scene content & overlays")) return;
  Check("World items", QEL_FLAG(sorvane_native_render_scene_world_items),
        "Static geometry from the world sort lists");
  Check("Dynamic items", QEL_FLAG(sorvane_native_render_scene_dynamic_items),
        "Characters, movable props, cloth (RenderMesh/world-path captures)");
  Check("LW entity fade (store)", QEL_FLAG(sorvane_native_render_scene_lw_fade),
        "Serve NPC/traffic fade alpha from the VorozeRerev entity itself (per-instance store) "
        "instead of the per-draw captured constant row; fixes opaque mid-air spawns, missing "
        "fade-ins and clone alpha blinks");
  Check("LW entity identity (pose rings)", QEL_FLAG(sorvane_native_render_scene_lw_identity),
        "Key NPC/traffic pose-smoothing rings by the game's own per-instance MeshContext "
        "instead of (mesh, occurrence) pairing; clone reshuffles can no longer mispair "
        "(teleport/slide class)");
  Check("LW gap fill (1-2 frame republish)", QEL_FLAG(sorvane_native_render_scene_lw_gap_fill),
        "Republish a live NPC whose MeshContext skipped this frame's submit records (the 1-3 "
        "frame publish GAPs that read as blinks/small teleports)");
  Check("LW authoritative caster palettes", QEL_FLAG(sorvane_native_render_scene_lw_palette),
        "Replace GUESSED ortho caster-bank palettes on edge-of-view vehicles with the entity's "
        "own packed palette from the pack writer (the mangle/transform class)");
  Check("Quad-list particles", QEL_FLAG(sorvane_native_render_scene_quadlists),
        "Non-indexed quad-list captures (particle systems; off by default: render as white "
        "squares without sprite textures)");
  Check("Retain off-screen statics", QEL_FLAG(sorvane_native_render_scene_retain_offscreen),
        "Keep recently seen statics drawn while the game view-culls them: the smoothed render "
        "camera trails the guest pose, so without this world geometry visibly tears down right "
        "at the screen edges during pans/traversal");
  Check("2D / HUD replay", QEL_FLAG(sorvane_native_render_scene_2d),
        "QVO/Flash HUD + glyph text + SimpleDraw icons");
  Check("Neon splines", QEL_FLAG(sorvane_native_render_scene_splines),
        "Waypoint arrows / marker beams");
}

void PacingSection() {
  if (!ImGui::CollapsingHeader("Smoothness & pacing")) return;
  Check("Smooth camera + entity poses", QEL_FLAG(sorvane_native_render_scene_smooth_camera),
        "The guest updates its camera/entities on its own ~200 Hz sim tick; raw poses judder at "
        "high render rates. Re-times them on the host clock (1 kHz camera sampler + pose "
        "interpolation, a few ms of camera latency).");
  // Three 60 Hz periods are 3 * 16.67 = 50 ms, and an average over a window lags by half its
  // length, hence the 25 ms. The final false limits the tip to hovering, unlike the other sliders.
  Slider("camera filter (ms, 0 = off)",
         QEL_FLAG(sorvane_native_render_scene_smooth_camera_filter_ms), 0.0f, 100.0f, "%.0f",
         "Boxcar average over the camera pose signal. The game's camera advances in "
         "60 Hz-quantized lumps at high fps (the measured cause of stick-pan stutter); 50 ms = "
         "three 60 Hz periods cancels it exactly for ~25 ms extra camera latency. 0 reverts to "
         "raw interpolation.",
         false);
  Check("Front-to-back opaque sort", QEL_FLAG(sorvane_native_render_scene_sort_opaque),
        "Early-z rejects occluded pixels before the material shading");
  Scalar<double>& cap = QEL_FLAG(sorvane_guest_fps_cap);
  // The field shows whole frames, so a cap of 58.5 appears as 58. The fraction is lost only when
  // the user edits the field, since nothing is stored before that.
  int fps = static_cast<int>(cap.load());
  if (ImGui::InputInt("Guest fps cap (0 = off)", &fps, 10, 30)) {
    // InputInt has no range of its own, so typed or stepped values are limited here: -10 becomes
    // 0, which means no cap, and 5000 becomes 1000.
    cap.store(static_cast<double>(std::clamp(fps, 0, 1000)));
  }
  Tip("Pace guest frames on an even beat. Set a few fps below the display refresh (with "
      "G-Sync/VRR this is what makes motion read as smooth; uncapped, the guest's irregular "
      "frame times drive the refresh directly).");
}

void DiagnosticsSection() {
  if (!ImGui::CollapsingHeader("Diagnostics")) return;
  static constexpr const char* kDebugModes[] = {"0: normal", "1: clear only", "2: solid colors",
                                                "3: first 20 items", "4: no depth"};
  ComboIndex("debug mode", QEL_FLAG(sorvane_native_render_scene_debug), kDebugModes);
  static constexpr const char* kHdrViews[] = {"0: off",          "1: bloom term",
                                              "2: raw pre-tonemap", "3: AO plane",
                                              "4: shaft plane",  "5: haze term"};
  ComboIndex("HDR debug view", QEL_FLAG(sorvane_native_render_scene_hdr_debug), kHdrViews);
  SeparatorText("Reflective glass isolation (env fam 5/6/13)");
  static constexpr const char* kReflModes[] = {
      "0: normal",
      "1: cube reflection OFF",
      "2: cube at absolute LOD (slider)",
      "3: flat normal (no normal map)",
      "4: visualize cube sample only",
      "5: body only (no spec, no cube)",
      "6: normal-map LOD bias (slider)",
      "7: visualize lightmap sample",
      "8: visualize lightmap UV (frac x16)",
      "9: lightmap resolve status (blue = missing)"};
  ComboIndex("refl mode", QEL_FLAG(sorvane_native_render_scene_refl_mode), kReflModes,
             "Live isolation of the glass-facade reflection term. Flip F5 to compare against "
             "the emulated frame at each setting:\n1 removes the cube term; if the artifact "
             "survives, it is NOT the reflection.\n2 + slider finds which mip level (if any) "
             "matches the emulated look.\n3 tests the normal-map perturbation.\n4 shows exactly "
             "what the reflection vector samples.\n5 leaves only diffuse x lightmap.");
  Slider("refl LOD / extra bias", QEL_FLAG(sorvane_native_render_scene_refl_lod), -4.0f, 12.0f,
         "%.1f",
         "Mode 2: the absolute cube mip level (0 = sharpest; ~9 = the face average).\nOther "
         "modes: extra LOD bias added to the automatic 640p-parity bias.");
  Check("auto normal tilt (derive from material)",
        QEL_FLAG(sorvane_native_render_scene_refl_bias_auto),
        "Compute the constant tilt from each material's own detail texture (hardware-exact BC1 "
        "decode), the principled source of the hand-tuned reference values. Uncheck to drive "
        "the sliders below instead.");
  Slider("normal tilt X (horizontal)", QEL_FLAG(sorvane_native_render_scene_refl_bias_x), -0.2f,
         0.2f, "%.3f");
  // A mirror turns the reflected ray by twice the tilt of the normal: 0.01 is about 0.57 degrees
  // of tilt, thus about 1.15 degrees of reflection, which is the tip's "roughly 1 degree".
  Slider("normal tilt Y (vertical)", QEL_FLAG(sorvane_native_render_scene_refl_bias_y), -0.2f,
         0.2f, "%.3f",
         "Constant normal tilt on the glass, applied in EVERY mode; rotates all reflections. "
         "Drag until the reflected content sits where the emulated frame puts it (F5 to "
         "compare). Defaults (0.028, 0.012) = the exact detail-map constant. 0.01 here is "
         "roughly 1 degree of reflection rotation.");
  SeparatorText("Judder isolation");
  static constexpr const char* kPanModes[] = {"0: off", "1: time-based (build clock)",
                                              "2: fixed step per frame", "3: through smoother"};
  ComboIndex(
      "Synthetic pan (P)", QEL_FLAG(sorvane_native_render_scene_synthetic_pan), kPanModes,
      "Judder isolation probe: replaces the camera with a host-generated constant-rate "
      "360-degree pan. AFTER ENGAGING, SWEEP THE REAL CAMERA AROUND ONCE WITH THE STICK; the "
      "game only submits what its own frustum sees; the sweep fills a static-world union so the "
      "full circle is populated.\n1 smooth = camera path is fine; 1 judders = frame pacing / "
      "present / display, not the camera.\n2 = constant angle per FRAME (smooth only if "
      "displayed frames are evenly spaced , the complement of 1).\n3 = feeds synthetic ~200 Hz "
      "samples through the camera smoother and logs reconstruction error (synthetic-pan: "
      "lines).");
  // With the amplitude at 0 a full turn takes 360 / rate seconds: 72 s at the slider's low end and
  // half a second at its top.
  Slider("pan rate (deg/s)", QEL_FLAG(sorvane_native_render_scene_synthetic_pan_rate), 5.0f,
         720.0f, "%.0f");
  Slider("pan amplitude (0 = full spin)", QEL_FLAG(sorvane_native_render_scene_synthetic_pan_amp),
         0.0f, 60.0f, "%.0f");
  if (ImGui::Button("Record camera signal (8 s)")) native_scene::RecordCameraSignal(8.0);
  Tip("Click, then IMMEDIATELY pan the camera with the right stick at a steady rate for 8 "
      "seconds (synthetic pan should be OFF). Records every distinct guest camera pose with "
      "1 kHz-sampler timestamps + the smoothed output, to logs\\cam_signal_<ts>.csv; offline "
      "analysis shows whether the game's own camera signal is jerky at the source.");
  ImGui::SameLine();
  if (ImGui::Button("Record bone signal (6 s)")) native_scene::RecordBoneSignal(6.0);
  Tip("Click, then dozor at a steady speed for 6 seconds. Records every raw entity pose (bone "
      "palettes with timestamps) + the rendered interpolation output to "
      "logs\\bone_signal_<ts>.bin, so wheel-vs-deck lag/orbit can be measured and candidate "
      "fixes replayed offline against real data.");
}

void CachesSection() {
  if (!ImGui::CollapsingHeader("Caches")) return;
  Check("Texture payload revalidation", QEL_FLAG(sorvane_native_render_scene_tex_revalidate),
        "Re-fingerprint cached texture payloads every 16 frames, re-decode on change (added to "
        "heal late-composed lightmap pages)");
  Check("Mesh payload revalidation", QEL_FLAG(sorvane_native_render_scene_mesh_revalidate),
        "Re-decode cached meshes when the guest payload fingerprint changes (streaming arena "
        "reuse / CPU-animated buffers)");
  Check("Texture mip chains", QEL_FLAG(sorvane_native_render_scene_tex_mips),
        "Upload guest mip chains (off = mip 0 only). Flush the texture cache after toggling.");
  if (ImGui::Button("Flush texture cache")) native_scene::RequestTextureCacheFlush();
  ImGui::SameLine();
  if (ImGui::Button("Flush mesh cache")) native_scene::RequestMeshCacheFlush();
}

void ShowcaseSetupWindow() {
  // The size counts only when ImGui has none remembered for this window, so a width chosen by the
  // user survives. A height of 0 lets the window fit its content.
  ImGui::SetNextWindowSize(ImVec2(430.0f, 0.0f), ImGuiCond_FirstUseEver);
  // Begin returns false when nothing of the window would be visible, but ImGui still requires the
  // matching End, so the early return makes that call too.
  if (!ImGui::Begin("Showcase Setup", &dialog().setup_open, ImGuiWindowFlags_NoCollapse)) {
    ImGui::End();
    return;
  }
  // A negative width stretches the button to the right edge of the window.
  ShowcaseButton(ImVec2(-1.0f, 0.0f));
  Slider("stage hold (s)", QEL_FLAG(sorvane_native_render_scene_showcase_hold), 0.0f, 10.0f,
         "%.1f", "Seconds each layer holds fullscreen between wipes");
  Slider("wipe duration (s)", QEL_FLAG(sorvane_native_render_scene_showcase_wipe), 0.5f, 10.0f,
         "%.1f", "Seconds each split wipe takes to cross the screen");
  SeparatorText("Layer order");
  ImGui::TextDisabled("%s",
                      "Every run starts from clay geometry. \"join\" reveals a layer\ninside the "
                      "previous layer's wipe instead of its own.");

  // The text is the only stored form of the order. The list is rebuilt from it on each draw, so
  // edits from the console or a config file show up at once. Parsing yields each of the ten layers
  // exactly once, so the list is never empty and a row can be shown for every layer.
  qel::cvar::Text& order = QEL_FLAG(sorvane_native_render_scene_showcase_order);
  std::vector<ShowcaseLayerEntry> list = ParseShowcaseOrder(order.get());
  bool changed = false;
  const int count = static_cast<int>(list.size());
  for (int i = 0; i < count; ++i) {
    // The rows use identical labels ("##on", "up", "down", "join"); the pushed index gives each
    // row its own IDs. Without it a click could not be told apart between rows.
    ImGui::PushID(i);
    ShowcaseLayerEntry& entry = list[static_cast<std::size_t>(i)];
    // The |= evaluates the checkbox in every row. With a short-circuiting form, the rows after a
    // change would not be drawn in that frame.
    changed |= ImGui::Checkbox("##on", &entry.enabled);
    ImGui::SameLine();
    ImGui::BeginDisabled(i == 0);
    if (ImGui::ArrowButton("up", ImGuiDir_Up) && i > 0) {
      // The join flag travels with its entry. In "dyn,shadows+ao", moving ao up gives
      // "dyn+ao,shadows": ao now joins dyn, and shadows gets a wipe of its own. The i > 0 test
      // keeps the index of the other row within the list.
      std::swap(list[static_cast<std::size_t>(i)], list[static_cast<std::size_t>(i - 1)]);
      changed = true;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(i == count - 1);
    if (ImGui::ArrowButton("down", ImGuiDir_Down) && i < count - 1) {
      std::swap(list[static_cast<std::size_t>(i)], list[static_cast<std::size_t>(i + 1)]);
      changed = true;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(i == 0);
    // Read after a swap: the row shows the entry now in place i.
    ShowcaseLayerEntry& row = list[static_cast<std::size_t>(i)];
    // The first row has no predecessor to join, so its box is shown empty and disabled.
    bool join = i == 0 ? false : row.join;
    if (ImGui::Checkbox("join", &join) && i > 0) {
      row.join = join;
      changed = true;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (IsShowcaseLayerAvailable(row.layer->bit)) {
      ImGui::TextUnformatted(row.layer->label);
    } else {
      ImGui::TextDisabled("%s (feature off)", row.layer->label);
    }
    ImGui::PopID();
  }
  // Written once after the loop, so that a swap and a tick in the same draw end up in one text,
  // and an untouched list leaves the setting exactly as the user wrote it.
  if (changed) {
    // A joined entry moved to the top would carry its flag along; it is cleared because the first
    // entry starts a group.
    if (!list.empty()) list.front().join = false;
    order.set(ShowcaseOrderText(list));
  }
  if (ImGui::Button("Reset to default order")) {
    order.set(kDefaultShowcaseOrder);
    // Parsed again so that the preview below already shows the default order in this draw; the
    // rows above follow in the next one.
    list = ParseShowcaseOrder(kDefaultShowcaseOrder);
  }

  SeparatorText("Run preview");
  for (const std::string& line : ShowcaseRunPreview(list)) ImGui::TextUnformatted(line.c_str());
  DroneCameraPanel();
  ImGui::End();
}

}  // namespace

// --- MAX QUALITY.

void SetMaxQuality(bool on) {
  // Beyond saving work, this guards the snapshot: a second "on" would read the maximum values and
  // save them over the user's own, leaving nothing to restore.
  if (on == presets().max_quality_active.load(std::memory_order_acquire)) return;
  if (on) {
    // The snapshot has to be taken before the first store. Changes made to these sixteen settings
    // while the preset is active are lost when it ends, as the snapshot replaces them.
    presets().saved_quality = ReadQuality();
    WriteQuality(kMaxQuality);
  } else {
    WriteQuality(presets().saved_quality);
  }
  // Stored last, with release order: a thread that reads true with acquire order also sees the
  // saved snapshot written before it.
  presets().max_quality_active.store(on, std::memory_order_release);
}

bool IsMaxQualityActive() { return presets().max_quality_active.load(std::memory_order_acquire); }

// With N = 60 and a first call at frame 100, the flip is scheduled for frame 160. Calls up to 159
// return early; the call at 160 schedules 220 and flips the preset.
void MaxQualityAutoCycle(std::uint64_t frame) {
  const std::int32_t n = QEL_FLAG(sorvane_native_render_scene_maxq_cycle).load();
  if (n < 1) return;
  const std::uint64_t next = presets().next_toggle_frame.load(std::memory_order_relaxed);
  // 0 can stand for "not scheduled" because a scheduled frame is at least 0 + 1.
  if (next == 0) {
    presets().next_toggle_frame.store(frame + static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    return;
  }
  if (frame < next) return;
  // The next flip counts from the current frame and not from the missed target. If frame 160 was
  // due but 175 comes first, N = 60 gives 235, with one flip and no burst to catch up.
  presets().next_toggle_frame.store(frame + static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  // Starts from the actual state, so a change made by hand in the dialog is reversed by the next
  // flip and not repeated.
  const bool on = !IsMaxQualityActive();
  SetMaxQuality(on);
  QEL_LOG_INFO(qel::log::core(), "native-scene: max-quality auto-cycle -> {}", on ? "ON" : "OFF");
}

// --- Showcase layers.

const ShowcaseLayer* ShowcaseLayers() { return kLayers; }

// The post effects need the HDR target as well as their own switch, while dynamic shadows need
// only theirs. Volumetrics count as on when either shafts or haze is. Other bits, such as albedo
// or decals, have no switch here and are reported as available.
bool IsShowcaseLayerAvailable(std::uint32_t bit) {
  const bool hdr = QEL_FLAG(sorvane_native_render_scene_hdr).load();
  switch (bit) {
    case 0x8:
      return QEL_FLAG(sorvane_native_render_scene_shadows).load();
    case 0x10:
      return hdr && QEL_FLAG(sorvane_native_render_scene_ssao).load();
    case 0x20:
      return hdr && QEL_FLAG(sorvane_native_render_scene_ssr).load();
    case 0x40:
      return hdr && (QEL_FLAG(sorvane_native_render_scene_shafts).load() ||
                     QEL_FLAG(sorvane_native_render_scene_haze).load());
    case 0x80:
      return hdr && QEL_FLAG(sorvane_native_render_scene_bloom).load();
    default:
      return true;
  }
}

// " -SSR" is trimmed to "-SSR", loses its dash, becomes "ssr" and adds the reflections entry,
// disabled. Spaces after the dash are not trimmed, so "- ssr" matches no key and adds nothing.
void ParseShowcaseToken(std::string& token, bool join, std::vector<ShowcaseLayerEntry>& list) {
  // A moved-from string has an unspecified value, so it is cleared explicitly; the caller goes on
  // appending the next token's characters to the same string.
  const std::string text = std::move(token);
  token.clear();
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return;
  const auto last = text.find_last_not_of(" \t");
  std::string key = text.substr(first, last - first + 1);
  bool enabled = true;
  // key holds at least one character here, since a blank token has already returned. A lone "-"
  // becomes empty and matches no layer below.
  if (key[0] == '-') {
    key.erase(0, 1);
    enabled = false;
  }
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const ShowcaseLayer* layer = nullptr;
  for (const ShowcaseLayer& row : kLayers) {
    if (key == row.key) layer = &row;
  }
  if (!layer) return;
  // Entries point into kLayers, so comparing pointers is enough to find a duplicate. The first
  // mention wins: "ssr,-ssr" leaves reflections enabled.
  for (const ShowcaseLayerEntry& entry : list) {
    if (entry.layer == layer) return;
  }
  // The first entry kept never joins, even if its token followed a '+' after an unknown key, as
  // with "foo+ssr".
  list.push_back({layer, enabled, list.empty() ? false : join});
}

// A separator ends one token and also decides the join flag of the next. In "shadows+ao,ssr" the
// '+' makes ao join shadows, and the ',' gives ssr its own wipe.
std::vector<ShowcaseLayerEntry> ParseShowcaseOrder(std::string_view text) {
  std::vector<ShowcaseLayerEntry> list;
  std::string token;
  bool join = false;
  for (char c : text) {
    if (c == ',' || c == '+') {
      ParseShowcaseToken(token, join, list);
      // Set after the call, because this character belongs to the token that follows, while the
      // one just parsed uses the separator before it.
      join = c == '+';
    } else {
      token += c;
    }
  }
  // The last token has no separator behind it and would be lost without this call. For an empty
  // text it adds nothing.
  ParseShowcaseToken(token, join, list);
  // Completes the list to all ten layers, so a layer missing from the text still gets a row in the
  // setup window, where it can be switched on.
  for (const ShowcaseLayer& row : kLayers) {
    const bool listed = std::any_of(list.begin(), list.end(),
                                    [&](const ShowcaseLayerEntry& e) { return e.layer == &row; });
    if (!listed) list.push_back({&row, false, false});
  }
  return list;
}

// The reverse of ParseShowcaseOrder: a disabled ao joined to shadows is written as "shadows+-ao"
// and parses back to the same entries. Layers appended as unlisted are written out too, each with
// its dash.
std::string ShowcaseOrderText(const std::vector<ShowcaseLayerEntry>& list) {
  std::string text;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The separator stands before its entry and carries that entry's own join flag; the first
    // entry has none, so its flag is not written.
    if (i > 0) text += list[i].join ? '+' : ',';
    if (!list[i].enabled) text += '-';
    text += list[i].layer->key;
  }
  return text;
}

// Walks the list group by group, a group being one entry and the joined entries after it. With
// every feature on, the default order gives nine lines: clay, then stages 2 to 9, among them "7. +
// dynamic shadows & ambient occlusion".
std::vector<std::string> ShowcaseRunPreview(const std::vector<ShowcaseLayerEntry>& list) {
  std::uint32_t available = 0;
  for (const ShowcaseLayer& row : kLayers) {
    if (IsShowcaseLayerAvailable(row.bit)) available |= row.bit;
  }
  std::vector<std::string> lines;
  // Long enough for the extreme case: all ten labels joined into one stage make 171 characters,
  // and the stage prefix adds a few more. snprintf would cut longer labels rather than overrun.
  char line[256];
  std::snprintf(line, sizeof(line), "%d. clay geometry", 1);
  lines.emplace_back(line);
  int stage = 2;
  std::uint32_t revealed = 0;
  for (std::size_t i = 0; i < list.size();) {
    std::size_t end = i + 1;
    while (end < list.size() && list[end].join) ++end;
    // Membership follows the join flags alone, before anything is filtered, so in "-shadows+ao"
    // the disabled leader drops out and ao still gets its stage.
    std::uint32_t group = 0;
    std::string labels;
    for (std::size_t k = i; k < end; ++k) {
      const ShowcaseLayer& layer = *list[k].layer;
      // Skips disabled layers, those whose feature is off, and those already revealed in an
      // earlier stage or in this group.
      if (!list[k].enabled || !(available & layer.bit) || ((revealed | group) & layer.bit)) {
        continue;
      }
      group |= layer.bit;
      if (!labels.empty()) labels += " & ";
      labels += layer.label;
    }
    // A group with nothing left to reveal produces no line and uses no number, so the stages stay
    // consecutive.
    if (group) {
      std::snprintf(line, sizeof(line), "%d. + %s", stage, labels.c_str());
      lines.emplace_back(line);
      ++stage;
      revealed |= group;
    }
    i = end;
  }
  // Adds a closing stage when the listed ones stop short of the full picture: materials (0x4) were
  // not revealed, or an available layer among shadows, ambient occlusion, reflections, volumetrics
  // and bloom (together 0xf8) was not. With SSAO on but ao disabled, bit 0x10 remains and the line
  // appears. Unrevealed albedo, lighting, decals or dynamic entities do not trigger it.
  if (!(revealed & 0x4) || (available & 0xf8 & ~revealed)) {
    std::snprintf(line, sizeof(line), "%d. full render", stage);
    lines.emplace_back(line);
  }
  return lines;
}

// --- The dialog.

NativeDebugDialog::NativeDebugDialog(qel::ui::ImGuiDrawer* imgui_drawer)
    : ImGuiDialog(imgui_drawer) {
  // The dialog starts out of the drawing list until Show or Toggle puts it there.
  SetDrawActive(false);
}

// visible_ and the draw-active state change together in Show, Hide and Toggle; OnDraw checks
// visible_ once more before it submits anything.
void NativeDebugDialog::Show() {
  visible_ = true;
  SetDrawActive(true);
}

void NativeDebugDialog::Hide() {
  if (!visible_) return;
  visible_ = false;
  SetDrawActive(false);
}

void NativeDebugDialog::Toggle() {
  visible_ = !visible_;
  SetDrawActive(visible_);
}

// Draws the main window and, after its End, the setup window. The setup window depends on this
// one: it disappears when the dialog is hidden, but setup_open keeps its value, so it returns with
// the dialog.
void NativeDebugDialog::OnDraw(ImGuiIO& /*io*/) {
  if (!visible_) return;
  ImGui::SetNextWindowSize(ImVec2(430.0f, 0.0f), ImGuiCond_FirstUseEver);
  // Starts as true on each draw, and ImGui sets it to false when the close button is clicked. Hide
  // runs only after End, so the window is finished properly in the frame that closes it.
  bool open = true;
  if (!ImGui::Begin("Native Render Debug (F12)", &open, ImGuiWindowFlags_NoCollapse)) {
    ImGui::End();
    if (!open) Hide();
    return;
  }
  Header();
  ShowcaseSection();
  ImageQualitySection();
  LightingSection();
  ShadowsSection();
  WorldShadingSection();
  ContentSection();
  PacingSection();
  DiagnosticsSection();
  CachesSection();
  ImGui::End();
  if (dialog().setup_open) ShowcaseSetupWindow();
  if (!open) Hide();
}

// --- The indicator.

RenderModeIndicator::RenderModeIndicator(qel::ui::ImGuiDrawer* imgui_drawer)
    : ImGuiDialog(imgui_drawer) {}

// Makes the same query as OnDraw does when it chooses its coloured text, so the two agree.
const char* RenderModeIndicator::ModeText() {
  return qel::graphics::IsNativeGuestOutputActive() ? "NATIVE" : "EMULATED";
}

void RenderModeIndicator::OnDraw(ImGuiIO& io) {
  const bool failed = native_scene::CurrentRendererLink().has_scene_failure();
  // The readout stays away only when native rendering is on, nothing has failed and the setting
  // does not ask for it. Each of the other cases is one where the user may be looking at emulated
  // output.
  if (QEL_FLAG(sorvane_native_render) && QEL_FLAG(sorvane_native_render_scene) && !failed &&
      !QEL_FLAG(sorvane_native_render_mode_indicator)) {
    return;
  }
  // Nothing was presented yet: no frame to tell about.
  if (const qel::ui::Presenter* presenter = imgui_drawer()->presenter()) {
    // Two 16-bit fields of the packed value are tested, at bits 32 and 48, and a zero in either
    // means an empty rectangle. Without a presenter the test is skipped and the readout is drawn.
    const std::uint64_t rect = presenter->GetLastPaintedGuestOutputRect();
    if (((rect >> 32) & 0xFFFF) == 0 || ((rect >> 48) & 0xFFFF) == 0) return;
  }
  // The pivot (1, 0) puts the window's top right corner at this point: on a display 1920 wide the
  // right edge stays at 1910, and the window grows to the left when the text changes from NATIVE
  // to EMULATED.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x - 10.0f, 10.0f), ImGuiCond_Always,
                          ImVec2(1.0f, 0.0f));
  ImGui::SetNextWindowBgAlpha(0.35f);
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
      ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus |
      ImGuiWindowFlags_NoNavFocus;
  // Pins the numeric value of the combined flags, so the build stops if an ImGui update renumbers
  // one of these bits or an edit changes the set.
  static_assert(kFlags == 537451);
  if (ImGui::Begin("##render_mode_indicator", nullptr, kFlags)) {
    if (qel::graphics::IsNativeGuestOutputActive()) {
      ImGui::TextColored(ImVec4(0.35f, 1.0f, 0.45f, 1.0f), "NATIVE");
    } else {
      ImGui::TextColored(ImVec4(1.0f, 0.65f, 0.25f, 1.0f), "EMULATED");
    }
  }
  ImGui::End();
}

}  // namespace sorvane
