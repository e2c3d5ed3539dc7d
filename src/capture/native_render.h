#pragma once

// The native-render hook layer's shared records. The overrides, pacing and
// frame-end handoff that fill them come with the hook layer itself.

#include <cstdint>

namespace sorvane::native_render {

// One captured draw event of a guest frame, host byte order. Kinds: 0 mesh
// draw, 1 draw-list entry seen, 2 draw-list entry captured, 3 quad-list draw
// captured.
struct FrameEvent {
  std::uint32_t kind = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
};

}  // namespace sorvane::native_render
