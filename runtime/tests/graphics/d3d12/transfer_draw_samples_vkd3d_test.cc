// Ownership transfers drawn on vkd3d where sample placement and resolution
// scaling matter: a two-sample destination on a host without native two
// sample targets, and transfers of a render-target cache made at a draw
// resolution scale of 2 x 2. Every texel read back is compared with the
// CPU EDRAM model.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transfer_draw_harness.h"
#include "qel_test/edram_model.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using namespace transfer_draw;

class D3D12TransferSamplesVkd3dTest : public D3D12Test {};

// A two-sample destination on a host without native two-sample targets is
// four samples of which the transfer writes 0 (the upper EDRAM row) and 3
// (the lower row). Read back as four samples (sample = row * 2 + column)
// and as two, both against the EDRAM model.
TEST_F(D3D12TransferSamplesVkd3dTest, TwoSampleDestinationWithoutNativeTwoSamplesWritesZeroAndThree) {
  ScopedSetting native("native_2x_msaa", "false");
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12RenderTargetCache& cache = *backend->processor().render_target_cache();
  ASSERT_FALSE(cache.msaa_2x_supported());
  TransferHarness harness(*backend, cache);
  ASSERT_TRUE(harness.ok());
  constexpr std::uint32_t kFloat32 = 14;
  const int source = harness.Make(kFloat32, false, 0);
  const int two = harness.Make(kFloat32, false, 1);
  const int back = harness.Make(kFloat32, false, 0);
  const int quarters = harness.Make(kFloat32, false, 0);
  ASSERT_TRUE(source >= 0 && two >= 0 && back >= 0 && quarters >= 0);

  EdramModel model;
  auto address = [](std::uint32_t x, std::uint32_t y) {
    return EdramResolveWordAddress(x, y, 0, 1, false, false, 1, 1);
  };
  harness.Fill(source, 16, 4, [&](std::uint32_t x, std::uint32_t y, void* texel) {
    model.at(address(x, y)) = SourceWord(address(x, y));
    std::memcpy(texel, &model.at(address(x, y)), 4);
  });
  // Samples 1 and 2 keep what the clear leaves.
  const float clear[4] = {12345.0f, 0, 0, 0};
  std::uint32_t cleared;
  std::memcpy(&cleared, &clear[0], 4);
  harness.Record(two, D3D12_RESOURCE_STATE_RENDER_TARGET, [&](ID3D12GraphicsCommandList* list) {
    list->ClearRenderTargetView(harness.rt(two).descriptor_draw().GetHandle(), clear, 0, nullptr);
  });

  harness.Draw(ColorKey(kFloat32, 0, kFloat32, 1), source, two, 80, 8);
  harness.Draw(ColorKey(kFloat32, 1, kFloat32, 0), two, back, 80, 16);
  // As four samples, two EDRAM columns per pixel: columns 0 to 79 of the
  // check target read pixels 0 to 39.
  harness.Draw(ColorKey(kFloat32, 2, kFloat32, 0), two, quarters, 80, 16);

  {
    SCOPED_TRACE("as two samples");
    ExpectTexels(harness.Read(back, 80, 16, 4), 80,
                 [&](std::uint32_t x, std::uint32_t y, std::uint32_t) {
                   return model.at(address(x, y));
                 });
  }
  {
    SCOPED_TRACE("as four samples");
    // Sample 0 (row 0, column 0) holds the upper row's word and sample 3
    // (row 1, column 1) the lower row's; samples 1 and 2 the clear.
    ExpectTexels(harness.Read(quarters, 80, 16, 4), 80,
                 [&](std::uint32_t x, std::uint32_t y, std::uint32_t) {
      return (x & 1) == (y & 1) ? model.at(address(x >> 1, y)) : cleared;
    });
  }
}

// With the cache made at a draw resolution scale of 2 x 2 (which context
// setup would clamp here), every host pixel of a transfer reads the host
// pixel holding the same bits of the scaled EDRAM: colour to colour across
// sample sizes, and depth to colour across the exchanged tile halves.
TEST_F(D3D12TransferSamplesVkd3dTest, ScaledTransfersMatchTheScaledEdramModel) {
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  std::unique_ptr<D3D12RenderTargetCache> cache;
  backend->OnGpuThread([&] {
    cache = std::make_unique<D3D12RenderTargetCache>(processor.register_file(),
                                                     processor.guest_memory(),
                                                     processor.trace_writer(), 2, 2, processor,
                                                     false);
    if (!cache->Initialize()) cache.reset();
  });
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(cache->draw_resolution_scale_x(), 2u);
  ASSERT_EQ(cache->draw_resolution_scale_y(), 2u);
  constexpr std::uint32_t kColumns = 160, kRows = 32;

  struct Row {
    const char* name;
    std::uint32_t source_format;
    std::uint32_t dest_format;
  };
  const Row rows[] = {
      {"k_32_FLOAT into k_32_FLOAT", 14, 14},
      {"k_16_16_16_16 into k_16_16", 5, 4},
      {"k_16_16 into k_16_16_16_16", 4, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TransferHarness harness(*backend, *cache);
    ASSERT_TRUE(harness.ok());
    const int source = harness.Make(row.source_format, false, 0);
    const int dest = harness.Make(row.dest_format, false, 0);
    ASSERT_TRUE(source >= 0 && dest >= 0);
    const bool s64 = row.source_format == 5, d64 = row.dest_format == 5;
    const std::uint32_t source_pitch = s64 ? 2 : 1, dest_pitch = d64 ? 2 : 1;
    ASSERT_EQ(harness.width(source), kColumns);
    EdramModel model(2, 2);
    // Two tile rows: a 64bpp destination's second tile is the second tile
    // row of a 32bpp source of the same pitch.
    harness.Fill(source, 2 * kRows, s64 ? 8 : 4, [&](std::uint32_t x, std::uint32_t y, void* texel) {
      const std::uint32_t at = EdramResolveWordAddress(x, y, 0, source_pitch, s64, false, 2, 2);
      std::uint32_t words[2] = {SourceWord(at), SourceWord(at + 1)};
      model.at(at) = words[0];
      if (s64) model.at(at + 1) = words[1];
      std::memcpy(texel, words, s64 ? 8 : 4);
    });
    harness.Draw(ColorKey(row.source_format, 0, row.dest_format, 0), source, dest, kColumns, kRows,
                 dest_pitch | (source_pitch << 10));
    ExpectTexels(
        harness.Read(dest, kColumns, kRows, d64 ? 8 : 4), kColumns,
        [&](std::uint32_t x, std::uint32_t y, std::uint32_t word) {
          return model.at(EdramResolveWordAddress(x, y, 0, dest_pitch, d64, false, 2, 2) + word);
        },
        d64 ? 2 : 1);
  }

  {
    SCOPED_TRACE("kD24S8 into k_32_FLOAT");
    TransferHarness harness(*backend, *cache);
    ASSERT_TRUE(harness.ok());
    const int depth = harness.Make(0, true, 0);
    const int dest = harness.Make(14, false, 0);
    ASSERT_TRUE(depth >= 0 && dest >= 0);
    // Rectangles of host pixels cleared to depths that land on one code
    // whether the clear rounds or truncates, codes this host samples back
    // exactly, each with its own stencil.
    EdramModel model(2, 2);
    std::vector<std::pair<D3D12_RECT, std::pair<float, std::uint8_t>>> clears;
    for (std::uint32_t i = 0; i < 16; ++i) {
      const D3D12_RECT rect = {LONG(i % 8 * 20), LONG(i / 8 * 16), LONG(i % 8 * 20 + 20),
                               LONG(i / 8 * 16 + 16)};
      // Below 2^23, where such depths exist.
      std::uint32_t code = SourceWord(i) >> 9;
      float value;
      while (Unorm24SampledAsSingleProduct(code) != code || !ClearDepthOfUnorm24Code(code, value)) {
        ++code;
      }
      const std::uint8_t stencil = std::uint8_t(SourceWord(i + 100));
      clears.push_back({rect, {value, stencil}});
      for (LONG y = rect.top; y < rect.bottom; ++y) {
        for (LONG x = rect.left; x < rect.right; ++x) {
          model.at(EdramResolveWordAddress(x, y, 0, 1, false, true, 2, 2)) = code << 8 | stencil;
        }
      }
    }
    harness.Record(depth, D3D12_RESOURCE_STATE_DEPTH_WRITE, [&](ID3D12GraphicsCommandList* list) {
      for (const auto& [rect, value] : clears) {
        list->ClearDepthStencilView(harness.rt(depth).descriptor_draw().GetHandle(),
                                    D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL,
                                    value.first, value.second, 1, &rect);
      }
    });
    TransferShaderKey key;
    key.mode = std::uint32_t(TransferMode::kDepthToColor);
    key.source_format = 0;
    key.dest_format = 14;
    harness.Draw(key, depth, dest, kColumns, kRows);
    ExpectTexels(harness.Read(dest, kColumns, kRows, 4), kColumns,
                 [&](std::uint32_t x, std::uint32_t y, std::uint32_t) {
                   return model.at(EdramResolveWordAddress(x, y, 0, 1, false, false, 2, 2));
                 });
  }
  backend->OnGpuThread([&] { cache->Shutdown(); cache.reset(); });
}

}  // namespace
}  // namespace qel::test
