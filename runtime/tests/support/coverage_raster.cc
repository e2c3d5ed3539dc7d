/*
 * Software rasteriser that paints flat values into an expected image and compares it with an
 * actual one. Rectangles become quads and quads become two triangles, so one coverage test at
 * pixel centres decides each pixel written. Later fills overwrite earlier ones, which makes call
 * order matter where shapes overlap.
 */
#include "qel_test/coverage_raster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace qel::test {

namespace {

// Positive when p is on the inner side of a->b for a triangle wound so that
// Edge(a, b, c) > 0.
double Edge(CoverageRaster::Point a, CoverageRaster::Point b, CoverageRaster::Point p) {
  return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

// With that winding in y-down coordinates, top edges run in +x and left
// edges run in -y.
bool IsTopLeft(CoverageRaster::Point a, CoverageRaster::Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  return (dy == 0 && dx > 0) || dy < 0;
}

}  // namespace

CoverageRaster::CoverageRaster(std::uint32_t width, std::uint32_t height, std::uint32_t clear_value)
    : width_(width), height_(height), pixels_(std::size_t(width) * height, clear_value) {}

void CoverageRaster::FillTriangle(Point a, Point b, Point c, std::uint32_t value) {
  const double area = Edge(a, b, c);
  if (area == 0) return;
  // Swapping two corners flips the sign of the area, so either winding ends up with non-negative
  // edge values inside. This must precede the top-left flags, which depend on edge direction.
  if (area < 0) std::swap(b, c);
  const bool top_left[3] = {IsTopLeft(a, b), IsTopLeft(b, c), IsTopLeft(c, a)};
  const double min_x = std::max(0.0, std::floor(std::min({a.x, b.x, c.x})));
  const double max_x = std::min(double(width_), std::ceil(std::max({a.x, b.x, c.x})));
  const double min_y = std::max(0.0, std::floor(std::min({a.y, b.y, c.y})));
  const double max_y = std::min(double(height_), std::ceil(std::max({a.y, b.y, c.y})));
  for (auto y = std::uint32_t(min_y); y < std::uint32_t(max_y); ++y) {
    for (auto x = std::uint32_t(min_x); x < std::uint32_t(max_x); ++x) {
      const Point p = {x + 0.5, y + 0.5};
      const double e[3] = {Edge(a, b, p), Edge(b, c, p), Edge(c, a, p)};
      bool inside = true;
      for (int i = 0; i < 3; ++i) {
        // A centre exactly on an edge counts only if that edge is top or left, so triangles
        // sharing an edge don't both claim it. For a 2x2 square at the origin, centre (0.5, 0.5)
        // lies on the diagonal: the first triangle runs it upwards and takes the pixel, the second
        // runs it downwards and skips it.
        if (e[i] < 0 || (e[i] == 0 && !top_left[i])) inside = false;
      }
      if (inside) pixels_[std::size_t(y) * width_ + x] = value;
    }
  }
}

void CoverageRaster::FillRectangle(double left, double top, double right, double bottom,
                                   std::uint32_t value) {
  FillQuad({left, top}, {right, top}, {right, bottom}, {left, bottom}, value);
}

void CoverageRaster::FillQuad(Point a, Point b, Point c, Point d, std::uint32_t value) {
  FillTriangle(a, b, c, value);
  FillTriangle(a, c, d, value);
}

CoverageRaster::Difference CoverageRaster::Compare(const std::vector<std::uint32_t>& actual) const {
  Difference difference;
  if (actual.size() != pixels_.size()) {
    difference.count = std::uint32_t(std::max(actual.size(), pixels_.size()));
    difference.first_lines = "image sizes differ\n";
    return difference;
  }
  for (std::size_t i = 0; i < pixels_.size(); ++i) {
    if (actual[i] == pixels_[i]) continue;
    // Every mismatch is counted, but only the first eight are described.
    if (++difference.count <= 8) {
      char line[96];
      std::snprintf(line, sizeof(line), "(%u, %u): %08X != %08X\n", unsigned(i % width_),
                    unsigned(i / width_), unsigned(actual[i]), unsigned(pixels_[i]));
      difference.first_lines += line;
    }
  }
  return difference;
}

}  // namespace qel::test
