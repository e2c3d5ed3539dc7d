// The native scene's 141 settings: the registered table in number order, the
// row table they are made from, the declarations' storage, the default texts,
// the inclusive ranges through the registry's setter, and the unranged
// settings and parse rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel_test/expect_settings.h"
#include "qel_test/log_capture.h"

namespace {

using qel::cvar::FlagType;
using Range = std::optional<std::pair<double, double>>;

// Short names for the types, which keep the table rows readable. The ROW_TYPE_ macros further down
// resolve to the same constants, so the two tables hold values that can be compared directly.
constexpr FlagType kBool = FlagType::kBool;
constexpr FlagType kInt32 = FlagType::kInt32;
constexpr FlagType kDouble = FlagType::kDouble;
constexpr FlagType kString = FlagType::kString;
// The category as the registry spells it. It is a char pointer, so comparisons have to go through
// std::string or EXPECT_STREQ; comparing two such pointers would test addresses and not text.
constexpr const char* kSorvane = "Sorvane";
constexpr const char* kSorvaneVr = "Sorvane VR";

// An empty optional stands for "no range", which is not the same as a very wide range: the two
// compare unequal, so a setting that gains limits must have them written in its row. Unranged
// numeric settings accept negative numbers too, as the parse test shows.
constexpr Range kNoRange = std::nullopt;
// Both ends are given together, so a row cannot state a minimum without a maximum. Integer limits
// turn into doubles without loss at the sizes used here; the largest, 16777216, is far below the
// point where a double skips whole numbers. Because this function is not constexpr, the tables
// that call it are const and not constexpr.
Range MakeRange(double min, double max) { return std::pair{min, max}; }

// One expected setting, as typed by hand in the table below. The pointers refer to string
// literals, which live as long as the program, so rows can be copied and passed around without any
// ownership.
struct SettingRow {
  // The number repeats the row's place in the array, one higher than its index: the MSAA setting
  // is number 5 at index 4. It is redundant on purpose of the checks, since a row that was
  // inserted, dropped or swapped no longer matches the running count.
  int number;  // registration position, 1 to 141
  const char* name;
  FlagType type;
  const char* category;
  // The text the registry reports for the default, not the literal one would write in code.
  // Booleans are "true" or "false", integers are plain, and doubles carry six decimals, so a
  // density of 0.005 has to appear as "0.005000". Writing "0.005" would fail although the value is
  // equal.
  const char* default_text;
  // The limits are inclusive, and a value outside them is refused and not clamped.
  Range range;
  // Rows marked true are listed by number in the first test, so changing a mark means changing
  // that list as well.
  bool debug_only;
  const char* help;
};

// This table is held against both the registry and native_scene_settings.inc, so it must stay
// typed out by hand: generated from the same rows it would agree with any mistake in them. Adding
// a setting takes a row here at the same position as in the .inc, new numbers for the rows after
// it, and new totals in the first test. Help texts are split into adjacent literals that the
// compiler joins without a separator, so each piece needs its own trailing space where a word
// ends.
const SettingRow kSettings[] = {
    {1, "sorvane_native_render_scene", kBool, kSorvane, "true", kNoRange, false,
     "Render the game scene natively from the hooked MeshContext stream, replacing the emulated "
     "GPU output (requires sorvane_native_render). Hot-toggles live between the native and "
     "emulated renderers (F5)."},
    {2, "sorvane_native_render_scene_lightmaps", kBool, kSorvane, "true", kNoRange, false,
     "Sample guest lightmap textures in the native scene renderer. The old 'lightpages decode "
     "black' finding is stale: in gameplay the composed atlas payloads are CPU-readable "
     "(offline-validated: lightmap x2 at the |uv2| unwrap reproduces the emulated baked "
     "sun/shadow/AO structure), and the texture payload revalidation re-decodes pages that were "
     "captured before composition."},
    {3, "sorvane_menu_blur_sigma", kDouble, kSorvane, "9.000000", kNoRange, false,
     "Settings-menu backdrop gaussian sigma, in 1080p pixels (matches the menu design's blur "
     "radius; scales with output resolution). Only used while the host settings overlay is "
     "open."},
    {4, "sorvane_native_render_scene_debug", kInt32, kSorvane, "0", MakeRange(0, 4), false,
     "Native scene debug: 0=normal, 1=clear only, 2=solid color per item, 3=limit to 20 items, "
     "4=depth test disabled"},
    {5, "sorvane_native_render_scene_msaa", kInt32, kSorvane, "4", MakeRange(1, 8), false,
     "MSAA sample count for the native scene (1 = off, 2/4/8). Distant thin geometry (railings, "
     "wires) shimmers without it; mipmaps only fix texture aliasing. Applies live: the scene "
     "pipeline family and MSAA targets rebuild on change."},
    {6, "sorvane_native_render_scene_world_v2_tan_sign", kDouble, kSorvane, "1.000000",
     MakeRange(-1, 1), false,
     "World-shading v2: polarity relating the stored frame's cross(binormal, normal) x "
     "handedness to the game's tangent (+1/-1). Calibrated against the emulated reference; "
     "flips the kd sun-direction response if wrong."},
    {7, "sorvane_native_render_scene_world_v2", kBool, kSorvane, "true", kNoRange, false,
     "World-shading v2: per-pixel normal/detail/spec maps on the exact environment families "
     "(the game's own GetTangentLight kd + phong terms; v1 folded them to the flat-map "
     "constants). Off = the v1 flat response, for A/B comparison."},
    {8, "sorvane_native_render_scene_dynobj_v2", kBool, kSorvane, "true", kNoRange, false,
     "Dynamicobject shading v2: per-pixel normal/detail/spec maps on the exact dynamicobject "
     "families (mapped world normal, the game's GetTangentLight kd and both phong spec "
     "variants; v1 folded them to the flat-map constants). Off = the v1 flat response, for A/B "
     "comparison."},
    {9, "sorvane_native_render_scene_ssao", kBool, kSorvane, "true", kNoRange, false,
     "Screen-space ambient occlusion (GTAO) in the native renderer: soft contact shading where "
     "surfaces meet (under ledges, rails, vehicles, the skater). A post pass over the resolved "
     "scene depth, an enhancement beyond the original game's shading."},
    {10, "sorvane_native_render_scene_ssao_radius", kDouble, kSorvane, "0.800000",
     MakeRange(0.1, 8), false,
     "SSAO sample radius in world units. Larger radii darken bigger cavities but read as wide "
     "soft pools around characters; small radii keep it to contact shading."},
    {11, "sorvane_native_render_scene_ssao_luma_protect", kDouble, kSorvane, "1.200000",
     MakeRange(0, 4), false,
     "How strongly bright (sun-lit) surfaces resist SSAO darkening, a post-tonemap "
     "approximation of ambient-only occlusion (direct sunlight is not occluded by nearby "
     "geometry). 0 = AO applies uniformly regardless of lighting."},
    {12, "sorvane_native_render_scene_ssao_intensity", kDouble, kSorvane, "1.400000",
     MakeRange(0, 4), false,
     "SSAO strength: exponent on the linear visibility term (0 = invisible, 1 = physical, >1 = "
     "accentuated)."},
    {13, "sorvane_native_render_scene_ssao_full_res", kBool, kSorvane, "false", kNoRange, false,
     "Evaluate SSAO at full output resolution instead of half. Roughly 4x the GPU cost for a "
     "subtle sharpening of the smallest contact shadows; the depth-aware blur hides most of the "
     "difference."},
    {14, "sorvane_native_render_scene_ssao_debug", kBool, kSorvane, "false", kNoRange, false,
     "Replace the frame with the SSAO visibility term (tuning aid)."},
    {15, "sorvane_native_render_scene_ssr", kBool, kSorvane, "false", kNoRange, false,
     "Screen-space reflections on reflective glass and water: on-screen scenery reflected in "
     "real time where the original game shows only a static environment cube. Rays that miss "
     "(off-screen content, screen edges) fade back to the cube term. Requires the HDR scene "
     "intermediate. EXPERIMENTAL: off by default pending image-quality calibration (residual "
     "smearing/noise on some surfaces)."},
    {16, "sorvane_native_render_scene_ssr_steps", kInt32, kSorvane, "48", MakeRange(8, 64), false,
     "SSR screen-space march taps per ray (half-res pass). More taps resolve thinner reflected "
     "geometry at proportional GPU cost."},
    {17, "sorvane_native_render_scene_ssr_thickness", kDouble, kSorvane, "1.000000",
     MakeRange(0.05, 8), false,
     "SSR depth thickness (view units): how deep behind a visible surface a marching ray still "
     "counts as a hit. Too small and rays tunnel through thin ledges/rails; too large and "
     "reflections smear under overhangs."},
    {18, "sorvane_native_render_scene_ssr_intensity", kDouble, kSorvane, "1.000000",
     MakeRange(0, 2), false,
     "SSR composite strength over the material's cube reflection term (0 = effectively off)."},
    {19, "sorvane_native_render_scene_ssr_debug", kInt32, kSorvane, "0", MakeRange(0, 4), false,
     "SSR debug view: 1 = raw ray color + confidence, 2 = reflection G-buffer normals, 3 = "
     "reflectivity (red) x depth visibility (green), 4 = ray autopsy (green = visibility "
     "reject, blue = degenerate, cyan = off-screen, magenta = near plane, yellow = out of "
     "steps, red = too-thick crossings, white = hit x confidence)."},
    {20, "sorvane_vr_enhanced_lighting", kBool, kSorvaneVr, "true", kNoRange, false,
     "Enhanced Lighting preset for VR: makes the existing HDR bloom, contact ambient occlusion, "
     "sun shafts and directional atmosphere more visible without enabling experimental SSR or "
     "changing game lighting/gameplay. Disable for the stock native-renderer look."},
    {21, "sorvane_vr_enhanced_lighting_strength", kDouble, kSorvaneVr, "0.700000",
     MakeRange(0, 1.5), false,
     "Strength of the VR Enhanced Lighting preset. 0 keeps the underlying effect cvars at their "
     "authored values; 1 applies the full preset. Values above 1 are intentionally allowed for "
     "a stronger shader-pack look."},
    {22, "sorvane_native_render_scene_hdr", kBool, kSorvane, "true", kNoRange, false,
     "Render the 3D scene into a float (HDR) intermediate and apply the game's shared tone "
     "chain once in a host post pass, the basis for real bloom (and later HDR effects). With "
     "bloom off the output is equivalent to the classic in-material tonemap. Off = the classic "
     "path, for A/B parity checks."},
    {23, "sorvane_native_render_scene_bloom", kBool, kSorvane, "true", kNoRange, false,
     "Real bloom from the HDR scene: a downsample/upsample pyramid driven by pre-tonemap "
     "brightness (night lamps, neon, the sun and sky glow). Requires the HDR intermediate."},
    {24, "sorvane_native_render_scene_bloom_threshold", kDouble, kSorvane, "0.900000",
     MakeRange(0, 8), false,
     "Bloom brightness threshold in pre-tonemap units (1.0 = the tone curve's saturation point; "
     "0.85 corresponds to ~97% display white). Sunlit surfaces sit around 0.5-0.65 pre-tonemap; "
     "thresholds that reach them veil the whole daytime frame in glow; near-clipped lamp cores, "
     "neon, sky glare and the sun stay above 0.85."},
    {25, "sorvane_native_render_scene_bloom_knee", kDouble, kSorvane, "0.080000", MakeRange(0, 2),
     false, "Bloom soft-knee width around the threshold (0 = hard cutoff)."},
    {26, "sorvane_native_render_scene_bloom_intensity", kDouble, kSorvane, "0.025000",
     MakeRange(0, 2), false,
     "Bloom strength: the pyramid's contribution added to the pre-tonemap scene (0 = off; the "
     "pyramid accumulates ~5 levels, so small values are already visible around bright lights)."},
    {27, "sorvane_native_render_scene_hdr_packed", kBool, kSorvane, "true", kNoRange, false,
     "Use the packed R11G11B10 float format for the HDR scene targets instead of RGBA16F: "
     "halves the scene-pass color bandwidth (most of the HDR cost at high resolution + MSAA) at "
     "slightly lower precision in very dark gradients."},
    {28, "sorvane_native_render_scene_hdr_debug", kInt32, kSorvane, "0", MakeRange(0, 5), false,
     "HDR post debug: 0 = off, 1 = show the bloom term only, 2 = show the raw pre-tonemap scene "
     "(clamped), 3 = show the fused SSAO multiplier plane, 4 = show the sun-shaft plane only, 5 "
     "= show the directional haze term only."},
    {29, "sorvane_native_render_scene_shafts", kBool, kSorvane, "true", kNoRange, false,
     "Volumetric sun shafts: the air along each view ray is marched against the dynamic CSM "
     "atlas and the static world-shadow map, and the SHADOWED portion proportionally dims the "
     "light seen through it: dark crepuscular shafts cut by real shadow volumes (buildings, "
     "trees, underpasses) into the game's own sun glow. Fully lit air is untouched, so open "
     "scenes stay exactly as authored. Requires the HDR intermediate and this frame's shadow "
     "pass."},
    {30, "sorvane_native_render_scene_shafts_intensity", kDouble, kSorvane, "0.600000",
     MakeRange(0, 1.5), false,
     "Sun-shaft strength: how strongly fully shadowed air dims the scene behind it, scaled by "
     "the forward-scatter phase (at the default, fully shaded air dims ~30-50% at typical "
     "sun-facing angles and saturates looking straight at the sun; 0 = off)."},
    {31, "sorvane_native_render_scene_shafts_reach", kDouble, kSorvane, "40.000000",
     MakeRange(5, 300), false,
     "Sun-shaft march reach (world units): how far in front of the camera the air is sampled "
     "for sun visibility. Longer reaches pick up more distant shadow volumes at coarser "
     "sampling for the same step count."},
    {32, "sorvane_native_render_scene_shafts_steps", kInt32, kSorvane, "64", MakeRange(8, 64),
     false,
     "Sun-shaft march step ceiling per pixel; rays shorter than the full reach take "
     "proportionally fewer steps at the same per-meter density. More steps resolve thinner "
     "shadow volumes at proportional GPU cost."},
    {33, "sorvane_native_render_scene_shafts_res", kInt32, kSorvane, "4", MakeRange(2, 8), false,
     "Sun-shaft march resolution divisor (2 = half res, 4 = quarter res). The march output is "
     "low frequency (jittered average under a tent blur) and upsamples depth-aware, so higher "
     "divisors trade little quality for a proportional GPU saving."},
    {34, "sorvane_native_render_scene_sun_override", kBool, kSorvane, "false", kNoRange, false,
     "Lighting lab: replace the captured sun direction with the azimuth/elevation cvars. Every "
     "per-frame light transform is rebuilt around the new direction, so the dynamic CSM "
     "shadows, the static world-shadow map, material shadow receivers and the volumetric shafts "
     "all follow the moved sun. Baked lightmap shade and the sky dome's painted sun cannot move "
     "(game content), a tuning tool, not a time-of-day system."},
    {35, "sorvane_native_render_scene_sun_azimuth", kDouble, kSorvane, "220.000000",
     MakeRange(0, 360), false,
     "Overridden sun azimuth in degrees (compass heading the sun sits toward; 0 = +Z north, 90 "
     "= +X east)."},
    {36, "sorvane_native_render_scene_sun_elevation", kDouble, kSorvane, "35.000000",
     MakeRange(2, 88), false,
     "Overridden sun elevation in degrees above the horizon (low values = long shadows and the "
     "most visible shafts)."},
    {37, "sorvane_native_render_scene_haze", kBool, kSorvane, "true", kNoRange, false,
     "Directional atmospheric haze: sun-scattered light added with view distance, strongest "
     "looking toward the sun, tinted by the frame's own fog color (so it tracks time of day and "
     "fades at night). Kept subtle; the game's authored sky and fog carry the base atmosphere, "
     "and additive terms read as extra fog quickly. Requires the HDR intermediate."},
    {38, "sorvane_native_render_scene_haze_intensity", kDouble, kSorvane, "0.080000",
     MakeRange(0, 2), false,
     "Directional haze strength (pre-tonemap scale of the toward-the-sun scattering excess; 0 = "
     "off)."},
    {39, "sorvane_native_render_scene_haze_density", kDouble, kSorvane, "0.005000",
     MakeRange(0, 0.05), false,
     "Directional haze density per view unit: how quickly the scattering saturates with "
     "distance (0.005 reaches ~63% at 200 units)."},
    {40, "sorvane_native_render_scene_showcase", kBool, kSorvane, "false", kNoRange, false,
     "Run the graphics build-up showcase: the screen snaps to black, flat clay geometry wipes "
     "in, the scene is rebuilt layer by layer (each layer revealed by a vertical split wiping "
     "across the screen with both sides rendered live), and the run closes by wiping back to "
     "black. The black bookends double as cut markers for screen recordings. Layer order and "
     "grouping come from sorvane_native_render_scene_showcase_order (edited in the F12 showcase "
     "setup window). Clears itself when the sequence finishes; set to false mid-run to cancel. "
     "Also on Ctrl+Shift+B by default (bind_sorvane_showcase). Layers whose feature is disabled "
     "(or unavailable without the HDR intermediate) are skipped."},
    {41, "sorvane_native_render_scene_showcase_order", kString, kSorvane,
     "albedo,lighting,materials,decals,dyn,shadows+ao,ssr,vol+bloom", kNoRange, false,
     "Showcase layer order: comma-separated reveal steps, '+' joins layers into one wipe, a '-' "
     "prefix disables a layer while keeping its position. Tokens: albedo, lighting, materials, "
     "decals, dyn, shadows, ao, ssr, vol, bloom (the run always starts from clay geometry, and "
     "a final full-render step is appended when the list leaves layers unrevealed). decals "
     "(graffiti/paint art + macro weathering; renders on the full material look, so place it "
     "after materials) and dyn (dynamic entities: characters, props, cloth) HIDE their content "
     "until revealed; left out or disabled, that content renders from clay onward as usual. The "
     "CSM atlas is shared by both sides of the split, so a dyn step AFTER shadows shows entity "
     "shadows before their owners; order dyn first. Example: "
     "\"albedo,lighting,materials,decals,dyn,shadows+ao\"."},
    {42, "sorvane_native_render_scene_showcase_hold", kDouble, kSorvane, "2.500000",
     MakeRange(0, 30), false,
     "Showcase: seconds each build-up stage holds fullscreen between wipes."},
    {43, "sorvane_native_render_scene_showcase_wipe", kDouble, kSorvane, "3.000000",
     MakeRange(0.2, 30), false, "Showcase: seconds each split wipe takes to cross the screen."},
    {44, "sorvane_native_render_scene_freecam", kBool, kSorvane, "false", kNoRange, false,
     "Detach the render camera from the game (drone / free-fly cam): WASD fly, E/Space up, Q/C "
     "down, arrow keys or right-mouse drag look, Z/X zoom, Shift fast, Ctrl slow. The game "
     "keeps simulating, but its main render camera is taken over (ViewCamera::SetViewMatrix "
     "override), so the game culls and submits the world around the flown pose itself. Also on "
     "the End key (bind_sorvane_freecam)."},
    {45, "sorvane_native_render_scene_freecam_speed", kDouble, kSorvane, "8.000000",
     MakeRange(0.5, 100), false,
     "Freecam base fly speed in world units (meters) per second. Shift = 4x, Ctrl = 0.2x."},
    {46, "sorvane_native_render_scene_freecam_look_speed", kDouble, kSorvane, "90.000000",
     MakeRange(10, 360), false, "Freecam arrow-key look rate in degrees per second."},
    {47, "sorvane_native_render_scene_freecam_capture_input", kBool, kSorvane, "true", kNoRange,
     false,
     "While the freecam is engaged, keep keyboard/controller input away from the game so flying "
     "doesn't also steer the skater. Turn off to fly and play at the same time."},
    {48, "sorvane_native_render_scene_2d", kBool, kSorvane, "true", kNoRange, false,
     "Replay the game's 2D/QVO (Flash HUD) draws as a native overlay pass on top of the 3D "
     "scene"},
    {49, "sorvane_native_render_scene_splines", kBool, kSorvane, "true", kNoRange, false,
     "Replay the game's in-world neon spline draws (waypoint arrows, marker beams; "
     "spline_darken/spline_default shaders) inside the native scene pass"},
    {50, "sorvane_native_render_scene_selection_outline", kBool, kSorvane, "true", kNoRange, false,
     "Replay the park-editor / object-mover selected-object outline: the game stencil-marks the "
     "selected object after the sky and a postfx edge-detect adds the blue contour "
     "(postfx_edgedetectstencil port)"},
    {51, "sorvane_native_render_scene_quadlists", kBool, kSorvane, "false", kNoRange, false,
     "Render captured non-indexed quad-list draws. Off by default: every quad-list capture seen "
     "so far is a PARTICLE system (disjoint 2-4cm sprites), which renders as floating white "
     "squares without the game's sprite textures and blending."},
    {52, "sorvane_native_render_scene_mesh_decode_budget", kInt32, kSorvane, "0",
     MakeRange(0, 100000), false,
     "Max INLINE mesh decodes per rendered frame (0 = unlimited). Only dynamic payloads "
     "(skinned/cloth/ropa, whose buffers change every frame) decode inline on the render "
     "thread; static world meshes and all textures decode asynchronously on the prewarm "
     "workers."},
    {53, "sorvane_native_render_scene_warmup_budget_ms", kInt32, kSorvane, "8", MakeRange(0, 1000),
     false,
     "Per-frame milliseconds of the post-takeover settle decode pass: after a loading screen "
     "the native output takes over on the first substantial post-load scene (the registration "
     "prewarm decoded the world behind the load), and for a short window this budget mops up "
     "whatever prewarm missed while the draw path's miss budgets are clamped; leftovers render "
     "white/skip for a frame instead of freezing. 0 disables the takeover gates + settle pass "
     "entirely (legacy immediate behavior, stale-scene flash and all)."},
    {54, "sorvane_native_render_scene_settle_max_frames", kInt32, kSorvane, "900",
     MakeRange(0, 100000), false,
     "Hard cap on how far past takeover the settle pass may keep extending itself (frames). "
     "Content that keeps failing revalidation (streamed payloads, old-map items over reused "
     "arenas after a map change) otherwise re-defers work every frame and holds the settle pass "
     "- and its full per-frame budget - open for the rest of the session (the sticky ~80fps "
     "state). Past the cap the draw path's own miss budgets take over. 0 = uncapped"},
    {55, "sorvane_native_render_scene_warmup_min_items", kInt32, kSorvane, "32",
     MakeRange(0, 10000), false,
     "Scene item count below which warmup keeps yielding to the emulated output: right after "
     "the gameplay flip the capture holds only a handful of items while the game is still "
     "fading in, and taking over then shows a black/empty world. Every real gameplay scene "
     "measures 100+ items."},
    {56, "sorvane_native_render_scene_prewarm_budget_ms", kInt32, kSorvane, "32",
     MakeRange(0, 1000), false,
     "Per-frame milliseconds spent decoding freshly REGISTERED world meshes (AddRenderInstance "
     "hook) and their textures while the loading screen is up; the heavy lifting happens behind "
     "the load, so gameplay starts with hot caches and takeover is immediate. The loading "
     "screen renders emulated at hundreds of fps, so even 32 ms/frame keeps it ~30 fps; "
     "map-change loads register most of the world in their FINAL seconds, so the drain rate in "
     "that window decides how much pop-in survives into gameplay. 0 disables registration "
     "prewarm."},
    {57, "sorvane_native_render_scene_photo_yield", kBool, kSorvane, "true", kNoRange, false,
     "Yield to the emulated output while a photo-mission's photo editor (the FE PhotoSelect "
     "screen) is up. The editor's depth of field / saturation / brightness / contrast / lens "
     "vignette are the game's own postfx chain, which native rendering suppresses; natively the "
     "photo showed the raw scene and the effect controls did nothing. The scene is frozen "
     "there, so emulated-path performance is fine. Detected by polling the FrontEndManager NIS "
     "push-state stack (plus the PhotoReplayController heartbeat as a backup)."},
    {58, "sorvane_native_render_scene_photo_readback", kBool, kSorvane, "true", kNoRange, false,
     "While a photo flow is active (the photo-mission editor, or a few seconds after any "
     "TakePhoto), arm the SDK's forced small-resolve CPU readback "
     "(native_render_force_resolve_readback_max_length) and lift emulated-draw suppression. The "
     "game takes photos by CPU-reading a resolved 1152x640 PostFX screenshot target from guest "
     "memory (ScreenshotBackEnd::GrabScreenshot -> JPEG); photo missions keep the gameplay "
     "presence context so no readback path ever ran and the grabbed memory stayed all-zero; the "
     "final photo display and the saved photo were BLACK. Costs one synchronous readback per "
     "small resolve, photo-flow frames only."},
    {59, "sorvane_native_render_scene_photo_grab_native", kBool, kSorvane, "true", kNoRange, false,
     "Fulfill the photo grab NATIVELY while a photo flow is active: keep emulated-draw "
     "suppression ON (the 40-50 fps editor cost was the unsuppressed emulated pipeline "
     "rendering the whole scene + postfx at scaled res every armed frame, proven by the kFast "
     "run: zero readback drains, same fps) and instead downsample the native output to the "
     "game's 1152x640 screenshot target each armed frame, read it back (double-buffered, no GPU "
     "drain) and CPU-tile it big-endian into guest memory at 0x04911000 where "
     "ScreenshotBackEnd::GrabScreenshot JPEG-encodes it. In the photo editor the native output "
     "IS the ported postfx chain result; in the plain TakePhoto window it is the plain frame, "
     "both the correct grab semantics. OFF = the emulated fallback: forced kFull resolve "
     "readbacks + suppression lifted for the whole window "
     "(sorvane_native_render_scene_photo_readback). If native frames stop mid-window (mode "
     "toggle, unexpected yield), the window watchdog flips to the emulated fallback by itself."},
    {60, "sorvane_native_render_scene_photo_display_yield", kBool, kSorvane, "false", kNoRange,
     false,
     "Yield the photo DISPLAY-CARD screen to the emulated output while the framed card is up. "
     "OFF (default) since the shutter burst: the game CPU-composes the framed card into the "
     "card texture at the grab (the burst makes its inputs real), and the native 2D replay "
     "samples that same texture; the display screen renders fully native. Turn ON as a safety "
     "hatch if the display screen misrenders natively."},
    {61, "sorvane_native_render_scene_photo_native", kBool, kSorvane, "true", kNoRange, false,
     "Render the photo-mission photo editor NATIVELY, applying the game's own postfx chain "
     "(depth of field / saturation / brightness / contrast / lens vignette) as exact ucode "
     "ports (photo_fx.hlsl: visualfx -> DOF downsample -> tap9dofMotionBlur -> tap9dof -> uber "
     "-> fisheye) driven by the LIVE constants the game stages for its own (suppressed) postfx "
     "draws each frame. Takes precedence over sorvane_native_render_scene_photo_yield; if the "
     "pass captures are not yet fresh (first frames of the editor), the scene renders without "
     "the effects until they land. Known deltas: the motion-accumulation feed (see "
     "photo_native_accum), the bloom pyramid contribution (disabled in every editor capture), "
     "grade LUT served as identity, deck AO."},
    {62, "sorvane_native_render_scene_photo_native_accum", kInt32, kSorvane, "0", MakeRange(0, 2),
     false,
     "Source for the visualfx pass's quarter-res motion-accumulation input (the game feeds a "
     "jitter-accumulated buffer natively unmodeled): 0 = black, 1 = downsampled scene "
     "(pre-grade), 2 = downsampled final frame. Compare against the emulated editor (F11 pair) "
     "and keep the match."},
    {63, "sorvane_native_render_scene_photo_native_debug", kInt32, kSorvane, "0", MakeRange(0, 2),
     false,
     "Photo-editor native postfx DEBUG VIEW drawn instead of the chain's final output: 1 = the "
     "visualfx CoC map (DoF blur amount; black = in focus, grey/white = blurred), 2 = "
     "packed-depth reconstruction (red = near band saturate((1-d)*100), green/blue = d fraction "
     "ramps; a flat screen here means the native depth is not reaching the chain). 0 = off."},
    {64, "sorvane_native_render_scene_pause_native", kBool, kSorvane, "true", kNoRange, false,
     "Keep the NATIVE renderer active through the in-game pause menu instead of yielding to the "
     "emulated output. Pause is told apart from loading screens / the boot frontend by the "
     "world still submitting perspective scenes while the presence context reads 0 (loads and "
     "the frontend stop publishing within ~300 ms, which falls back to the yield path and its "
     "cache clears). Native pause also skips the pause-entry cache clears, so unpausing costs "
     "nothing."},
    {65, "sorvane_native_render_scene_loading_native", kBool, kSorvane, "true", kNoRange, false,
     "Render post-startup loading screens natively, black backdrop plus the game's own captured "
     "2D loading UI, instead of yielding to the emulated output. The loading-screen "
     "housekeeping (cache clears, registration prewarm, takeover arming) is unchanged; only the "
     "presented pixels switch source. The boot flow before the first gameplay stays emulated."},
    {66, "sorvane_native_render_scene_boot_native", kBool, kSorvane, "true", kNoRange, false,
     "Extend native rendering to the game startup flow (intro videos, boot frontend, the first "
     "load); i.e. drop the first-gameplay prerequisite from the native menu/loading modes, and "
     "render the pre-takeover boot frames as native 2D-over-black instead of yielding. With "
     "this and the pause/loading modes on, the emulated GPU output is never presented."},
    {67, "sorvane_native_render_scene_fmv_native", kBool, kSorvane, "true", kNoRange, false,
     "Render FMVs natively: the movie player CPU-decodes VP6 into three YUV plane textures "
     "(VideoRenderer_KxTexture members, published per frame by the Render hook), and the "
     "captured movie quad (the QvoMovieIntegration stride-24 draw; through the plain 2D shader "
     "it rendered as an opaque black cover, its c8 is black) is substituted with the ps_yuv2d "
     "combine inside the 2D replay, order-faithful and at the quad's own geometry (windowed "
     "movies place exactly). When off (or the planes fail to publish), FMVs fall back to the "
     "emulated yield (sorvane_native_render_scene_fmv_yield)."},
    {68, "sorvane_native_render_scene_fmv_yield", kBool, kSorvane, "true", kNoRange, false,
     "Yield to the emulated output while an FMV is playing (intro logos, any kx::movie "
     "playback). The video frame is CPU-decoded into a texture and reaches the screen through "
     "the game's postfx chain + swap without any capturable 2D draw (F11-proven on the boot "
     "intro: 15 draws, all postfx passes + fade fills, none sampling the video), so the native "
     "path has nothing to replay; the emulated frame is complete and correct there, same class "
     "as the photo editor. Detected via the MovieDecoder::Decode heartbeat; native rendering "
     "resumes within 0.5 s of the last decoded frame."},
    {69, "sorvane_native_render_scene_cas_yield", kBool, kSorvane, "false", kNoRange, false,
     "Yield to the emulated output while the create-a-skater editor (the CAS 'Edit Skater' "
     "screen) is up. OFF by default since the editor renders natively: the char-lighting "
     "capture understands the editor CAC compiles' shifted constant layout (see "
     "CaptureCharLighting's editor fam-2 retry), the texture-space composite passes "
     "(cac*_unwrapPS, pitch <= 512) execute under the pitch-selective suppression, and the "
     "ropa/palette VS layout is unchanged. Known native deltas: the deck's shift-recolor masks "
     "and the editor's own DOF chain are not modeled. Turn ON to get the exact emulated editor "
     "instead (photo-editor class; detected via FE push-state id 15 + the _nis shader "
     "heartbeat)."},
    {70, "sorvane_native_render_scene_menu_rtt_passes", kBool, kSorvane, "true", kNoRange, false,
     "While a menu/pause/loading context (presence context 0) renders natively, drop "
     "native_render_suppress_mode to 0 (suppress framebuffer-sized passes ONLY) so the game's "
     "sub-framebuffer render-to-texture passes execute; the team-menu/skater-import skater "
     "portrait boxes are one-shot RTT passes at a surface pitch inside the mode-2 suppressed "
     "band (> 512, != 1024): under mode 2 they never ran and the boxes stayed empty. The "
     "visible frame stays fully native (framebuffer passes remain suppressed); this is the same "
     "execute-the-composition-passes-emulated class as lightmap pages and CAS outfit "
     "composition. Restored to the configured mode on the first gameplay frame. Menu-only cost: "
     "the midsize postfx-chain passes also execute there (mode 0 was the long-lived default "
     "before mode 2)."},
    {71, "sorvane_native_render_scene_menu_rtt_scope", kInt32, kSorvane, "1", MakeRange(0, 1),
     false,
     "When menu_rtt_passes is on, WHEN to hold suppress_mode at 0 during menus. 0 = the whole "
     "menu context (pre-round behavior): the game's postfx chain then executes emulated at "
     "1152x640 x resolution scale EVERY menu frame: under the pause menu that is the full world "
     "postfx, on FMV/title screens the movie postfx, pacing the pipeline and fighting the "
     "native renderer for the GPU (the menu sluggishness at a high fps counter). 1 = only "
     "inside a PORTRAIT WINDOW: the FE push-state stack contains a screen not known steady-safe "
     "(known: 0 = FE root, 56 = pause root, 24 = FMV, 17 = pause challenge map), OR an unsafe "
     "screen was entered/left within the last 3 s (one-shot portrait RTT renders fire at those "
     "transitions), OR the CAS heartbeat is fresh, OR the stack is unreadable; everything "
     "unknown fails OPEN to mode 0. Outside the window menus run the gameplay-proven mode-2 "
     "suppression (lightmap pages + <= 512 composites still execute)."},
    {72, "sorvane_native_render_scene_menu_unsuppress", kBool, kSorvane, "false", kNoRange, false,
     "ESCAPE HATCH, normally unnecessary: while a menu/pause/loading context (presence context "
     "0) renders natively, temporarily clear native_render_suppress_emulated_draws so ALL "
     "emulated passes execute. The original motivation, the team-menu skater portrait boxes are "
     "one-shot render-to-texture passes that suppression left forever empty , is covered "
     "without this by the SDK's pitch-selective suppression (native_render_suppress_mode 2: "
     "surfaces <= 512 px wide, incl. the portrait cards, always execute). Turn on only if small "
     "offscreen composites are missing in menus despite that; costs the full emulated "
     "pipeline's GPU time during menus."},
    {73, "sorvane_native_render_snapshot_all_draws", kBool, kSorvane, "false", kNoRange, false,
     "Record the draw stream on every recorded frame instead of 2 of every 60 (large "
     ".draws.bin; for targeted investigations)"},
    {74, "sorvane_native_render_scene_shadows", kBool, kSorvane, "true", kNoRange, false,
     "Render the game's dynamic CSM shadows natively (skater, NPCs, movable props onto the "
     "world). Cascade matrices are captured per frame from the game's own material constants."},
    {75, "sorvane_native_render_scene_caster_refresh_all", kBool, kSorvane, "true", kNoRange, false,
     "Perspective-bank palette refresh covers ALL caster-sourced skinned captures: "
     "skinned-published ROPA garments join the refresh pool (their exclusion left the player's "
     "tee/hair riding the ortho caster banks, whose fine animation runs ticks stale in bursts, "
     "the high-fps hair-off-the-head wedge / vanishing garment), and the refresh target is "
     "picked by palette identity (<1.5 m) across every caster-sourced clone instead of "
     "oldest-only (mesh-sharing NPC clones probed the wrong item, the guard refused, and the "
     "right clone stayed on its stale caster bank, the NPC blink). false = legacy oldest-only, "
     "non-ropa refresh."},
    {76, "sorvane_native_render_scene_char_rows_inst", kBool, kSorvane, "true", kNoRange, false,
     "Per-(mesh,instance) fallback for the character-lighting capture: items whose capture "
     "failed to validate this frame reuse their own last validated rows. Covers instanced "
     "pieces and the player, which the single-instance mesh fallback and the LW entity cache "
     "both miss; without it hair flips between the blended sub-pass and the legacy opaque path "
     "on capture-failed frames (a frame-to-frame flicker whose rate scales with fps)."},
    {77, "sorvane_native_render_scene_shadow_tile", kInt32, kSorvane, "0", MakeRange(0, 4096),
     false,
     "Shadow cascade tile resolution. The game's own atlas is three 512 tiles; the blur steps "
     "raster texels (the game's tfetch offsets, which the emulated GPU applies in scaled "
     "texels), so higher values sharpen both the silhouette and the penumbra like the emulated "
     "baseline. 512 = the softer original-console look, blocky up close. 0 = auto: 512 x the "
     "render resolution scale (the Resolution Scale setting), matching the emulated renderer's "
     "shadow crispness at any render resolution. Applies live: the atlas chain recreates on "
     "change."},
    {78, "sorvane_native_render_scene_shadow_caster_parity", kBool, kSorvane, "true", kNoRange,
     false,
     "Character pieces cast dynamic shadows only when the game submitted them to its own shadow "
     "passes this frame (per-piece caster list; e.g. the CAS trucker hat never casts; natively "
     "casting it painted a hard brim band across the editor face). OFF = every published "
     "character piece casts (old behavior)."},
    {79, "sorvane_native_render_scene_shadow_static_casters", kBool, kSorvane, "true", kNoRange,
     false,
     "Native static sun-shadow map: render the STATIC world (buildings, trees, rails, placed "
     "props) into a separate camera-centered ortho depth map along the material sun, sampled by "
     "every lit surface in addition to the game's dynamic cascades. Live static shade on "
     "characters and props (which baked lightmaps cannot shade) and shadows that follow a moved "
     "sun; receivers keep the darker of baked and live shade rather than doubling."},
    {80, "sorvane_native_render_scene_shadow_static_strength", kDouble, kSorvane, "1.000000",
     MakeRange(0, 1), false,
     "How dark static-geometry shadows get (1 = the full dynamic-shadow clamp, 0 = invisible). "
     "Applied at receive from the static sun map, so characters and props keep full-strength "
     "shadows. Moderate values keep live static shade believable where it disagrees with the "
     "baked lighting's own sun."},
    {81, "sorvane_native_render_scene_shadow_static_radius", kDouble, kSorvane, "180.000000",
     MakeRange(40, 600), false,
     "Half-extent in meters of the static sun-shadow map's far cascade (camera-centered; the "
     "mid and inner cascades cover 1/2 and 1/6 of this at 2x and 6x the texel density). Larger "
     "reaches farther at lower texel density; the term fades out at the outer edge."},
    {82, "sorvane_native_render_scene_shadow_static_size", kInt32, kSorvane, "4096",
     MakeRange(1024, 8192), false,
     "Static sun-shadow map resolution per cascade tile (the map is three tiles). At the "
     "default radius the inner cascade gets ~1.5 cm texels, mid ~4 cm, far ~9 cm. Applies live: "
     "the map recreates on change."},
    {83, "sorvane_native_render_scene_shadow_pcss", kBool, kSorvane, "true", kNoRange, false,
     "Contact-hardening soft shadows (PCSS): a blocker search estimates the caster distance per "
     "pixel and the filter width follows the sun's angular size: crisp at the contact point, "
     "progressively softer with caster height. OFF = the game's fixed-width blurred atlas "
     "sampling."},
    {84, "sorvane_native_render_scene_shadow_pcss_sun_deg", kDouble, kSorvane, "2.500000",
     MakeRange(0.1, 8), false,
     "Sun angular diameter in degrees for the PCSS penumbra (the real sun is ~0.53; larger "
     "reads softer)."},
    {85, "sorvane_native_render_scene_shadow_pcss_max_m", kDouble, kSorvane, "0.800000",
     MakeRange(0.05, 5), false,
     "Maximum PCSS penumbra half-width in meters (caps how soft very tall casters can get)."},
    {86, "sorvane_native_render_scene_shadow_pcss_blocker_m", kDouble, kSorvane, "2.500000",
     MakeRange(0.1, 8), false,
     "PCSS blocker-search radius in meters. Must be at least the max penumbra for distant "
     "casters to soften fully; larger values let unrelated nearby casters soften edges they "
     "should not."},
    {87, "sorvane_native_render_scene_shadow_pcss_min_texel", kDouble, kSorvane, "1.000000",
     MakeRange(0, 4), false,
     "Minimum PCSS filter radius in physical atlas texels (keeps fully hardened edges "
     "filtered)."},
    {88, "sorvane_native_render_scene_shadow_static_bias", kDouble, kSorvane, "0.080000",
     MakeRange(0, 0.5), false,
     "Static sun-shadow receiver bias in METERS; static geometry is its own caster, so its "
     "surfaces compare against their own map depth. Slope-scaled: grazing sun angles get up to "
     "several times this. Raise on acne (stipple on sunlit ground/walls), lower if static "
     "shadows visibly detach from their casters."},
    {89, "sorvane_native_render_scene_shadow_static_bias_vk", kDouble, kSorvane, "0.000000",
     MakeRange(0, 0.5), false,
     "Additional static sun-shadow receiver bias in METERS applied on the Vulkan backend only "
     "(a tuning margin for backend shader-toolchain rounding differences; raise only if acne "
     "appears on Vulkan specifically)."},
    {90, "sorvane_native_render_scene_char_shadow_exact", kBool, kSorvane, "true", kNoRange, false,
     "Characters sample the CSM atlas with the game's own math: per-cascade receive biases "
     "captured from the character PS banks and NINE point taps at +-1 game-texel averaged /9 "
     "(cacstamp_skin_nisPS ucode port). OFF = the legacy single bilinear tap + coverage term."},
    {91, "sorvane_native_render_scene_refl_mode", kInt32, kSorvane, "0", MakeRange(0, 6), false,
     "Reflective glass debug: 0 normal, 1 cube term off, 2 cube at the absolute LOD in "
     "refl_lod, 3 flat normal (no normal-map perturb), 4 visualize the cube sample only, 5 body "
     "only (no spec, no cube), 6 normal-map LOD bias from the slider."},
    {92, "sorvane_native_render_scene_refl_lod", kDouble, kSorvane, "0.000000", MakeRange(-4, 12),
     false,
     "Reflective glass debug: mode 2 = absolute cube mip level; other modes = EXTRA LOD bias on "
     "top of the automatic 640p-parity bias."},
    {93, "sorvane_native_render_scene_refl_bias_x", kDouble, kSorvane, "0.035294",
     MakeRange(-0.2, 0.2), false,
     "Reflective glass: constant tangent-X (horizontal) normal tilt added to the normal-map "
     "sample (= the detail constant's hardware-BC1 fold)."},
    {94, "sorvane_native_render_scene_refl_bias_y", kDouble, kSorvane, "0.019608",
     MakeRange(-0.2, 0.2), false,
     "Reflective glass: constant binormal-Y (vertical) normal tilt added to the normal-map "
     "sample (= the detail constant's hardware-BC1 fold)."},
    {95, "sorvane_native_render_scene_refl_bias_auto", kBool, kSorvane, "true", kNoRange, false,
     "Derive the reflective-glass normal tilt from each material's own detail texture "
     "(hardware-exact BC1 decode of its constant color) instead of the refl_bias_x/y values. "
     "The sliders remain the fallback/override with auto off."},
    {96, "sorvane_native_render_scene_macro", kBool, kSorvane, "true", kNoRange, false,
     "Apply the macrooverlay grime/crack multiply on world materials"},
    {97, "sorvane_native_render_scene_decals", kBool, kSorvane, "true", kNoRange, false,
     "Composite environment.decal art (graffiti/paint) over base diffuse"},
    {98, "sorvane_native_render_scene_transparents", kBool, kSorvane, "true", kNoRange, false,
     "Draw environment.transparent items (mist/glass/fences) in the alpha-blended sub-pass"},
    {99, "sorvane_native_render_scene_world_items", kBool, kSorvane, "true", kNoRange, false,
     "Publish world sort-list items (static geometry)"},
    {100, "sorvane_native_render_scene_entity_fade", kBool, kSorvane, "true", kNoRange, false,
     "Honor the game's per-entity spawn/distance fade: VorozeRerev pres entities (NPCs, traffic "
     "vehicles) publish an opacity that every character-family PS writes as output alpha (peds "
     "c21.x, defaultcharacter c13.x, cacstamp c22.x, vehicle body c20.x). The game submits "
     "their draws at alpha 0 through the whole spawn settle (the physics drop) and ramps alpha "
     "up afterwards / by distance. Off = the old behavior: entities render fully opaque from "
     "their first draw (mid-air spawn pop, early distant pop-in)."},
    {101, "sorvane_native_render_scene_dynamic_items", kBool, kSorvane, "true", kNoRange, false,
     "Publish dynamic entities (characters, props, cloth)"},
    {102, "sorvane_native_render_scene_lw_fade", kBool, kSorvane, "true", kNoRange, false,
     "Serve VorozeRerev NPC/vehicle fade alpha from the entity itself (entity+528 via the LW "
     "entity store, mapped per MeshContext) instead of the per-draw captured constant row. The "
     "captured row is a per-draw inference: capture races serve alpha=1 (opaque mid-air spawns, "
     "no fade-in) or a clone's foreign row (one-frame invisibility blinks). Off = the pre-store "
     "captured-row behavior."},
    {103, "sorvane_native_render_scene_lw_gap_fill", kBool, kSorvane, "true", kNoRange, false,
     "Republish a VorozeRerev NPC for up to 2 frames when its MeshContext drops out of the "
     "submit records while the entity is still alive (the 1-3 frame publish GAPs: an in-view "
     "NPC vanishing for a frame reads as a blink/teleport). Off = gaps render as-is."},
    {104, "sorvane_native_render_scene_lw_identity", kBool, kSorvane, "true", kNoRange, false,
     "Key VorozeRerev entities' pose-smoothing rings by their MeshContext (the game's own "
     "per-instance identity) instead of (mesh, occurrence) pairing. Same-mesh clone reshuffles "
     "in the sort lists can then never mispair a ring (the NPC/prop teleport-slide class). Off "
     "= the positional re-pair heuristics alone."},
    {105, "sorvane_native_render_scene_ropa_inline", kBool, kSorvane, "false", kNoRange, false,
     "Decode CPU-cloth (ROPA) garment VBs inline on the render thread instead of the worker "
     "jobs. Measured 4.3ms avg per garment decode (committed-resource allocation dominates) AND "
     "it does not address the jelly; the mismatch is the cloth shape having no place on the "
     "interpolation play clock, not decode latency. Kept for experiments only."},
    {106, "sorvane_native_render_scene_ropa_blend", kBool, kSorvane, "true", kNoRange, false,
     "Lerp CPU-cloth shape generations onto the motion-smoothing play clock at draw time "
     "(pose<->shape pairing via the interp ring); the stepped shape against the interpolated "
     "body was the tee jelly/clip-through, worse at LOWER fps. OFF = newest decode (old "
     "behavior)."},
    {107, "sorvane_native_render_scene_2d_async_px", kInt32, kSorvane, "1", MakeRange(0, 16777216),
     false,
     "Pixel-count threshold above which 2D/HUD texture decodes are ELIGIBLE for the words-miss "
     "decode workers. Eligible decodes (first sightings and content changes alike) still run "
     "INLINE while the per-frame inline budget (4 ms; fullscreen-class art gets double) lasts; "
     "the run-copy untiler made even 1280x720 sub-millisecond, and the old always-async policy "
     "made every QVO re-raster (NEW address = new key = first sighting) skip its quad for the "
     "1-3 worker frames: menu elements and fullscreen backdrops visibly BLINKED through "
     "animations. The workers are the burst-overflow valve: past the budget, first sightings "
     "skip 1-3 frames and content changes serve the stale decode until the commit. 0 = "
     "everything inline unconditionally; larger values exempt small art from async eligibility "
     "entirely."},
    {108, "sorvane_native_render_scene_2d_sharp", kDouble, kSorvane, "0.000000", MakeRange(0, 2),
     false,
     "Sharp-magnification amount for the 2D/HUD overlay (0 = plain bilinear, up to 2). Much of "
     "the QVO (Flash) HUD samples cached-bitmap tiles whose texel count equals their 720p "
     "display size (score digits, gauge ring, compass; measured density 1.0 in the 2D draw "
     "stream) while text batches sample 512x512 glyph atlases at 8-10 texels/pixel; at 2-3x "
     "output scales the tiles blur under bilinear while atlas text stays crisp; the same on "
     "console/emulated, the content is simply 720p. Catmull-Rom + clamped unsharp mask where "
     "the fetch is magnified (>1.25x), ramped to full by 2x; minified/1:1 fetches untouched. "
     "DEFAULT 0 (off): sharpened ramps read worse than the soft bilinear; the honest fix is "
     "higher-res source pixels (QVO cache-tile rasterization scale), not edge-contrast "
     "synthesis."},
    {109, "sorvane_native_render_scene_ropa_boxcar", kBool, kSorvane, "true", kNoRange, false,
     "Blend CPU-cloth shape generations through the SAME 8-tap boxcar kernel the body "
     "bones/garment world are filtered with (see smooth_camera_filter_ms) instead of a plain "
     "2-generation lerp. The plain lerp reconstructs the 60Hz limb signal SHARPLY while the "
     "boxcar rounds the body ~a window; the cloth led the body through every direction change "
     "by an excursion that scales with the guest period (the residual tee jelly after the blend "
     "fix). OFF = plain bracketing lerp (for A/B)."},
    {110, "sorvane_native_render_scene_ropa_bias", kInt32, kSorvane, "0", MakeRange(-2, 2), false,
     "Shift the ROPA pose<->shape pairing by N ring poses (+ = fresher shape, - = older), a "
     "live trim for any residual constant drape lag/lead while skating. 0 = the paired "
     "generation."},
    {111, "sorvane_native_render_scene_ropa_delay", kInt32, kSorvane, "0", MakeRange(0, 4), false,
     "Delay CPU-cloth VB snapshots by N guest frames before the worker decode, phase-aligning "
     "the cloth SHAPE with the motion-smoothing play clock the body renders on (~2 periods "
     "behind now). Without it the drape is ~2 frames AHEAD of the rendered body; it hangs where "
     "the body WILL be and leads it through direction changes (the tee jelly / "
     "clip-through-torso). DEFAULT 0: in practice the garment LAGGED, and delay made it worse; "
     "the phase model was backwards. Kept for experiments."},
    {112, "sorvane_native_render_scene_trace_mesh", kString, kSorvane, "", kNoRange, false,
     "Hex guest mesh address to trace end-to-end through the texture pipeline ('tex-trace:' log "
     "lines): per-frame served objects + content fingerprints (on change), every slot resolve "
     "decision (direct/sticky/hold/near-black/white), every payload/words poll verdict, and "
     "every worker commit touching the mesh's objects. Empty = off."},
    {113, "sorvane_native_render_scene_trace_2d", kString, kSorvane, "", kNoRange, false,
     "Hex fetch word 1 (base|flags) of a 2D overlay texture to trace through the 2D resolver "
     "('2d-trace:' log lines): per-resolve entry state, liveness probe results and the "
     "serve/heal route taken, plus the worker commits for its words key. Empty = off."},
    {114, "sorvane_native_render_scene_detail_hold", kInt32, kSorvane, "240", MakeRange(0, 2000),
     false,
     "Frames an item slot keeps serving its previous HIGHER-resolution texture after the game's "
     "material-detail system rebinds a strictly smaller one (streaming pressure flaps a nearby "
     "mesh's DT material to its UN variant for ~0.5 s and back, the visible 'different texture "
     "set' flash; the detailed decode is still cached host-side, so the flap can be invisible). "
     "A downgrade that persists past the hold is adopted (a real demote as you leave the area). "
     "0 = serve the guest binding verbatim (the console's own detail pop)."},
    {115, "sorvane_native_render_scene_tex_store_mb", kInt32, kSorvane, "1280",
     MakeRange(256, 16384), false,
     "Texture content-store GPU byte budget in MB. The store is count-capped, but per-entry "
     "sizes differ per map and the idle guards keep a superseded map's working set resident for "
     "minutes after a switch; over this budget the LRU drains oldest-first with a shortened "
     "idle guard so VRAM does not accumulate across map changes."},
    {116, "sorvane_native_render_scene_mesh_store_mb", kInt32, kSorvane, "1024",
     MakeRange(256, 16384), false,
     "Mesh cache GPU byte budget in MB (vertex + index buffers of cached decodes). Same "
     "byte-pressure LRU behavior as the texture-store budget."},
    {117, "sorvane_native_render_scene_retain_offscreen", kBool, kSorvane, "true", kNoRange, false,
     "Keep recently seen static items in the scene while the game view-culls them: the re-timed "
     "(smoothed) render camera trails the guest pose by up to the filter window, so items "
     "leaving the guest frustum were visibly torn down right at the screen edges during "
     "pans/traversal. Items the guest frustum can see but stopped submitting (LOD switch, "
     "despawn) drop immediately."},
    {118, "sorvane_native_render_scene_tex_revalidate", kBool, kSorvane, "true", kNoRange, false,
     "Re-fingerprint cached texture payloads every 16 frames and re-decode on change (heals "
     "late-composed lightmap pages)"},
    {119, "sorvane_native_render_scene_stretch_guard", kBool, kSorvane, "true", kNoRange, false,
     "Draw-time stretch veto: skin cached sample verts of each skinned mesh's GPU-resident "
     "decode with the final palette every frame; wider than bind size = the 1-frame "
     "mangled-ribbon flash; skip the item's draws (blink)"},
    {120, "sorvane_native_render_scene_stretch_guard_dump", kBool, kSorvane, "false", kNoRange,
     true,
     "On a stretch veto, dump the full bone palette and probe verts to logs/stretch_*.txt "
     "(first 6 trips) for offline diagnosis of which rows are junk"},
    {121, "sorvane_native_render_scene_lm_dump", kBool, kSorvane, "false", kNoRange, false,
     "Diagnostic: dump the decoded mip 0 of every generated-mip (no-chain composed page) "
     "texture to native_texture_dumps/ as raw RGBA for offline diffing against the gsnap decode"},
    {122, "sorvane_native_render_scene_backface_cull", kBool, kSorvane, "true", kNoRange, false,
     "Backface-cull world env materials like the game does: the material XMLs set "
     "CULLMODE=FRONT on every environment family (banners calibrated game-kept faces = our "
     "D3D12 BACK faces -> CULL_FRONT). CULL_NONE stacked hidden faces into the frame: double "
     "glass panes + interior wall faces behind the translucent canopy glass = the too-bright "
     "slope / too-dark awning deltas. Trees/alphatest (fams 7/9/10) and mirrored instances stay "
     "uncull(ed)."},
    {123, "sorvane_native_render_scene_mesh_revalidate", kBool, kSorvane, "true", kNoRange, false,
     "Re-decode cached meshes when their payload fingerprint changes (streaming arena reuse; "
     "also picks up CPU-animated buffers)"},
    {124, "sorvane_native_render_scene_char_track", kBool, kSorvane, "false", kNoRange, false,
     "Per-frame diagnostic log line tracking the main character's body and ropa garment through "
     "the motion-smoothing pipeline: pre/post-interp reference positions, ring state, "
     "ingest/reset/claim events, resolved mode, shape-kernel state, and the garment<->body "
     "offset. Heavy (one line per rendered frame), for artifact diagnosis runs."},
    {125, "sorvane_native_render_scene_smooth_camera", kBool, kSorvane, "true", kNoRange, false,
     "Re-time the camera on the host clock: the guest publishes new camera poses on its own sim "
     "tick (~170-240 Hz, irregular: measured streaks of 10 rendered frames on one pose at 400 "
     "fps), which reads as the world juddering/skipping while panning. Interpolates between the "
     "last two distinct guest poses, one sim-interval behind (a few ms of added camera latency, "
     "no overshoot). Teleports/cuts snap."},
    {126, "sorvane_native_render_scene_smooth_camera_filter_ms", kDouble, kSorvane, "50.000000",
     kNoRange, false,
     "Boxcar filter window (ms) applied to the smoothed camera pose, centered on the playback "
     "point. The game's camera pose VALUES advance in 60 Hz-quantized lumps at high render "
     "rates (measured: +-2.2 deg off a constant-rate stick pan, velocity CV 0.84); 50 ms = "
     "three 60 Hz periods nulls the quantization at any render rate (measured 185 -> 7 deg/s "
     "rms frame-to-frame velocity jitter) for ~25 ms extra camera latency. 0 = off (raw sample "
     "interpolation)."},
    {127, "sorvane_native_render_scene_synthetic_pan", kInt32, kSorvane, "0", kNoRange, true,
     "Synthetic constant-rate camera pan (judder isolation): 0 = off, 1 = time-based at scene "
     "build, 2 = fixed angle step per frame, 3 = synthetic samples through the camera smoother."},
    {128, "sorvane_native_render_scene_synthetic_pan_rate", kDouble, kSorvane, "90.000000",
     kNoRange, false, "Synthetic pan rate in degrees/second"},
    {129, "sorvane_native_render_scene_synthetic_pan_amp", kDouble, kSorvane, "0.000000", kNoRange,
     false,
     "Synthetic pan amplitude in degrees: 0 = continuous full 360 rotation (sweep the REAL "
     "camera around once with the stick after engaging; the probe accumulates a union of every "
     "static item the game submits, filling in the full surround); > 0 = triangle-wave +-amp "
     "around the engage heading."},
    {130, "sorvane_native_render_scene_bonesig_auto", kDouble, kSorvane, "0.000000", kNoRange,
     false,
     "Auto-arm bone-signal recordings of this many seconds (entity-pose diagnosis, same output "
     "as the F12 button): first window ~30 s after the native scene comes up, re-armed every 90 "
     "s, 3 windows max. 0 = off."},
    {131, "sorvane_native_render_scene_sort_opaque", kBool, kSorvane, "true", kNoRange, false,
     "Draw opaque scene items front-to-back (bbox-center camera distance). Early-z rejects "
     "occluded pixels before the heavy material shading runs; the game's own sort order is by "
     "render state, not depth."},
    {132, "sorvane_native_render_scene_tex_mips", kBool, kSorvane, "true", kNoRange, false,
     "Upload guest texture MIP CHAINS (off = mip 0 only; distant surfaces alias but mip-related "
     "artifacts disappear). Flush the texture cache after toggling."},
    {133, "sorvane_native_render_scene_perf_log", kBool, kSorvane, "false", kNoRange, false,
     "Log periodic native-renderer performance breakdown lines (see "
     "sorvane_native_render_scene_perf_interval)"},
    {134, "sorvane_vr_board_heading_diag", kBool, kSorvaneVr, "false", kNoRange, true,
     "Write detailed board heading diagnostics to logs/vr_board_heading.csv and "
     "logs/vr_board_render.csv"},
    {135, "sorvane_native_render_scene_perf_interval", kInt32, kSorvane, "600", MakeRange(60, 6000),
     false,
     "Frames between native-scene perf/stats log lines. Lower values give finer windows for "
     "chasing transient frame-rate dips at the cost of log volume."},
    {136, "sorvane_native_render_scene_occlusion_cull", kBool, kSorvane, "true", kNoRange, false,
     "Skip drawing static world items whose bounds are provably hidden behind already-rendered "
     "geometry (depth-grid test, conservative: anything unprovable still draws). Shadow passes "
     "are exempt, so hidden geometry keeps casting shadows. Dense areas with extended world "
     "streaming spend roughly half their per-item CPU on such items."},
    {137, "sorvane_native_render_scene_occlusion_cull_build", kBool, kSorvane, "true", kNoRange,
     false,
     "Also skip the per-frame scene-item rebuild for statics the occlusion cull proved hidden, "
     "on 3 of every 4 frames (staggered per instance). The every-4th-frame rebuild re-enters "
     "the item in the rendered scene so disocclusion is re-tested and the persistent shadow "
     "caster cache stays refreshed. Requires sorvane_native_render_scene_occlusion_cull."},
    {138, "sorvane_native_render_scene_occlusion_cull_guest", kBool, kSorvane, "true", kNoRange,
     false,
     "Also skip the GUEST engine's draw-list dispatch for items the occlusion cull proved "
     "hidden (the dispatch builds command packets the native renderer suppresses anyway, and it "
     "is the frame-time-critical cost). Capture still sees every item, so shadows and scene "
     "state are unaffected. Requires sorvane_native_render_scene_occlusion_cull."},
    {139, "sorvane_native_render_scene_perf_items", kBool, kSorvane, "false", kNoRange, false,
     "Deep per-item CPU profiling: adds a perf-items log line per perf window attributing "
     "per-item cost to pipeline stages (mesh/texture/constants/submit; cache "
     "validate/fingerprint/walk/fetch) and splitting draw time between items inside vs outside "
     "the rendered view frustum. Adds measurable overhead at high item counts; leave off "
     "outside investigations."},
    {140, "sorvane_native_render_scene_ring", kBool, kSorvane, "false", kNoRange, false,
     "Record a rolling per-frame scene-composition ring (~900 frames); F7 dumps it to "
     "logs/scene_ring_<ts>.csv for diffing 1-2 frame artifacts no capture can catch"},
    {141, "sorvane_native_render_scene_dyn_gap_fill", kBool, kSorvane, "true", kNoRange, false,
     "Re-publish character/cloth/skinned items for up to two missed publish frames "
     "(high-frame-rate body flicker)"},
};

// Collects the numbers of the rows for which keep returns true, in table order, which is ascending
// as long as the numbering check holds. The parameter is a plain function pointer, so a lambda
// passed here cannot capture anything. Returning the numbers and not a count means a failed
// comparison shows which rows differ.
std::vector<int> NumbersWhere(bool (*keep)(const SettingRow&)) {
  std::vector<int> numbers;
  for (const SettingRow& row : kSettings) {
    if (keep(row)) numbers.push_back(row.number);
  }
  return numbers;
}

// Works in two stages. The loop checks the table against itself while it builds the expected list,
// and the totals after it check the table against fixed numbers. Only then is the list compared
// with the registry, so a failure in the last call can be read with the knowledge of whether the
// table was consistent.
TEST(NativeSceneSettings, RegisterAsTheTableGivesThemInNumberOrder) {
  std::vector<qel::test::ExpectedSetting> expected;
  // Indexed by the enum's integer value, so each setting type used in the table must have a value
  // below 8. The array starts at zero through the empty braces. A type with a larger value would
  // write past the end.
  int counts[8] = {};
  int ranged = 0;
  int number = 0;
  for (const SettingRow& row : kSettings) {
    // The running count goes up by one per row whatever the row says. One mistyped number
    // therefore fails on its own row and leaves the following rows alone, whereas a missing or
    // extra row shifts the count and fails on each row after it.
    EXPECT_EQ(row.number, ++number) << row.name;
    ++counts[static_cast<int>(row.type)];
    // The bool converts to 0 or 1, so this counts the rows that have a range.
    ranged += row.range.has_value();
    // The braces give the first four members in their declared order, and the next three lines set
    // range, description and mark by name. Members not mentioned keep the defaults of
    // ExpectedSetting, so any further property is expected to have its default value.
    qel::test::ExpectedSetting setting{row.name, row.type, row.category, row.default_text};
    // An empty optional is passed on as it is, so the list states the absence of a range as well
    // as the limits of one.
    setting.range = row.range;
    setting.description = row.help;
    setting.debug_only = row.debug_only;
    expected.push_back(setting);
  }
  // The table's own totals, so a row typed or marked wrongly in both the
  // table and the definitions still shows.
  EXPECT_EQ(number, 141);
  // The four type totals add up to the number of rows: 75 + 26 + 37 + 3 = 141. Turning one setting
  // from an integer into a double therefore means changing two of these lines, and adding a
  // setting changes one of them together with the total above.
  EXPECT_EQ(counts[static_cast<int>(kBool)], 75);
  EXPECT_EQ(counts[static_cast<int>(kInt32)], 26);
  EXPECT_EQ(counts[static_cast<int>(kDouble)], 37);
  EXPECT_EQ(counts[static_cast<int>(kString)], 3);
  // There are 26 + 37 = 63 numeric settings and six of them have no range: the menu blur sigma,
  // the camera filter window, the three synthetic pan settings and the bone-signal recording
  // length. That leaves 57. The boolean and string rows carry no range.
  EXPECT_EQ(ranged, 57);
  // The lambda wraps the category in std::string so that the text is compared and not the pointer.
  // The three numbers are the rows in the VR category; another setting put into it has to be added
  // here.
  EXPECT_EQ(
      NumbersWhere([](const SettingRow& row) { return std::string(row.category) != kSorvane; }),
      (std::vector<int>{20, 21, 134}));
  // Number 134 appears in this list and in the one above, since category and mark are independent
  // of each other.
  EXPECT_EQ(NumbersWhere([](const SettingRow& row) { return row.debug_only; }),
            (std::vector<int>{120, 127, 134}));
  // Everything up to this point looked at the table alone; this call is where the expected rows
  // meet the settings that were registered. The order of the list is the order of the table.
  qel::test::ExpectSettings(expected);
}

// Looks at defaults through three routes: the text stored in the registry entry, the text returned
// by name, and the typed value that readers load with QEL_FLAG. A default that is right in one of
// them can still be wrong in another, for instance when the typed storage starts from a different
// value than the text claims.
TEST(NativeSceneSettings, DefaultTexts) {
  const qel::cvar::FlagEntry* blur = qel::cvar::GetFlagInfo("sorvane_menu_blur_sigma");
  // The pointer is used on the next line, so the test has to stop here if the name is not
  // registered. EXPECT_NE would go on and dereference null.
  ASSERT_NE(blur, nullptr);
  EXPECT_EQ(blur->default_value, "9.000000");
  // Setting by name must reach the typed storage, which the next line reads directly. The value
  // 3.25 is a sum of powers of two and so is exact as a double, which makes the plain equality
  // reliable; 3.2 would depend on both sides rounding alike.
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_menu_blur_sigma", "3.25"));
  EXPECT_EQ(QEL_FLAG(sorvane_menu_blur_sigma).load(), 3.25);
  // The reset is part of what is tested and also cleans up. The settings are global to the
  // process, and a later test compares each of them with its default, so a value left behind here
  // would make that one fail.
  qel::cvar::ResetToDefault("sorvane_menu_blur_sigma");
  EXPECT_EQ(QEL_FLAG(sorvane_menu_blur_sigma).load(), 9.0);

  // This default uses all six decimals that the text form has. It shows that the text keeps them:
  // with fewer digits 0.035294 would come out shortened or rounded.
  const qel::cvar::FlagEntry* tilt =
      qel::cvar::GetFlagInfo("sorvane_native_render_scene_refl_bias_x");
  ASSERT_NE(tilt, nullptr);
  EXPECT_EQ(tilt->default_value, "0.035294");

  // Read before anything in this process sets them.
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_showcase_order).get(),
            "albedo,lighting,materials,decals,dyn,shadows+ao,ssr,vol+bloom");
  // The two string settings are read here through their typed Text storage and again by name
  // further down, so the storage and the registry's text are both covered.
  EXPECT_TRUE(QEL_FLAG(sorvane_native_render_scene_trace_mesh).empty());
  EXPECT_TRUE(QEL_FLAG(sorvane_native_render_scene_trace_2d).empty());
  EXPECT_EQ(qel::cvar::GetFlagByName("sorvane_native_render_scene_trace_mesh"), "");
  EXPECT_EQ(qel::cvar::GetFlagByName("sorvane_native_render_scene_trace_2d"), "");
}

// One attempt to set a value, with three possible outcomes. An accepted value has stored filled in
// and refusal null. A value refused for its range has stored null and the warning in refusal. A
// value that cannot be parsed has both null, as with "x" for the MSAA count. Filling in both would
// contradict itself and cannot pass against a registry that sets a value without a warning.
struct SetCase {
  const char* name;
  // Needed when the default would hide the result. A setting that is true by default cannot show
  // that "yes" means true unless it was false before, and a refusal that kept the value looks the
  // same as one that went back to the default unless the value was moved first.
  const char* from;  // set first; null for the default
  const char* value;
  // The text as the registry gives it back, which can differ from the text that went in: "0.5" is
  // stored as "0.500000", and "on" for a boolean as "false". The second is still an accepted
  // value, so stored must not be null for it.
  const char* stored;   // the setting's text afterwards; null when refused
  // The whole message, including the value and the limit as the registry prints them. Numbers
  // appear there in short form, such as 1.6 and 1.5, without the six decimals of the stored text.
  const char* refusal;  // the registry's line, when refused for the range
};

// A refused value leaves the setting as it was. Each case puts the setting
// back to its default afterwards.
void ExpectSets(const std::vector<SetCase>& cases) {
  // The cases do not build on one another: a case starts from the default, optionally moves to its
  // own starting value, makes one attempt and resets. Rows can therefore be reordered or removed
  // freely.
  for (const SetCase& c : cases) {
    // The trace names the setting and the value, because the assertions below have the same line
    // number for every row and would not tell which one failed.
    SCOPED_TRACE(std::string(c.name) + " = " + c.value);
    if (c.from != nullptr) {
      // A fatal failure in a helper returns from this function only. The remaining cases are then
      // skipped, the reset at the end of the loop is not reached, and the calling test goes on
      // after the call. A starting value must therefore be valid for its setting.
      ASSERT_TRUE(qel::cvar::SetFlagByName(c.name, c.from));
    }
    // The comparison text is read back from the registry and not taken from the case, since a
    // starting value of "40" for the sun elevation is reported as "40.000000". For a case without
    // a starting value this is the default text.
    const std::string before = qel::cvar::GetFlagByName(c.name);
    // Created after the starting value was set, so what it holds comes from the attempt under
    // test. It lives for one pass of the loop, and a warning from an earlier case cannot be
    // counted again.
    qel::test::LogCapture log;
    // The return value says whether the value was taken, not whether it was understood as
    // intended: for a boolean, "on" returns true and stores false.
    EXPECT_EQ(qel::cvar::SetFlagByName(c.name, c.value), c.stored != nullptr);
    // Both arms of the choice become a std::string, so the comparison is by content. The null
    // pointer is never converted, because that arm is evaluated only when stored is set.
    EXPECT_EQ(qel::cvar::GetFlagByName(c.name), c.stored != nullptr ? c.stored : before);
    // The message must appear exactly once and at warning level. For a text that does not parse,
    // the case gives no message, and whether something is logged is left unchecked.
    if (c.refusal != nullptr) {
      EXPECT_EQ(log.Count(spdlog::level::warn, c.refusal), 1);
    }
    // Runs after accepted and refused values alike, so the next case, and the tests that compare
    // with the defaults, find the setting as it was registered.
    qel::cvar::ResetToDefault(c.name);
  }
}

// Tries values on and just beyond the limits. The MSAA range of 1 to 8 takes both 1 and 8 and
// refuses 0 and 9, which rules out a comparison that is strict at either end. A refused value is
// not moved to the nearest limit: after 1.6 the lighting strength is still its default, and not
// 1.5.
TEST(NativeSceneSettings, RangesAreInclusiveAndRefusalsKeepTheValue) {
  // The sun elevation case that starts at 40 is the one that separates "keeps its value" from
  // "falls back to the default". The last two rows sit at 2 to the power of 24, the highest whole
  // number up to which a float holds each integer. As a float 16777217 would round to 16777216 and
  // pass, so its refusal shows that the check has more precision than that.
  ExpectSets({
      {"sorvane_native_render_scene_msaa", nullptr, "1", "1", nullptr},
      {"sorvane_native_render_scene_msaa", nullptr, "8", "8", nullptr},
      {"sorvane_native_render_scene_msaa", nullptr, "0", nullptr,
       "Flag 'sorvane_native_render_scene_msaa': value 0 below min (1)"},
      {"sorvane_native_render_scene_msaa", nullptr, "9", nullptr,
       "Flag 'sorvane_native_render_scene_msaa': value 9 exceeds max (8)"},
      {"sorvane_native_render_scene_world_v2_tan_sign", nullptr, "0.5", "0.500000", nullptr},
      {"sorvane_native_render_scene_shafts_steps", nullptr, "65", nullptr,
       "Flag 'sorvane_native_render_scene_shafts_steps': value 65 exceeds max (64)"},
      {"sorvane_vr_enhanced_lighting_strength", nullptr, "1.5", "1.500000", nullptr},
      {"sorvane_vr_enhanced_lighting_strength", nullptr, "1.6", nullptr,
       "Flag 'sorvane_vr_enhanced_lighting_strength': value 1.6 exceeds max (1.5)"},
      {"sorvane_native_render_scene_sun_elevation", nullptr, "0", nullptr,
       "Flag 'sorvane_native_render_scene_sun_elevation': value 0 below min (2)"},
      {"sorvane_native_render_scene_sun_elevation", "40", "1", nullptr,
       "Flag 'sorvane_native_render_scene_sun_elevation': value 1 below min (2)"},
      {"sorvane_native_render_scene_sun_elevation", nullptr, "89", nullptr,
       "Flag 'sorvane_native_render_scene_sun_elevation': value 89 exceeds max (88)"},
      {"sorvane_native_render_scene_sun_elevation", nullptr, "90", nullptr,
       "Flag 'sorvane_native_render_scene_sun_elevation': value 90 exceeds max (88)"},
      {"sorvane_native_render_scene_perf_interval", nullptr, "59", nullptr,
       "Flag 'sorvane_native_render_scene_perf_interval': value 59 below min (60)"},
      {"sorvane_native_render_scene_perf_interval", nullptr, "6001", nullptr,
       "Flag 'sorvane_native_render_scene_perf_interval': value 6001 exceeds max (6000)"},
      {"sorvane_native_render_scene_shadow_static_size", nullptr, "0", nullptr,
       "Flag 'sorvane_native_render_scene_shadow_static_size': value 0 below min (1024)"},
      {"sorvane_native_render_scene_2d_async_px", nullptr, "16777216", "16777216", nullptr},
      {"sorvane_native_render_scene_2d_async_px", nullptr, "16777217", nullptr,
       "Flag 'sorvane_native_render_scene_2d_async_px': value 16777217 exceeds max (16777216)"},
  });
}

// Covers what the range test cannot: numeric settings without limits, and texts that are not a
// plain number or boolean. The unranged settings take values that make little sense for them, such
// as a negative number of seconds, so code that reads them has to cope with any number.
TEST(NativeSceneSettings, UnrangedSettingsAndParseRules) {
  // Doubles come back with six decimals and integers unchanged. In the boolean rows the texts
  // "TRUE" and "on" are accepted and store false, so the match is by exact case and an unknown
  // word switches a setting off; the default is true, which makes that visible. The last row is
  // the contrast: an integer setting refuses a text it cannot read.
  ExpectSets({
      {"sorvane_native_render_scene_smooth_camera_filter_ms", nullptr, "-12.5", "-12.500000",
       nullptr},
      {"sorvane_native_render_scene_smooth_camera_filter_ms", nullptr, "100000", "100000.000000",
       nullptr},
      {"sorvane_native_render_scene_synthetic_pan", nullptr, "-3", "-3", nullptr},
      {"sorvane_native_render_scene_synthetic_pan", nullptr, "7", "7", nullptr},
      {"sorvane_native_render_scene_synthetic_pan_rate", nullptr, "-720", "-720.000000", nullptr},
      {"sorvane_native_render_scene_synthetic_pan_amp", nullptr, "-45", "-45.000000", nullptr},
      {"sorvane_native_render_scene_bonesig_auto", nullptr, "-1", "-1.000000", nullptr},
      // Only "1", "true" and "yes" are true.
      {"sorvane_native_render_scene", nullptr, "TRUE", "false", nullptr},
      {"sorvane_native_render_scene", nullptr, "on", "false", nullptr},
      {"sorvane_native_render_scene", "false", "1", "true", nullptr},
      {"sorvane_native_render_scene", "false", "true", "true", nullptr},
      {"sorvane_native_render_scene", "false", "yes", "true", nullptr},
      {"sorvane_native_render_scene_msaa", nullptr, "x", nullptr, nullptr},
  });
  // The readers' storage holds what the registry reports.
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_native_render_scene", "on"));
  // The cases above compared texts by name; this reads the typed storage that code using the
  // setting sees. The value "on" was accepted and stored as false, so both views have to agree on
  // it.
  EXPECT_FALSE(QEL_FLAG(sorvane_native_render_scene).load());
  EXPECT_FALSE(qel::cvar::SetFlagByName("sorvane_native_render_scene_msaa", "x"));
  // The refused text must leave the typed value untouched as well. The 4 is the default, to which
  // the cases above reset this setting.
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_msaa).load(), 4);
  // The switch was left off by the set above. It is on by default, and the declaration test reads
  // it at its default, so it has to be put back, which the next line confirms.
  qel::cvar::ResetToDefault("sorvane_native_render_scene");
  EXPECT_TRUE(QEL_FLAG(sorvane_native_render_scene).load());
}

// The rows of native_scene_settings.inc as this test reads them, so that the
// table the settings are made from is held against the one above.
std::string RowDefaultBOOL(bool value) { return value ? "true" : "false"; }
// These helpers are picked by name: the row macro pastes the type word of a row onto RowDefault,
// so INT32 calls this one. A new type word needs a helper of that name and a ROW_TYPE_ macro, or
// the table does not compile.
std::string RowDefaultINT32(std::int32_t value) { return std::to_string(value); }
// The library's own formatter is used so that the text has the form the registry reports, with 9
// giving "9.000000". std::to_string or a stream could be made to match, but the form would then be
// stated in two places.
std::string RowDefaultDOUBLE(double value) { return qel::cvar::FormatDouble(value); }
// Copies the literal into a string, so that the four helpers share a return type and the row can
// hold any of their results.
std::string RowDefaultSTRING(const char* value) { return value; }

// The same facts as SettingRow, but filled from the .inc. There is no number here; the position in
// the array takes its place when the two tables are compared index by index.
struct TableRow {
  const char* name;
  FlagType type;
  const char* category;
  // A string with its own storage, unlike the default in SettingRow, because it is computed while
  // the table is initialised. A char pointer would refer to a temporary that is gone after that
  // expression.
  std::string default_text;
  Range range;
  bool debug_only;
  const char* help;
};

// Vocabulary for the row macro below. It pastes the words of a row onto ROW_TYPE_ or ROW_ and the
// result is expanded again, so BOOL becomes ROW_TYPE_BOOL and then kBool. Words next to the paste
// operator are not expanded first, so a BOOL macro from some other header would not disturb this.
// A word without an entry here stays an unknown identifier and stops the build.
#define ROW_TYPE_BOOL kBool
#define ROW_TYPE_INT32 kInt32
#define ROW_TYPE_DOUBLE kDouble
#define ROW_TYPE_STRING kString
#define ROW_UNRANGED kNoRange
// Takes part in a paste that covers just the first word of its argument. A row's RANGE(0, 4) is
// one macro argument, since the comma is inside parentheses; pasting gives ROW_RANGE(0, 4), which
// is then expanded to MakeRange(0, 4). The unranged form works the same way without parentheses.
#define ROW_RANGE(min, max) MakeRange(min, max)
// The mark is spelled as a word in the rows, and these two lines turn it into the boolean that the
// debug_only column of the table above holds.
#define ROW_NORMAL false
#define ROW_DEBUG_ONLY true
// clang-format off
#define SORVANE_NATIVE_SCENE_SETTING(type, name, default_value, category, range, mark, \
                                     description)                                      \
  {#name, ROW_TYPE_##type, category, RowDefault##type(default_value), ROW_##range,     \
   ROW_##mark, description},
// clang-format on
const TableRow kTableRows[] = {
#include "capture/stores/native_scene_settings.inc"
};
#undef SORVANE_NATIVE_SCENE_SETTING

// Text of a setting's value read through its declaration in
// native_scene_settings.h, typed as the declaration says.
std::string StorageText(qel::cvar::Scalar<bool>& storage) {
  // The overload is chosen by the type in the declaration, which is the point of these functions.
  // They take non-const references, so no conversion between the storage types can happen, and an
  // integer setting declared as a double would end up in the double version, giving a different
  // text. The text form follows the registry's, so results can be compared with GetFlagByName.
  return storage.load() ? "true" : "false";
}
std::string StorageText(qel::cvar::Scalar<std::int32_t>& storage) {
  // Gives plain digits, with no decimals. The same setting read through the double overload would
  // show six of them, so even a zero gives away a wrong declaration: "0" against "0.000000".
  return std::to_string(storage.load());
}
std::string StorageText(qel::cvar::Scalar<double>& storage) {
  // Uses the formatter that also makes the expected defaults, so equal values give equal texts
  // down to the last decimal.
  return qel::cvar::FormatDouble(storage.load());
}
// Strings are kept in a Text and not in a Scalar, so the value comes from get() and needs no
// formatting.
std::string StorageText(qel::cvar::Text& storage) { return storage.get(); }

// Pairs a setting's name with a way to read it through its declaration. Settings of different
// types fit into one array because the typed access is hidden inside the function, which returns
// text in all cases.
struct DeclaredSetting {
  const char* name;
  // A function pointer, so the lambda that fills it may not capture. It names its setting directly
  // and reads it at the time of the call, which lets one entry be used before a set, after it and
  // after the reset.
  std::string (*read)();
};

// The second reading of the same rows takes only the name and ignores the other arguments. The
// first definition had to be removed before this, since a macro may not be redefined with a
// different body. Naming the setting through QEL_FLAG makes the build fail if the header has no
// declaration for a row.
#define SORVANE_NATIVE_SCENE_SETTING(type, name, default_value, category, range, mark, \
                                     description)                                      \
  {#name, [] { return StorageText(QEL_FLAG(name)); }},
// One entry per row, in the order of the .inc and therefore of the hand-written table. The tests
// rely on that order when they use one index for both arrays.
const DeclaredSetting kDeclaredSettings[] = {
#include "capture/stores/native_scene_settings.inc"
};
#undef SORVANE_NATIVE_SCENE_SETTING

// Compares the .inc with the hand-written table row by row and then checks that registration kept
// the order. The first test reaches the registered settings; this one looks at their source, so a
// difference can be placed either in the rows or in the step that registers them.
TEST(NativeSceneSettings, RowTableHoldsTheTableInRegistrationOrder) {
  // The loop uses one index for both arrays, so the sizes have to match before it starts. With a
  // row missing in either, the test stops here and does not read past the end of the shorter one.
  ASSERT_EQ(std::size(kTableRows), std::size(kSettings));
  for (std::size_t i = 0; i < std::size(kTableRows); ++i) {
    const TableRow& row = kTableRows[i];
    const SettingRow& expected = kSettings[i];
    SCOPED_TRACE(std::to_string(expected.number) + " " + expected.name);
    // The two names are separate literals with separate addresses, so the characters are compared.
    // The same holds for the category and the help text below, while default_text is a std::string
    // and can use plain equality.
    EXPECT_STREQ(row.name, expected.name);
    EXPECT_EQ(row.type, expected.type);
    EXPECT_STREQ(row.category, expected.category);
    EXPECT_EQ(row.default_text, expected.default_text);
    // Equal if both are empty or if both hold the same two limits. A row with a range on one side
    // and none on the other fails, even when the limits would never matter in practice.
    EXPECT_EQ(row.range, expected.range);
    EXPECT_EQ(row.debug_only, expected.debug_only);
    EXPECT_STREQ(row.help, expected.help);
  }

  // The registry holds them in the rows' order.
  std::vector<std::string> registered;
  {
    // The registry is walked directly here, not through a function that looks up one name, so its
    // mutex is taken for the walk. The surrounding braces release it right after, before the
    // comparison and its possible failure output.
    std::lock_guard lock(qel::cvar::RegistryMutex());
    for (const qel::cvar::FlagEntry& entry : qel::cvar::GetRegistry()) {
      // The registry can hold settings that are not from this table, so entries are filtered by
      // name and their relative order is kept. Other settings registered in between do not disturb
      // the check. Each entry is compared with up to 141 rows, which is cheap enough for a test.
      const bool in_table =
          std::any_of(std::begin(kTableRows), std::end(kTableRows),
                      [&](const TableRow& row) { return entry.name == row.name; });
      if (in_table) registered.push_back(entry.name);
    }
  }
  // Comparing whole lists catches more than the order. A row that was not registered is missing
  // from the first list, and one registered twice appears there twice; either makes the lists
  // differ.
  std::vector<std::string> rows;
  for (const TableRow& row : kTableRows) rows.push_back(row.name);
  EXPECT_EQ(registered, rows);
}

// A declaration typed unlike its definition still links (the return type is
// not part of the symbol) and reads the storage as the wrong type; each one
// must read what the registry holds, at the default and after a set.
TEST(NativeSceneSettings, DeclarationsReadTheRegisteredStorage) {
  // As in the test above, a common index is used, so a difference in size has to end the test
  // before the loop.
  ASSERT_EQ(std::size(kDeclaredSettings), std::size(kSettings));
  for (std::size_t i = 0; i < std::size(kDeclaredSettings); ++i) {
    const DeclaredSetting& setting = kDeclaredSettings[i];
    SCOPED_TRACE(setting.name);
    // Confirms that the index points to the same setting in both arrays, so that a failure further
    // down is about the declaration and not about a shifted row.
    EXPECT_STREQ(setting.name, kSettings[i].name);
    // The entry stays in use after the sets below, for its type, its limits and its default text.
    // A missing entry ends the test, since all of that would be read through null.
    const qel::cvar::FlagEntry* entry = qel::cvar::GetFlagInfo(setting.name);
    ASSERT_NE(entry, nullptr);
    // First comparison, before anything is changed: the text of the declared storage against the
    // registry's text for the same name.
    EXPECT_EQ(setting.read(), qel::cvar::GetFlagByName(setting.name));
    // This holds only if the tests that ran earlier in the process put their settings back, which
    // is why they end with a reset. A failure here for one setting alone may come from such a
    // leftover.
    EXPECT_EQ(setting.read(), entry->default_value);

    // Values to try, of which at least one must differ from the default after being stored. A set
    // that leaves the default in place would prove nothing, because the storage already matched it
    // above.
    std::vector<std::string> candidates;
    if (entry->type == kBool) {
      // One of the two is the default by necessity. For a setting that is true by default the
      // first attempt changes nothing and the loop goes on to "false".
      candidates = {"true", "false"};
    } else if (entry->type == kString) {
      // Any text will do as long as it is not the default, and none of the three string settings
      // has this one.
      candidates = {"x"};
    } else if (entry->constraints.max && entry->constraints.min) {
      // The limits are sure to be accepted, since ranges are inclusive, and they differ from each
      // other, so they cannot both be the default. The sun-shaft steps have a default of 64, which
      // is also their maximum; there the minimum of 8 is the value that makes the difference.
      candidates = {qel::cvar::FormatDouble(*entry->constraints.max),
                    qel::cvar::FormatDouble(*entry->constraints.min)};
      if (entry->type == kInt32) {
        // The limits are kept as doubles, and formatting them as such would give "64.000000". An
        // integer setting gets the plain digits "64" instead, so that the text has the form its
        // parser is given elsewhere.
        candidates = {std::to_string(static_cast<std::int64_t>(*entry->constraints.max)),
                      std::to_string(static_cast<std::int64_t>(*entry->constraints.min))};
      }
    } else {
      // Reached by the six numeric settings without a range. Both texts are valid for integers and
      // doubles, and as none of these settings defaults to 3, the first already makes the change.
      candidates = {"3", "7"};
    }
    // Declared outside the loop because the checks after it need the text of the last value that
    // was stored.
    std::string stored;
    for (const std::string& value : candidates) {
      // The candidates were chosen to be valid, so a refusal means the assumptions above no longer
      // fit this setting. The test ends there, and the setting keeps what it had at that moment.
      ASSERT_TRUE(qel::cvar::SetFlagByName(setting.name, value)) << value;
      // The text is read back and not taken from the candidate, because the default is in the
      // registry's own form. For a double, "3" becomes "3.000000"; comparing the raw text would
      // call even an unchanged value different.
      stored = qel::cvar::GetFlagByName(setting.name);
      // Stops at the first value that differs from the default, which leaves that value set for
      // the check of the storage below.
      if (stored != entry->default_value) break;
    }
    // Guards the test itself. If no candidate moved the setting, the next line would repeat the
    // comparison at the default and pass without showing that the declaration follows a change.
    EXPECT_NE(stored, entry->default_value);
    // The declared storage has to show the new value. This catches a declaration that reads
    // something which merely happened to match at the default.
    EXPECT_EQ(setting.read(), stored);
    // Puts the setting back for whatever runs next in the process, and the last line checks that
    // the reset reached the declared storage as well as the registry.
    qel::cvar::ResetToDefault(setting.name);
    EXPECT_EQ(setting.read(), entry->default_value);
  }
}

}  // namespace
