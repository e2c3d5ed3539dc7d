#pragma once

// Three small decisions of the frame callback:
// - YieldForMovie: a full-screen movie is playing that the native path
//   cannot show. The game decodes it on the CPU into a texture that reaches
//   the screen only through its own post chain, with no 2D draw to replay,
//   so the emulated frame is the complete one. The movie decoder's
//   heartbeat (stamped by its hook on every decoded frame) opens a run; the
//   frame yields from 0.4 s into the run while the 2D overlay saw movie
//   quads but its substitution has not drawn one for over a second of
//   heartbeats, and resumes within 0.5 s of the last decoded frame.
// - HasNonRootFrontEndScreen: the game's front-end screen stack holds a
//   screen other than the root (the VR presentation's park-editor test).
// - SetEnvironmentEditorUiPasses: lets the game's own front-end and
//   render-to-texture passes run in the emulated pipeline while the native
//   output stays on (the park editor's interface in VR), by lifting the
//   emulated-draw suppression through its setting hold.
//
// Threads: all on "GPU Commands". The heartbeat is stamped by a guest
// thread and the two quad stamps by "GPU Commands"; each is one relaxed
// 64-bit value. Times are SceneClockNs nanoseconds (the same monotonic
// clock as the capture's stamps), -1 for never.

#include <cstdint>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"

namespace sorvane::native_scene {

// True while the frame must yield to the emulated output for a movie;
// writes one line when the answer changes. With
// `sorvane_native_render_scene_fmv_yield` off or no heartbeat ever, false
// without touching its state.
bool YieldForMovie();

// The 2D overlay's movie substitution: a movie quad was met, and one was
// drawn natively, at `now_ns`.
void NoteMovieQuadSeen(std::int64_t now_ns);
void NoteMovieQuadDrawnNatively(std::int64_t now_ns);

// The front-end manager (the word at 0x830CFE14) holds a usable screen
// stack (1 to 16 entries of 20 bytes at manager + 528 .. + 532) with an
// entry whose screen id is not 0. False without a base, without a manager,
// for an implausible stack and when no entry reads as non-zero.
bool HasNonRootFrontEndScreen(const std::uint8_t* base);

// On: saves `native_render_suppress_emulated_draws` and lifts it (through
// SuppressDrawsHold), logs the screen stack; off: gives the hold back. A
// repeat of the current state does nothing.
void SetEnvironmentEditorUiPasses(const std::uint8_t* base, bool on);
bool EnvironmentEditorUiPassesActive();

}  // namespace sorvane::native_scene
