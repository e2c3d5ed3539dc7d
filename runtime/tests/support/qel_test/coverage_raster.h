#pragma once

// A C++ reference of what a rasterizer writes for solid-coloured draws: an
// image of 32-bit pixels, and triangles filled by pixel centre with the
// top-left rule (a centre exactly on an edge belongs to the triangle only
// when the edge is a top or a left one, in y-down window coordinates), so
// that triangles sharing an edge cover each pixel once. Rectangles and
// quads are filled as the two triangles a GPU splits them into.
//
// Coordinates are window pixels; pixel (x, y) has its centre at
// (x + 0.5, y + 0.5). Not thread-safe; one image per test.

#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

class CoverageRaster {
 public:
  struct Point {
    double x;
    double y;
  };

  CoverageRaster(std::uint32_t width, std::uint32_t height, std::uint32_t clear_value);

  // Either winding; a degenerate triangle covers nothing.
  void FillTriangle(Point a, Point b, Point c, std::uint32_t value);
  // The axis-aligned rectangle [left, right) x [top, bottom) by centres.
  void FillRectangle(double left, double top, double right, double bottom, std::uint32_t value);
  // A convex quad a-b-c-d, split along a-c.
  void FillQuad(Point a, Point b, Point c, Point d, std::uint32_t value);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels_[y * width_ + x]; }
  const std::vector<std::uint32_t>& pixels() const { return pixels_; }

  // Pixels of `actual` (row-major, width() per row) that differ, and the
  // first few as "(x, y): actual != expected" lines; empty when equal.
  struct Difference {
    std::uint32_t count = 0;
    std::string first_lines;
  };
  Difference Compare(const std::vector<std::uint32_t>& actual) const;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint32_t> pixels_;
};

}  // namespace qel::test
