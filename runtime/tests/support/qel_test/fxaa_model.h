#pragma once

// A C++ model of the swap's FXAA filter, for the tests of the presentation
// pipelines and of the swap: what each output pixel of an image with luma in
// alpha becomes. The image is the caller's and must outlive the model.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qel::test {

// The luma the gamma pass stores for FXAA.
inline float FxaaLuma(const std::array<float, 3>& rgb) {
  return rgb[0] * 0.299f + rgb[1] * 0.587f + rgb[2] * 0.114f;
}

// An FXAA model: bilinear samples with clamp-to-edge over an image whose
// alpha holds luma, the edge test and the two blends.
class FxaaModel {
 public:
  FxaaModel(std::uint32_t width, std::uint32_t height,
            const std::vector<std::array<float, 4>>& texels, float edge_threshold,
            float edge_threshold_min, float span)
      : width_(width),
        height_(height),
        texels_(texels),
        edge_threshold_(edge_threshold),
        edge_threshold_min_(edge_threshold_min),
        span_(span) {}
  // The thresholds and span of the swap's two strengths.
  static FxaaModel ForStrength(std::uint32_t width, std::uint32_t height,
                               const std::vector<std::array<float, 4>>& texels, bool extreme) {
    return extreme ? FxaaModel(width, height, texels, 0.063f, 0.0312f, 12.0f)
                   : FxaaModel(width, height, texels, 0.166f, 0.0833f, 8.0f);
  }

  std::array<float, 4> Sample(float u, float v) const {
    const float x = u * float(width_) - 0.5f;
    const float y = v * float(height_) - 0.5f;
    const float x0 = std::floor(x), y0 = std::floor(y);
    const float a = x - x0, b = y - y0;
    std::array<float, 4> result = {};
    for (int j = 0; j < 2; ++j) {
      for (int i = 0; i < 2; ++i) {
        const float weight = (i ? a : 1.0f - a) * (j ? b : 1.0f - b);
        const std::array<float, 4>& texel = At(int(x0) + i, int(y0) + j);
        for (int k = 0; k < 4; ++k) result[k] += weight * texel[k];
      }
    }
    return result;
  }

  std::array<float, 3> Filter(std::uint32_t px, std::uint32_t py) const {
    const float texel_u = 1.0f / float(width_), texel_v = 1.0f / float(height_);
    const float u = (float(px) + 0.5f) * texel_u, v = (float(py) + 0.5f) * texel_v;
    const std::array<float, 4> m = Sample(u, v);
    const float nw = Sample(u - texel_u, v - texel_v)[3];
    const float ne = Sample(u + texel_u, v - texel_v)[3];
    const float sw = Sample(u - texel_u, v + texel_v)[3];
    const float se = Sample(u + texel_u, v + texel_v)[3];
    const float luma_min = std::min({m[3], nw, ne, sw, se});
    const float luma_max = std::max({m[3], nw, ne, sw, se});
    if (luma_max - luma_min < std::max(edge_threshold_min_, luma_max * edge_threshold_)) {
      return {m[0], m[1], m[2]};
    }
    float dir_x = -((nw + ne) - (sw + se));
    float dir_y = (nw + sw) - (ne + se);
    const float reduce = std::max((nw + ne + sw + se) * (0.25f * 0.125f), 1.0f / 128.0f);
    const float scale = 1.0f / (std::min(std::fabs(dir_x), std::fabs(dir_y)) + reduce);
    dir_x = std::clamp(dir_x * scale, -span_, span_) * texel_u;
    dir_y = std::clamp(dir_y * scale, -span_, span_) * texel_v;
    auto along = [&](float t) { return Sample(u + dir_x * t, v + dir_y * t); };
    const std::array<float, 4> a0 = along(1.0f / 3.0f - 0.5f), a1 = along(2.0f / 3.0f - 0.5f);
    const std::array<float, 4> b0 = along(-0.5f), b1 = along(0.5f);
    std::array<float, 3> a, b;
    for (int k = 0; k < 3; ++k) {
      a[k] = 0.5f * (a0[k] + a1[k]);
      b[k] = a[k] * 0.5f + 0.25f * (b0[k] + b1[k]);
    }
    const float luma_b = FxaaLuma(b);
    return (luma_b < luma_min || luma_b > luma_max) ? a : b;
  }

 private:
  const std::array<float, 4>& At(int x, int y) const {
    x = std::clamp(x, 0, int(width_) - 1);
    y = std::clamp(y, 0, int(height_) - 1);
    return texels_[std::size_t(y) * width_ + std::size_t(x)];
  }

  std::uint32_t width_, height_;
  const std::vector<std::array<float, 4>>& texels_;
  float edge_threshold_, edge_threshold_min_, span_;
};

}  // namespace qel::test
