#pragma once

// A C++ reference of triangle rasterization for the backends' draw tests:
// which pixels of a target a triangle in screen pixels covers, sampled at
// pixel centres (x + 0.5, y + 0.5) with y growing downwards, and the
// top-left rule for centres exactly on an edge (such a centre is covered
// when the edge is a top edge, horizontal with the triangle below it, or a
// left edge). Either winding; degenerate triangles cover nothing. Exact for
// vertices on a grid of 1/256 pixel within +-65536 pixels.
//
// Written from the rule itself, not from the code under test.

#include <array>
#include <cstdint>
#include <vector>

namespace qel::test {

struct RasterPoint {
  double x;
  double y;
};
using RasterTriangle = std::array<RasterPoint, 3>;

// Whether the triangle covers the centre of pixel (x, y).
bool ReferenceCoversPixel(const RasterTriangle& triangle, std::uint32_t x, std::uint32_t y);

// A width x height image of words, row by row, starting as `background`
// everywhere, that each draw paints with its value where it covers.
class ReferenceRaster {
 public:
  ReferenceRaster(std::uint32_t width, std::uint32_t height, std::uint32_t background);
  void DrawTriangle(const RasterTriangle& triangle, std::uint32_t value);
  // Two triangles (a, b, c) and (a, c, d) of a convex quad, as a strip or
  // list converted to triangles draws them.
  void DrawQuad(const RasterPoint& a, const RasterPoint& b, const RasterPoint& c,
                const RasterPoint& d, std::uint32_t value);
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return words_[y * width_ + x]; }
  const std::vector<std::uint32_t>& words() const { return words_; }
  // Pixels painted by a draw so far, whatever their value.
  std::uint32_t painted_count() const { return painted_count_; }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint32_t> words_;
  std::vector<bool> painted_;
  std::uint32_t painted_count_ = 0;
};

}  // namespace qel::test
