// Ownership transfers drawn on vkd3d where sample placement and resolution
// scaling matter: a two-sample destination on a host without native two
// sample targets, and transfers of a render-target cache made at a draw
// resolution scale of 2 x 2. A small harness fills sources, draws the
// cache's transfer pipelines with its root signatures and reads
// destinations back; every texel is compared with the CPU EDRAM model.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/edram_model.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::RenderTargetCache;
using graphics::d3d12::D3D12RenderTargetCache;
using graphics::d3d12::TransferMode;
using graphics::d3d12::TransferShaderKey;
using D3D12RenderTarget = D3D12RenderTargetCache::D3D12RenderTarget;

// Both tests put the same words into an EDRAM model and a source target, have the harness draw a
// transfer into another target, and compare the words read back with the model at the address each
// texel stands for. The harness works on targets it creates itself and submits its own command
// lists, so resource states pass through its tracking alone. Its upload buffer, readback buffer
// and two descriptor slots are reused from call to call, which requires each submitted list to be
// finished before the next call.
constexpr std::uint64_t kRowPitch = 4096;
// Rows in the buffers are 4096 bytes apart, a multiple of the 256 that D3D12 asks of a texture
// copy's row pitch. The widest row here, 160 texels of 8 bytes, takes 1280. Larger targets must
// stay within this pitch and 64 rows.
constexpr std::uint32_t kMaxRows = 64;

class D3D12TransferSamplesVkd3dTest : public D3D12Test {};

// The caller owns the returned reference and has to release it; a failed creation gives null. An
// upload heap has to start in GENERIC_READ and a readback heap in COPY_DEST, and neither may leave
// that state.
ID3D12Resource* MakeBuffer(ID3D12Device* device, D3D12_HEAP_TYPE type, std::uint64_t size,
                           D3D12_RESOURCE_STATES state) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = type;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = size;
  // D3D12 accepts a buffer only with these extents of 1, a row-major layout and the unknown
  // format, which the zeroed description already holds.
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  ID3D12Resource* buffer = nullptr;
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                             __uuidof(ID3D12Resource),
                                             reinterpret_cast<void**>(&buffer)))) {
    return nullptr;
  }
  return buffer;
}

// A distinct word for every EDRAM dword, NaN patterns among them.
std::uint32_t SourceWord(std::uint32_t address) {
  // An odd multiplier, an addition and the xor with a right shift each map words one to one.
  // Address 0 gives 0x7F800001, then 0x7F80FF01, itself a signalling NaN if read as a float.
  std::uint32_t w = address * 0x9E3779B1u + 0x7F800001u;
  w ^= w >> 15;
  // Addresses 3, 11, 19 and so on become quiet NaNs whose low 22 bits still vary, so a transfer
  // that passes them through float arithmetic and loses the payload shows up as a mismatch.
  if ((address & 7) == 3) w = 0x7FC00000u | (w & 0x3FFFFF);
  return w;
}

// Render targets of one cache, the draws between them and their readback.
// The harness tracks the resource states itself and hands them back to
// the targets when it goes.
class TransferHarness {
 public:
  // Backend and cache are borrowed and must outlive the harness. Creation failures leave null
  // members instead of being reported here, so ok() has to be checked before any other call.
  TransferHarness(D3D12BackendFixture& backend, D3D12RenderTargetCache& cache)
      : backend_(backend),
        cache_(cache),
        provider_(*backend.processor().GetD3D12Provider()),
        device_(provider_.GetDevice()) {
    upload_ = MakeBuffer(device_, D3D12_HEAP_TYPE_UPLOAD, kRowPitch * kMaxRows,
                         D3D12_RESOURCE_STATE_GENERIC_READ);
    readback_ = MakeBuffer(device_, D3D12_HEAP_TYPE_READBACK, kRowPitch * kMaxRows,
                           D3D12_RESOURCE_STATE_COPY_DEST);
    // Six x, y pairs form two clockwise triangles that together cover clip space; the viewport set
    // in Draw decides which pixels that is.
    const float quad[12] = {-1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1, -1};
    vertices_ = MakeBuffer(device_, D3D12_HEAP_TYPE_UPLOAD, sizeof(quad),
                           D3D12_RESOURCE_STATE_GENERIC_READ);
    void* mapping = nullptr;
    if (vertices_ && SUCCEEDED(vertices_->Map(0, nullptr, &mapping))) {
      std::memcpy(mapping, quad, sizeof(quad));
      vertices_->Unmap(0, nullptr);
    }
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    heap_desc.NumDescriptors = kViews;
    // Descriptor tables can only point into a shader-visible heap, so Draw copies the targets'
    // views into this one.
    heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    if (FAILED(device_->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                             reinterpret_cast<void**>(&heap_)))) {
      heap_ = nullptr;
    }
    increment_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  }
  ~TransferHarness() {
    // This runs before targets_ is destroyed, since members go after the destructor's body, so the
    // targets are still alive to receive the state the harness's barriers left them in.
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
    // The value is the base-2 logarithm of the sample count: 0 for one sample, 1 for two, 2 for
    // four. The transfer keys use the same coding.
    key.msaa_samples = msaa_samples;
    key.is_depth = is_depth;
    key.resource_format = format;
    std::unique_ptr<RenderTargetCache::RenderTarget> made(cache_.CreateRenderTarget(key));
    if (!made) return -1;
    // Taken before `made` is moved into the entry. Moving the unique_ptr leaves the object where
    // it is, so this pointer stays valid as long as the entry owns it.
    auto* rt = static_cast<D3D12RenderTarget*>(made.get());
    targets_.push_back({std::move(made), rt, rt->resource_state()});
    // Callers keep the index because a later Make can reallocate the vector and invalidate
    // references to its entries.
    return int(targets_.size() - 1);
  }
  D3D12RenderTarget& rt(int index) { return *targets_[index].rt; }
  // Counted in host pixels, so the draw resolution scale is included: 160 where the scale is 2.
  std::uint32_t width(int index) {
    D3D12_RESOURCE_DESC desc;
    rt(index).resource()->GetDesc(&desc);
    return std::uint32_t(desc.Width);
  }

  // Records a transition of a target to `state`.
  void To(ID3D12GraphicsCommandList* list, int index, D3D12_RESOURCE_STATES state) {
    Target& target = targets_[index];
    // D3D12 rejects a transition whose states before and after are the same.
    if (target.state == state) return;
    D3D12_RESOURCE_BARRIER barrier = {};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barrier.Transition.pResource = target.rt->resource();
    barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    barrier.Transition.StateBefore = target.state;
    barrier.Transition.StateAfter = state;
    list->ResourceBarrier(1, &barrier);
    // The state is updated when the barrier is recorded, not when it executes, so lists must be
    // executed in the order they were recorded.
    target.state = state;
  }

  // Fills a single-sampled colour target's first `rows` rows with the texel
  // bytes `texel` gives (texel_bytes each) at (x, y).
  void Fill(int index, std::uint32_t rows, std::uint32_t texel_bytes,
            const std::function<void(std::uint32_t, std::uint32_t, void*)>& texel) {
    // The whole width is filled whatever the caller later draws; `rows` may not exceed kMaxRows.
    const std::uint32_t columns = width(index);
    void* mapping = nullptr;
    ASSERT_EQ(upload_->Map(0, nullptr, &mapping), S_OK);
    for (std::uint32_t y = 0; y < rows; ++y) {
      for (std::uint32_t x = 0; x < columns; ++x) {
        // With 8-byte texels, texel (3, 2) starts at 2 * 4096 + 3 * 8 = 8216. The callback writes
        // raw bytes, which keeps NaN patterns intact.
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
      // A null box copies the entire footprint, columns x rows texels; rows of the target below it
      // keep their contents.
      list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    });
  }

  // One transfer draw of `key` over the destination's first columns x rows
  // host pixels, the source's views bound as the mode's root signature
  // takes them.
  void Draw(TransferShaderKey key, int source, int dest, std::uint32_t columns, std::uint32_t rows,
            std::uint32_t address_constant = 1 | (1 << 10)) {
    ID3D12PipelineState* const* pipelines = nullptr;
    // The cache is reached on the backend's GPU thread here, as for its creation and shutdown in
    // the scaled test. The assertion stays outside the lambda because inside it would return from
    // the lambda alone.
    backend_.OnGpuThread([&] { pipelines = cache_.GetOrCreateTransferPipelines(key); });
    ASSERT_NE(pipelines, nullptr);
    const std::uint32_t signature = graphics::d3d12::GetTransferRootSignatureIndex(key, false);
    ID3D12RootSignature* root_signature = cache_.transfer_root_signature(signature);
    ASSERT_NE(root_signature, nullptr);
    const bool depth_source = key.transfer_mode() == TransferMode::kDepthToColor;
    const bool depth_dest = key.transfer_mode() == TransferMode::kColorToDepth;
    // Two views at most: the colour, or the depth and the stencil.
    const D3D12_CPU_DESCRIPTOR_HANDLE cpu = heap_->GetCPUDescriptorHandleForHeapStart();
    // Slot 0 takes the colour or depth view and is overwritten by each draw, so the previous draw
    // must have finished reading it.
    device_->CopyDescriptorsSimple(1, cpu, rt(source).descriptor_srv().GetHandle(),
                                   D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    if (depth_source) {
      device_->CopyDescriptorsSimple(1, {cpu.ptr + increment_},
                                     rt(source).descriptor_srv_stencil().GetHandle(),
                                     D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    }
    const D3D12_GPU_DESCRIPTOR_HANDLE gpu = heap_->GetGPUDescriptorHandleForHeapStart();
    RunD3D12Commands(provider_, [&](ID3D12GraphicsCommandList* list) {
      // Source and destination must be different targets, because a target has one tracked state
      // and the second transition would undo the first.
      To(list, source, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      if (depth_dest) {
        To(list, dest, D3D12_RESOURCE_STATE_DEPTH_WRITE);
        const D3D12_CPU_DESCRIPTOR_HANDLE dsv = rt(dest).descriptor_draw().GetHandle();
        list->OMSetRenderTargets(0, nullptr, FALSE, &dsv);
      } else {
        To(list, dest, D3D12_RESOURCE_STATE_RENDER_TARGET);
        // A target with a view of its own for transfers is drawn through that one; an empty handle
        // means the ordinary draw view serves both.
        const D3D12_CPU_DESCRIPTOR_HANDLE rtv = (rt(dest).descriptor_transfer_separate().empty()
                                                     ? rt(dest).descriptor_draw()
                                                     : rt(dest).descriptor_transfer_separate())
                                                    .GetHandle();
        list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
      }
      // Both are in host pixels, not samples, and confine the draw: a two-sample target of 8 pixel
      // rows holds 16 EDRAM rows.
      const D3D12_VIEWPORT viewport = {0, 0, float(columns), float(rows), 0, 1};
      const D3D12_RECT scissor = {0, 0, LONG(columns), LONG(rows)};
      list->RSSetViewports(1, &viewport);
      list->RSSetScissorRects(1, &scissor);
      list->SetDescriptorHeaps(1, &heap_);
      // Setting a different root signature drops the root arguments, so it comes before the tables
      // and constants; the heap in turn is set before the tables that point into it.
      list->SetGraphicsRootSignature(root_signature);
      list->SetGraphicsRootDescriptorTable(0, gpu);
      if (depth_source) {
        // The stencil table takes parameter 1 for a depth source and pushes the address constant
        // to 2; with a colour source the constant is parameter 1.
        list->SetGraphicsRootDescriptorTable(1, {gpu.ptr + increment_});
        list->SetGraphicsRoot32BitConstant(2, address_constant, 0);
      } else {
        list->SetGraphicsRoot32BitConstant(1, address_constant, 0);
      }
      list->SetPipelineState(pipelines[0]);
      list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
      // 48 bytes in all, 8 per vertex: six vertices of two floats.
      const D3D12_VERTEX_BUFFER_VIEW view = {vertices_->GetGPUVirtualAddress(), 48, 8};
      list->IASetVertexBuffers(0, 1, &view);
      list->DrawInstanced(6, 1, 0, 0);
    });
  }

  // Records `record` on a target in `state` (clears).
  void Record(int index, D3D12_RESOURCE_STATES state,
              const std::function<void(ID3D12GraphicsCommandList*)>& record) {
    RunD3D12Commands(provider_, [&](ID3D12GraphicsCommandList* list) {
      // The transition goes first in the same list, since a clear needs its target already in the
      // matching state.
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
      // The box keeps the copy to the target's top left columns x rows texels, so it fits the
      // footprint even when the texture is larger.
      const D3D12_BOX box = {0, 0, 0, columns, rows, 1};
      list->CopyTextureRegion(&out, 0, 0, 0, &in, &box);
    });
    void* mapping = nullptr;
    // A fatal assertion needs a function returning void, so a failed mapping is recorded as a
    // plain failure and the zero-filled words are returned.
    EXPECT_EQ(readback_->Map(0, nullptr, &mapping), S_OK);
    if (!mapping) return words;
    for (std::uint32_t y = 0; y < rows; ++y) {
      // Copying row by row drops the padding: 80 texels of 4 bytes take 320 of the 4096 bytes of
      // each row.
      std::memcpy(&words[y * columns * (texel_bytes / 4)],
                  static_cast<const std::uint8_t*>(mapping) + y * kRowPitch, columns * texel_bytes);
    }
    readback_->Unmap(0, nullptr);
    return words;
  }

 private:
  static constexpr std::uint32_t kViews = 2;
  // `made` owns the target and `rt` is the same object under its D3D12 type. `state` is what the
  // harness's recorded barriers leave the resource in, starting from the target's own state.
  struct Target {
    std::unique_ptr<RenderTargetCache::RenderTarget> made;
    D3D12RenderTarget* rt;
    D3D12_RESOURCE_STATES state;
  };

  D3D12BackendFixture& backend_;
  D3D12RenderTargetCache& cache_;
  const ui::d3d12::D3D12Provider& provider_;
  // Has to stay declared after provider_: members are initialised in declaration order and this
  // one is read from it.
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
void ExpectTexels(
    const std::vector<std::uint32_t>& got, std::uint32_t columns,
    const std::function<std::uint32_t(std::uint32_t, std::uint32_t, std::uint32_t)>& expected,
    std::uint32_t per_texel = 1) {
  std::uint32_t wrong = 0;
  std::string report;
  // With 160 columns and two words per texel, index 323 is word 1 of texel 161, which is x 1, y 1.
  for (std::uint32_t i = 0; i < got.size(); ++i) {
    const std::uint32_t word = i % per_texel, x = i / per_texel % columns,
                        y = i / per_texel / columns;
    const std::uint32_t value = expected(x, y, word);
    // Words are compared as integers, so equal NaN patterns match and zeros of different sign do
    // not.
    if (got[i] == value) continue;
    // Counting goes on past the eighth mismatch, so the failure gives the full number while the
    // report stays short.
    if (++wrong <= 8) {
      report += fmt::format("texel {},{} word {}: {:08X}, expected {:08X}\n", x, y, word, got[i],
                            value);
    }
  }
  EXPECT_EQ(wrong, 0u) << report;
}

TransferShaderKey ColorKey(std::uint32_t source_format, std::uint32_t source_samples,
                           std::uint32_t dest_format, std::uint32_t dest_samples) {
  TransferShaderKey key;
  key.mode = std::uint32_t(TransferMode::kColorToColor);
  key.source_format = source_format;
  key.source_msaa_samples = source_samples;
  key.dest_format = dest_format;
  key.dest_msaa_samples = dest_samples;
  return key;
}

// A two-sample destination on a host without native two-sample targets is
// four samples of which the transfer writes 0 (the upper EDRAM row) and 3
// (the lower row). Read back as four samples (sample = row * 2 + column)
// and as two, both against the EDRAM model.
TEST_F(D3D12TransferSamplesVkd3dTest, TwoSampleDestinationWithoutNativeTwoSamplesWritesZeroAndThree) {
  // Has to be in place before the backend is made, because that is when the cache settles its
  // two-sample support, as checked below.
  ScopedSetting native("native_2x_msaa", "false");
  // The fixture gives up its provider here; from now on the harness takes it from the backend's
  // command processor.
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12RenderTargetCache& cache = *backend->processor().render_target_cache();
  ASSERT_FALSE(cache.msaa_2x_supported());
  // Declared after the backend so that it is destroyed first, while device and cache still exist.
  TransferHarness harness(*backend, cache);
  ASSERT_TRUE(harness.ok());
  constexpr std::uint32_t kFloat32 = 14;
  const int source = harness.Make(kFloat32, false, 0);
  const int two = harness.Make(kFloat32, false, 1);
  const int back = harness.Make(kFloat32, false, 0);
  const int quarters = harness.Make(kFloat32, false, 0);
  ASSERT_TRUE(source >= 0 && two >= 0 && back >= 0 && quarters >= 0);

  EdramModel model;
  // Base tile 0, a pitch of one tile, neither 64-bit nor depth, and no resolution scaling.
  auto address = [](std::uint32_t x, std::uint32_t y) {
    return EdramResolveWordAddress(x, y, 0, 1, false, false, 1, 1);
  };
  // One whole tile, 80 x 16 texels. The texel is copied from the model's own word, so both sides
  // start from identical bits.
  harness.Fill(source, 16, 4, [&](std::uint32_t x, std::uint32_t y, void* texel) {
    model.at(address(x, y)) = SourceWord(address(x, y));
    std::memcpy(texel, &model.at(address(x, y)), 4);
  });
  // Samples 1 and 2 keep what the clear leaves.
  const float clear[4] = {12345.0f, 0, 0, 0};
  std::uint32_t cleared;
  std::memcpy(&cleared, &clear[0], 4);
  // The clear reaches all four host samples, so it must precede the transfer, which then replaces
  // two of them.
  harness.Record(two, D3D12_RESOURCE_STATE_RENDER_TARGET, [&](ID3D12GraphicsCommandList* list) {
    list->ClearRenderTargetView(harness.rt(two).descriptor_draw().GetHandle(), clear, 0, nullptr);
  });

  // 8 pixel rows of two samples each cover the 16 EDRAM rows filled above.
  harness.Draw(ColorKey(kFloat32, 0, kFloat32, 1), source, two, 80, 8);
  // Pixel row y reads sample y & 1 of pixel row y / 2: row 5 takes the second guest sample of row
  // 2, which the host keeps as sample 3.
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
      // x 7, y 5 is sample 3 of pixel (3, 2) and holds the word of EDRAM column 3, row 5; x 6, y 5
      // is sample 2 and still holds the clear.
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
  // This cache is separate from the processor's own one, which keeps its scale. A failed
  // Initialize empties the pointer, so the assertion after the lambda can end the test.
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
  // One 32-bit tile of 80 x 16 pixels, doubled both ways.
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
    // A harness for each pair, so its targets are released before the next pair and before the
    // cache shuts down.
    TransferHarness harness(*backend, *cache);
    ASSERT_TRUE(harness.ok());
    const int source = harness.Make(row.source_format, false, 0);
    const int dest = harness.Make(row.dest_format, false, 0);
    ASSERT_TRUE(source >= 0 && dest >= 0);
    const bool s64 = row.source_format == 5, d64 = row.dest_format == 5;
    // Each target is 80 unscaled pixels wide. At 8 bytes a pixel that spans two tiles instead of
    // one.
    const std::uint32_t source_pitch = s64 ? 2 : 1, dest_pitch = d64 ? 2 : 1;
    // Fill writes the target's whole width while the draw and readback use kColumns, so the two
    // must agree.
    ASSERT_EQ(harness.width(source), kColumns);
    EdramModel model(2, 2);
    harness.Fill(source, kRows, s64 ? 8 : 4, [&](std::uint32_t x, std::uint32_t y, void* texel) {
      // Address of the texel's first word; a 64-bit texel has its second word at the next address.
      const std::uint32_t at = EdramResolveWordAddress(x, y, 0, source_pitch, s64, false, 2, 2);
      std::uint32_t words[2] = {SourceWord(at), SourceWord(at + 1)};
      model.at(at) = words[0];
      if (s64) model.at(at + 1) = words[1];
      std::memcpy(texel, words, s64 ? 8 : 4);
    });
    // The constant holds the destination's pitch in tiles in the low bits and the source's from
    // bit 10: 64-bit into 32-bit gives 1 | 2 << 10 = 2049, the reverse 2 | 1 << 10 = 1026.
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
    // whether the clear rounds or truncates, and that this host samples back
    // exactly, each with its own stencil.
    EdramModel model(2, 2);
    std::vector<std::pair<D3D12_RECT, std::pair<float, std::uint8_t>>> clears;
    for (std::uint32_t i = 0; i < 16; ++i) {
      // Eight columns of 20 and two rows of 16 tile the 160 x 32 pixels without gaps: rectangle 10
      // spans x 40 to 60 and y 16 to 32.
      const D3D12_RECT rect = {LONG(i % 8 * 20), LONG(i / 8 * 16), LONG(i % 8 * 20 + 20),
                               LONG(i / 8 * 16 + 16)};
      std::uint32_t code = SourceWord(i) >> 8;
      float value;
      // From 0.5 up neighbouring floats are 2^-24 apart, about one depth code, so narrowing to
      // float can move the value by up to half a code. When that breaks a condition the next code
      // is tried.
      for (;; ++code) {
        // Aiming a quarter above the code makes truncation and rounding agree, where code + 0.6
        // would truncate to the code but round to the next.
        value = float((double(code) + 0.25) / 16777215.0);
        const double product = double(value) * 16777215.0;
        // Models the sampled depth as a float multiplication by the reciprocal; the last condition
        // demands that scaling it back and rounding returns the code.
        const float sampled = float(code) * (1.0f / 16777215.0f);
        if (std::floor(product) == double(code) && product - double(code) < 0.5 &&
            std::nearbyint(sampled * 16777215.0f) == float(code)) {
          break;
        }
      }
      // Indices from 100 up do not meet the 0 to 15 used for depth, so the stencil comes from a
      // different word than its depth code.
      const std::uint8_t stencil = std::uint8_t(SourceWord(i + 100));
      clears.push_back({rect, {value, stencil}});
      for (LONG y = rect.top; y < rect.bottom; ++y) {
        for (LONG x = rect.left; x < rect.right; ++x) {
          // Depth fills the upper 24 bits and stencil the low 8: code 0x123456 with stencil 0x78
          // is stored as 0x12345678. The depth flag places the word in the exchanged tile half.
          model.at(EdramResolveWordAddress(x, y, 0, 1, false, true, 2, 2)) = code << 8 | stencil;
        }
      }
    }
    harness.Record(depth, D3D12_RESOURCE_STATE_DEPTH_WRITE, [&](ID3D12GraphicsCommandList* list) {
      for (const auto& [rect, value] : clears) {
        // Both flags are needed for the clear to set depth and stencil together, and the rectangle
        // keeps each clear off its neighbours.
        list->ClearDepthStencilView(harness.rt(depth).descriptor_draw().GetHandle(),
                                    D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL,
                                    value.first, value.second, 1, &rect);
      }
    });
    TransferShaderKey key;
    key.mode = std::uint32_t(TransferMode::kDepthToColor);
    key.source_format = 0;
    key.dest_format = 14;
    // The default address constant fits, as both targets hold 32-bit texels at a pitch of one
    // tile.
    harness.Draw(key, depth, dest, kColumns, kRows);
    ExpectTexels(harness.Read(dest, kColumns, kRows, 4), kColumns,
                 [&](std::uint32_t x, std::uint32_t y, std::uint32_t) {
                   // Looked up with the colour layout, although the words were stored with the
                   // depth one. With the halves of the 160-pixel tile exchanged, colour pixel (0,
                   // 0) shows what was cleared at depth pixel (80, 0), in rectangle 4.
                   return model.at(EdramResolveWordAddress(x, y, 0, 1, false, false, 2, 2));
                 });
  }
  // The cache refers to the backend's processor, so it is shut down and destroyed on the GPU
  // thread while the backend is still running.
  backend->OnGpuThread([&] { cache->Shutdown(); cache.reset(); });
}

}  // namespace
}  // namespace qel::test
