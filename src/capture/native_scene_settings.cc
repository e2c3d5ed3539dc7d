// The native scene's settings: whether the scene is drawn natively, its
// lighting and post effects, the takeover from the emulated output and the
// yields back to it, shadows and materials, scene items, cloth, motion
// smoothing, the caches, and diagnostics. The capture, the scene assembly,
// the native renderer and the application's key binds read them through
// QEL_DECLARE_* and the storage accessors.
//
// Registration order is part of the contract: the configuration writer walks
// the registry in order, so the definitions keep the order they have
// here, which interleaves the groups. Every one is hot-reloadable: a
// reader that needs work on a change (targets rebuilt, caches flushed) does
// it itself.

#include "capture/mesh_decode_cache.h"
#include "qel/core/cvar.h"

// Core scene switches.
QEL_DEFINE_BOOL(sorvane_native_render_scene, true, "Sorvane",
                "Render the game scene natively from the hooked MeshContext stream, replacing the "
                "emulated GPU output (requires sorvane_native_render). Hot-toggles live between "
                "the native and emulated renderers (F5).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Covers baked light alone; the dynamic cascades and the static sun map have their own switches.
// It leans on tex_revalidate too: a page decoded before the game composed it is picked up when its
// payload is fingerprinted again.
QEL_DEFINE_BOOL(sorvane_native_render_scene_lightmaps, true, "Sorvane",
                "Sample guest lightmap textures in the native scene renderer. The old 'lightpages "
                "decode black' finding is stale: in gameplay the composed atlas payloads are "
                "CPU-readable (offline-validated: lightmap x2 at the |uv2| unwrap reproduces the "
                "emulated baked sun/shadow/AO structure), and the texture payload revalidation "
                "re-decodes pages that were captured before composition.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Counting in 1080p pixels keeps the blur the same size relative to the screen: at 2160 output
// lines the default 9 becomes 18 pixels, at 720 it becomes 6.
QEL_DEFINE_DOUBLE(sorvane_menu_blur_sigma, 9.0, "Sorvane",
                  "Settings-menu backdrop gaussian sigma, in 1080p pixels (matches the menu "
                  "design's blur radius; scales with output resolution). Only used while the host "
                  "settings overlay is open.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The range ends at the last mode the text lists, so a new mode needs the bound raised with it.
// One integer selects one mode, so views 3 and 4 cannot be combined.
QEL_DEFINE_INT32(sorvane_native_render_scene_debug, 0, "Sorvane",
                 "Native scene debug: 0=normal, 1=clear only, 2=solid color per item, 3=limit to "
                 "20 items, 4=depth test disabled")
    .range(0, 4)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The range is contiguous and does not itself exclude 3, 5, 6 or 7. Storage grows with the count:
// 1920x1080 is 2,073,600 pixels, and four samples make that 8,294,400 stored samples per target.
QEL_DEFINE_INT32(sorvane_native_render_scene_msaa, 4, "Sorvane",
                 "MSAA sample count for the native scene (1 = off, 2/4/8). Distant thin geometry "
                 "(railings, wires) shimmers without it; mipmaps only fix texture aliasing. "
                 "Applies live: the scene pipeline family and MSAA targets rebuild on change.")
    .range(1, 8)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// A polarity held as a double, so its meaningful values are the two ends of the range. The
// opposite sign negates the tangent, and bumps lit from one side are shaded as if lit from the
// other.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_world_v2_tan_sign, 1.0, "Sorvane",
                  "World-shading v2: polarity relating the stored frame's cross(binormal, normal) "
                  "x handedness to the game's tangent (+1/-1). Calibrated against the emulated "
                  "reference; flips the kd sun-direction response if wrong.")
    .range(-1, 1)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Separate from dynobj_v2, so that world and dynamic objects can be compared one at a time. With
// one of them off, flat and mapped surfaces stand side by side in the same frame.
QEL_DEFINE_BOOL(sorvane_native_render_scene_world_v2, true, "Sorvane",
                "World-shading v2: per-pixel normal/detail/spec maps on the exact environment "
                "families (the game's own GetTangentLight kd + phong terms; v1 folded them to the "
                "flat-map constants). Off = the v1 flat response, for A/B comparison.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(sorvane_native_render_scene_dynobj_v2, true, "Sorvane",
                "Dynamicobject shading v2: per-pixel normal/detail/spec maps on the exact "
                "dynamicobject families (mapped world normal, the game's GetTangentLight kd and "
                "both phong spec variants; v1 folded them to the flat-map constants). Off = the "
                "v1 flat response, for A/B comparison.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Ambient occlusion.
QEL_DEFINE_BOOL(sorvane_native_render_scene_ssao, true, "Sorvane",
                "Screen-space ambient occlusion (GTAO) in the native renderer: soft contact "
                "shading where surfaces meet (under ledges, rails, vehicles, the skater). A post "
                "pass over the resolved scene depth, an enhancement beyond the original game's "
                "shading.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Being in world units, the darkened zone keeps its size on a surface and shrinks on screen with
// distance. The lower bound of 0.1 keeps the sampled area from having no size at all.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_ssao_radius, 0.8, "Sorvane",
                  "SSAO sample radius in world units. Larger radii darken bigger cavities but "
                  "read as wide soft pools around characters; small radii keep it to contact "
                  "shading.")
    .range(0.1, 8)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// After the tone curve, sun and ambient light are already summed, so brightness has to stand in
// for "lit by the sun". A pale surface in shade is therefore protected a little as well, and a
// dark one in the sun less.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_ssao_luma_protect, 1.2, "Sorvane",
                  "How strongly bright (sun-lit) surfaces resist SSAO darkening, a post-tonemap "
                  "approximation of ambient-only occlusion (direct sunlight is not occluded by "
                  "nearby geometry). 0 = AO applies uniformly regardless of lighting.")
    .range(0, 4)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Worked example: a half-open corner has visibility 0.5. The default exponent gives 0.5^1.4, about
// 0.38, against 0.5 at 1 and no darkening at 0. Fully open surfaces stay at 1 for every exponent,
// so raising it deepens corners without dimming open ground.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_ssao_intensity, 1.4, "Sorvane",
                  "SSAO strength: exponent on the linear visibility term (0 = invisible, 1 = "
                  "physical, >1 = accentuated).")
    .range(0, 4)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Half resolution halves both axes: for 1920x1080 the pass shades 960x540, or 518,400 pixels,
// against 2,073,600 at full size, which is where the factor of four comes from.
QEL_DEFINE_BOOL(sorvane_native_render_scene_ssao_full_res, false, "Sorvane",
                "Evaluate SSAO at full output resolution instead of half. Roughly 4x the GPU cost "
                "for a subtle sharpening of the smallest contact shadows; the depth-aware blur "
                "hides most of the difference.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Takes the place of the presented frame. Seeing the term without textures over it makes banding
// and halos easy to tell from surface detail while radius and intensity are tuned.
QEL_DEFINE_BOOL(sorvane_native_render_scene_ssao_debug, false, "Sorvane",
                "Replace the frame with the SSAO visibility term (tuning aid).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Screen-space reflections.
QEL_DEFINE_BOOL(sorvane_native_render_scene_ssr, false, "Sorvane",
                "Screen-space reflections on reflective glass and water: on-screen scenery "
                "reflected in real time where the original game shows only a static environment "
                "cube. Rays that miss (off-screen content, screen edges) fade back to the cube "
                "term. Requires the HDR scene intermediate. EXPERIMENTAL: off by default pending "
                "image-quality calibration (residual smearing/noise on some surfaces).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// An upper bound per ray, and the cost multiplies: half of 1920x1080 on each axis is 518,400 rays,
// so 48 taps come to at most about 24.9 million depth reads a frame. Fewer taps over the same
// distance means longer strides, which can step over a thin rail.
QEL_DEFINE_INT32(sorvane_native_render_scene_ssr_steps, 48, "Sorvane",
                 "SSR screen-space march taps per ray (half-res pass). More taps resolve thinner "
                 "reflected geometry at proportional GPU cost.")
    .range(8, 64)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The depth buffer holds front surfaces and no thickness, so one has to be assumed. At 1.0 a ray
// sample 0.6 units behind the visible surface is a hit, while one 1.5 units behind counts as
// passing underneath.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_ssr_thickness, 1.0, "Sorvane",
                  "SSR depth thickness (view units): how deep behind a visible surface a marching "
                  "ray still counts as a hit. Too small and rays tunnel through thin "
                  "ledges/rails; too large and reflections smear under overhangs.")
    .range(0.05, 8)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// A strength and not a switch: 0 gives the cube-only look, but the march itself is turned on and
// off by the ssr setting above.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_ssr_intensity, 1.0, "Sorvane",
                  "SSR composite strength over the material's cube reflection term (0 = "
                  "effectively off).")
    .range(0, 2)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Value 0, which the text leaves out, is the normal picture. View 4 tells which number to turn:
// yellow points at ssr_steps and red at ssr_thickness, while cyan means the reflected thing is
// off-screen and neither can bring it in.
QEL_DEFINE_INT32(sorvane_native_render_scene_ssr_debug, 0, "Sorvane",
                 "SSR debug view: 1 = raw ray color + confidence, 2 = reflection G-buffer "
                 "normals, 3 = reflectivity (red) x depth visibility (green), 4 = ray autopsy "
                 "(green = visibility reject, blue = degenerate, cyan = off-screen, magenta = "
                 "near plane, yellow = out of steps, red = too-thick crossings, white = hit x "
                 "confidence).")
    .range(0, 4)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// The VR enhanced-lighting preset.
QEL_DEFINE_BOOL(sorvane_vr_enhanced_lighting, true, "Sorvane VR",
                "Enhanced Lighting preset for VR: makes the existing HDR bloom, contact ambient "
                "occlusion, sun shafts and directional atmosphere more visible without enabling "
                "experimental SSR or changing game lighting/gameplay. Disable for the stock "
                "native-renderer look.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Starts from the effects' own settings, so a change to bloom_intensity, for instance, still
// counts under the preset. The default 0.7 stays short of the full preset at 1, and the bound of
// 1.5 leaves room for half as much again.
QEL_DEFINE_DOUBLE(sorvane_vr_enhanced_lighting_strength, 0.7, "Sorvane VR",
                  "Strength of the VR Enhanced Lighting preset. 0 keeps the underlying effect "
                  "cvars at their authored values; 1 applies the full preset. Values above 1 are "
                  "intentionally allowed for a stronger shader-pack look.")
    .range(0, 1.5)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// HDR intermediate and bloom.
QEL_DEFINE_BOOL(sorvane_native_render_scene_hdr, true, "Sorvane",
                "Render the 3D scene into a float (HDR) intermediate and apply the game's shared "
                "tone chain once in a host post pass, the basis for real bloom (and later HDR "
                "effects). With bloom off the output is equivalent to the classic in-material "
                "tonemap. Off = the classic path, for A/B parity checks.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Bloom must read brightness before the tone curve, hence the need for the HDR target. After the
// curve a lamp at 4.0 and a wall at 1.0 are both near white, and no threshold could tell them
// apart.
QEL_DEFINE_BOOL(sorvane_native_render_scene_bloom, true, "Sorvane",
                "Real bloom from the HDR scene: a downsample/upsample pyramid driven by "
                "pre-tonemap brightness (night lamps, neon, the sun and sky glow). Requires the "
                "HDR intermediate.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The default lies between two groups: sunlit surfaces end near 0.65, while lamps and sky glare
// stay above 0.85. A wall at 0.6 is 0.3 below it, well outside the 0.08 knee, and adds no glow; a
// lamp at 3.0 does. The range reaches 8 because values before the tone curve are not limited to 1.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_bloom_threshold, 0.9, "Sorvane",
                  "Bloom brightness threshold in pre-tonemap units (1.0 = the tone curve's "
                  "saturation point; 0.85 corresponds to ~97% display white). Sunlit surfaces sit "
                  "around 0.5-0.65 pre-tonemap; thresholds that reach them veil the whole daytime "
                  "frame in glow; near-clipped lamp cores, neon, sky glare and the sun stay above "
                  "0.85.")
    .range(0, 8)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Lets a surface that drifts across the threshold fade into the glow instead of popping. Keep it
// small beside the distance from the threshold to sunlit surfaces, 0.9 - 0.65 = 0.25 by default,
// or daylight walls start to bloom.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_bloom_knee, 0.08, "Sorvane",
                  "Bloom soft-knee width around the threshold (0 = hard cutoff).")
    .range(0, 2)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The levels add up before this scale applies: if five levels each carried brightness 1, their sum
// of 5 times 0.025 would add 0.125 to the scene. That is why the useful values are far below the
// upper bound of 2.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_bloom_intensity, 0.025, "Sorvane",
                  "Bloom strength: the pyramid's contribution added to the pre-tonemap scene (0 = "
                  "off; the pyramid accumulates ~5 levels, so small values are already visible "
                  "around bright lights).")
    .range(0, 2)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Four bytes a pixel against eight: at 1920x1080 with four samples, a color target takes about 33
// MB instead of 66 MB. The packed format has no alpha channel and no sign bit, so a pass that
// needs stored alpha or negative color cannot use it.
QEL_DEFINE_BOOL(sorvane_native_render_scene_hdr_packed, true, "Sorvane",
                "Use the packed R11G11B10 float format for the HDR scene targets instead of "
                "RGBA16F: halves the scene-pass color bandwidth (most of the HDR cost at high "
                "resolution + MSAA) at slightly lower precision in very dark gradients.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// These are views into the HDR post pass and so need hdr on. A view also wants its own effect
// enabled: bloom for 1, ssao for 3, shafts for 4 and haze for 5.
QEL_DEFINE_INT32(sorvane_native_render_scene_hdr_debug, 0, "Sorvane",
                 "HDR post debug: 0 = off, 1 = show the bloom term only, 2 = show the raw "
                 "pre-tonemap scene (clamped), 3 = show the fused SSAO multiplier plane, 4 = show "
                 "the sun-shaft plane only, 5 = show the directional haze term only.")
    .range(0, 5)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Volumetric sun shafts.
QEL_DEFINE_BOOL(sorvane_native_render_scene_shafts, true, "Sorvane",
                "Volumetric sun shafts: the air along each view ray is marched against the "
                "dynamic CSM atlas and the static world-shadow map, and the SHADOWED portion "
                "proportionally dims the light seen through it: dark crepuscular shafts cut by "
                "real shadow volumes (buildings, trees, underpasses) into the game's own sun "
                "glow. Fully lit air is untouched, so open scenes stay exactly as authored. "
                "Requires the HDR intermediate and this frame's shadow pass.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The effect takes light away: shaded air darkens what lies behind it, and lit air adds nothing.
// Too high a value therefore shows as murk toward the sun, not as glare.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_shafts_intensity, 0.6, "Sorvane",
                  "Sun-shaft strength: how strongly fully shadowed air dims the scene behind it, "
                  "scaled by the forward-scatter phase (at the default, fully shaded air dims "
                  "~30-50% at typical sun-facing angles and saturates looking straight at the "
                  "sun; 0 = off).")
    .range(0, 1.5)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_shafts_reach, 40.0, "Sorvane",
                  "Sun-shaft march reach (world units): how far in front of the camera the air is "
                  "sampled for sun visibility. Longer reaches pick up more distant shadow volumes "
                  "at coarser sampling for the same step count.")
    .range(5, 300)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The default is already the upper bound, so this can only be lowered. Density stays constant
// along shorter rays: with a reach of 40, a surface 10 units away gets 10/40 of 64, or 16 steps.
QEL_DEFINE_INT32(sorvane_native_render_scene_shafts_steps, 64, "Sorvane",
                 "Sun-shaft march step ceiling per pixel; rays shorter than the full reach take "
                 "proportionally fewer steps at the same per-meter density. More steps resolve "
                 "thinner shadow volumes at proportional GPU cost.")
    .range(8, 64)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The divisor applies to both axes, so the pixel count falls with its square: 1920x1080 at 4 is
// 480x270, or 129,600 pixels, a sixteenth of the frame. At 2 it is 518,400, four times the
// default's work.
QEL_DEFINE_INT32(sorvane_native_render_scene_shafts_res, 4, "Sorvane",
                 "Sun-shaft march resolution divisor (2 = half res, 4 = quarter res). The march "
                 "output is low frequency (jittered average under a tent blur) and upsamples "
                 "depth-aware, so higher divisors trade little quality for a proportional GPU "
                 "saving.")
    .range(2, 8)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// The lighting lab's sun override.
QEL_DEFINE_BOOL(sorvane_native_render_scene_sun_override, false, "Sorvane",
                "Lighting lab: replace the captured sun direction with the azimuth/elevation "
                "cvars. Every per-frame light transform is rebuilt around the new direction, so "
                "the dynamic CSM shadows, the static world-shadow map, material shadow receivers "
                "and the volumetric shafts all follow the moved sun. Baked lightmap shade and the "
                "sky dome's painted sun cannot move (game content), a tuning tool, not a "
                "time-of-day system.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Read only under sun_override. With 0 toward +Z and 90 toward +X, the horizontal direction is
// (sin, cos) in X and Z: the default 220 gives about (-0.64, -0.77), which is south-west.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_sun_azimuth, 220.0, "Sorvane",
                  "Overridden sun azimuth in degrees (compass heading the sun sits toward; 0 = +Z "
                  "north, 90 = +X east).")
    .range(0, 360)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// A shadow is height / tan(elevation) long: 1.43 times the caster's height at 35 degrees, about 29
// times at the lower bound of 2. The range stays off 0, where shadows become endless, and off 90,
// where the azimuth loses its meaning.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_sun_elevation, 35.0, "Sorvane",
                  "Overridden sun elevation in degrees above the horizon (low values = long "
                  "shadows and the most visible shafts).")
    .range(2, 88)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Directional haze.
QEL_DEFINE_BOOL(sorvane_native_render_scene_haze, true, "Sorvane",
                "Directional atmospheric haze: sun-scattered light added with view distance, "
                "strongest looking toward the sun, tinted by the frame's own fog color (so it "
                "tracks time of day and fades at night). Kept subtle; the game's authored sky and "
                "fog carry the base atmosphere, and additive terms read as extra fog quickly. "
                "Requires the HDR intermediate.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Added before the tone curve, so the same amount shows more in a dark view than in a bright one.
// The haze takes its tint from the frame's fog color, so this number sets the amount and not the
// hue.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_haze_intensity, 0.08, "Sorvane",
                  "Directional haze strength (pre-tonemap scale of the toward-the-sun scattering "
                  "excess; 0 = off).")
    .range(0, 2)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Follows 1 - exp(-density * distance). At the default, 40 units give 18%, 200 units 63% and 600
// units 95%. The upper bound of 0.05 reaches 63% after 20 units, which puts haze over the near
// scene as well.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_haze_density, 0.005, "Sorvane",
                  "Directional haze density per view unit: how quickly the scattering saturates "
                  "with distance (0.005 reaches ~63% at 200 units).")
    .range(0, 0.05)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// The graphics build-up showcase.
QEL_DEFINE_BOOL(sorvane_native_render_scene_showcase, false, "Sorvane",
                "Run the graphics build-up showcase: the screen snaps to black, flat clay "
                "geometry wipes in, the scene is rebuilt layer by layer (each layer revealed by a "
                "vertical split wiping across the screen with both sides rendered live), and the "
                "run closes by wiping back to black. The black bookends double as cut markers for "
                "screen recordings. Layer order and grouping come from "
                "sorvane_native_render_scene_showcase_order (edited in the F12 showcase setup "
                "window). Clears itself when the sequence finishes; set to false mid-run to "
                "cancel. Also on Ctrl+Shift+B by default (bind_sorvane_showcase). Layers whose "
                "feature is disabled (or unavailable without the HDR intermediate) are skipped.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The default has eight steps holding ten layers: "shadows+ao" is one wipe that reveals two, while
// "shadows,ao" would be two wipes. Because ssr is off by default, its step is skipped and seven
// wipes remain. Order has consequences: dyn stands before shadows because the shared shadow atlas
// would otherwise show a character's shadow before the character, and decals follow materials
// because they render on the full material look. A token written as "-ssr" keeps its place in the
// list for turning it back on later.
QEL_DEFINE_STRING(sorvane_native_render_scene_showcase_order,
                  "albedo,lighting,materials,decals,dyn,shadows+ao,ssr,vol+bloom", "Sorvane",
                  "Showcase layer order: comma-separated reveal steps, '+' joins layers into one "
                  "wipe, a '-' prefix disables a layer while keeping its position. Tokens: "
                  "albedo, lighting, materials, decals, dyn, shadows, ao, ssr, vol, bloom (the "
                  "run always starts from clay geometry, and a final full-render step is appended "
                  "when the list leaves layers unrevealed). decals (graffiti/paint art + macro "
                  "weathering; renders on the full material look, so place it after materials) "
                  "and dyn (dynamic entities: characters, props, cloth) HIDE their content until "
                  "revealed; left out or disabled, that content renders from clay onward as "
                  "usual. The CSM atlas is shared by both sides of the split, so a dyn step AFTER "
                  "shadows shows entity shadows before their owners; order dyn first. Example: "
                  "\"albedo,lighting,materials,decals,dyn,shadows+ao\".")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Together with the wipe time this sets the length of a recording: a layer step takes 3.0 + 2.5 =
// 5.5 s, so the seven steps left by default last 38.5 s, with the clay opening and black ending on
// top.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_showcase_hold, 2.5, "Sorvane",
                  "Showcase: seconds each build-up stage holds fullscreen between wipes.")
    .range(0, 30)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The lower bound is 0.2 where the hold's is 0: a hold may be empty, but a split that crosses the
// screen needs some duration to cross in.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_showcase_wipe, 3.0, "Sorvane",
                  "Showcase: seconds each split wipe takes to cross the screen.")
    .range(0.2, 30)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// The free camera.
QEL_DEFINE_BOOL(sorvane_native_render_scene_freecam, false, "Sorvane",
                "Detach the render camera from the game (drone / free-fly cam): WASD fly, E/Space "
                "up, Q/C down, arrow keys or right-mouse drag look, Z/X zoom, Shift fast, Ctrl "
                "slow. The game keeps simulating, but its main render camera is taken over "
                "(ViewCamera::SetViewMatrix override), so the game culls and submits the world "
                "around the flown pose itself. Also on the End key (bind_sorvane_freecam).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The keys multiply this base: at the default 8, Shift gives 32 and Ctrl 1.6 units per second. At
// the upper bound of 100, Shift reaches 400, which may outrun the world streaming around the flown
// pose.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_freecam_speed, 8.0, "Sorvane",
                  "Freecam base fly speed in world units (meters) per second. Shift = 4x, Ctrl = "
                  "0.2x.")
    .range(0.5, 100)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// A rate per second, so a turn takes the same time at different frame rates: 90 gives a full
// circle in 4 s, or 1.5 degrees per frame at 60 fps. Mouse drag is outside what this text covers.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_freecam_look_speed, 90.0, "Sorvane",
                  "Freecam arrow-key look rate in degrees per second.")
    .range(10, 360)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Has a say only while the freecam is engaged. The game keeps simulating in that mode, so without
// the block the same stick or key moves both the camera and the skater, and the scene being filmed
// changes with it.
QEL_DEFINE_BOOL(sorvane_native_render_scene_freecam_capture_input, true, "Sorvane",
                "While the freecam is engaged, keep keyboard/controller input away from the game "
                "so flying doesn't also steer the skater. Turn off to fly and play at the same "
                "time.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Replay of overlay draws.
QEL_DEFINE_BOOL(sorvane_native_render_scene_2d, true, "Sorvane",
                "Replay the game's 2D/QVO (Flash HUD) draws as a native overlay pass on top of "
                "the 3D scene")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// These arrows and beams belong to the world, so they are drawn in the scene pass and not with the
// HUD; turning off scene_2d leaves them in place.
QEL_DEFINE_BOOL(sorvane_native_render_scene_splines, true, "Sorvane",
                "Replay the game's in-world neon spline draws (waypoint arrows, marker beams; "
                "spline_darken/spline_default shaders) inside the native scene pass")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Two steps depend on each other: the object is marked in the stencil after the sky, and the edge
// pass later reads that mark. Anything that clears or reuses the stencil between the two would
// lose the outline.
QEL_DEFINE_BOOL(sorvane_native_render_scene_selection_outline, true, "Sorvane",
                "Replay the park-editor / object-mover selected-object outline: the game "
                "stencil-marks the selected object after the sky and a postfx edge-detect adds "
                "the blue contour (postfx_edgedetectstencil port)")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(sorvane_native_render_scene_quadlists, false, "Sorvane",
                "Render captured non-indexed quad-list draws. Off by default: every quad-list "
                "capture seen so far is a PARTICLE system (disjoint 2-4cm sprites), which renders "
                "as floating white squares without the game's sprite textures and blending.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Takeover budgets and gates.
QEL_DEFINE_INT32(sorvane_native_render_scene_mesh_decode_budget, 0, "Sorvane",
                 "Max INLINE mesh decodes per rendered frame (0 = unlimited). Only dynamic "
                 "payloads (skinned/cloth/ropa, whose buffers change every frame) decode inline "
                 "on the render thread; static world meshes and all textures decode "
                 "asynchronously on the prewarm workers.")
    .range(0, 100000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Zero means something different here than in mesh_decode_budget: there it lifts the limit, here
// it switches off the pass and the takeover gates. Eight milliseconds is about half of a 16.7 ms
// frame at 60 fps, a price that suits a short window and not the whole session.
QEL_DEFINE_INT32(sorvane_native_render_scene_warmup_budget_ms, 8, "Sorvane",
                 "Per-frame milliseconds of the post-takeover settle decode pass: after a loading "
                 "screen the native output takes over on the first substantial post-load scene "
                 "(the registration prewarm decoded the world behind the load), and for a short "
                 "window this budget mops up whatever prewarm missed while the draw path's miss "
                 "budgets are clamped; leftovers render white/skip for a frame instead of "
                 "freezing. 0 disables the takeover gates + settle pass entirely (legacy "
                 "immediate behavior, stale-scene flash and all).")
    .range(0, 1000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Counted in frames, so its length in time follows the frame rate: 900 frames are 15 s at 60 fps
// and 2.25 s at 400. Spending the full 8 ms in each of them adds up to 7.2 s of decoding before
// the cap ends the pass.
QEL_DEFINE_INT32(sorvane_native_render_scene_settle_max_frames, 900, "Sorvane",
                 "Hard cap on how far past takeover the settle pass may keep extending itself "
                 "(frames). Content that keeps failing revalidation (streamed payloads, old-map "
                 "items over reused arenas after a map change) otherwise re-defers work every "
                 "frame and holds the settle pass - and its full per-frame budget - open for the "
                 "rest of the session (the sticky ~80fps state). Past the cap the draw path's own "
                 "miss budgets take over. 0 = uncapped")
    .range(0, 100000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The test is "below", so 31 items still yield and 32 do not. The default lies well above the
// handful present during a fade-in and well below the 100 or more of real scenes; set above a
// scene's true count, it would hold the emulated output on screen.
QEL_DEFINE_INT32(sorvane_native_render_scene_warmup_min_items, 32, "Sorvane",
                 "Scene item count below which warmup keeps yielding to the emulated output: "
                 "right after the gameplay flip the capture holds only a handful of items while "
                 "the game is still fading in, and taking over then shows a black/empty world. "
                 "Every real gameplay scene measures 100+ items.")
    .range(0, 10000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Decoding this long holds the loading screen to at most 1000 / 32, about 31 fps. If the rest of a
// frame takes 5 ms, the last 3 s of a load hold about 81 frames of 37 ms and so about 2.6 s of
// decoding. That final stretch is why the budget is four times the one used after takeover.
QEL_DEFINE_INT32(sorvane_native_render_scene_prewarm_budget_ms, 32, "Sorvane",
                 "Per-frame milliseconds spent decoding freshly REGISTERED world meshes "
                 "(AddRenderInstance hook) and their textures while the loading screen is up; the "
                 "heavy lifting happens behind the load, so gameplay starts with hot caches and "
                 "takeover is immediate. The loading screen renders emulated at hundreds of fps, "
                 "so even 32 ms/frame keeps it ~30 fps; map-change loads register most of the "
                 "world in their FINAL seconds, so the drain rate in that window decides how much "
                 "pop-in survives into gameplay. 0 disables registration prewarm.")
    .range(0, 1000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// The photo flow.
QEL_DEFINE_BOOL(sorvane_native_render_scene_photo_yield, true, "Sorvane",
                "Yield to the emulated output while a photo-mission's photo editor (the FE "
                "PhotoSelect screen) is up. The editor's depth of field / saturation / brightness "
                "/ contrast / lens vignette are the game's own postfx chain, which native "
                "rendering suppresses; natively the photo showed the raw scene and the effect "
                "controls did nothing. The scene is frozen there, so emulated-path performance is "
                "fine. Detected by polling the FrontEndManager NIS push-state stack (plus the "
                "PhotoReplayController heartbeat as a backup).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The fallback behind photo_grab_native: it carries the grab when that setting is off or when its
// watchdog sees native frames stop. The readback is synchronous because the game's CPU reads the
// target from guest memory and would otherwise find it unfilled.
QEL_DEFINE_BOOL(sorvane_native_render_scene_photo_readback, true, "Sorvane",
                "While a photo flow is active (the photo-mission editor, or a few seconds after "
                "any TakePhoto), arm the SDK's forced small-resolve CPU readback "
                "(native_render_force_resolve_readback_max_length) and lift emulated-draw "
                "suppression. The game takes photos by CPU-reading a resolved 1152x640 PostFX "
                "screenshot target from guest memory (ScreenshotBackEnd::GrabScreenshot -> JPEG); "
                "photo missions keep the gameplay presence context so no readback path ever ran "
                "and the grabbed memory stayed all-zero; the final photo display and the saved "
                "photo were BLACK. Costs one synchronous readback per small resolve, photo-flow "
                "frames only.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The picture has to be in guest memory before the game encodes it, so it is refreshed on armed
// frames and not first at the shutter. Double buffering avoids waiting for the GPU, at the price
// of a copy slightly older than the newest frame. The size follows the game's target, 1152x640 or
// 737,280 pixels, and not the output resolution.
QEL_DEFINE_BOOL(sorvane_native_render_scene_photo_grab_native, true, "Sorvane",
                "Fulfill the photo grab NATIVELY while a photo flow is active: keep emulated-draw "
                "suppression ON (the 40-50 fps editor cost was the unsuppressed emulated pipeline "
                "rendering the whole scene + postfx at scaled res every armed frame, proven by "
                "the kFast run: zero readback drains, same fps) and instead downsample the native "
                "output to the game's 1152x640 screenshot target each armed frame, read it back "
                "(double-buffered, no GPU drain) and CPU-tile it big-endian into guest memory at "
                "0x04911000 where ScreenshotBackEnd::GrabScreenshot JPEG-encodes it. In the photo "
                "editor the native output IS the ported postfx chain result; in the plain "
                "TakePhoto window it is the plain frame, both the correct grab semantics. OFF = "
                "the emulated fallback: forced kFull resolve readbacks + suppression lifted for "
                "the whole window (sorvane_native_render_scene_photo_readback). If native frames "
                "stop mid-window (mode toggle, unexpected yield), the window watchdog flips to "
                "the emulated fallback by itself.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Concerns the finished card and not the editor before it. The game composes the card from the
// grabbed picture, so a black photo inside a well-drawn frame points at the grab settings, while a
// badly drawn frame points here.
QEL_DEFINE_BOOL(sorvane_native_render_scene_photo_display_yield, false, "Sorvane",
                "Yield the photo DISPLAY-CARD screen to the emulated output while the framed card "
                "is up. OFF (default) since the shutter burst: the game CPU-composes the framed "
                "card into the card texture at the grab (the burst makes its inputs real), and "
                "the native 2D replay samples that same texture; the display screen renders fully "
                "native. Turn ON as a safety hatch if the display screen misrenders natively.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// With photo_yield also on, as by default, this one wins and the yield stays idle; turning this
// off brings the yield back. The constants come from the game's own postfx draws, so those must
// still be issued, though suppressed, for the editor's sliders to have an effect.
QEL_DEFINE_BOOL(sorvane_native_render_scene_photo_native, true, "Sorvane",
                "Render the photo-mission photo editor NATIVELY, applying the game's own postfx "
                "chain (depth of field / saturation / brightness / contrast / lens vignette) as "
                "exact ucode ports (photo_fx.hlsl: visualfx -> DOF downsample -> "
                "tap9dofMotionBlur -> tap9dof -> uber -> fisheye) driven by the LIVE constants "
                "the game stages for its own (suppressed) postfx draws each frame. Takes "
                "precedence over sorvane_native_render_scene_photo_yield; if the pass captures "
                "are not yet fresh (first frames of the editor), the scene renders without the "
                "effects until they land. Known deltas: the motion-accumulation feed (see "
                "photo_native_accum), the bloom pyramid contribution (disabled in every editor "
                "capture), grade LUT served as identity, deck AO.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Sources 1 and 2 differ in whether the grade is already in the picture: 1 takes the scene before
// it, 2 the finished frame. The input enters at the first pass of the chain, so the choice carries
// through the later ones.
QEL_DEFINE_INT32(sorvane_native_render_scene_photo_native_accum, 0, "Sorvane",
                 "Source for the visualfx pass's quarter-res motion-accumulation input (the game "
                 "feeds a jitter-accumulated buffer natively unmodeled): 0 = black, 1 = "
                 "downsampled scene (pre-grade), 2 = downsampled final frame. Compare against the "
                 "emulated editor (F11 pair) and keep the match.")
    .range(0, 2)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Worked example for the red channel of view 2: a depth of 0.995 gives (1 - 0.995) * 100 = 0.5,
// depths of 0.99 or less saturate at 1, and 1.0 gives 0. Red thus spreads the last hundredth of
// the depth range, where the green and blue ramps alone would be hard to read.
QEL_DEFINE_INT32(sorvane_native_render_scene_photo_native_debug, 0, "Sorvane",
                 "Photo-editor native postfx DEBUG VIEW drawn instead of the chain's final "
                 "output: 1 = the visualfx CoC map (DoF blur amount; black = in focus, grey/white "
                 "= blurred), 2 = packed-depth reconstruction (red = near band "
                 "saturate((1-d)*100), green/blue = d fraction ramps; a flat screen here means "
                 "the native depth is not reaching the chain). 0 = off.")
    .range(0, 2)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Front-end modes.
QEL_DEFINE_BOOL(sorvane_native_render_scene_pause_native, true, "Sorvane",
                "Keep the NATIVE renderer active through the in-game pause menu instead of "
                "yielding to the emulated output. Pause is told apart from loading screens / the "
                "boot frontend by the world still submitting perspective scenes while the "
                "presence context reads 0 (loads and the frontend stop publishing within ~300 ms, "
                "which falls back to the yield path and its cache clears). Native pause also "
                "skips the pause-entry cache clears, so unpausing costs nothing.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Changes less than pause_native does: the cache clears and prewarm still run, and the presented
// pixels alone switch source. The picture is built from captured 2D draws, so it relies on the 2D
// replay.
QEL_DEFINE_BOOL(sorvane_native_render_scene_loading_native, true, "Sorvane",
                "Render post-startup loading screens natively, black backdrop plus the game's own "
                "captured 2D loading UI, instead of yielding to the emulated output. The "
                "loading-screen housekeeping (cache clears, registration prewarm, takeover "
                "arming) is unchanged; only the presented pixels switch source. The boot flow "
                "before the first gameplay stays emulated.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Lifts the first-gameplay condition from the menu and loading modes without replacing them, so
// their own switches still count during startup. Intro movies in the same stretch are decided by
// the two fmv settings.
QEL_DEFINE_BOOL(sorvane_native_render_scene_boot_native, true, "Sorvane",
                "Extend native rendering to the game startup flow (intro videos, boot frontend, "
                "the first load); i.e. drop the first-gameplay prerequisite from the native "
                "menu/loading modes, and render the pre-takeover boot frames as native "
                "2D-over-black instead of yielding. With this and the pause/loading modes on, the "
                "emulated GPU output is never presented.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Swapping the shader in place keeps the movie at its own point in the 2D order, so fades or text
// drawn after it still cover it. Drawn as a separate later pass, the video would hide them.
QEL_DEFINE_BOOL(sorvane_native_render_scene_fmv_native, true, "Sorvane",
                "Render FMVs natively: the movie player CPU-decodes VP6 into three YUV plane "
                "textures (VideoRenderer_KxTexture members, published per frame by the Render "
                "hook), and the captured movie quad (the QvoMovieIntegration stride-24 draw; "
                "through the plain 2D shader it rendered as an opaque black cover, its c8 is "
                "black) is substituted with the ps_yuv2d combine inside the 2D replay, "
                "order-faithful and at the quad's own geometry (windowed movies place exactly). "
                "When off (or the planes fail to publish), FMVs fall back to the emulated yield "
                "(sorvane_native_render_scene_fmv_yield).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The second choice after fmv_native; with both off, a movie has neither the substituted quad nor
// the emulated frame. The 0.5 s tail bridges the pauses between decoded frames: at 30 fps they
// come 33 ms apart, so one late frame does not flip the output back and forth.
QEL_DEFINE_BOOL(sorvane_native_render_scene_fmv_yield, true, "Sorvane",
                "Yield to the emulated output while an FMV is playing (intro logos, any kx::movie "
                "playback). The video frame is CPU-decoded into a texture and reaches the screen "
                "through the game's postfx chain + swap without any capturable 2D draw "
                "(F11-proven on the boot intro: 15 draws, all postfx passes + fade fills, none "
                "sampling the video), so the native path has nothing to replay; the emulated "
                "frame is complete and correct there, same class as the photo editor. Detected "
                "via the MovieDecoder::Decode heartbeat; native rendering resumes within 0.5 s of "
                "the last decoded frame.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Off, the native editor still depends on small emulated passes that compose the outfit textures.
// They run because their pitch is 512 or less, which mode-2 suppression lets through; a lower
// limit there would leave the outfits uncomposed.
QEL_DEFINE_BOOL(sorvane_native_render_scene_cas_yield, false, "Sorvane",
                "Yield to the emulated output while the create-a-skater editor (the CAS 'Edit "
                "Skater' screen) is up. OFF by default since the editor renders natively: the "
                "char-lighting capture understands the editor CAC compiles' shifted constant "
                "layout (see CaptureCharLighting's editor fam-2 retry), the texture-space "
                "composite passes (cac*_unwrapPS, pitch <= 512) execute under the pitch-selective "
                "suppression, and the ropa/palette VS layout is unchanged. Known native deltas: "
                "the deck's shift-recolor masks and the editor's own DOF chain are not modeled. "
                "Turn ON to get the exact emulated editor instead (photo-editor class; detected "
                "via FE push-state id 15 + the _nis shader heartbeat).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The portraits are drawn once, so a pass suppressed at that moment leaves its box empty. A
// surface of pitch 768 is the case in question: mode 2 drops it and mode 0 runs it, while one of
// pitch 512 runs under both. menu_rtt_scope decides for how much of the menu this holds.
QEL_DEFINE_BOOL(sorvane_native_render_scene_menu_rtt_passes, true, "Sorvane",
                "While a menu/pause/loading context (presence context 0) renders natively, drop "
                "native_render_suppress_mode to 0 (suppress framebuffer-sized passes ONLY) so the "
                "game's sub-framebuffer render-to-texture passes execute; the "
                "team-menu/skater-import skater portrait boxes are one-shot RTT passes at a "
                "surface pitch inside the mode-2 suppressed band (> 512, != 1024): under mode 2 "
                "they never ran and the boxes stayed empty. The visible frame stays fully native "
                "(framebuffer passes remain suppressed); this is the same "
                "execute-the-composition-passes-emulated class as lightmap pages and CAS outfit "
                "composition. Restored to the configured mode on the first gameplay frame. "
                "Menu-only cost: the midsize postfx-chain passes also execute there (mode 0 was "
                "the long-lived default before mode 2).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Example for 1: a stack of 0 and 56 holds known screens, so once 3 s have passed since an unknown
// one and the CAS heartbeat has gone stale, mode 2 returns. Pushing screen 15 adds an id outside
// the known list and opens the window at once; leaving it keeps the window open 3 s longer. Add an
// id to the known list only when its screen needs no portrait pass, since a wrong entry leaves a
// box empty.
QEL_DEFINE_INT32(sorvane_native_render_scene_menu_rtt_scope, 1, "Sorvane",
                 "When menu_rtt_passes is on, WHEN to hold suppress_mode at 0 during menus. 0 = "
                 "the whole menu context (pre-round behavior): the game's postfx chain then "
                 "executes emulated at 1152x640 x resolution scale EVERY menu frame: under the "
                 "pause menu that is the full world postfx, on FMV/title screens the movie "
                 "postfx, pacing the pipeline and fighting the native renderer for the GPU (the "
                 "menu sluggishness at a high fps counter). 1 = only inside a PORTRAIT WINDOW: "
                 "the FE push-state stack contains a screen not known steady-safe (known: 0 = FE "
                 "root, 56 = pause root, 24 = FMV, 17 = pause challenge map), OR an unsafe screen "
                 "was entered/left within the last 3 s (one-shot portrait RTT renders fire at "
                 "those transitions), OR the CAS heartbeat is fresh, OR the stack is unreadable; "
                 "everything unknown fails OPEN to mode 0. Outside the window menus run the "
                 "gameplay-proven mode-2 suppression (lightmap pages + <= 512 composites still "
                 "execute).")
    .range(0, 1)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Goes further than menu_rtt_passes: that one lowers the suppression mode and still holds back
// framebuffer passes, this one lifts suppression altogether. While it is on, the time saved by
// menu_rtt_scope is spent again.
QEL_DEFINE_BOOL(sorvane_native_render_scene_menu_unsuppress, false, "Sorvane",
                "ESCAPE HATCH, normally unnecessary: while a menu/pause/loading context (presence "
                "context 0) renders natively, temporarily clear "
                "native_render_suppress_emulated_draws so ALL emulated passes execute. The "
                "original motivation, the team-menu skater portrait boxes are one-shot "
                "render-to-texture passes that suppression left forever empty , is covered "
                "without this by the SDK's pitch-selective suppression "
                "(native_render_suppress_mode 2: surfaces <= 512 px wide, incl. the portrait "
                "cards, always execute). Turn on only if small offscreen composites are missing "
                "in menus despite that; costs the full emulated pipeline's GPU time during menus.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Draw recordings.
QEL_DEFINE_BOOL(sorvane_native_render_snapshot_all_draws, false, "Sorvane",
                "Record the draw stream on every recorded frame instead of 2 of every 60 (large "
                ".draws.bin; for targeted investigations)")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Dynamic shadows and their casters.
QEL_DEFINE_BOOL(sorvane_native_render_scene_shadows, true, "Sorvane",
                "Render the game's dynamic CSM shadows natively (skater, NPCs, movable props onto "
                "the world). Cascade matrices are captured per frame from the game's own material "
                "constants.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// A shared mesh cannot tell two NPCs apart, so distance between palettes does. A bank lying 0.3 m
// from one clone and 4 m from another goes to the first; one that lies 2 m from the nearest is
// refused, and no clone takes on a stranger's pose.
QEL_DEFINE_BOOL(sorvane_native_render_scene_caster_refresh_all, true, "Sorvane",
                "Perspective-bank palette refresh covers ALL caster-sourced skinned captures: "
                "skinned-published ROPA garments join the refresh pool (their exclusion left the "
                "player's tee/hair riding the ortho caster banks, whose fine animation runs ticks "
                "stale in bursts, the high-fps hair-off-the-head wedge / vanishing garment), and "
                "the refresh target is picked by palette identity (<1.5 m) across every "
                "caster-sourced clone instead of oldest-only (mesh-sharing NPC clones probed the "
                "wrong item, the guard refused, and the right clone stayed on its stale caster "
                "bank, the NPC blink). false = legacy oldest-only, non-ropa refresh.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The key includes the instance because one mesh can stand in several places under different
// light. Reused rows are at worst slightly old lighting on the right item, which shows far less
// than a change of draw path from one frame to the next.
QEL_DEFINE_BOOL(sorvane_native_render_scene_char_rows_inst, true, "Sorvane",
                "Per-(mesh,instance) fallback for the character-lighting capture: items whose "
                "capture failed to validate this frame reuse their own last validated rows. "
                "Covers instanced pieces and the player, which the single-instance mesh fallback "
                "and the LW entity cache both miss; without it hair flips between the blended "
                "sub-pass and the legacy opaque path on capture-failed frames (a frame-to-frame "
                "flicker whose rate scales with fps).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Auto multiplies: render scale 2 gives 1024-texel tiles, 3,145,728 texels over the three, and
// scale 3 gives 1536. The blur steps whole texels, so 512 set by hand at scale 3 makes the
// penumbra three times as wide as auto would.
QEL_DEFINE_INT32(sorvane_native_render_scene_shadow_tile, 0, "Sorvane",
                 "Shadow cascade tile resolution. The game's own atlas is three 512 tiles; the "
                 "blur steps raster texels (the game's tfetch offsets, which the emulated GPU "
                 "applies in scaled texels), so higher values sharpen both the silhouette and the "
                 "penumbra like the emulated baseline. 512 = the softer original-console look, "
                 "blocky up close. 0 = auto: 512 x the render resolution scale (the Resolution "
                 "Scale setting), matching the emulated renderer's shadow crispness at any render "
                 "resolution. Applies live: the atlas chain recreates on change.")
    .range(0, 4096)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Decided per piece and per frame, so a shirt can cast while the hat above it does not. A piece
// absent from the game's caster list this frame casts no dynamic shadow even though it is drawn.
QEL_DEFINE_BOOL(sorvane_native_render_scene_shadow_caster_parity, true, "Sorvane",
                "Character pieces cast dynamic shadows only when the game submitted them to its "
                "own shadow passes this frame (per-piece caster list; e.g. the CAS trucker hat "
                "never casts; natively casting it painted a hard brim band across the editor "
                "face). OFF = every published character piece casts (old behavior).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// The static sun-shadow map and soft shadows.
QEL_DEFINE_BOOL(sorvane_native_render_scene_shadow_static_casters, true, "Sorvane",
                "Native static sun-shadow map: render the STATIC world (buildings, trees, rails, "
                "placed props) into a separate camera-centered ortho depth map along the material "
                "sun, sampled by every lit surface in addition to the game's dynamic cascades. "
                "Live static shade on characters and props (which baked lightmaps cannot shade) "
                "and shadows that follow a moved sun; receivers keep the darker of baked and live "
                "shade rather than doubling.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Scales the static map's shade and leaves the dynamic cascades alone. Since receivers keep the
// darker of baked and live shade, lowering it shows mainly where the lightmap says lit and the
// live map says shaded.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_shadow_static_strength, 1.0, "Sorvane",
                  "How dark static-geometry shadows get (1 = the full dynamic-shadow clamp, 0 = "
                  "invisible). Applied at receive from the static sun map, so characters and "
                  "props keep full-strength shadows. Moderate values keep live static shade "
                  "believable where it disagrees with the baked lighting's own sun.")
    .range(0, 1)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Half-extents: the default covers 180 m on each side of the camera, with the mid cascade at 90 m
// and the inner at 30 m. The three grow together, so a larger reach coarsens the nearest shadows
// too unless shadow_static_size goes up with it.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_shadow_static_radius, 180.0, "Sorvane",
                  "Half-extent in meters of the static sun-shadow map's far cascade "
                  "(camera-centered; the mid and inner cascades cover 1/2 and 1/6 of this at 2x "
                  "and 6x the texel density). Larger reaches farther at lower texel density; the "
                  "term fades out at the outer edge.")
    .range(40, 600)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_INT32(sorvane_native_render_scene_shadow_static_size, 4096, "Sorvane",
                 "Static sun-shadow map resolution per cascade tile (the map is three tiles). At "
                 "the default radius the inner cascade gets ~1.5 cm texels, mid ~4 cm, far ~9 cm. "
                 "Applies live: the map recreates on change.")
    .range(1024, 8192)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The search comes first and yields a blocker distance, geometry turns that into a width, and
// pcss_max_m and pcss_min_texel bound the result. With this off, the four pcss values below have
// nothing to act on.
QEL_DEFINE_BOOL(sorvane_native_render_scene_shadow_pcss, true, "Sorvane",
                "Contact-hardening soft shadows (PCSS): a blocker search estimates the caster "
                "distance per pixel and the filter width follows the sun's angular size: crisp at "
                "the contact point, progressively softer with caster height. OFF = the game's "
                "fixed-width blurred atlas sampling.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Penumbra half-width is distance * tan(half the angle): at 2.5 degrees about 2.2 cm per meter, so
// a caster 10 m away softens an edge by 22 cm to either side. The real sun's 0.53 would give under
// 5 cm.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_shadow_pcss_sun_deg, 2.5, "Sorvane",
                  "Sun angular diameter in degrees for the PCSS penumbra (the real sun is ~0.53; "
                  "larger reads softer).")
    .range(0.1, 8)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// At the default sun angle the 0.8 m cap is reached for casters about 37 m away, and taller ones
// get no softer. A wider sun reaches it sooner: at 5 degrees, from about 18 m.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_shadow_pcss_max_m, 0.8, "Sorvane",
                  "Maximum PCSS penumbra half-width in meters (caps how soft very tall casters "
                  "can get).")
    .range(0.05, 5)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Has to stay at or above pcss_max_m; the default 2.5 leaves ample room over 0.8. The two ranges
// do not enforce this: a penumbra of 4 with a search of 2.5 lies inside both, yet blockers that
// should soften the outer edge are not found.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_shadow_pcss_blocker_m, 2.5, "Sorvane",
                  "PCSS blocker-search radius in meters. Must be at least the max penumbra for "
                  "distant casters to soften fully; larger values let unrelated nearby casters "
                  "soften edges they should not.")
    .range(0.1, 8)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Close to the contact point the computed width goes toward zero, and a single hard sample would
// show the texel grid; this floor keeps some filtering there. Being in texels, it covers less
// ground as the shadow tiles get larger.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_shadow_pcss_min_texel, 1.0, "Sorvane",
                  "Minimum PCSS filter radius in physical atlas texels (keeps fully hardened "
                  "edges filtered).")
    .range(0, 4)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Compare it with the texel size: 8 cm is more than five of the inner cascade's 1.5 cm texels but
// slightly less than one of the far cascade's 8.8 cm. A larger radius or a smaller map size makes
// texels coarser, so acne may return in the distance first.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_shadow_static_bias, 0.08, "Sorvane",
                  "Static sun-shadow receiver bias in METERS; static geometry is its own caster, "
                  "so its surfaces compare against their own map depth. Slope-scaled: grazing sun "
                  "angles get up to several times this. Raise on acne (stipple on sunlit "
                  "ground/walls), lower if static shadows visibly detach from their casters.")
    .range(0, 0.5)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Adds to the bias above and does not replace it: 0.08 there and 0.02 here compare at 0.10 m on
// Vulkan and still at 0.08 elsewhere. At 0 both backends use the same bias.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_shadow_static_bias_vk, 0.0, "Sorvane",
                  "Additional static sun-shadow receiver bias in METERS applied on the Vulkan "
                  "backend only (a tuning margin for backend shader-toolchain rounding "
                  "differences; raise only if acne appears on Vulkan specifically).")
    .range(0, 0.5)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Character shadow taps.
QEL_DEFINE_BOOL(sorvane_native_render_scene_char_shadow_exact, true, "Sorvane",
                "Characters sample the CSM atlas with the game's own math: per-cascade receive "
                "biases captured from the character PS banks and NINE point taps at +-1 "
                "game-texel averaged /9 (cacstamp_skin_nisPS ucode port). OFF = the legacy single "
                "bilinear tap + coverage term.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Reflective glass.
QEL_DEFINE_INT32(sorvane_native_render_scene_refl_mode, 0, "Sorvane",
                 "Reflective glass debug: 0 normal, 1 cube term off, 2 cube at the absolute LOD "
                 "in refl_lod, 3 flat normal (no normal-map perturb), 4 visualize the cube sample "
                 "only, 5 body only (no spec, no cube), 6 normal-map LOD bias from the slider.")
    .range(0, 6)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// One number with two meanings, so look at refl_mode first: under mode 2 a 0 asks for the sharpest
// cube mip, under mode 0 it means no extra bias. Each whole step up halves the mip's width, so +2
// turns a lookup in a 256-texel face into one at 64 texels.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_refl_lod, 0.0, "Sorvane",
                  "Reflective glass debug: mode 2 = absolute cube mip level; other modes = EXTRA "
                  "LOD bias on top of the automatic 640p-parity bias.")
    .range(-4, 12)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The default is 9/255. An 8-bit value of 132 unpacked as 2 * 132 / 255 - 1 gives exactly that,
// and 132 is what BC1's 5-bit 16 expands to, so a nominally flat detail texel still tilts the
// normal a little.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_refl_bias_x, 0.035294, "Sorvane",
                  "Reflective glass: constant tangent-X (horizontal) normal tilt added to the "
                  "normal-map sample (= the detail constant's hardware-BC1 fold).")
    .range(-0.2, 0.2)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Differs from the X tilt because BC1 stores green in 6 bits: 32 expands to 130, and 2 * 130 / 255
// - 1 is 5/255, or 0.019608. The two defaults form a pair and should be changed together.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_refl_bias_y, 0.019608, "Sorvane",
                  "Reflective glass: constant binormal-Y (vertical) normal tilt added to the "
                  "normal-map sample (= the detail constant's hardware-BC1 fold).")
    .range(-0.2, 0.2)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// While this is on, as by default, moving the refl_bias_x and refl_bias_y sliders shows nothing on
// a material whose detail texture yields a tilt. Turn it off before tuning them by hand.
QEL_DEFINE_BOOL(sorvane_native_render_scene_refl_bias_auto, true, "Sorvane",
                "Derive the reflective-glass normal tilt from each material's own detail texture "
                "(hardware-exact BC1 decode of its constant color) instead of the refl_bias_x/y "
                "values. The sliders remain the fallback/override with auto off.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Material layers.
QEL_DEFINE_BOOL(sorvane_native_render_scene_macro, true, "Sorvane",
                "Apply the macrooverlay grime/crack multiply on world materials")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// ApplyMaterialClass sets the decal flag for text that starts with "environment.decal", so
// tileable decals carry it too. The macro overlay above is a separate multiply with its own
// switch.
QEL_DEFINE_BOOL(sorvane_native_render_scene_decals, true, "Sorvane",
                "Composite environment.decal art (graffiti/paint) over base diffuse")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Blended surfaces mix with what is already in the target, so they need a sub-pass after the
// opaque draws. Off, the items are left out and not drawn solid, so fences and panes disappear.
QEL_DEFINE_BOOL(sorvane_native_render_scene_transparents, true, "Sorvane",
                "Draw environment.transparent items (mist/glass/fences) in the alpha-blended "
                "sub-pass")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Item publication and the VorozeRerev entity paths.
QEL_DEFINE_BOOL(sorvane_native_render_scene_world_items, true, "Sorvane",
                "Publish world sort-list items (static geometry)")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Decides whether the fade is honored; lw_fade below decides where an NPC's or vehicle's alpha
// comes from. An entity at alpha 0 is still submitted and posed, so it must count as present but
// invisible and not as missing.
QEL_DEFINE_BOOL(sorvane_native_render_scene_entity_fade, true, "Sorvane",
                "Honor the game's per-entity spawn/distance fade: VorozeRerev pres entities "
                "(NPCs, traffic vehicles) publish an opacity that every character-family PS "
                "writes as output alpha (peds c21.x, defaultcharacter c13.x, cacstamp c22.x, "
                "vehicle body c20.x). The game submits their draws at alpha 0 through the whole "
                "spawn settle (the physics drop) and ramps alpha up afterwards / by distance. Off "
                "= the old behavior: entities render fully opaque from their first draw (mid-air "
                "spawn pop, early distant pop-in).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The counterpart of world_items above. Turning off one of the two splits the scene into its
// static and moving halves, a quick way to learn which side published a wrong item.
QEL_DEFINE_BOOL(sorvane_native_render_scene_dynamic_items, true, "Sorvane",
                "Publish dynamic entities (characters, props, cloth)")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// A captured row has to be matched to its entity afterwards, and clones of one mesh can be
// confused: an NPC at alpha 1 that takes the 0 of one still spawning vanishes for a frame. Reading
// through the MeshContext needs no such match.
QEL_DEFINE_BOOL(sorvane_native_render_scene_lw_fade, true, "Sorvane",
                "Serve VorozeRerev NPC/vehicle fade alpha from the entity itself (entity+528 via "
                "the LW entity store, mapped per MeshContext) instead of the per-draw captured "
                "constant row. The captured row is a per-draw inference: capture races serve "
                "alpha=1 (opaque mid-air spawns, no fade-in) or a clone's foreign row (one-frame "
                "invisibility blinks). Off = the pre-store captured-row behavior.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Two conditions bound it: the entity must still be alive, so a despawned NPC leaves no ghost, and
// the copy lasts two frames at most. A gap of one or two frames is hidden; in a gap of three, the
// last frame still shows.
QEL_DEFINE_BOOL(sorvane_native_render_scene_lw_gap_fill, true, "Sorvane",
                "Republish a VorozeRerev NPC for up to 2 frames when its MeshContext drops out of "
                "the submit records while the entity is still alive (the 1-3 frame publish GAPs: "
                "an in-view NPC vanishing for a frame reads as a blink/teleport). Off = gaps "
                "render as-is.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Smoothing blends successive poses in a ring, so a ring that changes owner blends two places:
// clones at 0 m and 10 m would pass through 5 m, seen as a slide. A key that stays with the
// instance keeps its history whole when the sort order changes.
QEL_DEFINE_BOOL(sorvane_native_render_scene_lw_identity, true, "Sorvane",
                "Key VorozeRerev entities' pose-smoothing rings by their MeshContext (the game's "
                "own per-instance identity) instead of (mesh, occurrence) pairing. Same-mesh "
                "clone reshuffles in the sort lists can then never mispair a ring (the NPC/prop "
                "teleport-slide class). Off = the positional re-pair heuristics alone.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Cloth.
QEL_DEFINE_BOOL(sorvane_native_render_scene_ropa_inline, false, "Sorvane",
                "Decode CPU-cloth (ROPA) garment VBs inline on the render thread instead of the "
                "worker jobs. Measured 4.3ms avg per garment decode (committed-resource "
                "allocation dominates) AND it does not address the jelly; the mismatch is the "
                "cloth shape having no place on the interpolation play clock, not decode latency. "
                "Kept for experiments only.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Body and cloth have to be sampled at the same play time. With shapes at 0 and 16.7 ms and the
// clock at 5 ms, the cloth takes about 0.3 of the newer shape; without the lerp it already shows
// all of it while the body is still on the way. ropa_boxcar below picks the kernel.
QEL_DEFINE_BOOL(sorvane_native_render_scene_ropa_blend, true, "Sorvane",
                "Lerp CPU-cloth shape generations onto the motion-smoothing play clock at draw "
                "time (pose<->shape pairing via the interp ring); the stepped shape against the "
                "interpolated body was the tee jelly/clip-through, worse at LOWER fps. OFF = "
                "newest decode (old behavior).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// The 2D overlay's textures.
QEL_DEFINE_INT32(sorvane_native_render_scene_2d_async_px, 1, "Sorvane",
                 "Pixel-count threshold above which 2D/HUD texture decodes are ELIGIBLE for the "
                 "words-miss decode workers. Eligible decodes (first sightings and content "
                 "changes alike) still run INLINE while the per-frame inline budget (4 ms; "
                 "fullscreen-class art gets double) lasts; the run-copy untiler made even "
                 "1280x720 sub-millisecond, and the old always-async policy made every QVO "
                 "re-raster (NEW address = new key = first sighting) skip its quad for the 1-3 "
                 "worker frames: menu elements and fullscreen backdrops visibly BLINKED through "
                 "animations. The workers are the burst-overflow valve: past the budget, first "
                 "sightings skip 1-3 frames and content changes serve the stale decode until the "
                 "commit. 0 = everything inline unconditionally; larger values exempt small art "
                 "from async eligibility entirely.")
    .range(0, 16777216)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Depends on magnification: at 1.25x or less it does nothing, from 2x on it applies in full, with
// a ramp between. A 64-texel tile shown 128 pixels wide gets all of it, while glyphs sampled at 8
// texels per pixel are minified and get none.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_2d_sharp, 0.0, "Sorvane",
                  "Sharp-magnification amount for the 2D/HUD overlay (0 = plain bilinear, up to "
                  "2). Much of the QVO (Flash) HUD samples cached-bitmap tiles whose texel count "
                  "equals their 720p display size (score digits, gauge ring, compass; measured "
                  "density 1.0 in the 2D draw stream) while text batches sample 512x512 glyph "
                  "atlases at 8-10 texels/pixel; at 2-3x output scales the tiles blur under "
                  "bilinear while atlas text stays crisp; the same on console/emulated, the "
                  "content is simply 720p. Catmull-Rom + clamped unsharp mask where the fetch is "
                  "magnified (>1.25x), ramped to full by 2x; minified/1:1 fetches untouched. "
                  "DEFAULT 0 (off): sharpened ramps read worse than the soft bilinear; the honest "
                  "fix is higher-res source pixels (QVO cache-tile rasterization scale), not "
                  "edge-contrast synthesis.")
    .range(0, 2)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Cloth.
QEL_DEFINE_BOOL(sorvane_native_render_scene_ropa_boxcar, true, "Sorvane",
                "Blend CPU-cloth shape generations through the SAME 8-tap boxcar kernel the body "
                "bones/garment world are filtered with (see smooth_camera_filter_ms) instead of a "
                "plain 2-generation lerp. The plain lerp reconstructs the 60Hz limb signal "
                "SHARPLY while the boxcar rounds the body ~a window; the cloth led the body "
                "through every direction change by an excursion that scales with the guest period "
                "(the residual tee jelly after the blend fix). OFF = plain bracketing lerp (for "
                "A/B).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Moves which shape is paired with a pose, whereas ropa_delay moves when a shape is decoded. At 60
// poses a second one step is about 16.7 ms. The ring cannot hold a pose that has not been
// published yet, so a positive shift runs out of fresher shapes at its new end.
QEL_DEFINE_INT32(sorvane_native_render_scene_ropa_bias, 0, "Sorvane",
                 "Shift the ROPA pose<->shape pairing by N ring poses (+ = fresher shape, - = "
                 "older), a live trim for any residual constant drape lag/lead while skating. 0 = "
                 "the paired generation.")
    .range(-2, 2)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Counts guest frames and not rendered ones: at 60 guest frames a second, 2 is about 33 ms at
// whatever display rate. It can hold a shape back but not bring it forward. Its effect combines
// with ropa_bias, so leave one at 0 while trying the other.
QEL_DEFINE_INT32(sorvane_native_render_scene_ropa_delay, 0, "Sorvane",
                 "Delay CPU-cloth VB snapshots by N guest frames before the worker decode, "
                 "phase-aligning the cloth SHAPE with the motion-smoothing play clock the body "
                 "renders on (~2 periods behind now). Without it the drape is ~2 frames AHEAD of "
                 "the rendered body; it hangs where the body WILL be and leads it through "
                 "direction changes (the tee jelly / clip-through-torso). DEFAULT 0: in practice "
                 "the garment LAGGED, and delay made it worse; the phase model was backwards. "
                 "Kept for experiments.")
    .range(0, 4)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Traces.
QEL_DEFINE_STRING(sorvane_native_render_scene_trace_mesh, "", "Sorvane",
                  "Hex guest mesh address to trace end-to-end through the texture pipeline "
                  "('tex-trace:' log lines): per-frame served objects + content fingerprints (on "
                  "change), every slot resolve decision (direct/sticky/hold/near-black/white), "
                  "every payload/words poll verdict, and every worker commit touching the mesh's "
                  "objects. Empty = off.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The value is the whole fetch word with its flags; a bare base address is a different number
// wherever a flag is set. An element rasterized again at a new address gets a new word, so the
// trace follows one placement and not the element itself.
QEL_DEFINE_STRING(sorvane_native_render_scene_trace_2d, "", "Sorvane",
                  "Hex fetch word 1 (base|flags) of a 2D overlay texture to trace through the 2D "
                  "resolver ('2d-trace:' log lines): per-resolve entry state, liveness probe "
                  "results and the serve/heal route taken, plus the worker commits for its words "
                  "key. Empty = off.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Texture and mesh caches and their validation.
QEL_DEFINE_INT32(sorvane_native_render_scene_detail_hold, 240, "Sorvane",
                 "Frames an item slot keeps serving its previous HIGHER-resolution texture after "
                 "the game's material-detail system rebinds a strictly smaller one (streaming "
                 "pressure flaps a nearby mesh's DT material to its UN variant for ~0.5 s and "
                 "back, the visible 'different texture set' flash; the detailed decode is still "
                 "cached host-side, so the flap can be invisible). A downgrade that persists past "
                 "the hold is adopted (a real demote as you leave the area). 0 = serve the guest "
                 "binding verbatim (the console's own detail pop).")
    .range(0, 2000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// A pressure level more than a hard ceiling: beyond it the oldest entries go first, but the idle
// guard, though shortened, still protects those in recent use. With the mesh budget below, the
// defaults come to 2304 MB of GPU memory.
QEL_DEFINE_INT32(sorvane_native_render_scene_tex_store_mb, 1280, "Sorvane",
                 "Texture content-store GPU byte budget in MB. The store is count-capped, but "
                 "per-entry sizes differ per map and the idle guards keep a superseded map's "
                 "working set resident for minutes after a switch; over this budget the LRU "
                 "drains oldest-first with a shortened idle guard so VRAM does not accumulate "
                 "across map changes.")
    .range(256, 16384)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Kept apart from the texture budget, so a map heavy in geometry does not push out textures, nor
// the reverse. An evicted mesh has to be decoded again when it returns, so a budget below the
// working set turns into repeated decoding.
QEL_DEFINE_INT32(sorvane_native_render_scene_mesh_store_mb, 1024, "Sorvane",
                 "Mesh cache GPU byte budget in MB (vertex + index buffers of cached decodes). "
                 "Same byte-pressure LRU behavior as the texture-store budget.")
    .range(256, 16384)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Belongs with the camera smoothing: a 50 ms filter puts the drawn camera about 25 ms behind, and
// in a pan of 90 degrees a second that is 2.25 degrees of view the guest has already culled.
// Dropping visible but unsubmitted items at once keeps an old LOD from being drawn over its
// successor.
QEL_DEFINE_BOOL(sorvane_native_render_scene_retain_offscreen, true, "Sorvane",
                "Keep recently seen static items in the scene while the game view-culls them: the "
                "re-timed (smoothed) render camera trails the guest pose by up to the filter "
                "window, so items leaving the guest frustum were visibly torn down right at the "
                "screen edges during pans/traversal. Items the guest frustum can see but stopped "
                "submitting (LOD switch, despawn) drop immediately.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The interval bounds how long an outdated page stays on screen: 16 frames are about 267 ms at 60
// fps and 40 ms at 400. Comparing fingerprints first means an unchanged page costs a hash and no
// decode or upload.
QEL_DEFINE_BOOL(sorvane_native_render_scene_tex_revalidate, true, "Sorvane",
                "Re-fingerprint cached texture payloads every 16 frames and re-decode on change "
                "(heals late-composed lightmap pages)")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The final palette is the one to test, because refreshes and smoothing can still change the bones
// before the draw. A vetoed item is missing for that frame, which is less visible than a ribbon
// stretched across the screen.
QEL_DEFINE_BOOL(sorvane_native_render_scene_stretch_guard, true, "Sorvane",
                "Draw-time stretch veto: skin cached sample verts of each skinned mesh's "
                "GPU-resident decode with the final palette every frame; wider than bind size = "
                "the 1-frame mangled-ribbon flash; skip the item's draws (blink)")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Dumps.
QEL_DEFINE_BOOL(sorvane_native_render_scene_stretch_guard_dump, false, "Sorvane",
                "On a stretch veto, dump the full bone palette and probe verts to "
                "logs/stretch_*.txt (first 6 trips) for offline diagnosis of which rows are junk")
    .debug_only()
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Limited to textures that came without a mip chain, which are the pages the game composes at run
// time and so the ones whose decode can come too early. It writes a file for each of them, so it
// suits a short run.
QEL_DEFINE_BOOL(sorvane_native_render_scene_lm_dump, false, "Sorvane",
                "Diagnostic: dump the decoded mip 0 of every generated-mip (no-chain composed "
                "page) texture to native_texture_dumps/ as raw RGBA for offline diffing against "
                "the gsnap decode")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Texture and mesh caches and their validation.
QEL_DEFINE_BOOL(sorvane_native_render_scene_backface_cull, true, "Sorvane",
                "Backface-cull world env materials like the game does: the material XMLs set "
                "CULLMODE=FRONT on every environment family (banners calibrated game-kept faces = "
                "our D3D12 BACK faces -> CULL_FRONT). CULL_NONE stacked hidden faces into the "
                "frame: double glass panes + interior wall faces behind the translucent canopy "
                "glass = the too-bright slope / too-dark awning deltas. Trees/alphatest (fams "
                "7/9/10) and mirrored instances stay uncull(ed).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Streaming can put another mesh at an address the cache already knows, so a matching address does
// not prove the decode is current; the fingerprint does. Off, the old geometry would go on being
// drawn for the new item.
QEL_DEFINE_BOOL(sorvane_native_render_scene_mesh_revalidate, true, "Sorvane",
                "Re-decode cached meshes when their payload fingerprint changes (streaming arena "
                "reuse; also picks up CPU-animated buffers)")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Track log.
QEL_DEFINE_BOOL(sorvane_native_render_scene_char_track, false, "Sorvane",
                "Per-frame diagnostic log line tracking the main character's body and ropa "
                "garment through the motion-smoothing pipeline: pre/post-interp reference "
                "positions, ring state, ingest/reset/claim events, resolved mode, shape-kernel "
                "state, and the garment<->body offset. Heavy (one line per rendered frame), for "
                "artifact diagnosis runs.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Camera re-timing.
QEL_DEFINE_BOOL(sorvane_native_render_scene_smooth_camera, true, "Sorvane",
                "Re-time the camera on the host clock: the guest publishes new camera poses on "
                "its own sim tick (~170-240 Hz, irregular: measured streaks of 10 rendered frames "
                "on one pose at 400 fps), which reads as the world juddering/skipping while "
                "panning. Interpolates between the last two distinct guest poses, one "
                "sim-interval behind (a few ms of added camera latency, no overshoot). "
                "Teleports/cuts snap.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// An average over whole periods cancels the ripple: 50 ms covers exactly three periods of 16.7 ms,
// whereas 40 ms covers 2.4 and leaves a remainder. A centered window needs poses from 25 ms after
// the playback point, hence the latency. ropa_boxcar filters cloth with the same kernel, so body
// and garment stay in step when this changes.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_smooth_camera_filter_ms, 50.0, "Sorvane",
                  "Boxcar filter window (ms) applied to the smoothed camera pose, centered on the "
                  "playback point. The game's camera pose VALUES advance in 60 Hz-quantized lumps "
                  "at high render rates (measured: +-2.2 deg off a constant-rate stick pan, "
                  "velocity CV 0.84); 50 ms = three 60 Hz periods nulls the quantization at any "
                  "render rate (measured 185 -> 7 deg/s rms frame-to-frame velocity jitter) for "
                  "~25 ms extra camera latency. 0 = off (raw sample interpolation).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Synthetic pans and bone signals.
QEL_DEFINE_INT32(sorvane_native_render_scene_synthetic_pan, 0, "Sorvane",
                 "Synthetic constant-rate camera pan (judder isolation): 0 = off, 1 = time-based "
                 "at scene build, 2 = fixed angle step per frame, 3 = synthetic samples through "
                 "the camera smoother.")
    .debug_only()
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// At 90 a full turn takes 4 s, or 1.5 degrees per frame at 60 fps. The motion is known in advance,
// so unevenness on screen comes from timing in the renderer and not from the stick or the guest's
// camera.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_synthetic_pan_rate, 90.0, "Sorvane",
                  "Synthetic pan rate in degrees/second")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Together with the rate this sets the period: an amplitude of 30 at 90 degrees a second takes 60
// / 90 = 0.67 s from one end to the other and 1.33 s for a full cycle. A small amplitude stays
// inside what the game has submitted, so the sweep needed for the full circle can be skipped.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_synthetic_pan_amp, 0.0, "Sorvane",
                  "Synthetic pan amplitude in degrees: 0 = continuous full 360 rotation (sweep "
                  "the REAL camera around once with the stick after engaging; the probe "
                  "accumulates a union of every static item the game submits, filling in the full "
                  "surround); > 0 = triangle-wave +-amp around the engage heading.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The value is the length of one window, not the wait before it. Windows open at about 30, 120 and
// 210 s after the native scene comes up, and then no more are armed; a length of 90 or more would
// run into the next one.
QEL_DEFINE_DOUBLE(sorvane_native_render_scene_bonesig_auto, 0.0, "Sorvane",
                  "Auto-arm bone-signal recordings of this many seconds (entity-pose diagnosis, "
                  "same output as the F12 button): first window ~30 s after the native scene "
                  "comes up, re-armed every 90 s, 3 windows max. 0 = off.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Draw order and mips.
QEL_DEFINE_BOOL(sorvane_native_render_scene_sort_opaque, true, "Sorvane",
                "Draw opaque scene items front-to-back (bbox-center camera distance). Early-z "
                "rejects occluded pixels before the heavy material shading runs; the game's own "
                "sort order is by render state, not depth.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// A texture keeps the levels it was uploaded with, which is why the cache has to be flushed before
// a change shows everywhere. A full chain adds about a third: 1024x1024 holds 1,048,576 texels at
// mip 0 and 1,398,101 in all.
QEL_DEFINE_BOOL(sorvane_native_render_scene_tex_mips, true, "Sorvane",
                "Upload guest texture MIP CHAINS (off = mip 0 only; distant surfaces alias but "
                "mip-related artifacts disappear). Flush the texture cache after toggling.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Performance logs and occlusion culling.
QEL_DEFINE_BOOL(sorvane_native_render_scene_perf_log, false, "Sorvane",
                "Log periodic native-renderer performance breakdown lines (see "
                "sorvane_native_render_scene_perf_interval)")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(sorvane_vr_board_heading_diag, false, "Sorvane VR",
                "Write detailed board heading diagnostics to logs/vr_board_heading.csv and "
                "logs/vr_board_render.csv")
    .debug_only()
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Also sets the window of perf_items. A wide window hides short dips: five frames of 50 ms among
// 595 of 10 ms average 10.3 ms, but within a window of 60 they average 13.3 ms. At 60 fps the
// default logs every 10 s, at 400 fps every 1.5 s.
QEL_DEFINE_INT32(sorvane_native_render_scene_perf_interval, 600, "Sorvane",
                 "Frames between native-scene perf/stats log lines. Lower values give finer "
                 "windows for chasing transient frame-rate dips at the cost of log volume.")
    .range(60, 6000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The two settings below depend on it. A wrong skip leaves a hole in the picture while a needless
// draw only costs time, so doubt is settled by drawing. Shadow passes skip the test because
// something hidden from the camera can still stand between the sun and a visible surface.
QEL_DEFINE_BOOL(sorvane_native_render_scene_occlusion_cull, true, "Sorvane",
                "Skip drawing static world items whose bounds are provably hidden behind "
                "already-rendered geometry (depth-grid test, conservative: anything unprovable "
                "still draws). Shadow passes are exempt, so hidden geometry keeps casting "
                "shadows. Dense areas with extended world streaming spend roughly half their "
                "per-item CPU on such items.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Staggering spreads the work: of 4000 hidden statics about 1000 are rebuilt in a frame, instead
// of 4000 in every fourth. The price is a delay, since an item uncovered just after its turn can
// wait three frames, 50 ms at 60 fps, before it is tested again.
QEL_DEFINE_BOOL(sorvane_native_render_scene_occlusion_cull_build, true, "Sorvane",
                "Also skip the per-frame scene-item rebuild for statics the occlusion cull proved "
                "hidden, on 3 of every 4 frames (staggered per instance). The every-4th-frame "
                "rebuild re-enters the item in the rendered scene so disocclusion is re-tested "
                "and the persistent shadow caster cache stays refreshed. Requires "
                "sorvane_native_render_scene_occlusion_cull.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Saves time in the guest engine, where the build skip above saves it in the host's scene
// assembly. The item must still be captured before its dispatch is dropped; otherwise it would
// leave the scene, lose its shadow and not be tested again.
QEL_DEFINE_BOOL(sorvane_native_render_scene_occlusion_cull_guest, true, "Sorvane",
                "Also skip the GUEST engine's draw-list dispatch for items the occlusion cull "
                "proved hidden (the dispatch builds command packets the native renderer "
                "suppresses anyway, and it is the frame-time-critical cost). Capture still sees "
                "every item, so shadows and scene state are unaffected. Requires "
                "sorvane_native_render_scene_occlusion_cull.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The timing is paid per item and stage: 3000 items with six timed stages would be 18,000 spans a
// frame, enough to shift the totals. Compare the shares between stages, and turn it off before
// judging whole frame times.
QEL_DEFINE_BOOL(sorvane_native_render_scene_perf_items, false, "Sorvane",
                "Deep per-item CPU profiling: adds a perf-items log line per perf window "
                "attributing per-item cost to pipeline stages (mesh/texture/constants/submit; "
                "cache validate/fingerprint/walk/fetch) and splitting draw time between items "
                "inside vs outside the rendered view frustum. Adds measurable overhead at high "
                "item counts; leave off outside investigations.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// Has to be on before the artifact happens, and F7 pressed soon after, since new frames overwrite
// the oldest: about 900 frames are 15 s at 60 fps but 2.25 s at 400.
QEL_DEFINE_BOOL(sorvane_native_render_scene_ring, false, "Sorvane",
                "Record a rolling per-frame scene-composition ring (~900 frames); F7 dumps it to "
                "logs/scene_ring_<ts>.csv for diffing 1-2 frame artifacts no capture can catch")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// Re-publication of dynamic items.
QEL_DEFINE_BOOL(sorvane_native_render_scene_dyn_gap_fill, true, "Sorvane",
                "Re-publish character/cloth/skinned items for up to two missed publish frames "
                "(high-frame-rate body flicker)")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

// After the settings, so that it is built once they are registered: the mesh
// decode cache, empty until the MeshContext read fills it. (The scene
// assembly keeps its own map beside its code.)
namespace sorvane::native_scene {
namespace {
// Namespace-scope objects with run-time constructors are built from top to bottom within one
// source file, so moving this above the settings would build it before they exist. Destruction
// runs in reverse, so the cache goes while the settings are still there. Between source files the
// order is not fixed, so a static constructor elsewhere must not reach for it.
MeshDecodeCache mesh_decode_cache;
}  // namespace

// The way in from other files, since the object itself has internal linkage. Callers get a
// reference to the one cache, and changes made through it are seen by the rest. No lock is taken
// here, so this call alone does not make use from several threads orderly.
MeshDecodeCache& GetMeshDecodeCache() { return mesh_decode_cache; }

}  // namespace sorvane::native_scene
