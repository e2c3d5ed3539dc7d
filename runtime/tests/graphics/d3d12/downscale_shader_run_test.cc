// The resolve readback's downscale shader on vkd3d and lavapipe: host
// texels placed in the resolution-scaled layout by the EDRAM model's scaled
// resolve addressing, reduced by the shader to one texel per guest pixel
// (the block's first sample, or its centre with the half-pixel offset) in
// the guest's tiled layout; groups past the tile count write nothing.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "d3d12_shaders.h"
#include "graphics/d3d12/swap_root_signatures.h"
#include "qel/graphics/texture_util.h"
#include "qel/ui/d3d12/d3d12_util.h"
#include "qel_test/dxbc_runner.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/edram_model.h"
#include "qel_test/scaled_resolve_layout.h"

namespace {

namespace shaders = qel::ui::d3d12::shaders;

class D3D12DownscaleShaderRun : public qel::test::DxbcRunnerTest {
 protected:
  void SetUp() override {
    if (std::string missing = qel::test::MissingDxbcTools(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    DxbcRunnerTest::SetUp();
  }
};

// Byte k of host texel (x, y): a mix of both coordinates, so that a texel
// read from any other place, or another byte of it, differs almost always.
std::uint8_t HostTexelByte(std::uint32_t x, std::uint32_t y, std::uint32_t k) {
  std::uint32_t v = (x + 1) * 0x9E3779B1u ^ (y + 1) * 0x85EBCA77u;
  v ^= v >> 15;
  v *= 0x2C1B3C6Du;
  v ^= v >> 12;
  return std::uint8_t(v >> (8 * (k & 3))) ^ std::uint8_t(k * 0x35);
}

TEST_F(D3D12DownscaleShaderRun, TakesEachGuestPixelsSampleFromTheScaledLayout) {
  struct Case {
    const char* name;
    std::uint32_t bpb_log2, scale_x, scale_y;
    bool half_pixel;
  };
  const Case cases[] = {
      {"8bpp 2x2", 0, 2, 2, false},          {"8bpp 2x2 centre", 0, 2, 2, true},
      {"8bpp 3x1", 0, 3, 1, false},          {"8bpp 3x1 centre", 0, 3, 1, true},
      {"16bpp 2x2", 1, 2, 2, false},         {"16bpp 2x2 centre", 1, 2, 2, true},
      {"16bpp 3x1", 1, 3, 1, false},         {"16bpp 3x1 centre", 1, 3, 1, true},
      {"32bpp 2x2", 2, 2, 2, false},         {"32bpp 2x2 centre", 2, 2, 2, true},
      {"32bpp 3x1", 2, 3, 1, false},         {"32bpp 3x1 centre", 2, 3, 1, true},
      {"64bpp 2x2", 3, 2, 2, false},         {"64bpp 2x2 centre", 3, 2, 2, true},
      {"64bpp 3x1", 3, 3, 1, false},         {"64bpp 3x1 centre", 3, 3, 1, true},
  };
  // A 64 x 64 guest surface, which the tiled layout packs densely at every
  // texel size: four tiles of 1024 pixels.
  constexpr std::uint32_t kWidth = 64, kHeight = 64, kTileCount = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t bytes = 1u << c.bpb_log2;
    const std::uint32_t length = kTileCount << (c.bpb_log2 + 10);
    const std::uint32_t sx = c.scale_x, sy = c.scale_y;
    auto tiled = [&](std::uint32_t x, std::uint32_t y) {
      return std::uint32_t(qel::graphics::texture_util::GetTiledOffset2D(
          std::int32_t(x), std::int32_t(y), kWidth, c.bpb_log2));
    };
    // The scaled data: every host texel where a scaled resolve writes it;
    // the layout must fill the range exactly.
    std::vector<std::uint8_t> scaled(std::size_t(length) * sx * sy, 0);
    std::vector<bool> written(scaled.size(), false);
    for (std::uint32_t y = 0; y < kHeight * sy; ++y) {
      for (std::uint32_t x = 0; x < kWidth * sx; ++x) {
        const std::uint64_t at =
            qel::test::ScaledResolveTexelAddress(x, y, sx, sy, c.bpb_log2, tiled);
        ASSERT_LE(at + bytes, scaled.size()) << "host texel " << x << ", " << y;
        for (std::uint32_t k = 0; k < bytes; ++k) {
          ASSERT_FALSE(written[at + k]) << "host texel " << x << ", " << y << " overlaps";
          written[at + k] = true;
          scaled[at + k] = HostTexelByte(x, y, k);
        }
      }
    }
    // Expected: each guest pixel's chosen sample at its tiled place; the
    // tile after the range keeps the destination's fill.
    const std::uint32_t pick_x = c.half_pixel ? sx / 2 : 0;
    const std::uint32_t pick_y = c.half_pixel ? sy / 2 : 0;
    const std::uint32_t dest_length = length + (1u << (c.bpb_log2 + 10));
    std::vector<std::uint8_t> expected(dest_length, 0xA5);
    std::vector<bool> covered(length, false);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::uint32_t at = tiled(x, y);
        ASSERT_LE(at + bytes, length) << "guest texel " << x << ", " << y;
        for (std::uint32_t k = 0; k < bytes; ++k) {
          covered[at + k] = true;
          expected[at + k] = HostTexelByte(x * sx + pick_x, y * sy + pick_y, k);
        }
      }
    }
    for (std::uint32_t i = 0; i < length; ++i) ASSERT_TRUE(covered[i]) << "guest byte " << i;

    qel::test::DxbcRunner::ViewDispatch dispatch;
    dispatch.root_constants = {sx, sy, c.bpb_log2, kTileCount, c.half_pixel ? 1u : 0u};
    dispatch.destination.assign(dest_length / 4, 0xA5A5A5A5u);
    dispatch.destination_element_bytes = 0;
    dispatch.source.resize(scaled.size() / 4);
    for (std::size_t i = 0; i < dispatch.source.size(); ++i) {
      dispatch.source[i] = std::uint32_t(scaled[i * 4]) | std::uint32_t(scaled[i * 4 + 1]) << 8 |
                           std::uint32_t(scaled[i * 4 + 2]) << 16 |
                           std::uint32_t(scaled[i * 4 + 3]) << 24;
    }
    dispatch.source_element_bytes = 0;
    // One group more than there are tiles.
    dispatch.group_count_x = kTileCount + 1;
    ASSERT_TRUE(runner_->RunComputeWithViews(shaders::resolve_downscale_cs, dispatch));
    std::uint32_t mismatches = 0, first = dest_length;
    for (std::uint32_t i = 0; i < dest_length; ++i) {
      const std::uint8_t got = std::uint8_t(dispatch.destination[i / 4] >> (8 * (i % 4)));
      if (got != expected[i]) {
        if (!mismatches) first = i;
        ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0u) << "first at byte " << first << " of " << dest_length;
  }
}

// The pipeline is made with the root signature the command processor
// creates for it (5 root constants, t0 and u0 tables).
TEST_F(D3D12DownscaleShaderRun, PipelineIsCreatedWithItsRootSignature) {
  const qel::ui::d3d12::D3D12Provider& provider = runner_->provider();
  ID3D12RootSignature* root_signature =
      qel::graphics::d3d12::CreateResolveDownscaleRootSignature(provider);
  ASSERT_NE(root_signature, nullptr);
  ID3D12PipelineState* pipeline = qel::ui::d3d12::util::CreateComputePipeline(
      provider.GetDevice(), shaders::resolve_downscale_cs, sizeof(shaders::resolve_downscale_cs),
      root_signature);
  EXPECT_NE(pipeline, nullptr);
  if (pipeline) pipeline->Release();
  root_signature->Release();
}

}  // namespace
