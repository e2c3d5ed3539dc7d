#pragma once

// The frame callback's yield rules: once per frame they decide whether the
// native output goes on or yields to the emulated image (the callback
// returns false), and which of the backend's suppression settings stay
// relaxed while a screen the capture cannot reproduce is up (the
// character editor, menus and loading screens, the photo display card and
// editor, full-screen movies), so that the game's own render-to-texture
// passes still run in the emulated pipeline. They also hold the native
// output back after a loading screen until a fresh, large enough scene is
// published (takeover), then warm its resources for a settle window.
//
// Every override of `native_render_suppress_emulated_draws` and
// `async_shader_compilation` goes through its process-wide SettingHold, so
// rules released in any order restore a setting only when the last is gone;
// `native_render_suppress_mode` has one hold for the editor (mode 0) and one
// for the portrait window (mode 3), which nest: the editor's rule declines
// before the portrait's is evaluated.
//
// Threads: the rules and the accessors run on "GPU Commands" only, except
// PhotoDisplayYielded and PhotoDisplayResumeNs (atomics, any thread). Times
// are SceneClockNs nanoseconds.

#include <array>
#include <cstdint>

#include "capture/hooks/scene_switch.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/graphics/native_guest_output.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

// --- The rules, in the frame callback's order. Each returns true when the
// frame declines.

// Presence, the character editor and the menus (the editor passes off in
// menus; the pause over a live world; menu unsuppress; the portrait window;
// menus and loading with their capture reset and the takeover threshold).
// `base` is the guest memory base the capture kept (may be null).
bool YieldForPresenceAndMenus(const qel::graphics::NativeGuestOutputRenderContext& context,
                              const std::uint8_t* base, std::uint64_t native_frame);

// The photo display card and the photo editor.
bool YieldForPhotoScreens(const std::uint8_t* base);

// The warm-up decision: true while the frame draws the empty loading scene
// in place of the published one (loading natively, or takeover pending and
// no fresh, large enough scene yet).
bool DecideWarming(const std::uint8_t* base);

// The movie rule: copies the movie slots, tracks the playing state and, when
// the movie is not drawn natively, asks YieldForMovie.
bool YieldForMovieRule(std::uint64_t native_frame);

// The takeover check and the settle pass over `scene`, for a frame that is
// not warming; `settle_ran` tells the scene pass to cap its inline decodes.
bool TakeoverAndSettle(const qel::graphics::NativeGuestOutputRenderContext& context,
                       const std::uint8_t* base, const FrameScene& scene,
                       std::uint64_t native_frame, std::int32_t debug_mode, bool& settle_ran);

// --- What the rules decided, for the callback and the other passes.

// This frame's presence context is 0 (menu, pause or loading).
bool IsMenuContext();
// A frame with a non-zero presence context has been seen.
bool GameplaySeen();
// The pause menu over a live world stays native.
bool IsNativePause();
// This frame draws the loading screen natively.
bool IsLoadingNatively();
// The touch-intent menu flag: loading natively or presence 0.
bool IsMenuOrLoadingFrame();
// This frame draws the empty loading scene.
bool IsWarming();
// The photo editor is open and drawn natively (its postfx chain runs).
bool PhotoEditorDrawnNatively();
// The callback yields to the display card; when the last such yield ended
// (-1: never). Any thread.
bool PhotoDisplayYielded();
std::int64_t PhotoDisplayResumeNs();
// A movie slot was published in the last 500 ms; the native frame at which
// the movie started; the slots copied this frame; whether the 2D overlay
// substitutes the movie this frame.
bool MoviePlaying();
std::uint64_t MovieStartFrame();
const std::array<MovieFrameSlot, kMovieFrameSlotCount>& FrameMovieSlots();
bool MovieDrawnNatively();
// The generation a published scene must reach to end the takeover wait.
std::uint64_t TakeoverThreshold();
// The native frame before which the settle pass runs.
std::uint64_t SettleEndFrame();

}  // namespace sorvane::native_scene
