#include "qel_test/reference_raster.h"

#include <utility>

namespace qel::test {

namespace {

// Twice the signed area of (a, b, p): positive when p lies to the right of
// a -> b on a y-down screen.
double Edge(const RasterPoint& a, const RasterPoint& b, double x, double y) {
  return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
}

}  // namespace

bool ReferenceCoversPixel(const RasterTriangle& triangle, std::uint32_t x, std::uint32_t y) {
  RasterTriangle t = triangle;
  const double area = Edge(t[0], t[1], t[2].x, t[2].y);
  if (area == 0.0) return false;
  // Clockwise on the screen from here on: the inside is right of each edge.
  if (area < 0.0) std::swap(t[1], t[2]);
  const double px = double(x) + 0.5, py = double(y) + 0.5;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const RasterPoint& a = t[i];
    const RasterPoint& b = t[(i + 1) % 3];
    const double e = Edge(a, b, px, py);
    if (e > 0.0) continue;
    if (e < 0.0) return false;
    // On the edge: walking clockwise, a top edge goes right along a row and
    // a left edge goes up.
    const double dx = b.x - a.x, dy = b.y - a.y;
    const bool top = dy == 0.0 && dx > 0.0;
    const bool left = dy < 0.0;
    if (!top && !left) return false;
  }
  return true;
}

ReferenceRaster::ReferenceRaster(std::uint32_t width, std::uint32_t height,
                                 std::uint32_t background)
    : width_(width),
      height_(height),
      words_(std::size_t(width) * height, background),
      painted_(std::size_t(width) * height, false) {}

void ReferenceRaster::DrawTriangle(const RasterTriangle& triangle, std::uint32_t value) {
  for (std::uint32_t y = 0; y < height_; ++y) {
    for (std::uint32_t x = 0; x < width_; ++x) {
      if (!ReferenceCoversPixel(triangle, x, y)) continue;
      const std::size_t index = std::size_t(y) * width_ + x;
      words_[index] = value;
      if (!painted_[index]) {
        painted_[index] = true;
        ++painted_count_;
      }
    }
  }
}

void ReferenceRaster::DrawQuad(const RasterPoint& a, const RasterPoint& b, const RasterPoint& c,
                               const RasterPoint& d, std::uint32_t value) {
  DrawTriangle({a, b, c}, value);
  DrawTriangle({a, c, d}, value);
}

}  // namespace qel::test
