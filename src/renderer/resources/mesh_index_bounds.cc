#include "renderer/resources/mesh_index_bounds.h"

#include <algorithm>
#include <optional>

#include "qel/graphics/xenos.h"

namespace sorvane::native_scene {

using qel::graphics::xenos::PrimitiveType;

namespace {

constexpr std::int64_t kLargestIndex = 0xFFFF;

// The vertices one sub-draw fetches: the devices add the base vertex to
// each index as a signed 32-bit offset.
class VertexRange {
 public:
  VertexRange(std::uint32_t base_vertex, std::uint32_t vertex_count)
      : base_(static_cast<std::int32_t>(base_vertex)), count_(vertex_count) {}

  std::int64_t Vertex(std::uint16_t index) const { return base_ + index; }
  bool Inside(std::uint16_t index) const {
    const std::int64_t vertex = Vertex(index);
    return vertex >= 0 && vertex < count_;
  }
  // The smallest index that fetches a vertex inside, if any does.
  std::optional<std::uint16_t> AnyInside() const {
    const std::int64_t index = std::max<std::int64_t>(0, -base_);
    if (index > kLargestIndex || base_ + index >= count_) return std::nullopt;
    return static_cast<std::uint16_t>(index);
  }

 private:
  std::int64_t base_;
  std::int64_t count_;
};

void NoteOutside(const VertexRange& range, std::uint16_t index, IndexBoundsResult& result,
                 bool& noted) {
  const std::int64_t vertex = range.Vertex(index);
  result.worst_vertex = noted ? std::max(result.worst_vertex, vertex) : vertex;
  noted = true;
}

// A list triangle with a bad corner collapses onto one of its good corners
// (any good index when it has none).
void BoundList(const VertexRange& range, std::span<std::uint16_t> indices,
               IndexBoundsResult& result, bool& noted) {
  const std::size_t whole = indices.size() / 3 * 3;
  for (std::size_t at = 0; at < whole; at += 3) {
    std::uint16_t* corner = &indices[at];
    std::optional<std::uint16_t> keep;
    bool outside = false;
    for (int c = 0; c < 3; ++c) {
      if (range.Inside(corner[c])) {
        if (!keep) keep = corner[c];
      } else {
        outside = true;
        NoteOutside(range, corner[c], result, noted);
      }
    }
    if (!outside) continue;
    if (!keep) keep = range.AnyInside();
    if (!keep) {
      result.usable = false;
      return;
    }
    corner[0] = corner[1] = corner[2] = *keep;
    ++result.dropped_triangles;
  }
  // A partial triangle at the end draws nothing, but its indices may still
  // be fetched.
  for (std::size_t at = whole; at < indices.size(); ++at) {
    if (range.Inside(indices[at])) continue;
    NoteOutside(range, indices[at], result, noted);
    const std::optional<std::uint16_t> keep = range.AnyInside();
    if (!keep) {
      result.usable = false;
      return;
    }
    indices[at] = *keep;
  }
}

// A strip is cut around its bad indices without changing its length or the
// parity of the triangles kept: a gap between good indices B and C becomes
// B..B C..C, whose every triangle repeats a vertex. That needs two
// positions, so a single bad index between good ones widens the gap by its
// successor. A gap at either end repeats its one good neighbour.
void BoundStrip(const VertexRange& range, std::span<std::uint16_t> indices,
                IndexBoundsResult& result, bool& noted) {
  const std::size_t count = indices.size();
  std::vector<std::uint8_t> gap(count, 0);
  bool any = false;
  for (std::size_t at = 0; at < count; ++at) {
    if (range.Inside(indices[at])) continue;
    gap[at] = 1;
    any = true;
    NoteOutside(range, indices[at], result, noted);
  }
  if (!any) return;
  for (std::size_t at = 1; at + 1 < count; ++at) {
    if (gap[at] && !gap[at - 1] && !gap[at + 1]) gap[at + 1] = 1;
  }
  for (std::size_t k = 0; k + 2 < count; ++k) {
    if (gap[k] || gap[k + 1] || gap[k + 2]) ++result.dropped_triangles;
  }
  std::size_t at = 0;
  while (at < count) {
    if (!gap[at]) {
      ++at;
      continue;
    }
    const std::size_t first = at;
    while (at < count && gap[at]) ++at;
    const std::size_t end = at;
    auto fill = [&](std::size_t from, std::size_t to, std::uint16_t value) {
      std::fill(indices.begin() + static_cast<std::ptrdiff_t>(from),
                indices.begin() + static_cast<std::ptrdiff_t>(to), value);
    };
    if (first == 0 && end == count) {
      const std::optional<std::uint16_t> keep = range.AnyInside();
      if (!keep) {
        result.usable = false;
        return;
      }
      fill(first, end, *keep);
    } else if (first == 0) {
      fill(first, end, indices[end]);
    } else if (end == count) {
      fill(first, end, indices[first - 1]);
    } else {
      const std::size_t middle = first + (end - first) / 2;
      fill(first, middle, indices[first - 1]);
      fill(middle, end, indices[end]);
    }
  }
}

bool Checked(const DrawRange& range, std::size_t index_count) {
  return (range.prim == static_cast<std::uint32_t>(PrimitiveType::kTriangleList) ||
          range.prim == static_cast<std::uint32_t>(PrimitiveType::kTriangleStrip)) &&
         std::uint64_t{range.first_index} + range.index_count <= index_count;
}

}  // namespace

IndexBoundsResult BoundIndicesToVertices(const std::vector<DrawRange>& draws,
                                         std::uint32_t vertex_count,
                                         std::span<std::uint16_t> indices) {
  IndexBoundsResult result;
  bool noted = false;
  for (const DrawRange& range : draws) {
    if (!Checked(range, indices.size())) continue;
    const VertexRange vertices(range.base_vertex, vertex_count);
    const std::span<std::uint16_t> part = indices.subspan(range.first_index, range.index_count);
    if (range.prim == static_cast<std::uint32_t>(PrimitiveType::kTriangleList)) {
      BoundList(vertices, part, result, noted);
    } else {
      BoundStrip(vertices, part, result, noted);
    }
    if (!result.usable) return result;
  }
  // Sub-draws over the same indices with different base vertices can undo
  // each other's repairs.
  for (const DrawRange& range : draws) {
    if (!Checked(range, indices.size())) continue;
    const VertexRange vertices(range.base_vertex, vertex_count);
    for (std::uint32_t at = 0; at < range.index_count; ++at) {
      if (!vertices.Inside(indices[range.first_index + at])) {
        result.usable = false;
        return result;
      }
    }
  }
  return result;
}

std::uint32_t IndicesInsideBuffer(const DrawRange& range, std::uint32_t buffer_indices) {
  if (std::uint64_t{range.first_index} + range.index_count <= buffer_indices) {
    return range.index_count;
  }
  if (range.first_index >= buffer_indices) return 0;
  std::uint32_t fit = buffer_indices - range.first_index;
  if (range.prim == static_cast<std::uint32_t>(PrimitiveType::kTriangleList)) fit -= fit % 3;
  return fit < 3 ? 0 : fit;
}

}  // namespace sorvane::native_scene
