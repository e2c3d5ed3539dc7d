// The host-depth transfer modes drawn on vkd3d: a kD24FS8 destination
// (a 32-bit float host depth) keeps the full-precision host depth of a
// sample where that depth still encodes to the guest's 20e4 value, and
// takes the decoded guest value where the guest's is a unit off, from a
// colour or a kD24S8 source, with the host depth in a separate depth target
// and in the destination's own copy stored in the EDRAM buffer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "transfer_draw_harness.h"
#include "qel/graphics/xenos.h"
#include "qel_test/edram_model.h"

namespace qel::test {
namespace {

using namespace transfer_draw;
namespace xenos = graphics::xenos;

class D3D12TransferHostDepthVkd3dTest : public D3D12Test {};

// The float bits of a single-sampled 32-bit float depth plane.
std::vector<std::uint32_t> ReadDepthPlane(TransferHarness& harness, int index,
                                          std::uint32_t columns, std::uint32_t rows) {
  RunD3D12Commands(harness.provider(), [&](ID3D12GraphicsCommandList* list) {
    harness.To(list, index, D3D12_RESOURCE_STATE_COPY_SOURCE);
    D3D12_TEXTURE_COPY_LOCATION out = {}, in = {};
    out.pResource = harness.readback();
    out.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    out.PlacedFootprint.Footprint = {DXGI_FORMAT_R32_TYPELESS, columns, rows, 1, UINT(kRowPitch)};
    in.pResource = harness.rt(index).resource();
    in.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    in.SubresourceIndex = 0;
    const D3D12_BOX box = {0, 0, 0, columns, rows, 1};
    list->CopyTextureRegion(&out, 0, 0, 0, &in, &box);
  });
  std::vector<std::uint32_t> bits(columns * rows);
  void* mapping = nullptr;
  EXPECT_EQ(harness.readback()->Map(0, nullptr, &mapping), S_OK);
  if (!mapping) return bits;
  for (std::uint32_t y = 0; y < rows; ++y) {
    std::memcpy(&bits[y * columns], static_cast<const std::uint8_t*>(mapping) + y * kRowPitch,
                columns * 4);
  }
  harness.readback()->Unmap(0, nullptr);
  return bits;
}

TEST_F(D3D12TransferHostDepthVkd3dTest, DepthKeepsTheHostDepthWhereItEncodesToTheGuestValue) {
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12RenderTargetCache& cache = *backend->processor().render_target_cache();
  ASSERT_FALSE(cache.stencil_reference_output());
  const bool round = cache.depth_float24_round() && !cache.depth_float24_convert_in_pixel_shader();
  constexpr std::uint32_t kColumns = 80, kRows = 16;
  constexpr std::uint32_t kFloat32 = 14, kD24S8 = 0, kD24FS8 = 1;

  struct Row {
    const char* name;
    bool dest_copy;
    // A kD24S8 depth source rather than k_32_FLOAT colour.
    bool depth_source;
  };
  const Row rows[] = {
      {"colour, host depth in a separate target", false, false},
      {"colour, host depth in the destination's stored copy", true, false},
      {"kD24S8 depth, host depth in a separate target", false, true},
      {"kD24S8 depth, host depth in the destination's stored copy", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TransferHarness harness(*backend, cache);
    ASSERT_TRUE(harness.ok());
    const int words = row.depth_source ? harness.Make(kD24S8, true, 0) : harness.Make(kFloat32, false, 0);
    const int dest = harness.Make(kD24FS8, true, 0);
    ASSERT_TRUE(words >= 0 && dest >= 0);
    int host = -1;
    if (!row.dest_copy) {
      host = harness.Make(kD24FS8, true, 0);
      ASSERT_GE(host, 0);
    }

    // Per destination sample: a host depth with more precision than 20e4
    // keeps, and a guest word holding its encoding, or the encoding one
    // above or below.
    // A kD24S8 source holds the guest's 24 bits as a unorm24 code, cleared
    // in by a depth that lands on it whether the clear rounds or truncates
    // (codes below 2^23, host depths below 2^-8) and that this host samples
    // back exactly.
    EdramModel model;
    std::vector<float> host_depth(kColumns * kRows), source_depth(kColumns * kRows);
    std::vector<std::uint32_t> expected(kColumns * kRows);
    std::uint32_t kept = 0;
    for (std::uint32_t y = 0; y < kRows; ++y) {
      for (std::uint32_t x = 0; x < kColumns; ++x) {
        const std::uint32_t i = y * kColumns + x;
        const float range = row.depth_source ? 0.0039f : 0.49f;
        float h = float(i + 1) * (range / float(kColumns * kRows)) + 1.0e-7f;
        std::uint32_t encoded, guest;
        for (;; h = std::nextafter(h, 1.0f)) {
          encoded = xenos::Float32To20e4(h * 2.0f, round);
          guest = encoded;
          if ((x ^ y) % 4 == 1) guest = encoded + 1;
          if ((x ^ y) % 4 == 2 && encoded) guest = encoded - 1;
          // More precise than the guest's depth, or keeping it would show
          // nothing.
          if (h == xenos::Float20e4To32(encoded) * 0.5f) continue;
          if (!row.depth_source) break;
          if (Unorm24SampledAsSingleProduct(guest) != guest) continue;
          if (ClearDepthOfUnorm24Code(guest, source_depth[i])) break;
        }
        model.at(EdramResolveWordAddress(x, y, 0, 1, false, true, 1, 1)) = guest << 8 | (i & 0xFF);
        host_depth[i] = h;
        const float result = guest == encoded ? h : xenos::Float20e4To32(guest) * 0.5f;
        kept += guest == encoded;
        std::memcpy(&expected[i], &result, 4);
      }
    }
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, kColumns * kRows);
    if (row.depth_source) {
      // Depth to depth: no halves exchanged, one clear per sample.
      harness.Record(words, D3D12_RESOURCE_STATE_DEPTH_WRITE, [&](ID3D12GraphicsCommandList* list) {
        for (std::uint32_t i = 0; i < kColumns * kRows; ++i) {
          const D3D12_RECT rect = {LONG(i % kColumns), LONG(i / kColumns), LONG(i % kColumns + 1),
                                   LONG(i / kColumns + 1)};
          list->ClearDepthStencilView(harness.rt(words).descriptor_draw().GetHandle(),
                                      D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL,
                                      source_depth[i], 0, 1, &rect);
        }
      });
    } else {
      harness.Fill(words, kRows, 4, [&](std::uint32_t x, std::uint32_t y, void* texel) {
        std::memcpy(texel, &model.at(EdramResolveWordAddress(x, y, 0, 1, false, false, 1, 1)), 4);
      });
    }

    if (row.dest_copy) {
      // The destination's copy: element T * 1280 + row * 80 + column of the
      // EDRAM buffer's 32-bit view, tile T = 0 here.
      void* mapping = nullptr;
      ASSERT_EQ(harness.upload()->Map(0, nullptr, &mapping), S_OK);
      std::memcpy(mapping, host_depth.data(), host_depth.size() * 4);
      harness.upload()->Unmap(0, nullptr);
      ID3D12Resource* edram = cache.edram_buffer();
      const D3D12_RESOURCE_STATES edram_state = cache.edram_buffer_state();
      RunD3D12Commands(harness.provider(), [&](ID3D12GraphicsCommandList* list) {
        D3D12_RESOURCE_BARRIER barrier = {};
        barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        barrier.Transition.pResource = edram;
        barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
        barrier.Transition.StateBefore = edram_state;
        barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_DEST;
        if (edram_state != D3D12_RESOURCE_STATE_COPY_DEST) list->ResourceBarrier(1, &barrier);
        list->CopyBufferRegion(edram, 0, harness.upload(), 0, host_depth.size() * 4);
        barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_COPY_DEST;
        barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
        list->ResourceBarrier(1, &barrier);
      });
      D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
      view.Format = DXGI_FORMAT_R32_UINT;
      view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
      view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
      view.Buffer.NumElements = cache.edram_buffer_size() / 4;
      harness.SetHostDepthView(edram, view);
    } else {
      // One clear per sample.
      harness.Record(host, D3D12_RESOURCE_STATE_DEPTH_WRITE, [&](ID3D12GraphicsCommandList* list) {
        for (std::uint32_t i = 0; i < kColumns * kRows; ++i) {
          const D3D12_RECT rect = {LONG(i % kColumns), LONG(i / kColumns), LONG(i % kColumns + 1),
                                   LONG(i / kColumns + 1)};
          list->ClearDepthStencilView(harness.rt(host).descriptor_draw().GetHandle(),
                                      D3D12_CLEAR_FLAG_DEPTH, host_depth[i], 0, 1, &rect);
        }
      });
      harness.Record(host, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                     [](ID3D12GraphicsCommandList*) {});
      harness.SetHostDepthView(harness.rt(host).descriptor_srv().GetHandle());
    }
    // Cleared to a depth none of the samples has, so that the not-equal
    // test of the transfer passes everywhere.
    harness.Record(dest, D3D12_RESOURCE_STATE_DEPTH_WRITE, [&](ID3D12GraphicsCommandList* list) {
      list->ClearDepthStencilView(harness.rt(dest).descriptor_draw().GetHandle(),
                                  D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, 0.75f, 0, 0,
                                  nullptr);
    });

    TransferShaderKey key;
    key.mode = std::uint32_t(row.depth_source ? TransferMode::kDepthHostDepthToDepth
                                              : TransferMode::kColorHostDepthToDepth);
    key.source_format = row.depth_source ? kD24S8 : kFloat32;
    key.dest_format = kD24FS8;
    key.host_depth_is_dest_copy = row.dest_copy;
    harness.Draw(key, words, dest, kColumns, kRows, 1 | (1 << 10), 1 << 10);
    if (row.dest_copy) {
      // Back to the state the cache knows.
      ID3D12Resource* edram = cache.edram_buffer();
      const D3D12_RESOURCE_STATES edram_state = cache.edram_buffer_state();
      RunD3D12Commands(harness.provider(), [&](ID3D12GraphicsCommandList* list) {
        if (edram_state == D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE) return;
        D3D12_RESOURCE_BARRIER barrier = {};
        barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        barrier.Transition.pResource = edram;
        barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
        barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
        barrier.Transition.StateAfter = edram_state;
        list->ResourceBarrier(1, &barrier);
      });
    }
    ExpectTexels(ReadDepthPlane(harness, dest, kColumns, kRows), kColumns,
                 [&](std::uint32_t x, std::uint32_t y, std::uint32_t) {
                   return expected[y * kColumns + x];
                 });
  }
}

}  // namespace
}  // namespace qel::test
