// Ownership transfers and resolve clears of the Direct3D 12 render-target
// cache over the recording fake device: what one call records (replayed
// onto a fresh recording list), in which order, with which barriers,
// descriptors, root arguments, vertices and clear values.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/xenos.h"
#include "qel_test/analyzed_shader.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_command_list.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ucode_builder.h"

namespace qel::test {
namespace {

using graphics::RenderTargetCache;
using graphics::d3d12::D3D12CommandProcessor;
using graphics::d3d12::D3D12RenderTargetCache;
using graphics::d3d12::TransferMode;
using graphics::d3d12::TransferShaderKey;
using graphics::xenos::ColorRenderTargetFormat;
using graphics::xenos::DepthRenderTargetFormat;
using graphics::xenos::MsaaSamples;
using D3D12RenderTarget = D3D12RenderTargetCache::D3D12RenderTarget;
using Transfer = RenderTargetCache::Transfer;
using Calls = std::vector<FakeD3D12Call>;

// Builds the key of a guest render target from plain numbers. Base and pitch are in EDRAM tiles,
// and the pitch counts tiles at 32 bits per pixel: with 2, a 32-bit 1x target is 160 pixels wide,
// and a 64-bit one takes 4 tiles per row. The format is an integer, so the same helper serves
// colour and depth formats, with is_depth telling which list the number belongs to.
RenderTargetCache::RenderTargetKey Key(std::uint32_t base, std::uint32_t pitch, MsaaSamples samples,
                                       bool is_depth, std::uint32_t format) {
  RenderTargetCache::RenderTargetKey key;
  key.base_tiles = base;
  key.pitch_tiles_at_32bpp = pitch;
  key.msaa_samples = std::uint32_t(samples);
  key.is_depth = is_depth;
  key.resource_format = format;
  return key;
}

// Builds the key under which the cache looks up transfer pipelines, taking sample counts and
// formats from the two target keys. Tests pass it to GetOrCreateTransferPipelines and compare the
// returned pointers with the recorded SetPipelineState arguments, so it must match what the cache
// builds for itself field by field.
TransferShaderKey ShaderKey(TransferMode mode, RenderTargetCache::RenderTargetKey source,
                            RenderTargetCache::RenderTargetKey dest,
                            std::uint32_t host_depth_samples = 0, bool host_depth_copy = false) {
  TransferShaderKey key;
  key.mode = std::uint32_t(mode);
  key.source_msaa_samples = source.msaa_samples;
  key.source_format = source.resource_format;
  key.dest_msaa_samples = dest.msaa_samples;
  key.dest_format = dest.resource_format;
  key.host_depth_msaa_samples = host_depth_samples;
  key.host_depth_is_dest_copy = host_depth_copy;
  return key;
}

// The result points into `calls` and keeps the recorded order, so the vector must outlive it and
// must not be changed meanwhile. No match gives an empty result, which is why tests assert the
// size before they index it.
std::vector<const FakeD3D12Call*> Named(const Calls& calls, const std::string& name) {
  std::vector<const FakeD3D12Call*> found;
  for (const FakeD3D12Call& call : calls) {
    if (call.name == name) found.push_back(&call);
  }
  return found;
}

// Position of the first call of that name at or after `from`, or calls.size().
std::size_t Find(const Calls& calls, const std::string& name, std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].name == name) return i;
  }
  // An absent call counts as later than every recorded one. An order check with Find(A) expected
  // below Find(B) therefore fails if A was not recorded, while the presence of B has to be checked
  // by its count.
  return calls.size();
}

// Unpacks one ResourceBarrier call. Argument 0 is the number of barriers, and the structures lie
// back to back in the data of the call, so barrier i starts at i times the structure size.
std::vector<D3D12_RESOURCE_BARRIER> Barriers(const FakeD3D12Call& call) {
  std::vector<D3D12_RESOURCE_BARRIER> barriers(call.args[0]);
  for (std::size_t i = 0; i < barriers.size(); ++i) {
    barriers[i] = call.DataAt<D3D12_RESOURCE_BARRIER>(i * sizeof(D3D12_RESOURCE_BARRIER));
  }
  return barriers;
}

// Guest pixel rectangles, as left, top, right, bottom.
struct PixelRect {
  // Right and bottom are exclusive. The 80 x 16 tile at the origin is {0, 0, 80, 16}, and its
  // right neighbour starts at exactly 80.
  std::int64_t left, top, right, bottom;
  bool Overlaps(const PixelRect& other) const {
    // The comparisons are strict, so rectangles that only share an edge do not overlap: {0, 0, 40,
    // 32} and {40, 8, 120, 24} meet at x = 40 and give false. The clear rectangle test relies on
    // this, as the pieces it checks touch the cleared area.
    return left < other.right && other.left < right && top < other.bottom && other.top < bottom;
  }
  std::int64_t Area() const { return (right - left) * (bottom - top); }
};

// Fixture of the cache tests that need a device. A test calls Make first, creates targets with
// Target, then lets Record or Perform run the cache and return the calls that the deferred list
// replays. Work on the cache, the processor and the target states goes through Gpu, and the
// returned calls are a copy that can be examined on the test's own thread.
class D3D12RenderTargetTransfersTest : public ::testing::Test {
 protected:
  // Also run by Make, so it has to cope with a fixture that has no backend yet. The targets are
  // destroyed on the GPU thread while the backend that made them still exists, and only then is
  // the backend itself destroyed; the other order would leave the targets to be released after
  // their device's owner.
  void TearDown() override {
    if (backend_) {
      Gpu([&] { targets_.clear(); });
    }
    backend_.reset();
  }

  // Tears down the previous backend first, so a test can call it again in a loop with other device
  // capabilities. Settings the backend reads while it starts, such as d3d12_bindless, have to be
  // scoped before this call. Pointers to targets and to the device from before the call are no
  // longer valid after it.
  bool Make(const FakeD3D12DeviceCaps& caps = {}) {
    TearDown();
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps, 0x10DE, FakeD3D12Tools::kNone);
    // The device pointer is borrowed for inspection and for injecting failures, while the provider
    // moves into the fixture, which owns it from then on.
    device_ = fake.device;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    processor_ = &backend_->processor();
    return backend_->ok();
  }
  // Callers capture locals by reference and read them right after this returns, so they count on
  // the work having finished by then.
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  D3D12RenderTargetCache& cache() const { return *processor_->render_target_cache(); }

  // Creates a new target at each call, even for a key used before: the sorting test has a
  // destination and a source with equal keys that are two separate objects. The fixture owns the
  // target, and the returned pointer stays valid while targets_ grows, because the vector holds
  // unique pointers.
  D3D12RenderTarget* Target(RenderTargetCache::RenderTargetKey key) {
    D3D12RenderTarget* made = nullptr;
    Gpu([&] {
      targets_.emplace_back(cache().CreateRenderTarget(key));
      made = static_cast<D3D12RenderTarget*>(targets_.back().get());
    });
    // This check does not stop the test, so callers assert the returned pointers themselves before
    // they use them.
    EXPECT_NE(made, nullptr);
    return made;
  }

  // Runs `record` on the GPU thread in an open frame with the deferred list
  // emptied first, and gives back what it recorded as a list replays it.
  Calls Record(const std::function<void()>& record) {
    Calls calls;
    Gpu([&] {
      // A fatal assertion inside the lambda leaves only the lambda. If the submission can't begin,
      // the test goes on with an empty list of calls, and its count checks then fail.
      ASSERT_TRUE(processor_->BeginSubmission(true));
      // Flushing the pending barriers before the reset puts those left from creating targets or
      // from earlier work into the list that is about to be emptied. Otherwise they would be
      // recorded together with the first barriers of `record`.
      processor_->SubmitBarriers();
      processor_->GetDeferredCommandList().Reset();
      record();
      // The deferred list holds commands in its own form, so it is replayed onto a fresh fake
      // list, which notes each call with its arguments and data. The calls are copied before
      // Release, since that gives up the only reference held here.
      auto* list = new FakeD3D12CommandList();
      processor_->GetDeferredCommandList().Execute(list, list);
      calls = list->calls();
      list->Release();
      ASSERT_TRUE(processor_->EndSubmission(true));
    });
    return calls;
  }

  // One destination, by itself, at slot 0.
  Calls Perform(D3D12RenderTarget* dest, const std::vector<Transfer>& transfers,
                const std::uint64_t* clear_value = nullptr,
                const Transfer::Rectangle* clear_rectangle = nullptr,
                const std::function<void()>& before = {}) {
    // The cache takes parallel arrays indexed by slot. With a count of one, this array and the
    // address of the single transfer list are both arrays of one element.
    RenderTargetCache::RenderTarget* targets[] = {dest};
    return Record([&] {
      // The hook runs after the list has been emptied and inside the open submission, immediately
      // before the cache. A failure it injects is thus not used up by the work that opens the
      // frame.
      if (before) before();
      cache().PerformTransfersAndResolveClears(1, targets, &transfers, clear_value,
                                               clear_rectangle);
    });
  }

  // The bytes at a GPU virtual address of a buffer of the device.
  std::vector<std::uint8_t> ReadGpu(D3D12_GPU_VIRTUAL_ADDRESS address, std::size_t size) const {
    // Looks for the one buffer that holds the whole range, as the calls carry only addresses.
    // Resources without an address are passed over. An address in no buffer and a buffer without
    // mapped memory both give an empty result, which callers notice by its size.
    for (FakeD3D12Resource* resource : device_->resources()) {
      const D3D12_GPU_VIRTUAL_ADDRESS base = resource->GetGPUVirtualAddress();
      if (!base || address < base || address + size > base + resource->size()) continue;
      const std::uint8_t* memory = resource->memory();
      if (!memory) return {};
      return std::vector<std::uint8_t>(memory + (address - base), memory + (address - base) + size);
    }
    return {};
  }
  // The guest pixel rectangles a vertex buffer binding holds (draw
  // resolution scale 1), checking each is the six vertices of one.
  std::vector<PixelRect> VertexRects(const FakeD3D12Call& set_vertex_buffers) const {
    // A rectangle is two triangles, or six vertices of two floats: 6 x 8 = 48 bytes. The size of
    // the view is therefore a multiple of 48, and the vertex count of the draw is six times the
    // number of rectangles.
    const auto view = set_vertex_buffers.DataAt<D3D12_VERTEX_BUFFER_VIEW>(0);
    EXPECT_EQ(view.StrideInBytes, 8u);
    EXPECT_EQ(view.SizeInBytes % 48, 0u);
    const std::vector<std::uint8_t> bytes = ReadGpu(view.BufferLocation, view.SizeInBytes);
    // Catches a view whose address lies in no readable buffer. ReadGpu gives nothing back then,
    // and the loop below would otherwise end with no rectangles and no failure of its own.
    EXPECT_EQ(bytes.size(), view.SizeInBytes);
    std::vector<PixelRect> rects;
    for (std::size_t offset = 0; offset + 48 <= bytes.size(); offset += 48) {
      float v[12];
      std::memcpy(v, bytes.data() + offset, sizeof(v));
      // (x0, y0), (x1, y0), (x0, y1), (x0, y1), (x1, y0), (x1, y1).
      EXPECT_EQ(v[1], v[3]);
      EXPECT_EQ(v[0], v[4]);
      EXPECT_EQ(v[4], v[6]);
      EXPECT_EQ(v[5], v[7]);
      EXPECT_EQ(v[8], v[2]);
      EXPECT_EQ(v[9], v[1]);
      EXPECT_EQ(v[10], v[2]);
      EXPECT_EQ(v[11], v[5]);
      // 8192 pixels per clip-space unit.
      auto pixel_x = [](float x) { return std::int64_t(std::lround((x + 1.0f) * 8192.0f)); };
      // Clip-space y points up while pixel rows count down, hence the subtraction. The transfer
      // viewport is 16384 pixels for the 2 units from -1 to 1. Pixel row 16 is at y = 1 - 16 /
      // 8192 = 0.998046875, and (1 - y) * 8192 gives 16 again; rounding absorbs float error.
      auto pixel_y = [](float y) { return std::int64_t(std::lround((1.0f - y) * 8192.0f)); };
      // Left and top come from the first vertex, right from the x of the second and bottom from
      // the y of the third. The equalities above have tied the remaining floats to these four.
      rects.push_back({pixel_x(v[0]), pixel_y(v[1]), pixel_x(v[2]), pixel_y(v[5])});
    }
    return rects;
  }
  // Root table arguments are GPU handles. This finds the fake descriptor behind one, so a test can
  // check which resource and format the shader would see instead of comparing handle values.
  FakeD3D12Descriptor* DescriptorOf(std::uint64_t gpu_handle) const {
    return device_->DescriptorAt(D3D12_GPU_DESCRIPTOR_HANDLE{gpu_handle});
  }
  // On the GPU thread: fills bindful view heap pages until a new one had to
  // be made and is full, so that the next request needs another heap, and
  // fails making that one.
  void FailNextViewHeap() {
    std::vector<D3D12CommandProcessor::DescriptorHandlePair> page(
        D3D12CommandProcessor::kViewBindfulHeapSize);
    // The loop has a bound because the number of pages already in the pool is not known here. Each
    // request takes a whole page, so the first one that raises the count of created heaps has also
    // used up the new heap.
    for (std::uint32_t i = 0; i < 16; ++i) {
      const std::uint32_t made = device_->uses("CreateDescriptorHeap");
      // A whole page is always a page of its own.
      ASSERT_TRUE(
          processor_->RequestOneUseSingleViewDescriptors(std::uint32_t(page.size()), page.data()));
      if (device_->uses("CreateDescriptorHeap") > made) break;
    }
    // Calls are counted from one, so the current count plus one is the next creation. Only that
    // one fails: later requests get a heap again, which the retry and recovery tests depend on.
    device_->FailCall("CreateDescriptorHeap", device_->uses("CreateDescriptorHeap") + 1,
                      E_OUTOFMEMORY);
  }

  // Owns the device side of the fixture. The two raw pointers below are borrowed from it and are
  // good only from a successful Make until the next TearDown.
  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
  // Targets made by Target, kept alive for the whole test because recorded calls and descriptors
  // refer to their resources. TearDown empties this before it drops the backend.
  std::vector<std::unique_ptr<RenderTargetCache::RenderTarget>> targets_;
};

TEST_F(D3D12RenderTargetTransfersTest, NoTransfersAndNoClearRecordNothing) {
  // With timing on, timed work records a pair of EndQuery calls. The test can therefore also tell
  // whether an idle call still opened and closed its timer.
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "true");
  ASSERT_TRUE(Make());
  D3D12RenderTarget* color = Target(Key(0, 2, MsaaSamples::k1X, false, 0));
  D3D12RenderTarget* depth = Target(Key(100, 2, MsaaSamples::k1X, true, 0));
  ASSERT_TRUE(color && depth);
  const std::vector<Transfer> none[5];
  // Slot 1 has a transfer but its target is null in the matching row, so the list must be ignored
  // together with the slot.
  const std::vector<Transfer> into_null[5] = {{}, {{0, 2, color, nullptr}}, {}, {}, {}};
  const std::uint64_t values[5] = {};
  struct Row {
    const char* name;
    std::uint32_t count;
    std::vector<RenderTargetCache::RenderTarget*> targets;
    const std::vector<Transfer>* transfers;
    bool clear_values;
  };
  const Row rows[] = {
      {"no render targets", 0, {nullptr}, none, false},
      {"no render targets, a clear", 0, {nullptr}, none, true},
      {"targets with empty lists", 5, {depth, color, nullptr, nullptr, nullptr}, none, false},
      {"transfers into a null slot",
       5,
       {depth, nullptr, nullptr, nullptr, nullptr},
       into_null,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts at a value other than the expected zero, so a lambda that did not run would make the
    // check fail.
    std::size_t pending = 1;
    D3D12_RESOURCE_STATES color_state = D3D12_RESOURCE_STATE_COMMON;
    // Puts the source into a state that a transfer would have to change. If the list of the null
    // slot were processed, the colour target would turn into a shader resource and the state check
    // at the end would show it.
    Gpu([&] { color->SetResourceState(D3D12_RESOURCE_STATE_COPY_SOURCE); });
    const Transfer::Rectangle rectangle = {0, 0, 8, 8};
    const Calls calls = Record([&] {
      cache().PerformTransfersAndResolveClears(row.count, row.targets.data(), row.transfers,
                                               row.clear_values ? values : nullptr,
                                               row.clear_values ? &rectangle : nullptr);
      pending = processor_->pending_barrier_count();
      color_state = color->resource_state();
    });
    EXPECT_EQ(pending, 0u);
    // Not even the timestamp: the end of the untimed slot records nothing,
    // except for the clear, which has nothing to clear but is timed.
    EXPECT_EQ(Named(calls, "EndQuery").size(), row.clear_values ? 2u : 0u);
    // All recorded calls are timestamp queries, so together with the count above this rules out
    // binds, barriers, draws and clears.
    EXPECT_EQ(calls.size(), Named(calls, "EndQuery").size());
    EXPECT_EQ(color_state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  }
}

// A colour source into a depth destination: with stencil-reference output
// one draw writes depth and stencil; without it, the stencil of the area is
// cleared and written bit by bit in eight draws, each with its mask.
TEST_F(D3D12RenderTargetTransfersTest, DepthWithoutStencilReferenceDrawsEightStencilBits) {
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "true");
  // Each pass builds its own backend, because stencil reference output is a device capability
  // given to Make. The expected work is one draw with it and nine draws without it: one for depth
  // and eight for the stencil bits.
  for (const bool stencil_reference : {false, true}) {
    SCOPED_TRACE(stencil_reference ? "stencil reference" : "stencil bits");
    FakeD3D12DeviceCaps caps;
    caps.ps_specified_stencil_reference = stencil_reference;
    ASSERT_TRUE(Make(caps));
    ASSERT_EQ(cache().stencil_reference_output(), stencil_reference);
    // Both keys cover the same tiles at the same pitch and sample count and differ only in being
    // depth or colour, so the transferred area is the same rectangle in both targets.
    const auto dest_key = Key(0, 2, MsaaSamples::k1X, true, 0);
    const auto source_key = Key(0, 2, MsaaSamples::k1X, false, 0);
    D3D12RenderTarget* dest = Target(dest_key);
    D3D12RenderTarget* source = Target(source_key);
    ASSERT_TRUE(dest && source);
    // Tiles 0-3: 160 x 32 pixels.
    const Calls calls = Perform(dest, {{0, 4, source, nullptr}});

    const auto binds = Named(calls, "OMSetRenderTargets");
    ASSERT_EQ(binds.size(), 1u);
    // No colour targets are bound, and a non-zero argument 3 says that a depth handle was given.
    // The data of the call then starts with that handle.
    EXPECT_EQ(binds[0]->args[0], 0u);
    ASSERT_NE(binds[0]->args[3], 0u);
    EXPECT_EQ(binds[0]->DataAt<D3D12_CPU_DESCRIPTOR_HANDLE>(0).ptr,
              dest->descriptor_draw().GetHandle().ptr);
    const auto viewports = Named(calls, "RSSetViewports");
    ASSERT_EQ(viewports.size(), 1u);
    const auto viewport = viewports[0]->DataAt<D3D12_VIEWPORT>(0);
    // The viewport has a fixed size of 16384 and does not follow the target, which is 160 pixels
    // wide here. The vertices are computed for this size, so one viewport serves transfers into
    // targets of different sizes.
    EXPECT_EQ(viewport.Width, 16384.0f);
    EXPECT_EQ(viewport.Height, 16384.0f);
    EXPECT_EQ(viewport.MaxDepth, 1.0f);
    const auto scissors = Named(calls, "RSSetScissorRects");
    ASSERT_EQ(scissors.size(), 1u);
    EXPECT_EQ(scissors[0]->DataAt<D3D12_RECT>(0).right, 16384);
    EXPECT_EQ(scissors[0]->DataAt<D3D12_RECT>(0).bottom, 16384);

    const auto draws = Named(calls, "DrawInstanced");
    const auto stencil_clears = Named(calls, "ClearDepthStencilView");
    const auto stencil_refs = Named(calls, "OMSetStencilRef");
    ID3D12PipelineState* const* depth_pipelines = nullptr;
    ID3D12PipelineState* const* bit_pipelines = nullptr;
    // The cache is asked below for the pipelines the transfer should have used. An unchanged
    // creation count afterwards shows that they already existed, so the comparison is with
    // pipelines made during the recorded call and not with new ones.
    const std::uint32_t made_before = device_->uses("CreateGraphicsPipelineState");
    Gpu([&] {
      depth_pipelines = cache().GetOrCreateTransferPipelines(
          ShaderKey(TransferMode::kColorToDepth, source_key, dest_key));
      if (!stencil_reference) {
        bit_pipelines = cache().GetOrCreateTransferPipelines(
            ShaderKey(TransferMode::kColorToStencilBit, source_key, dest_key));
      }
    });
    // Made by the call already.
    EXPECT_EQ(device_->uses("CreateGraphicsPipelineState"), made_before);
    ASSERT_NE(depth_pipelines, nullptr);
    const auto pipelines = Named(calls, "SetPipelineState");
    if (stencil_reference) {
      EXPECT_TRUE(stencil_clears.empty());
      EXPECT_TRUE(stencil_refs.empty());
      ASSERT_EQ(draws.size(), 1u);
      ASSERT_EQ(pipelines.size(), 1u);
      EXPECT_EQ(pipelines[0]->args[0], std::uint64_t(depth_pipelines[0]));
    } else {
      ASSERT_NE(bit_pipelines, nullptr);
      ASSERT_EQ(stencil_refs.size(), 1u);
      // One reference with all bits set serves the eight draws. What changes from draw to draw is
      // the pipeline and the mask constant, so the reference is set once.
      EXPECT_EQ(stencil_refs[0]->args[0], 255u);
      ASSERT_EQ(stencil_clears.size(), 1u);
      const FakeD3D12Call& clear = *stencil_clears[0];
      EXPECT_EQ(clear.args[0], dest->descriptor_draw().GetHandle().ptr);
      EXPECT_EQ(clear.args[1], std::uint64_t(D3D12_CLEAR_FLAG_STENCIL));
      EXPECT_EQ(clear.FloatArg(2), 0.0f);
      EXPECT_EQ(clear.args[3], 0u);
      ASSERT_EQ(clear.args[4], 1u);
      const auto rect = clear.DataAt<D3D12_RECT>(0);
      EXPECT_EQ(rect.left, 0);
      EXPECT_EQ(rect.top, 0);
      // Four tiles at a pitch of 2 make two rows of two tiles. With 80 x 16 pixels per tile at 1x
      // that is 160 x 32, and as both rows are full it is one rectangle.
      EXPECT_EQ(rect.right, 160);
      EXPECT_EQ(rect.bottom, 32);
      // The stencil is cleared before any draw writes bits into it.
      EXPECT_LT(Find(calls, "ClearDepthStencilView"), Find(calls, "DrawInstanced"));
      ASSERT_EQ(draws.size(), 9u);
      ASSERT_EQ(pipelines.size(), 9u);
      // Depth (mode 0) sorts before the stencil bits (mode 4).
      EXPECT_EQ(pipelines[0]->args[0], std::uint64_t(depth_pipelines[0]));
      // The search starts after the depth draw. Moving past each draw in turn means that the mask
      // and pipeline found for a bit must have been set between the previous draw and its own.
      std::size_t at = Find(calls, "DrawInstanced") + 1;
      for (std::uint32_t b = 0; b < 8; ++b) {
        SCOPED_TRACE(b);
        // Root signature 3: the stencil mask is parameter 0.
        std::size_t mask_at = Find(calls, "SetGraphicsRoot32BitConstants", at);
        // The address constant uses the same call with another root parameter, so those calls are
        // skipped until one for parameter 0 turns up or the list ends.
        while (mask_at < calls.size() && calls[mask_at].args[0] != 0) {
          mask_at = Find(calls, "SetGraphicsRoot32BitConstants", mask_at + 1);
        }
        const std::size_t pipeline_at = Find(calls, "SetPipelineState", at);
        const std::size_t draw_at = Find(calls, "DrawInstanced", at);
        ASSERT_LT(draw_at, calls.size());
        ASSERT_LT(mask_at, draw_at);
        ASSERT_LT(pipeline_at, draw_at);
        EXPECT_EQ(calls[mask_at].args[1], 1u);
        // Bit b goes with the mask 1 << b and with pipeline b of the array: bit 3, for example,
        // needs the constant 8 and bit_pipelines[3].
        EXPECT_EQ(calls[mask_at].DataAt<std::uint32_t>(0), 1u << b);
        EXPECT_EQ(calls[pipeline_at].args[0], std::uint64_t(bit_pipelines[b]));
        at = draw_at + 1;
      }
    }
    for (const FakeD3D12Call* draw : draws) {
      EXPECT_EQ(draw->args[0], 6u);
      EXPECT_EQ(draw->args[1], 1u);
    }
    // The whole work between the timestamp pair.
    const auto queries = Named(calls, "EndQuery");
    ASSERT_EQ(queries.size(), 2u);
    // The queries are the first and the last call, so the stencil clear, the barriers and the
    // draws are all inside the measured span.
    EXPECT_EQ(calls.front().name, "EndQuery");
    EXPECT_EQ(calls.back().name, "EndQuery");
    Gpu([&] {
      // The states are those the cache leaves in its tracking. Later barriers take them as the
      // state before, so they have to agree with what was recorded.
      EXPECT_EQ(dest->resource_state(), D3D12_RESOURCE_STATE_DEPTH_WRITE);
      EXPECT_EQ(source->resource_state(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    });
  }
}

// The destination's own host depth, about to be overwritten, is stored into
// the EDRAM buffer by the store of its sample count and read back from
// there by the key with bit 14 set and no host depth samples.
TEST_F(D3D12RenderTargetTransfersTest, HostDepthOfTheDestinationIsStoredFirst) {
  struct Row {
    const char* name;
    bool bindless;
    MsaaSamples samples;
  };
  const Row rows[] = {
      {"bindful 1x", false, MsaaSamples::k1X},
      {"bindful 4x", false, MsaaSamples::k4X},
      {"bindless 2x", true, MsaaSamples::k2X},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Scoped to one row and set before Make, since the choice between bindful and bindless is
    // checked on the backend right after it is made.
    ScopedSetting bindless("d3d12_bindless", row.bindless ? "true" : "false");
    FakeD3D12DeviceCaps caps;
    // Stencil reference output keeps the transfer to one draw, so one store pipeline and one
    // transfer pipeline are expected in the list.
    caps.ps_specified_stencil_reference = true;
    ASSERT_TRUE(Make(caps));
    ASSERT_EQ(processor_->bindless_resources_used(), row.bindless);
    const auto dest_key = Key(0, 2, row.samples, true, 1);
    const auto source_key = Key(0, 2, row.samples, false, 0);
    D3D12RenderTarget* dest = Target(dest_key);
    D3D12RenderTarget* source = Target(source_key);
    ASSERT_TRUE(dest && source);
    // The fourth field names the target that holds the host depth, here the destination itself. A
    // target can't be read as a texture while it is being written as depth, so its old contents
    // have to go through the EDRAM buffer first.
    const Calls calls = Perform(dest, {{0, 4, source, dest}});
    ID3D12Resource* edram = cache().edram_buffer();

    ASSERT_EQ(Named(calls, "SetComputeRootSignature").size(), 1u);
    EXPECT_EQ(Named(calls, "SetComputeRootSignature")[0]->args[0],
              std::uint64_t(cache().host_depth_store_root_signature()));
    const auto dispatches = Named(calls, "Dispatch");
    ASSERT_EQ(dispatches.size(), 1u);
    const std::size_t dispatch_at = Find(calls, "Dispatch");
    EXPECT_LT(dispatch_at, Find(calls, "DrawInstanced"));
    // One thread per 8 samples of a row, groups of 8 x 8: the 2 x 2 tiles
    // are 160 x 32 samples whatever the sample count.
    const std::uint32_t width = row.samples == MsaaSamples::k4X ? 80 : 160;
    // 160 samples at 8 per thread are 20 threads, and rounded up to groups of 8 that is (20 + 7) /
    // 8 = 3 groups. Vertically there is one thread per sample row, so 32 rows need 4 groups.
    EXPECT_EQ(dispatches[0]->args[0], (160u / 8 + 7) / 8);
    EXPECT_EQ(dispatches[0]->args[1], 32u / 8);
    EXPECT_EQ(dispatches[0]->args[2], 1u);
    const std::size_t store_pipeline_at = Find(calls, "SetPipelineState");
    ASSERT_LT(store_pipeline_at, dispatch_at);
    EXPECT_EQ(calls[store_pipeline_at].args[0],
              std::uint64_t(cache().host_depth_store_pipeline(dest_key.msaa_samples)));
    bool rectangle_set = false, target_set = false;
    for (const FakeD3D12Call* constants : Named(calls, "SetComputeRoot32BitConstants")) {
      EXPECT_EQ(constants->args[0], 0u);
      ASSERT_EQ(constants->args[1], 1u);
      const auto value = constants->DataAt<std::uint32_t>(0);
      // Argument 3 is the offset within root parameter 0: the rectangle is at offset 0 and the
      // description of the target at offset 1. The flags make sure that both were set, in
      // whichever order.
      if (constants->args[3] == 1) {
        target_set = true;
        EXPECT_EQ(value,
                  2u | (1u << 10) | (1u << 13) | (cache().msaa_2x_supported() ? 1u << 16 : 0));
      } else {
        rectangle_set = true;
        RenderTargetCache::HostDepthStoreRectangleConstant rectangle;
        rectangle.constant = value;
        EXPECT_EQ(rectangle.x_pixels_div_8, 0u);
        EXPECT_EQ(rectangle.y_pixels_div_8, 0u);
        // The field holds the width in units of 8 pixels, less one. For 1x and 2x that is 160 / 8
        // - 1 = 19. At 4x a pixel is two samples wide, so the same tiles are 80 pixels and the
        // value is 9.
        EXPECT_EQ(rectangle.width_pixels_div_8_minus_1, width / 8 - 1);
      }
    }
    EXPECT_TRUE(rectangle_set && target_set);
    // Table 1 the depth, table 2 the EDRAM buffer as uint4.
    for (const FakeD3D12Call* table : Named(calls, "SetComputeRootDescriptorTable")) {
      if (table->args[0] == 1) {
        const FakeD3D12Descriptor* srv = DescriptorOf(table->args[1]);
        ASSERT_NE(srv, nullptr);
        EXPECT_EQ(srv->resource, dest->resource());
      } else {
        EXPECT_EQ(table->args[0], 2u);
        // In bindless mode the view is a fixed system one, so handles are compared. The argument 4
        // is the power of two of the element size: 16 bytes, the same as the R32G32B32A32_UINT
        // view checked in the bindful branch.
        if (row.bindless) {
          Gpu([&] {
            EXPECT_EQ(table->args[1],
                      processor_->GetEdramUintPow2BindlessUAVHandlePair(4).second.ptr);
          });
        } else {
          const FakeD3D12Descriptor* uav = DescriptorOf(table->args[1]);
          ASSERT_NE(uav, nullptr);
          EXPECT_EQ(uav->resource, edram);
          EXPECT_EQ(uav->unordered_access.Format, DXGI_FORMAT_R32G32B32A32_UINT);
        }
      }
    }

    // Barriers: the EDRAM buffer written, then read; the depth read by the
    // compute shader, then written.
    std::vector<D3D12_RESOURCE_STATES> edram_states, dest_states;
    std::vector<std::size_t> edram_at;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].name != "ResourceBarrier") continue;
      for (const D3D12_RESOURCE_BARRIER& barrier : Barriers(calls[i])) {
        // The structure holds a union, and its Transition member means something only for this
        // barrier type. Others, such as unordered access barriers, are skipped.
        if (barrier.Type != D3D12_RESOURCE_BARRIER_TYPE_TRANSITION) continue;
        if (barrier.Transition.pResource == edram) {
          edram_states.push_back(barrier.Transition.StateAfter);
          edram_at.push_back(i);
        }
        if (barrier.Transition.pResource == dest->resource()) {
          dest_states.push_back(barrier.Transition.StateAfter);
        }
      }
    }
    ASSERT_FALSE(edram_states.empty());
    EXPECT_EQ(edram_states.back(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    // The last transition of the EDRAM buffer has to fall between the dispatch and the draw.
    // Earlier, the store would write a buffer already in a read state; later, the draw would read
    // it while it is still in the write state.
    EXPECT_GT(edram_at.back(), dispatch_at);
    EXPECT_LT(edram_at.back(), Find(calls, "DrawInstanced"));
    // Comparing the whole list also shows that nothing else happened to the destination: it is
    // read by the compute shader once, then becomes writable depth and stays so for the draw.
    const std::vector<D3D12_RESOURCE_STATES> expected_dest = {
        D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_DEPTH_WRITE};
    EXPECT_EQ(dest_states, expected_dest);

    // The draw: the key reading the copy.
    ID3D12PipelineState* const* copy_pipelines = nullptr;
    const std::uint32_t made_before = device_->uses("CreateGraphicsPipelineState");
    Gpu([&] {
      copy_pipelines = cache().GetOrCreateTransferPipelines(
          ShaderKey(TransferMode::kColorHostDepthToDepth, source_key, dest_key, 0, true));
    });
    EXPECT_EQ(device_->uses("CreateGraphicsPipelineState"), made_before);
    ASSERT_NE(copy_pipelines, nullptr);
    const auto pipelines = Named(calls, "SetPipelineState");
    // Pipeline 0 is the compute store and pipeline 1 the transfer, as both kinds are set through
    // the same call.
    ASSERT_EQ(pipelines.size(), 2u);
    EXPECT_EQ(pipelines[1]->args[0], std::uint64_t(copy_pipelines[0]));
    ASSERT_EQ(Named(calls, "SetGraphicsRootSignature").size(), 1u);
    EXPECT_EQ(Named(calls, "SetGraphicsRootSignature")[0]->args[0],
              std::uint64_t(cache().transfer_root_signature(5)));
    // Root signature 5: colour SRV 0, address 1, host depth SRV 2, host
    // depth address 3.
    bool host_depth_srv_set = false, color_srv_set = false;
    for (const FakeD3D12Call* table : Named(calls, "SetGraphicsRootDescriptorTable")) {
      // Parameter 2 is the stored host depth and parameter 0 the colour source. The depth is read
      // as raw 32-bit words of the EDRAM buffer, so it is the buffer and not the destination's
      // texture that has to be behind the table.
      if (table->args[0] == 2) {
        host_depth_srv_set = true;
        if (row.bindless) {
          Gpu([&] {
            EXPECT_EQ(table->args[1],
                      processor_
                          ->GetSystemBindlessViewHandlePair(
                              D3D12CommandProcessor::SystemBindlessView::kEdramR32UintSRV)
                          .second.ptr);
          });
        } else {
          const FakeD3D12Descriptor* srv = DescriptorOf(table->args[1]);
          ASSERT_NE(srv, nullptr);
          EXPECT_EQ(srv->resource, edram);
          EXPECT_EQ(srv->shader_resource.Format, DXGI_FORMAT_R32_UINT);
        }
      } else {
        EXPECT_EQ(table->args[0], 0u);
        color_srv_set = true;
        const FakeD3D12Descriptor* srv = DescriptorOf(table->args[1]);
        ASSERT_NE(srv, nullptr);
        EXPECT_EQ(srv->resource, source->resource());
      }
    }
    EXPECT_TRUE(host_depth_srv_set && color_srv_set);
    std::uint32_t constants_seen = 0;
    for (const FakeD3D12Call* constants : Named(calls, "SetGraphicsRoot32BitConstants")) {
      ASSERT_TRUE(constants->args[0] == 1 || constants->args[0] == 3);
      // Same base and pitch: both addresses are the pitches alone.
      EXPECT_EQ(constants->DataAt<std::uint32_t>(0), 2u | (2u << 10));
      // Collects the parameters as bits, so the order and repeats don't matter. Parameters 1 and 3
      // give 2 + 8, which is 0b1010.
      constants_seen |= 1u << constants->args[0];
    }
    EXPECT_EQ(constants_seen, 0b1010u);
  }
}

// The area a resolve clears is left out of the host depth store, the
// stencil clear and the transfer draws alike.
TEST_F(D3D12RenderTargetTransfersTest, ClearRectangleIsCutOutOfEveryList) {
  ASSERT_TRUE(Make());
  // Without stencil reference output the transfer has both a depth draw and the stencil-bit pass
  // with its own clear. One call thus goes through each list the rectangle must be cut from.
  ASSERT_FALSE(cache().stencil_reference_output());
  const auto dest_key = Key(0, 2, MsaaSamples::k1X, true, 1);
  D3D12RenderTarget* dest = Target(dest_key);
  D3D12RenderTarget* source = Target(Key(0, 2, MsaaSamples::k1X, false, 0));
  ASSERT_TRUE(dest && source);
  // Given as x, y, width and height, whereas PixelRect has edges: 40 + 80 = 120 and 8 + 16 = 24.
  // The edges are multiples of 8, so the host depth store, which works in units of 8 pixels, can
  // leave out exactly this area.
  const Transfer::Rectangle clear_rectangle = {40, 8, 80, 16};
  const PixelRect cleared = {40, 8, 120, 24};
  const std::uint64_t clear_value = 0;
  const Calls calls = Perform(dest, {{0, 4, source, dest}}, &clear_value, &clear_rectangle);

  // The store: rectangles around the cleared area, none inside it.
  const auto dispatches = Named(calls, "Dispatch");
  // The cleared area lies wholly inside the 160 x 32 pixels, so what remains is a frame around it,
  // which no single rectangle covers.
  ASSERT_GT(dispatches.size(), 1u);
  std::int64_t stored_area = 0;
  std::size_t dispatch_index = 0;
  for (const FakeD3D12Call* constants : Named(calls, "SetComputeRoot32BitConstants")) {
    // Only offset 0 carries a rectangle; the constant at offset 1 describes the target. The n-th
    // rectangle belongs to the n-th dispatch, which is what the running index relies on.
    if (constants->args[3] != 0) continue;
    RenderTargetCache::HostDepthStoreRectangleConstant rectangle;
    rectangle.constant = constants->DataAt<std::uint32_t>(0);
    ASSERT_LT(dispatch_index, dispatches.size());
    // Rows from the group count: exact, as every edge here is a multiple of 8.
    const std::int64_t height = std::int64_t(dispatches[dispatch_index++]->args[1]) * 8;
    const PixelRect stored = {
        rectangle.x_pixels_div_8 * 8, rectangle.y_pixels_div_8 * 8,
        (rectangle.x_pixels_div_8 + rectangle.width_pixels_div_8_minus_1 + 1) * 8,
        rectangle.y_pixels_div_8 * 8 + height};
    EXPECT_FALSE(stored.Overlaps(cleared));
    stored_area += stored.Area();
  }
  EXPECT_EQ(dispatch_index, dispatches.size());
  // 160 x 32 is 5120 pixels and the cleared part is 80 x 16 = 1280, so 3840 have to be stored. The
  // area shows that enough is covered, and the overlap checks show that none of it is in the
  // cleared part.
  EXPECT_EQ(stored_area, 160 * 32 - cleared.Area());

  // The stencil clear of the stencil-bit pass, then the resolve clear.
  const auto clears = Named(calls, "ClearDepthStencilView");
  ASSERT_EQ(clears.size(), 2u);
  ASSERT_EQ(clears[0]->args[1], std::uint64_t(D3D12_CLEAR_FLAG_STENCIL));
  std::int64_t stencil_area = 0;
  for (std::uint64_t r = 0; r < clears[0]->args[4]; ++r) {
    const auto rect = clears[0]->DataAt<D3D12_RECT>(r * sizeof(D3D12_RECT));
    const PixelRect pixels = {rect.left, rect.top, rect.right, rect.bottom};
    EXPECT_FALSE(pixels.Overlaps(cleared));
    stencil_area += pixels.Area();
  }
  EXPECT_EQ(stencil_area, 160 * 32 - cleared.Area());
  // The resolve clear writes depth and stencil together, unlike the clear of the stencil-bit pass,
  // which must leave alone the depth that was just transferred.
  EXPECT_EQ(clears[1]->args[1], std::uint64_t(D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL));
  ASSERT_EQ(clears[1]->args[4], 1u);
  const auto clear_rect = clears[1]->DataAt<D3D12_RECT>(0);
  EXPECT_EQ(
      (PixelRect{clear_rect.left, clear_rect.top, clear_rect.right, clear_rect.bottom}.Area()),
      cleared.Area());
  EXPECT_EQ(clear_rect.left, 40);
  EXPECT_EQ(clear_rect.bottom, 24);
  // The second clear follows the first draw. The stencil clear has to come before the bits are
  // drawn, and the resolve clear comes after the transfers have started, so the two can't be
  // merged.
  EXPECT_GT(Find(calls, "ClearDepthStencilView", Find(calls, "ClearDepthStencilView") + 1),
            Find(calls, "DrawInstanced"));

  // Both draw groups (depth with the host depth copy, and the stencil
  // bits) cover the rest exactly.
  const auto vertex_buffers = Named(calls, "IASetVertexBuffers");
  // One vertex buffer per group of draws. The eight stencil-bit draws share the second one, since
  // only their mask and pipeline differ.
  ASSERT_EQ(vertex_buffers.size(), 2u);
  for (const FakeD3D12Call* binding : vertex_buffers) {
    std::int64_t drawn_area = 0;
    const std::vector<PixelRect> rects = VertexRects(*binding);
    for (const PixelRect& rect : rects) {
      EXPECT_FALSE(rect.Overlaps(cleared));
      drawn_area += rect.Area();
    }
    EXPECT_EQ(drawn_area, 160 * 32 - cleared.Area());
  }
  for (const FakeD3D12Call* draw : Named(calls, "DrawInstanced")) {
    // The store and the draws cut the same rectangle out of the same area, so there are as many
    // drawn rectangles as dispatches, with six vertices each.
    EXPECT_EQ(draw->args[0], 6 * Named(calls, "Dispatch").size());
  }
}

TEST_F(D3D12RenderTargetTransfersTest, AddressConstantsUseEachTargetsOwnPitch) {
  ASSERT_TRUE(Make());
  struct Row {
    const char* name;
    std::uint32_t dest_format, dest_base, source_format, source_base;
    std::uint32_t address;
  };
  // The constant packs the destination pitch from bit 0, the source pitch from bit 10 and the
  // destination base minus the source base from bit 20. A 64-bit format doubles its own pitch from
  // 2 to 4 and leaves the other alone. In the last row the difference is 0 - 4 = -4, which is
  // 0xFFC in the 12 bits left at the top.
  const Row rows[] = {
      {"64-bit destination", 5, 4, 0, 0, 4u | (2u << 10) | (4u << 20)},
      {"64-bit source", 0, 4, 15, 0, 2u | (4u << 10) | (4u << 20)},
      {"source after the destination", 0, 0, 2, 4, 2u | (2u << 10) | (0xFFCu << 20)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    D3D12RenderTarget* dest =
        Target(Key(row.dest_base, 2, MsaaSamples::k1X, false, row.dest_format));
    D3D12RenderTarget* source =
        Target(Key(row.source_base, 2, MsaaSamples::k1X, false, row.source_format));
    ASSERT_TRUE(dest && source);
    // Starting at the higher of the two bases keeps the range within both targets: bases 4 and 0
    // give tiles 4 and 5.
    const std::uint32_t start = std::max(row.dest_base, row.source_base);
    const Calls calls = Perform(dest, {{start, start + 2, source, nullptr}});
    const auto constants = Named(calls, "SetGraphicsRoot32BitConstants");
    ASSERT_EQ(constants.size(), 1u);
    // Root signature 0: colour SRV 0, address 1.
    EXPECT_EQ(constants[0]->args[0], 1u);
    EXPECT_EQ(constants[0]->DataAt<std::uint32_t>(0), row.address);
    // Colour destinations are bound through their transfer view.
    const auto binds = Named(calls, "OMSetRenderTargets");
    ASSERT_EQ(binds.size(), 1u);
    ASSERT_EQ(binds[0]->args[0], 1u);
    EXPECT_EQ(binds[0]->args[3], 0u);
    EXPECT_EQ(binds[0]->DataAt<D3D12_CPU_DESCRIPTOR_HANDLE>(0).ptr,
              (dest->descriptor_transfer_separate().empty() ? dest->descriptor_draw()
                                                            : dest->descriptor_transfer_separate())
                  .GetHandle()
                  .ptr);
    // In these rows format 0 has no view of its own for transfers and falls back to the draw view,
    // while the 64-bit destination, format 5, has a separate one.
    EXPECT_EQ(dest->descriptor_transfer_separate().empty(), row.dest_format == 0);
  }
}

// Invocations sorted by key, then by source, each run of one key and source
// uploaded and drawn once; root arguments set only when they change.
TEST_F(D3D12RenderTargetTransfersTest, InvocationsAreSortedGroupedAndBoundOnChange) {
  ASSERT_TRUE(Make());
  D3D12RenderTarget* dest = Target(Key(0, 2, MsaaSamples::k1X, false, 0));
  // The same pitch and base: one address for both sources.
  D3D12RenderTarget* a = Target(Key(0, 2, MsaaSamples::k1X, false, 0));
  // A different source format gives a different pipeline key, so the transfers from this target
  // can't share a draw with those from the other source.
  D3D12RenderTarget* b = Target(Key(0, 2, MsaaSamples::k1X, false, 2));
  ASSERT_TRUE(dest && a && b);
  // b first in the list, but a's key (source format 0) sorts first.
  const Calls calls = Perform(
      dest, {{0, 1, b, nullptr}, {1, 2, a, nullptr}, {2, 3, b, nullptr}, {3, 4, a, nullptr}});
  const auto draws = Named(calls, "DrawInstanced");
  // Four transfers become two draws, since each pair with one source is uploaded as a single
  // vertex range. The address constant is set once because pitches and bases agree, and the tables
  // twice because the source changes.
  ASSERT_EQ(draws.size(), 2u);
  ASSERT_EQ(Named(calls, "IASetVertexBuffers").size(), 2u);
  ASSERT_EQ(Named(calls, "SetGraphicsRootSignature").size(), 1u);
  ASSERT_EQ(Named(calls, "SetGraphicsRoot32BitConstants").size(), 1u);
  ASSERT_EQ(Named(calls, "IASetPrimitiveTopology").size(), 1u);
  EXPECT_EQ(Named(calls, "IASetPrimitiveTopology")[0]->args[0],
            std::uint64_t(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST));
  const auto tables = Named(calls, "SetGraphicsRootDescriptorTable");
  ASSERT_EQ(tables.size(), 2u);
  ASSERT_NE(DescriptorOf(tables[0]->args[1]), nullptr);
  ASSERT_NE(DescriptorOf(tables[1]->args[1]), nullptr);
  EXPECT_EQ(DescriptorOf(tables[0]->args[1])->resource, a->resource());
  EXPECT_EQ(DescriptorOf(tables[1]->args[1])->resource, b->resource());
  // Each group: tiles 1 and 3, or 0 and 2 (one 80 x 16 rectangle each).
  const std::vector<PixelRect> expected[2] = {{{80, 0, 160, 16}, {80, 16, 160, 32}},
                                              {{0, 0, 80, 16}, {0, 16, 80, 32}}};
  for (std::size_t g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    // Two rectangles of six vertices. At a pitch of 2, tiles 1 and 3 are one below the other in
    // the right column and tiles 0 and 2 in the left one. Tiles of a pair are not consecutive, so
    // each stays a rectangle of its own.
    EXPECT_EQ(draws[g]->args[0], 12u);
    std::vector<PixelRect> rects = VertexRects(*Named(calls, "IASetVertexBuffers")[g]);
    ASSERT_EQ(rects.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
      EXPECT_EQ(rects[r].left, expected[g][r].left);
      EXPECT_EQ(rects[r].top, expected[g][r].top);
      EXPECT_EQ(rects[r].right, expected[g][r].right);
      EXPECT_EQ(rects[r].bottom, expected[g][r].bottom);
    }
  }
  // A second destination in the same call keeps what is bound.
  D3D12RenderTarget* dest_2 = Target(Key(100, 2, MsaaSamples::k1X, false, 0));
  ASSERT_NE(dest_2, nullptr);
  // Both destinations read the same source with the same formats, so the pipeline and the source
  // table still fit at the second one. Only the target binding and the address, with a base
  // difference of 100 - 0, have to change.
  const std::vector<Transfer> lists[2] = {{{0, 2, a, nullptr}}, {{100, 102, a, nullptr}}};
  RenderTargetCache::RenderTarget* both[] = {dest, dest_2};
  const Calls two =
      Record([&] { cache().PerformTransfersAndResolveClears(2, both, lists, nullptr, nullptr); });
  EXPECT_EQ(Named(two, "DrawInstanced").size(), 2u);
  EXPECT_EQ(Named(two, "OMSetRenderTargets").size(), 2u);
  EXPECT_EQ(Named(two, "SetGraphicsRootSignature").size(), 1u);
  EXPECT_EQ(Named(two, "SetGraphicsRootDescriptorTable").size(), 1u);
  EXPECT_EQ(Named(two, "RSSetViewports").size(), 1u);
  // The address differs (another destination base): set again.
  const auto addresses = Named(two, "SetGraphicsRoot32BitConstants");
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0]->DataAt<std::uint32_t>(0), 2u | (2u << 10));
  EXPECT_EQ(addresses[1]->DataAt<std::uint32_t>(0), 2u | (2u << 10) | (100u << 20));
}

// x and y take over each other's tiles: the early barriers leave a target
// another slot writes earlier, or reads earlier, to its own turn.
TEST_F(D3D12RenderTargetTransfersTest, BarriersFollowTheOrderOfTheSlots) {
  ASSERT_TRUE(Make());
  D3D12RenderTarget* x = Target(Key(0, 2, MsaaSamples::k1X, false, 0));
  D3D12RenderTarget* y = Target(Key(0, 2, MsaaSamples::k1X, false, 2));
  D3D12RenderTarget* depth = Target(Key(0, 2, MsaaSamples::k1X, true, 0));
  ASSERT_TRUE(x && y && depth);
  // The places in the array are the binding slots, with depth at 0. Slot 1 reads y and writes x,
  // then slot 2 reads x and writes y, so each target needs both uses one after the other.
  RenderTargetCache::RenderTarget* targets[] = {nullptr, x, y, nullptr, nullptr};
  const std::vector<Transfer> lists[5] = {{}, {{0, 4, y, nullptr}}, {{0, 4, x, nullptr}}, {}, {}};
  // The flags and the count start at the opposite of what is expected, so they can't pass if the
  // lambda is left early.
  bool binding_valid_before = false, binding_valid_after = true;
  std::size_t pending = 1;
  D3D12_RESOURCE_STATES x_state = {}, y_state = {};
  const Calls calls = Record([&] {
    RenderTargetCache::RenderTarget* bound[] = {depth, nullptr, nullptr, nullptr, nullptr};
    // Binds ordinary targets first so that the cache believes its binding is current. The
    // transfers bind their destinations directly, so the cache has to drop that belief, or the
    // next draw would skip binding its own targets.
    cache().SetCommandListRenderTargets(bound);
    binding_valid_before = cache().are_current_command_list_render_targets_valid();
    x->SetResourceState(D3D12_RESOURCE_STATE_COPY_SOURCE);
    y->SetResourceState(D3D12_RESOURCE_STATE_COPY_SOURCE);
    // The binding above has recorded commands and perhaps barriers after Record emptied the list.
    // They are flushed and dropped again, so only the transfers are left to compare.
    processor_->SubmitBarriers();
    processor_->GetDeferredCommandList().Reset();
    cache().PerformTransfersAndResolveClears(5, targets, lists, nullptr, nullptr);
    binding_valid_after = cache().are_current_command_list_render_targets_valid();
    pending = processor_->pending_barrier_count();
    x_state = x->resource_state();
    y_state = y->resource_state();
  });
  EXPECT_TRUE(binding_valid_before);
  EXPECT_FALSE(binding_valid_after);
  EXPECT_EQ(pending, 0u);
  const auto barrier_calls = Named(calls, "ResourceBarrier");
  ASSERT_GE(barrier_calls.size(), 2u);
  struct Expected {
    ID3D12Resource* resource;
    D3D12_RESOURCE_STATES before, after;
  };
  // Compares one ResourceBarrier call in full, including the order of its barriers. The state
  // before each one matters as well: in the second call it has to be the state that the first call
  // left.
  auto check = [](const FakeD3D12Call& call, const std::vector<Expected>& expected) {
    const std::vector<D3D12_RESOURCE_BARRIER> barriers = Barriers(call);
    ASSERT_EQ(barriers.size(), expected.size());
    for (std::size_t i = 0; i < barriers.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(barriers[i].Transition.pResource, expected[i].resource);
      EXPECT_EQ(barriers[i].Transition.StateBefore, expected[i].before);
      EXPECT_EQ(barriers[i].Transition.StateAfter, expected[i].after);
    }
  };
  {
    SCOPED_TRACE("early: y read by slot 1, x its destination");
    // Before the first draw, y becomes readable and x writable, as slot 1 needs them. The uses of
    // slot 2 are the opposite ones and can't be prepared yet without taking both targets away from
    // slot 1.
    check(*barrier_calls[0],
          {{y->resource(), D3D12_RESOURCE_STATE_COPY_SOURCE,
            D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE},
           {x->resource(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET}});
  }
  {
    SCOPED_TRACE("slot 2: y written, x read");
    check(*barrier_calls[1], {{y->resource(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                               D3D12_RESOURCE_STATE_RENDER_TARGET},
                              {x->resource(), D3D12_RESOURCE_STATE_RENDER_TARGET,
                               D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE}});
  }
  EXPECT_EQ(barrier_calls.size(), 2u);
  EXPECT_LT(Find(calls, "ResourceBarrier"), Find(calls, "DrawInstanced"));
  // The second batch must come after the draw of slot 1, which still reads y and writes x in the
  // states of the first batch.
  EXPECT_GT(Find(calls, "ResourceBarrier", Find(calls, "ResourceBarrier") + 1),
            Find(calls, "DrawInstanced"));
  EXPECT_EQ(Named(calls, "DrawInstanced").size(), 2u);
  EXPECT_EQ(y_state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  EXPECT_EQ(x_state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
}

TEST_F(D3D12RenderTargetTransfersTest, ResolveClearsByFormat) {
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "true");
  ASSERT_TRUE(Make());
  struct Row {
    const char* name;
    bool is_depth;
    std::uint32_t format;
    MsaaSamples samples;
    std::uint64_t value;
    // A drawn clear: the pipeline's format index; else a clear command.
    bool drawn;
    // Chooses among the pipelines of drawn clears: 0 for the one-word float format and 1 for the
    // two-word one. It is not looked at in rows that clear by a command.
    std::uint32_t format_index;
    float color_or_depth[4];
    std::uint32_t stencil;
  };
  // The host depth of a float24 target is half the guest value, so the expected clear depth is the
  // converted value times 0.5.
  const float d24fs8 = graphics::xenos::Float20e4To32(0x3C0000) * 0.5f;
  // A clear command takes floats, so an integer word can be passed that way only if a 32-bit float
  // holds it exactly. 16 and 7 fit; 2^24 + 1 and 0xFFFFFFFF don't, and those rows expect a draw
  // that gets the words as integers. In the two-word format the low word is red and the high one
  // green, and one inexact word is enough to need the draw.
  const Row rows[] = {
      {"k_32_FLOAT 16", false, 14, MsaaSamples::k1X, 16, false, 0, {16.0f, 0, 0, 0}, 0},
      {"k_32_FLOAT 2^24 + 1", false, 14, MsaaSamples::k1X, (1u << 24) + 1, true, 0, {}, 0},
      {"k_32_FLOAT 2^24 + 1 at 4x", false, 14, MsaaSamples::k4X, (1u << 24) + 1, true, 0, {}, 0},
      {"k_32_32_FLOAT exact",
       false,
       15,
       MsaaSamples::k1X,
       (std::uint64_t(7) << 32) | 3,
       false,
       0,
       {3.0f, 7.0f, 0, 0},
       0},
      {"k_32_32_FLOAT high word inexact",
       false,
       15,
       MsaaSamples::k2X,
       (std::uint64_t(0xFFFFFFFF) << 32) | 3,
       true,
       1,
       {},
       0},
      {"k_8_8_8_8",
       false,
       0,
       MsaaSamples::k1X,
       0x80FF4000,
       false,
       0,
       {0.0f, 64.0f / 255.0f, 1.0f, 128.0f / 255.0f},
       0},
      {"kD24S8 far", true, 0, MsaaSamples::k1X, 0xFFFFFF00, false, 0, {1.0f}, 0},
      {"kD24FS8", true, 1, MsaaSamples::k4X, (0x3C0000u << 8) | 0x5A, false, 0, {d24fs8}, 0x5A},
  };
  // The rectangle is x, y, width and height, while D3D12_RECT has edges: 16 + 64 = 80 and 8 + 16 =
  // 24. The offset is not zero, so a mix-up of sizes and edges would show.
  const Transfer::Rectangle rectangle = {16, 8, 64, 16};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    D3D12RenderTarget* dest = Target(Key(0, 2, row.samples, row.is_depth, row.format));
    ASSERT_NE(dest, nullptr);
    const Calls calls = Perform(dest, {}, &row.value, &rectangle);
    EXPECT_EQ(Named(calls, "EndQuery").size(), 2u);
    const D3D12_RECT expected_rect = {16, 8, 80, 24};
    auto check_rect = [&](const D3D12_RECT& rect) {
      EXPECT_EQ(rect.left, expected_rect.left);
      EXPECT_EQ(rect.top, expected_rect.top);
      EXPECT_EQ(rect.right, expected_rect.right);
      EXPECT_EQ(rect.bottom, expected_rect.bottom);
    };
    // Colour clears go through the same view as transfers do: the separate one if the target has
    // it, otherwise the draw view. Depth targets have neither choice, so the value stays unused
    // for them.
    const SIZE_T rtv = row.is_depth ? 0
                                    : (dest->descriptor_transfer_separate().empty()
                                           ? dest->descriptor_draw()
                                           : dest->descriptor_transfer_separate())
                                          .GetHandle()
                                          .ptr;
    if (row.is_depth) {
      const auto clears = Named(calls, "ClearDepthStencilView");
      ASSERT_EQ(clears.size(), 1u);
      EXPECT_EQ(clears[0]->args[0], dest->descriptor_draw().GetHandle().ptr);
      EXPECT_EQ(clears[0]->args[1],
                std::uint64_t(D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL));
      EXPECT_EQ(clears[0]->FloatArg(2), row.color_or_depth[0]);
      EXPECT_EQ(clears[0]->args[3], row.stencil);
      ASSERT_EQ(clears[0]->args[4], 1u);
      check_rect(clears[0]->DataAt<D3D12_RECT>(0));
    } else if (!row.drawn) {
      EXPECT_TRUE(Named(calls, "DrawInstanced").empty());
      const auto clears = Named(calls, "ClearRenderTargetView");
      ASSERT_EQ(clears.size(), 1u);
      EXPECT_EQ(clears[0]->args[0], rtv);
      for (std::size_t c = 0; c < 4; ++c) {
        EXPECT_EQ(clears[0]->DataAt<float>(c * 4), row.color_or_depth[c]) << c;
      }
      ASSERT_EQ(clears[0]->args[2], 1u);
      // The data of this call begins with the four colour floats, 16 bytes, and the rectangles
      // follow them.
      check_rect(clears[0]->DataAt<D3D12_RECT>(16));
    } else {
      EXPECT_TRUE(Named(calls, "ClearRenderTargetView").empty());
      const auto binds = Named(calls, "OMSetRenderTargets");
      ASSERT_EQ(binds.size(), 1u);
      ASSERT_EQ(binds[0]->args[0], 1u);
      EXPECT_EQ(binds[0]->DataAt<D3D12_CPU_DESCRIPTOR_HANDLE>(0).ptr, rtv);
      const auto pipelines = Named(calls, "SetPipelineState");
      ASSERT_EQ(pipelines.size(), 1u);
      EXPECT_EQ(pipelines[0]->args[0], std::uint64_t(cache().uint32_rtv_clear_pipeline(
                                           row.format_index, std::uint32_t(row.samples))));
      ASSERT_EQ(Named(calls, "SetGraphicsRootSignature").size(), 1u);
      EXPECT_EQ(Named(calls, "SetGraphicsRootSignature")[0]->args[0],
                std::uint64_t(cache().uint32_rtv_clear_root_signature()));
      const auto constants = Named(calls, "SetGraphicsRoot32BitConstants");
      ASSERT_EQ(constants.size(), 1u);
      EXPECT_EQ(constants[0]->args[0], 0u);
      // Two words are passed in either case. For the one-word format the value fits in 32 bits, so
      // the second word is 0.
      ASSERT_EQ(constants[0]->args[1], 2u);
      EXPECT_EQ(constants[0]->DataAt<std::uint32_t>(0), std::uint32_t(row.value));
      EXPECT_EQ(constants[0]->DataAt<std::uint32_t>(4), std::uint32_t(row.value >> 32));
      const auto viewports = Named(calls, "RSSetViewports");
      ASSERT_EQ(viewports.size(), 1u);
      const auto viewport = viewports[0]->DataAt<D3D12_VIEWPORT>(0);
      // The viewport is the clear rectangle itself, so three vertices that cover the viewport are
      // enough and no vertex buffer has to be filled. The scissor keeps the triangle within the
      // same edges.
      EXPECT_EQ(viewport.TopLeftX, 16.0f);
      EXPECT_EQ(viewport.TopLeftY, 8.0f);
      EXPECT_EQ(viewport.Width, 64.0f);
      EXPECT_EQ(viewport.Height, 16.0f);
      ASSERT_EQ(Named(calls, "RSSetScissorRects").size(), 1u);
      check_rect(Named(calls, "RSSetScissorRects")[0]->DataAt<D3D12_RECT>(0));
      const auto draws = Named(calls, "DrawInstanced");
      ASSERT_EQ(draws.size(), 1u);
      EXPECT_EQ(draws[0]->args[0], 3u);
      EXPECT_EQ(draws[0]->args[1], 1u);
      EXPECT_LT(Find(calls, "SetGraphicsRoot32BitConstants"), Find(calls, "DrawInstanced"));
      // The drawn clear has bound its own target, so the binding that the cache remembers for
      // draws no longer holds.
      EXPECT_FALSE(cache().are_current_command_list_render_targets_valid());
    }
  }
}

// Checks the conversion alone, without a device. The function returns whether the floats stand for
// the value exactly, and a false result is what makes the cache draw the clear.
TEST(D3D12ResolveClearValues, ColorsFollowTheFormatTable) {
  using F = ColorRenderTargetFormat;
  struct Row {
    const char* name;
    F format;
    std::uint64_t value;
    bool gamma_as_unorm16;
    float expected[4];
    bool exact;
  };
  const float third = 1.0f / 3.0f;
  // Red is in the lowest bits: here red is 0, green 512 of 1023, blue 1023 and the two-bit alpha
  // 3, so blue and alpha are both 1.
  const std::uint32_t ten_bit = (3u << 30) | (1023u << 20) | (512u << 10);
  // 7e3: 0x180 is 1, 0x100 is 0.5, 0x3FF is 31.875.
  const std::uint32_t seven_e_three = (1u << 30) | (0x3FFu << 20) | (0x100u << 10) | 0x180u;
  // The curve is applied only when gamma targets are kept as linear 16-bit values. The same guest
  // word in an 8-bit target stays at 64 / 255. Red 0 and blue 255 are the ends of the range and
  // alpha is not curved, so green alone tells the two rows apart.
  const float gamma_g = graphics::xenos::PWLGammaToLinear(64.0f / 255.0f);
  // For the 16-bit formats the expected floats are the raw integers: 0xBEEF1234 gives red 0x1234 =
  // 4660 and green 0xBEEF = 48879. All 16-bit values fit a float exactly, even patterns that would
  // be infinities or NaN as half floats. 0x7FFFFF80 is 2147483520, which needs only 24 significant
  // bits and is exact, whereas 0x7FFFFFFF needs 31. The bare format numbers at the end give zeros
  // whatever the value is.
  const Row rows[] = {
      {"8_8_8_8", F::k_8_8_8_8, 0x80FF4000, false, {0, 64.0f / 255, 1, 128.0f / 255}, true},
      {"8_8_8_8_GAMMA as unorm16",
       F::k_8_8_8_8_GAMMA,
       0x80FF4000,
       true,
       {0, gamma_g, 1, 128.0f / 255},
       true},
      {"8_8_8_8_GAMMA in 8 bits",
       F::k_8_8_8_8_GAMMA,
       0x80FF4000,
       false,
       {0, 64.0f / 255, 1, 128.0f / 255},
       true},
      {"2_10_10_10", F::k_2_10_10_10, ten_bit, false, {0, 512.0f / 1023, 1, 1}, true},
      {"2_10_10_10_AS_10_10_10_10",
       F::k_2_10_10_10_AS_10_10_10_10,
       ten_bit,
       false,
       {0, 512.0f / 1023, 1, 1},
       true},
      {"2_10_10_10_FLOAT",
       F::k_2_10_10_10_FLOAT,
       seven_e_three,
       false,
       {1, 0.5f, 31.875f, third},
       true},
      {"2_10_10_10_FLOAT_AS_16_16_16_16",
       F::k_2_10_10_10_FLOAT_AS_16_16_16_16,
       seven_e_three,
       false,
       {1, 0.5f, 31.875f, third},
       true},
      {"16_16", F::k_16_16, 0xBEEF1234, false, {0x1234, 0xBEEF, 0, 0}, true},
      {"16_16_FLOAT", F::k_16_16_FLOAT, 0xFFFF8000, false, {0x8000, 0xFFFF, 0, 0}, true},
      {"16_16_16_16",
       F::k_16_16_16_16,
       0x1111222233334444,
       false,
       {0x4444, 0x3333, 0x2222, 0x1111},
       true},
      {"16_16_16_16_FLOAT",
       F::k_16_16_16_16_FLOAT,
       0xFFFF00017C00FC00,
       false,
       {0xFC00, 0x7C00, 0x0001, 0xFFFF},
       true},
      {"32_FLOAT 16", F::k_32_FLOAT, 16, false, {16, 0, 0, 0}, true},
      {"32_FLOAT 2^24", F::k_32_FLOAT, 1u << 24, false, {16777216.0f, 0, 0, 0}, true},
      {"32_FLOAT 2^24 + 1", F::k_32_FLOAT, (1u << 24) + 1, false, {}, false},
      {"32_FLOAT all ones", F::k_32_FLOAT, 0xFFFFFFFF, false, {}, false},
      {"32_32_FLOAT",
       F::k_32_32_FLOAT,
       (std::uint64_t(0x7FFFFF80) << 32) | 3,
       false,
       {3, 2147483520.0f, 0, 0},
       true},
      {"32_32_FLOAT low inexact",
       F::k_32_32_FLOAT,
       (std::uint64_t(7) << 32) | 0x7FFFFFFF,
       false,
       {},
       false},
      {"format 8", F(8), 0xFFFFFFFFFFFFFFFF, false, {0, 0, 0, 0}, true},
      {"format 9", F(9), 0xFFFFFFFFFFFFFFFF, false, {0, 0, 0, 0}, true},
      {"format 11", F(11), 0xFFFFFFFFFFFFFFFF, false, {0, 0, 0, 0}, true},
      {"format 13", F(13), 0xFFFFFFFFFFFFFFFF, false, {0, 0, 0, 0}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Filled with -1, which no row expects, so a channel that the function leaves unwritten is
    // noticed, including the zeros of unused channels.
    float color[4] = {-1, -1, -1, -1};
    EXPECT_EQ(D3D12RenderTargetCache::GetResolveClearColor(row.format, row.value,
                                                           row.gamma_as_unorm16, color),
              row.exact);
    // The colour means nothing when the conversion is inexact, as the drawn clear uses the integer
    // words instead.
    if (!row.exact) continue;
    for (std::size_t c = 0; c < 4; ++c) {
      EXPECT_FLOAT_EQ(color[c], row.expected[c]) << c;
    }
  }
  // The curve moves the middle of the range.
  EXPECT_LT(gamma_g, 64.0f / 255);
}

TEST(D3D12ResolveClearValues, DepthOfEachFormat) {
  struct Row {
    const char* name;
    DepthRenderTargetFormat format;
    std::uint64_t value;
    float expected;
  };
  // Depth is in the upper 24 bits and stencil in the low 8, so 0x000000FF is depth 0. The unorm24
  // results fit adding the top bit of the depth before dividing by 2^24: 0xFFFFFF + 1 gives
  // exactly 1, and 0x800000 + 1 gives the 0x800001 of the third row. Results are compared for
  // equality, so a plain division by 2^24 - 1 is not a substitute.
  const Row rows[] = {
      {"unorm24 all ones is 1", DepthRenderTargetFormat::kD24S8, 0xFFFFFF00, 1.0f},
      {"unorm24 zero", DepthRenderTargetFormat::kD24S8, 0x000000FF, 0.0f},
      {"unorm24 half", DepthRenderTargetFormat::kD24S8, 0x80000000, float(0x800001) / 16777216.0f},
      {"float24 halved", DepthRenderTargetFormat::kD24FS8, 0x3C000000,
       graphics::xenos::Float20e4To32(0x3C0000) * 0.5f},
      {"float24 zero", DepthRenderTargetFormat::kD24FS8, 0x000000FF, 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(D3D12RenderTargetCache::GetResolveClearDepth(row.format, row.value), row.expected);
  }
  // The reference of the float24 row is no accident of the conversion.
  EXPECT_GT(graphics::xenos::Float20e4To32(0x3C0000), 0.0f);
}

TEST_F(D3D12RenderTargetTransfersTest, FailedDescriptorsSkipTransfersAndClears) {
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "true");
  ASSERT_TRUE(Make());
  // The failure is injected into the creation of bindful heap pages, so the test depends on this
  // mode being in use.
  ASSERT_FALSE(processor_->bindless_resources_used());
  D3D12RenderTarget* dest = Target(Key(0, 2, MsaaSamples::k1X, false, 14));
  D3D12RenderTarget* source = Target(Key(0, 2, MsaaSamples::k1X, false, 0));
  ASSERT_TRUE(dest && source);
  // 16 is exact in a float, so the clear would be a ClearRenderTargetView command. That keeps it
  // distinct from the transfer, which is the only thing here that could draw.
  const std::uint64_t value = 16;
  const Transfer::Rectangle rectangle = {0, 0, 8, 8};
  const Calls calls =
      Perform(dest, {{0, 4, source, nullptr}}, &value, &rectangle, [&] { FailNextViewHeap(); });
  EXPECT_TRUE(Named(calls, "DrawInstanced").empty());
  EXPECT_TRUE(Named(calls, "ClearRenderTargetView").empty());
  EXPECT_TRUE(Named(calls, "OMSetRenderTargets").empty());
  // Although the work is given up for want of descriptors, the timer that was started is also
  // ended; a start without its end would leave the pair of timestamps incomplete.
  EXPECT_EQ(Named(calls, "EndQuery").size(), 2u);
  EXPECT_EQ(calls.back().name, "EndQuery");
  // The next call has descriptors again.
  const Calls again = Perform(dest, {{0, 4, source, nullptr}}, &value, &rectangle);
  EXPECT_EQ(Named(again, "DrawInstanced").size(), 1u);
  EXPECT_EQ(Named(again, "ClearRenderTargetView").size(), 1u);
}

// A host depth store whose descriptors could not be had leaves that
// transfer without the stored depth (transferred as plain colour to
// depth); the next transfer stores and reads it.
TEST_F(D3D12RenderTargetTransfersTest, HostDepthStoreRetriesAtTheNextTransfer) {
  FakeD3D12DeviceCaps caps;
  // With stencil reference output there is one draw for each key, so the list of pipelines below
  // stays short enough to check entry by entry.
  caps.ps_specified_stencil_reference = true;
  ASSERT_TRUE(Make(caps));
  const auto dest_key = Key(0, 2, MsaaSamples::k1X, true, 1);
  const auto source_key = Key(0, 2, MsaaSamples::k1X, false, 0);
  D3D12RenderTarget* dest = Target(dest_key);
  D3D12RenderTarget* source = Target(source_key);
  ASSERT_TRUE(dest && source);
  // The two transfers are the upper and the lower row of tiles, both with the destination's own
  // depth as host depth. The heap that can't be made is the one the first store asks for; the
  // request of the second store creates another and succeeds.
  const Calls calls = Perform(dest, {{0, 2, source, dest}, {2, 4, source, dest}}, nullptr, nullptr,
                              [&] { FailNextViewHeap(); });
  // One row of tiles stored: the second transfer's.
  const auto dispatches = Named(calls, "Dispatch");
  ASSERT_EQ(dispatches.size(), 1u);
  for (const FakeD3D12Call* constants : Named(calls, "SetComputeRoot32BitConstants")) {
    if (constants->args[3] != 0) continue;
    RenderTargetCache::HostDepthStoreRectangleConstant rectangle;
    rectangle.constant = constants->DataAt<std::uint32_t>(0);
    // In units of 8 pixels, 2 is pixel row 16, the top of the second row of tiles. The first
    // transfer's area would start at 0.
    EXPECT_EQ(rectangle.y_pixels_div_8, 2u);
  }
  ID3D12PipelineState* const* plain = nullptr;
  ID3D12PipelineState* const* copy = nullptr;
  Gpu([&] {
    plain = cache().GetOrCreateTransferPipelines(
        ShaderKey(TransferMode::kColorToDepth, source_key, dest_key));
    copy = cache().GetOrCreateTransferPipelines(
        ShaderKey(TransferMode::kColorHostDepthToDepth, source_key, dest_key, 0, true));
  });
  ASSERT_TRUE(plain && copy);
  const auto pipelines = Named(calls, "SetPipelineState");
  // One compute pipeline for the store that worked, then one pipeline for each of the two keys.
  // Although both transfers have the same source and destination, the different outcome of their
  // stores puts them in separate draws.
  ASSERT_EQ(pipelines.size(), 3u);
  // Sorted by key: mode 0 before mode 6.
  EXPECT_EQ(pipelines[1]->args[0], std::uint64_t(plain[0]));
  EXPECT_EQ(pipelines[2]->args[0], std::uint64_t(copy[0]));
  const auto buffers = Named(calls, "IASetVertexBuffers");
  ASSERT_EQ(buffers.size(), 2u);
  const std::vector<PixelRect> first = VertexRects(*buffers[0]);
  const std::vector<PixelRect> second = VertexRects(*buffers[1]);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].top, 0);
  // no
  EXPECT_EQ(second[0].top, 16);
}

// A draw's update: the colour target that takes over tiles from another
// format gets its contents by a transfer, and the draw's targets are bound
// again afterwards (the transfer bound its destination alone).
TEST_F(D3D12RenderTargetTransfersTest, UpdateTransfersBeforeBindingTheDrawTargets) {
  ASSERT_TRUE(Make());
  // An empty program is enough, because the test looks at which targets are chosen and bound, and
  // the draws it counts are the transfers only.
  std::unique_ptr<graphics::Shader> shader = MakeAnalyzedShader(ucode::Program().Build());
  auto write = [&](graphics::Register index, std::uint32_t value) {
    processor_->WriteRegister(std::uint32_t(index), value);
  };
  Gpu([&] {
    write(graphics::PA_SU_VTX_CNTL, 1);
    write(graphics::PA_CL_VTE_CNTL, (1u << 2) | (1u << 3));
    write(graphics::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
    // Horizontal extent in the low half, vertical in the high half: 160 x 32 pixels, or two rows
    // of two tiles at 1x. Window and screen scissor agree, so the area the draw can touch is
    // known.
    write(graphics::PA_SC_WINDOW_SCISSOR_BR, 160 | (32u << 16));
    write(graphics::PA_SC_SCREEN_SCISSOR_BR, 160 | (32u << 16));
    write(graphics::PA_CL_VPORT_YSCALE, std::bit_cast<std::uint32_t>(32.0f));
    // 2 tiles per row, 1x.
    write(graphics::RB_SURFACE_INFO, 160);
  });
  struct Step {
    const char* name;
    std::uint32_t format;
    std::size_t transfer_draws;
  };
  // The steps share one backend and depend on their order. The first gives the tiles an owner, the
  // second takes them over under another format and needs one transfer, and the third finds them
  // already its own.
  const Step steps[] = {
      {"k_8_8_8_8 first: nothing to take over", 0, 0},
      {"k_2_10_10_10 on the same tiles", 2, 1},
      {"the same again", 2, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    bool updated = false;
    RenderTargetCache::RenderTarget* bound = nullptr;
    const Calls calls = Record([&] {
      // The format goes in from bit 16 and the base in the low bits stays 0, so each step
      // addresses the same tiles.
      write(graphics::RB_COLOR_INFO, step.format << 16);
      updated = cache().Update(true, 0, 0xF, *shader);
      // Entry 0 is depth and entry 1 the first colour target. It is read inside the lambda, while
      // the submission of this update is still open.
      bound = cache().last_update_render_targets()[1];
    });
    ASSERT_TRUE(updated);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->key().resource_format, step.format);
    EXPECT_EQ(Named(calls, "DrawInstanced").size(), step.transfer_draws);
    const auto binds = Named(calls, "OMSetRenderTargets");
    // The draw's binding (each step opens a submission, which forgets the
    // binding) comes last, through the draw view.
    ASSERT_EQ(binds.size(), step.transfer_draws + 1);
    EXPECT_EQ(binds.back()->DataAt<D3D12_CPU_DESCRIPTOR_HANDLE>(0).ptr,
              static_cast<D3D12RenderTarget*>(bound)->descriptor_draw().GetHandle().ptr);
    // The last binding must come after the transfer draw. Otherwise the guest's draw would go on
    // into the transfer's own binding.
    if (step.transfer_draws) {
      EXPECT_LT(Find(calls, "DrawInstanced"),
                Find(calls, "OMSetRenderTargets", Find(calls, "DrawInstanced")));
    }
  }
}

// A drawn clear sets the viewport to its rectangle: the transfers of the
// next destination set the transfer viewport again.
TEST_F(D3D12RenderTargetTransfersTest, TransfersAfterADrawnClearSetTheirViewportAgain) {
  ASSERT_TRUE(Make());
  D3D12RenderTarget* first = Target(Key(0, 2, MsaaSamples::k1X, false, 14));
  D3D12RenderTarget* second = Target(Key(100, 2, MsaaSamples::k1X, false, 14));
  D3D12RenderTarget* source = Target(Key(0, 2, MsaaSamples::k1X, false, 0));
  ASSERT_TRUE(first && second && source);
  RenderTargetCache::RenderTarget* targets[] = {first, second};
  // Tiles 0 and 1 of the first target and 100 and 101 of the second are both the top row of their
  // target, 160 x 16 pixels, so each transfer is one rectangle.
  const std::vector<Transfer> lists[2] = {{{0, 2, source, nullptr}}, {{100, 102, source, nullptr}}};
  // Both words beyond a float's precision: both clears are drawn.
  const std::uint64_t values[2] = {(1u << 24) + 1, (1u << 24) + 3};
  // Starts at pixel row 16, just below the transferred tiles. Nothing is cut out of the transfers,
  // so they keep their six vertices, and the width of 8 is easy to tell from the transfer
  // viewport.
  const Transfer::Rectangle rectangle = {0, 16, 8, 8};
  const Calls calls = Record(
      [&] { cache().PerformTransfersAndResolveClears(2, targets, lists, values, &rectangle); });
  std::vector<float> widths;
  for (const FakeD3D12Call* viewport : Named(calls, "RSSetViewports")) {
    widths.push_back(viewport->DataAt<D3D12_VIEWPORT>(0).Width);
  }
  // Transfer and clear alternate by destination, so the viewport has to change four times. If the
  // cache still took the transfer viewport as set after the first clear, the third entry would not
  // be there and the second transfer would be squeezed into 8 pixels.
  const std::vector<float> expected = {16384.0f, 8.0f, 16384.0f, 8.0f};
  EXPECT_EQ(widths, expected);
  // Transfer draw, clear, transfer draw, clear.
  const auto draws = Named(calls, "DrawInstanced");
  ASSERT_EQ(draws.size(), 4u);
  // Six vertices are the two triangles of a transferred rectangle, and three are the single
  // triangle of a drawn clear.
  const std::uint64_t vertex_counts[] = {6, 3, 6, 3};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(draws[i]->args[0], vertex_counts[i]) << i;
  // The root signature of the transfers is set again after the clear's.
  const auto signatures = Named(calls, "SetGraphicsRootSignature");
  ASSERT_EQ(signatures.size(), 4u);
  // Index 2 is the second destination's transfer. The clear before it had set its own root
  // signature, so the one for plain colour transfers has to be set anew before its arguments are.
  EXPECT_EQ(signatures[2]->args[0], std::uint64_t(cache().transfer_root_signature(0)));
}

}  // namespace
}  // namespace qel::test
