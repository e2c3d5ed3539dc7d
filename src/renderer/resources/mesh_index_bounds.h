#pragma once

// Keeps a decoded mesh's sub-draws inside its vertex buffer. The guest's
// index data is outside input: a stale or half-written record names
// vertices past the end of the buffer the decoder made, and the native
// devices enable no robust buffer access, so such a fetch is undefined on a
// real GPU (on the software drivers it draws a stray triangle).
//
// Every triangle of a triangle-list or triangle-strip sub-draw that names a
// vertex (base vertex plus index, as the draw fetches it) outside the
// vertex count is made degenerate in place, at a vertex inside the buffer,
// so the draw keeps its index count and draws nothing there. A strip
// cannot lose one index without a neighbour: an isolated bad index inside a
// strip also takes the triangle after it. Indices outside every sub-draw
// are left as they are (nothing draws them).
//
// The draw keeps each sub-draw inside the index buffer too: the capture
// bounds a record's index count by the buffer, not where its range ends.
//
// Threads: pure functions of their arguments.

#include <cstdint>
#include <span>
#include <vector>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

struct IndexBoundsResult {
  // False when a sub-draw cannot be kept inside the buffer (its base vertex
  // leaves no index inside it, or two sub-draws over the same indices want
  // different repairs): the mesh must not be drawn.
  bool usable = true;
  // Triangles made degenerate.
  std::uint32_t dropped_triangles = 0;
  // The largest vertex number a dropped triangle named (for the report).
  std::int64_t worst_vertex = 0;
};

// Bounds `indices` (host order, the whole index data) for the sub-draws in
// `draws` against `vertex_count` vertices. Sub-draws of other primitive
// types (the scene draw skips them) and those reaching past the index data
// are not looked at.
IndexBoundsResult BoundIndicesToVertices(const std::vector<DrawRange>& draws,
                                         std::uint32_t vertex_count,
                                         std::span<std::uint16_t> indices);

// The index count of `range` to draw from a buffer of `buffer_indices`
// indices: the whole count when its range ends inside, else the whole
// triangles that fit (a triangle list's multiple of three, a strip's
// prefix), 0 when none do and the sub-draw must not be issued. The range's
// end is taken in 64 bits, so a first index plus count that wraps in 32
// bits does not read as inside.
std::uint32_t IndicesInsideBuffer(const DrawRange& range, std::uint32_t buffer_indices);

}  // namespace sorvane::native_scene
