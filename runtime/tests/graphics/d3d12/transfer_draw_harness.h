#pragma once

// A harness for ownership transfer draws on vkd3d: render targets of one
// render-target cache, sources filled from the CPU, one transfer draw of a
// key with the cache's pipelines and root signatures, and readback of
// single-sampled colour targets, for comparison with the EDRAM model.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel_test/d3d12_backend_fixture.h"

namespace qel::test::transfer_draw {

using graphics::RenderTargetCache;
using graphics::d3d12::D3D12RenderTargetCache;
using graphics::d3d12::TransferMode;
using graphics::d3d12::TransferShaderKey;
using D3D12RenderTarget = D3D12RenderTargetCache::D3D12RenderTarget;

inline constexpr std::uint64_t kRowPitch = 4096;
inline constexpr std::uint32_t kMaxRows = 64;

// The code a kD24S8 depth comes back as through a depth-to-colour transfer
// (round-to-nearest-even of d * 16777215) on a host that samples unorm24
// depth as code * float(1 / 16777215) in single precision, as lavapipe
// does: float(1 / 16777215) is 2^-24 (1 + 2^-23), up to 2^-23 above the
// exact quotient, so some codes come back one higher. A host sampling to
// the nearest float gives every code back.
inline std::uint32_t Unorm24SampledAsSingleProduct(std::uint32_t code) {
  const float scale = 1.0f / 16777215.0f;
  const float depth = float(code) * scale;
  return std::uint32_t(std::nearbyint(depth * 16777215.0f));
}

// A depth a clear turns into unorm24 `code` both when it rounds and when it
// truncates (d * 16777215 within [code, code + 0.5)); false when no float
// near code / 16777215 does (as for most codes of 2^23 and above).
inline bool ClearDepthOfUnorm24Code(std::uint32_t code, float& depth) {
  depth = float((double(code) + 0.25) / 16777215.0);
  for (int step = 0; step < 8; ++step) {
    const double product = double(depth) * 16777215.0;
    if (product >= double(code) && product < double(code) + 0.5) return true;
    depth = std::nextafter(depth, product < double(code) ? 2.0f : -1.0f);
  }
  return false;
}

// A distinct word for every EDRAM dword, NaN patterns among them.
inline std::uint32_t SourceWord(std::uint32_t address) {
  std::uint32_t w = address * 0x9E3779B1u + 0x7F800001u;
  w ^= w >> 15;
  if ((address & 7) == 3) w = 0x7FC00000u | (w & 0x3FFFFF);
  return w;
}

// Render targets of one cache, the draws between them and their readback.
// The harness tracks the resource states itself and hands them back to
// the targets when it goes.
class TransferHarness {
 public:
  TransferHarness(D3D12BackendFixture& backend, D3D12RenderTargetCache& cache)
      : backend_(backend),
        cache_(cache),
        provider_(*backend.processor().GetD3D12Provider()),
        device_(provider_.GetDevice()) {
    upload_ = qel::test::CreateD3D12Buffer(device_, D3D12_HEAP_TYPE_UPLOAD, kRowPitch * kMaxRows,
                         D3D12_RESOURCE_STATE_GENERIC_READ);
    readback_ = qel::test::CreateD3D12Buffer(device_, D3D12_HEAP_TYPE_READBACK, kRowPitch * kMaxRows,
                           D3D12_RESOURCE_STATE_COPY_DEST);
    const float quad[12] = {-1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1, -1};
    vertices_ = qel::test::CreateD3D12Buffer(device_, D3D12_HEAP_TYPE_UPLOAD, sizeof(quad),
                           D3D12_RESOURCE_STATE_GENERIC_READ);
    void* mapping = nullptr;
    if (vertices_ && SUCCEEDED(vertices_->Map(0, nullptr, &mapping))) {
      std::memcpy(mapping, quad, sizeof(quad));
      vertices_->Unmap(0, nullptr);
    }
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    heap_desc.NumDescriptors = kViews;
    heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    if (FAILED(device_->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                             reinterpret_cast<void**>(&heap_)))) {
      heap_ = nullptr;
    }
    increment_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  }
  ~TransferHarness() {
    for (Target& target : targets_) target.rt->SetResourceState(target.state);
    for (ID3D12Resource* resource : {upload_, readback_, vertices_}) {
      if (resource) resource->Release();
    }
    if (heap_) heap_->Release();
  }
  TransferHarness(const TransferHarness&) = delete;
  TransferHarness& operator=(const TransferHarness&) = delete;

  bool ok() const { return upload_ && readback_ && vertices_ && heap_; }

  // A target at base 0 of one tile's pitch; its index, or -1.
  int Make(std::uint32_t format, bool is_depth, std::uint32_t msaa_samples) {
    RenderTargetCache::RenderTargetKey key;
    key.base_tiles = 0;
    key.pitch_tiles_at_32bpp = 1;
    key.msaa_samples = msaa_samples;
    key.is_depth = is_depth;
    key.resource_format = format;
    std::unique_ptr<RenderTargetCache::RenderTarget> made(cache_.CreateRenderTarget(key));
    if (!made) return -1;
    auto* rt = static_cast<D3D12RenderTarget*>(made.get());
    targets_.push_back({std::move(made), rt, rt->resource_state()});
    return int(targets_.size() - 1);
  }
  D3D12RenderTarget& rt(int index) { return *targets_[index].rt; }
  std::uint32_t width(int index) {
    D3D12_RESOURCE_DESC desc;
    rt(index).resource()->GetDesc(&desc);
    return std::uint32_t(desc.Width);
  }

  // Records a transition of a target to `state`.
  void To(ID3D12GraphicsCommandList* list, int index, D3D12_RESOURCE_STATES state) {
    Target& target = targets_[index];
    if (target.state == state) return;
    D3D12_RESOURCE_BARRIER barrier = {};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barrier.Transition.pResource = target.rt->resource();
    barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    barrier.Transition.StateBefore = target.state;
    barrier.Transition.StateAfter = state;
    list->ResourceBarrier(1, &barrier);
    target.state = state;
  }

  // Fills a single-sampled colour target's first `rows` rows with the texel
  // bytes `texel` gives (texel_bytes each) at (x, y).
  void Fill(int index, std::uint32_t rows, std::uint32_t texel_bytes,
            const std::function<void(std::uint32_t, std::uint32_t, void*)>& texel) {
    const std::uint32_t columns = width(index);
    void* mapping = nullptr;
    ASSERT_EQ(upload_->Map(0, nullptr, &mapping), S_OK);
    for (std::uint32_t y = 0; y < rows; ++y) {
      for (std::uint32_t x = 0; x < columns; ++x) {
        texel(x, y, static_cast<std::uint8_t*>(mapping) + y * kRowPitch + x * texel_bytes);
      }
    }
    upload_->Unmap(0, nullptr);
    D3D12_RESOURCE_DESC desc;
    rt(index).resource()->GetDesc(&desc);
    RunD3D12Commands(provider_, [&](ID3D12GraphicsCommandList* list) {
      To(list, index, D3D12_RESOURCE_STATE_COPY_DEST);
      D3D12_TEXTURE_COPY_LOCATION to = {}, from = {};
      to.pResource = rt(index).resource();
      to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      from.pResource = upload_;
      from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      from.PlacedFootprint.Footprint = {desc.Format, columns, rows, 1, UINT(kRowPitch)};
      list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    });
  }

  // One transfer draw of `key` over the destination's first columns x rows
  // host pixels, with the views and constants its root signature takes:
  // the source's (colour, or depth and stencil) and, in the host depth
  // modes, `host_depth` (a view made in the harness's heap by MakeView).
  void Draw(TransferShaderKey key, int source, int dest, std::uint32_t columns, std::uint32_t rows,
            std::uint32_t address_constant = 1 | (1 << 10), std::uint32_t host_depth_address = 0) {
    ID3D12PipelineState* const* pipelines = nullptr;
    backend_.OnGpuThread([&] { pipelines = cache_.GetOrCreateTransferPipelines(key); });
    ASSERT_NE(pipelines, nullptr);
    const std::uint32_t signature = graphics::d3d12::GetTransferRootSignatureIndex(key, false);
    ID3D12RootSignature* root_signature = cache_.transfer_root_signature(signature);
    ASSERT_NE(root_signature, nullptr);
    const std::uint32_t used = graphics::d3d12::kTransferRootSignatureParameters[signature];
    const bool depth_dest =
        graphics::d3d12::kTransferModes[key.mode].output != graphics::d3d12::TransferOutput::kColor;
    const D3D12_CPU_DESCRIPTOR_HANDLE cpu = heap_->GetCPUDescriptorHandleForHeapStart();
    device_->CopyDescriptorsSimple(1, cpu, rt(source).descriptor_srv().GetHandle(),
                                   D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    if (used & graphics::d3d12::kTransferUsedStencilSRV) {
      device_->CopyDescriptorsSimple(1, {cpu.ptr + increment_},
                                     rt(source).descriptor_srv_stencil().GetHandle(),
                                     D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    }
    const D3D12_GPU_DESCRIPTOR_HANDLE gpu = heap_->GetGPUDescriptorHandleForHeapStart();
    RunD3D12Commands(provider_, [&](ID3D12GraphicsCommandList* list) {
      To(list, source, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      if (depth_dest) {
        To(list, dest, D3D12_RESOURCE_STATE_DEPTH_WRITE);
        const D3D12_CPU_DESCRIPTOR_HANDLE dsv = rt(dest).descriptor_draw().GetHandle();
        list->OMSetRenderTargets(0, nullptr, FALSE, &dsv);
      } else {
        To(list, dest, D3D12_RESOURCE_STATE_RENDER_TARGET);
        const D3D12_CPU_DESCRIPTOR_HANDLE rtv = (rt(dest).descriptor_transfer_separate().empty()
                                                     ? rt(dest).descriptor_draw()
                                                     : rt(dest).descriptor_transfer_separate())
                                                    .GetHandle();
        list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
      }
      const D3D12_VIEWPORT viewport = {0, 0, float(columns), float(rows), 0, 1};
      const D3D12_RECT scissor = {0, 0, LONG(columns), LONG(rows)};
      list->RSSetViewports(1, &viewport);
      list->RSSetScissorRects(1, &scissor);
      list->SetDescriptorHeaps(1, &heap_);
      list->SetGraphicsRootSignature(root_signature);
      // Parameters in the order of their bits.
      UINT parameter = 0;
      for (std::uint32_t bit = 0; bit < 7; ++bit) {
        if (!(used & (1u << bit))) continue;
        switch (1u << bit) {
          case graphics::d3d12::kTransferUsedColorSRV:
          case graphics::d3d12::kTransferUsedDepthSRV:
            list->SetGraphicsRootDescriptorTable(parameter, gpu);
            break;
          case graphics::d3d12::kTransferUsedStencilSRV:
            list->SetGraphicsRootDescriptorTable(parameter, {gpu.ptr + increment_});
            break;
          case graphics::d3d12::kTransferUsedHostDepthSRV:
            list->SetGraphicsRootDescriptorTable(parameter, {gpu.ptr + 2 * increment_});
            break;
          case graphics::d3d12::kTransferUsedAddressConstant:
            list->SetGraphicsRoot32BitConstant(parameter, address_constant, 0);
            break;
          case graphics::d3d12::kTransferUsedHostDepthAddressConstant:
            list->SetGraphicsRoot32BitConstant(parameter, host_depth_address, 0);
            break;
          default:
            ADD_FAILURE() << "no stencil-bit draws here";
            break;
        }
        ++parameter;
      }
      list->SetPipelineState(pipelines[0]);
      list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
      const D3D12_VERTEX_BUFFER_VIEW view = {vertices_->GetGPUVirtualAddress(), 48, 8};
      list->IASetVertexBuffers(0, 1, &view);
      list->DrawInstanced(6, 1, 0, 0);
    });
  }

  // The host depth view of the next draws: a copy of `view`, or one made
  // from `desc` on `resource`.
  void SetHostDepthView(D3D12_CPU_DESCRIPTOR_HANDLE view) {
    device_->CopyDescriptorsSimple(1, {heap_->GetCPUDescriptorHandleForHeapStart().ptr + 2 * increment_},
                                   view, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  }
  void SetHostDepthView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC& desc) {
    device_->CreateShaderResourceView(
        resource, &desc, {heap_->GetCPUDescriptorHandleForHeapStart().ptr + 2 * increment_});
  }

  ID3D12Resource* upload() const { return upload_; }
  ID3D12Resource* readback() const { return readback_; }
  const ui::d3d12::D3D12Provider& provider() const { return provider_; }

  // Records `record` on a target in `state` (clears).
  void Record(int index, D3D12_RESOURCE_STATES state,
              const std::function<void(ID3D12GraphicsCommandList*)>& record) {
    RunD3D12Commands(provider_, [&](ID3D12GraphicsCommandList* list) {
      To(list, index, state);
      record(list);
    });
  }

  // The words of a single-sampled colour target's columns x rows texels,
  // texel_bytes / 4 for each.
  std::vector<std::uint32_t> Read(int index, std::uint32_t columns, std::uint32_t rows,
                                  std::uint32_t texel_bytes) {
    std::vector<std::uint32_t> words(columns * rows * (texel_bytes / 4));
    D3D12_RESOURCE_DESC desc;
    rt(index).resource()->GetDesc(&desc);
    RunD3D12Commands(provider_, [&](ID3D12GraphicsCommandList* list) {
      To(list, index, D3D12_RESOURCE_STATE_COPY_SOURCE);
      D3D12_TEXTURE_COPY_LOCATION out = {}, in = {};
      out.pResource = readback_;
      out.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      out.PlacedFootprint.Footprint = {desc.Format, columns, rows, 1, UINT(kRowPitch)};
      in.pResource = rt(index).resource();
      in.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      const D3D12_BOX box = {0, 0, 0, columns, rows, 1};
      list->CopyTextureRegion(&out, 0, 0, 0, &in, &box);
    });
    void* mapping = nullptr;
    EXPECT_EQ(readback_->Map(0, nullptr, &mapping), S_OK);
    if (!mapping) return words;
    for (std::uint32_t y = 0; y < rows; ++y) {
      std::memcpy(&words[y * columns * (texel_bytes / 4)],
                  static_cast<const std::uint8_t*>(mapping) + y * kRowPitch, columns * texel_bytes);
    }
    readback_->Unmap(0, nullptr);
    return words;
  }

 private:
  static constexpr std::uint32_t kViews = 3;
  struct Target {
    std::unique_ptr<RenderTargetCache::RenderTarget> made;
    D3D12RenderTarget* rt;
    D3D12_RESOURCE_STATES state;
  };

  D3D12BackendFixture& backend_;
  D3D12RenderTargetCache& cache_;
  const ui::d3d12::D3D12Provider& provider_;
  ID3D12Device* device_;
  ID3D12Resource* upload_ = nullptr;
  ID3D12Resource* readback_ = nullptr;
  ID3D12Resource* vertices_ = nullptr;
  ID3D12DescriptorHeap* heap_ = nullptr;
  UINT increment_ = 0;
  std::vector<Target> targets_;
};

// Every word of `got` (columns texels wide, `per_texel` words each)
// against expected(x, y, word), the first few mismatches reported.
inline void ExpectTexels(
    const std::vector<std::uint32_t>& got, std::uint32_t columns,
    const std::function<std::uint32_t(std::uint32_t, std::uint32_t, std::uint32_t)>& expected,
    std::uint32_t per_texel = 1) {
  std::uint32_t wrong = 0;
  std::string report;
  for (std::uint32_t i = 0; i < got.size(); ++i) {
    const std::uint32_t word = i % per_texel, x = i / per_texel % columns,
                        y = i / per_texel / columns;
    const std::uint32_t value = expected(x, y, word);
    if (got[i] == value) continue;
    if (++wrong <= 8) {
      report += fmt::format("texel {},{} word {}: {:08X}, expected {:08X}\n", x, y, word, got[i],
                            value);
    }
  }
  EXPECT_EQ(wrong, 0u) << report;
}

inline TransferShaderKey ColorKey(std::uint32_t source_format, std::uint32_t source_samples,
                           std::uint32_t dest_format, std::uint32_t dest_samples) {
  TransferShaderKey key;
  key.mode = std::uint32_t(TransferMode::kColorToColor);
  key.source_format = source_format;
  key.source_msaa_samples = source_samples;
  key.dest_format = dest_format;
  key.dest_msaa_samples = dest_samples;
  return key;
}

}  // namespace qel::test::transfer_draw
