// Texture untile: texture_conversion::Untile of a tiled 1024 x 1024
// k_8_8_8_8 surface with the 8-in-32 byte swap, against memcpy of the same
// 4 MiB. The untiled result is checked once against a block-by-block
// reference built from the tiled addressing.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qel/graphics/texture_conversion.h"
#include "qel/graphics/texture_util.h"
#include "qel_bench/figure.h"

namespace qel::bench {
namespace {

namespace texture_conversion = graphics::texture_conversion;
using graphics::xenos::Endian;

constexpr std::uint32_t kSize = 1024;
// Widened before multiplying, so that a larger kSize cannot wrap: at 32768 the 32-bit product
// would be 2^32, which is 0.
constexpr std::size_t kBytes = std::size_t(kSize) * kSize * 4;

// The fixed seed gives each run the same bytes. Noise rather than a flat fill makes a misplaced
// texel or a missed byte swap show up in the check.
const std::vector<std::uint8_t>& TiledSurface() {
  static const std::vector<std::uint8_t> surface = [] {
    std::mt19937 random(0x711E);
    std::vector<std::uint8_t> bytes(kBytes);
    for (std::uint8_t& byte : bytes) {
      byte = std::uint8_t(random());
    }
    return bytes;
  }();
  return surface;
}

// Checks each texel against the addressing function instead of a second untiler. Output is linear:
// x = 3, y = 2 starts at byte (2 * 1024 + 3) * 4 = 8204. The swap reverses the four bytes, so
// tiled 11 22 33 44 must come out as 44 33 22 11.
bool IsUntiledCorrectly(const std::vector<std::uint8_t>& untiled) {
  const std::vector<std::uint8_t>& tiled = TiledSurface();
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const std::uint8_t* in = &tiled[graphics::texture_util::GetTiledOffset2D(
          std::int32_t(x), std::int32_t(y), kSize, 2)];
      const std::uint8_t* out = &untiled[(std::size_t(y) * kSize + x) * 4];
      if (out[0] != in[3] || out[1] != in[2] || out[2] != in[1] || out[3] != in[0]) {
        return false;
      }
    }
  }
  return true;
}

void Ours(benchmark::State& state) {
  const std::vector<std::uint8_t>& tiled = TiledSurface();
  std::vector<std::uint8_t> untiled(kBytes);
  const graphics::FormatInfo* format =
      graphics::FormatInfo::Get(graphics::xenos::TextureFormat::k_8_8_8_8);
  // Value-initialised, so fields not set below are zero. The output pitch equals the width, which
  // leaves no gap between rows; IsUntiledCorrectly indexes the result on that basis. With the same
  // format on both sides, the callback changes only the byte order.
  texture_conversion::UntileInfo info{};
  info.width = kSize;
  info.height = kSize;
  info.input_pitch = kSize;
  info.output_pitch = kSize;
  info.input_format_info = format;
  info.output_format_info = format;
  info.copy_callback = texture_conversion::CopySwap{Endian::k8in32};
  for (auto _ : state) {
    texture_conversion::Untile(untiled.data(), tiled.data(), &info);
    benchmark::ClobberMemory();
  }
  // Runs after the loop, outside the timing, and sees what the last iteration left in the buffer.
  if (!IsUntiledCorrectly(untiled)) {
    state.SkipWithError("the untiled surface differs from the tiled addressing");
  }
  // One whole surface per iteration, counted as in Baseline: 100 iterations report 400 MiB on
  // either side.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

void Baseline(benchmark::State& state) {
  const std::vector<std::uint8_t>& tiled = TiledSurface();
  std::vector<std::uint8_t> copy(kBytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), tiled.data(), kBytes);
    benchmark::ClobberMemory();
  }
  // The buffer starts as zeros, so this fails if the copy did not happen.
  if (copy != tiled) {
    state.SkipWithError("the copy differs");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

// More is better for a throughput, so the goal is a floor, where a time figure has a ceiling.
[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"texture untile", "texture_untile", Measure::kThroughput, AtLeast(0.15)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
