#pragma once

// Draw-record notes: the guest values that the scene recording copies into
// every draw record besides the constant banks and state blocks. The game's
// device calls reach them through the same overrides that keep the draw
// capture's index-buffer, stream and shader notes (the pass target is the
// index-buffer bind's r4, the viewport slots the stream bind's r5..r7, the
// two render-target objects the shader binds' r4); the recording keeps its
// own copy so that its byte image follows what the game passed, whatever
// the capture does with its notes.
//
// Threads: the game's render thread writes them; every note is a relaxed
// atomic, read by the draw recording on the same thread.

#include <array>
#include <cstdint>

namespace sorvane::native_scene {

inline constexpr std::uint32_t kViewportSlots = 4;
inline constexpr std::uint32_t kRenderTargetSlots = 2;

using ViewportRecord = std::array<std::uint32_t, 3>;

// The pass target object (r4 of the index-buffer bind).
void SetPassTarget(std::uint32_t object);
std::uint32_t PassTarget();

// Slot `slot` (0..3) takes the three values; slot 0 is also kept in three
// separate words; a slot above 3 is ignored.
void SetViewportRecord(std::uint32_t slot, std::uint32_t first, std::uint32_t second,
                       std::uint32_t third);
ViewportRecord CurrentViewportRecord(std::uint32_t slot);  // zeros above 3
ViewportRecord ViewportSlotZero();                         // the separate words

// Slot 1 (the vertex-shader bind's object) or slot 0 (the pixel-shader
// bind's); a slot above 1 is ignored.
void SetRenderTarget(std::uint32_t slot, std::uint32_t object);
std::uint32_t CurrentRenderTarget(std::uint32_t slot);  // 0 above 1

}  // namespace sorvane::native_scene
