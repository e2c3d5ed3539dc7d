#pragma once

// Front-end screen classification: whether the game shows a screen that the
// native renderer cannot reproduce, read from the game's own state.
//
// - IsFrontEndSteady: the create-a-skater editor is on screen, judged by a
//   character-editor shader bound within the last 500 ms or by the editor's
//   screen (id 15) on the front-end manager's screen stack. The renderer
//   then shows the emulated output.
// - PortraitRttWindowActive: a screen that may render a portrait into a
//   texture is, or was within the last 3 s, on the screen stack: any id but
//   the steady-safe 0, 17, 24, 56 and 59 opens the window.
//
// When the stack cannot be read, uncertainty keeps the auxiliary passes out
// (the window answers open) and the native renderer in charge (steady
// answers false).
//
// Threads: shader binds (NoteFrontEndShader) run on the game's render
// thread; the classifications on the "GPU Commands" thread and the render
// thread. The editor-shader stamp, the kept guest memory base, the stack
// hash, the open flags and the last open time are relaxed atomics; the
// editor-shader cache has its own mutex. Stamps come from CaptureClockNs.

#include <cstdint>

namespace sorvane::native_scene {

// The guest word that points to the front-end manager (0 while none exists).
inline constexpr std::uint32_t kFrontEndManagerPointer = 0x830CFE14;

// Whether the shader object's name (its last path component) is a
// character-editor shader: it contains "_nis" and begins with "cacstamp_",
// "cac_" or "defaultcharacter_". Cached per object; a name that cannot be
// read is false and not cached.
bool IsCasNisShader(const std::uint8_t* base, std::uint32_t shader_object);

// The front end's half of a shader bind: with the guest memory base kept by
// the instance registration, a character-editor shader stamps the time.
void NoteFrontEndShader(std::uint32_t shader_object);

// `base` may be null: then only the shader stamp answers.
bool IsFrontEndSteady(const std::uint8_t* base);

// Reads the stack through the kept guest memory base; logs each change of
// the stack (64 lines per process).
bool PortraitRttWindowActive();

}  // namespace sorvane::native_scene
