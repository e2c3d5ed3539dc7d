// Host render targets of the Direct3D 12 render-target cache: the host
// formats of every guest format, the textures and views made for a key and
// their failures, binding to the command list (on the recording fake), and
// on vkd3d a clear of every format read back from the texture.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_command_list.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::RenderTargetCache;
using graphics::d3d12::D3D12RenderTargetCache;
using graphics::d3d12::DeferredCommandList;
using graphics::xenos::ColorRenderTargetFormat;
using graphics::xenos::DepthRenderTargetFormat;
using graphics::xenos::MsaaSamples;
using D3D12RenderTarget = D3D12RenderTargetCache::D3D12RenderTarget;
using graphics::d3d12::D3D12CommandProcessor;

// Packs the five fields the tests vary into a cache key. Base and pitch count EDRAM tiles, and a
// tile is 80 samples wide, so a pitch of 20 makes a texture 1600 pixels wide at 1x and 800 at 4x,
// where each pixel spans two sample columns. The format is a raw number rather than an enum value,
// so that tests can also ask for codes no format has, such as colour 8 or depth 2.
RenderTargetCache::RenderTargetKey Key(std::uint32_t base, std::uint32_t pitch,
                                       MsaaSamples samples, bool is_depth,
                                       std::uint32_t format) {
  RenderTargetCache::RenderTargetKey key;
  key.base_tiles = base;
  key.pitch_tiles_at_32bpp = pitch;
  key.msaa_samples = std::uint32_t(samples);
  key.is_depth = is_depth;
  key.resource_format = format;
  return key;
}

// Runs the cache inside a whole backend over the recording fake device. Make builds or rebuilds
// the backend, Gpu runs a step on its GPU thread, and the finders below turn what the fake
// recorded into something a test can compare. Each Make replaces the processor, the cache and the
// device, so references taken from an earlier one must not be carried past it.
class D3D12HostRenderTargetTest : public ::testing::Test {
 protected:
  void TearDown() override { backend_.reset(); }

  // Tests put their ScopedSetting objects and device caps in place before calling this, as the
  // processor and its cache come into being here. It returns the result instead of asserting, so
  // that the caller can wrap it in ASSERT_TRUE and leave the test itself on failure.
  bool Make(const FakeD3D12DeviceCaps& caps = {}) {
    // Dropped first so that two backends are not alive together: the assignment below alone would
    // destroy the old one only after the new one had been built.
    backend_.reset();
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps, 0x10DE, FakeD3D12Tools::kNone);
    // The raw pointer is kept because the provider itself moves into the fixture on the next line,
    // and the tests still need the device to inspect its records and to make calls fail.
    device_ = fake.device;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    processor_ = &backend_->processor();
    return backend_->ok();
  }
  // The lambdas capture test locals by reference, so the work has to be finished when this
  // returns. A failed ASSERT inside the lambda leaves only the lambda: the test body goes on after
  // the call, and a loop over rows goes on to its next row.
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  D3D12RenderTargetCache& cache() const { return *processor_->render_target_cache(); }
  // Finds the fake object behind an interface pointer by identity. Each fake is cast to the
  // interface type before comparing, so both sides are the same kind of pointer. Null means that
  // this device did not make the resource, which callers check before reading the description or
  // the reference count.
  FakeD3D12Resource* FakeOf(ID3D12Resource* resource) const {
    for (FakeD3D12Resource* made : device_->resources()) {
      if (static_cast<ID3D12Resource*>(made) == resource) return made;
    }
    return nullptr;
  }
  // The cast holds only because the device is the fake, so that the processor's list is a fake
  // list too. Commands go into the deferred stream first, which is why the tests look at this list
  // after EndSubmission and not straight after a binding.
  FakeD3D12CommandList* command_list() const {
    return static_cast<FakeD3D12CommandList*>(processor_->command_list());
  }
  // Gathers the calls of one name in the order they were recorded, over all submissions so far.
  // The pointers lead into the list's own record, so they are to be used before anything more is
  // recorded on it.
  std::vector<const FakeD3D12Call*> ListCalls(const std::string& name) const {
    std::vector<const FakeD3D12Call*> found;
    for (const FakeD3D12Call& call : command_list()->calls()) {
      if (call.name == name) found.push_back(&call);
    }
    return found;
  }
  // Counts the barriers that move a resource into a given state, whatever state they start from.
  // One ResourceBarrier call can carry several barriers, so the count looks inside each call: the
  // first argument is the number of barriers and the data holds them one after another.
  std::size_t TransitionsOf(ID3D12Resource* resource, D3D12_RESOURCE_STATES after) const {
    std::size_t count = 0;
    for (const FakeD3D12Call* call : ListCalls("ResourceBarrier")) {
      for (std::uint64_t i = 0; i < call->args[0]; ++i) {
        const auto barrier =
            call->DataAt<D3D12_RESOURCE_BARRIER>(i * sizeof(D3D12_RESOURCE_BARRIER));
        // The type is tested first because the barrier keeps its variants in a union: for an
        // aliasing or UAV barrier the transition fields would be other data. The whole condition
        // is a bool and adds 0 or 1.
        count += barrier.Type == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION &&
                 barrier.Transition.pResource == resource &&
                 barrier.Transition.StateAfter == after;
      }
    }
    return count;
  }

  // Owns the backend under test. The two raw pointers that follow are null until the first Make
  // and are set anew by each one.
  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
};

// Walks all sixteen values of the four-bit colour format, those with no format included, once for
// each value of the gamma setting. Only format 1 depends on the setting, so the table holds its
// unorm16 form and the loop swaps in the other.
TEST_F(D3D12HostRenderTargetTest, ColorFormatTablesFollowTheGammaFlag) {
  // The resource is typeless where drawing and ownership transfers need different views of the
  // same bits. Format 14, for instance, is an R32_TYPELESS texture drawn as R32_FLOAT and
  // transferred as R32_UINT, with the integer flag set. Where one typed format serves both, all
  // three columns are equal and the flag is false.
  struct Row {
    std::uint32_t format;
    DXGI_FORMAT resource;
    DXGI_FORMAT draw;
    DXGI_FORMAT transfer;
    bool integer;
  };
  constexpr DXGI_FORMAT kUnknown = DXGI_FORMAT_UNKNOWN;
  // Format 1 in the gamma-as-unorm16 column; the other form is checked below.
  const Row rows[] = {
      {0, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM,
       false},
      {1, DXGI_FORMAT_R16G16B16A16_UNORM, DXGI_FORMAT_R16G16B16A16_UNORM,
       DXGI_FORMAT_R16G16B16A16_UNORM, false},
      {2, DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM,
       DXGI_FORMAT_R10G10B10A2_UNORM, false},
      {3, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT,
       DXGI_FORMAT_R16G16B16A16_FLOAT, false},
      {4, DXGI_FORMAT_R16G16_TYPELESS, DXGI_FORMAT_R16G16_SNORM, DXGI_FORMAT_R16G16_UINT, true},
      {5, DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_SNORM,
       DXGI_FORMAT_R16G16B16A16_UINT, true},
      {6, DXGI_FORMAT_R16G16_TYPELESS, DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16_UINT, true},
      {7, DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_FLOAT,
       DXGI_FORMAT_R16G16B16A16_UINT, true},
      {8, kUnknown, kUnknown, kUnknown, false},
      {9, kUnknown, kUnknown, kUnknown, false},
      {10, DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM,
       DXGI_FORMAT_R10G10B10A2_UNORM, false},
      {11, kUnknown, kUnknown, kUnknown, false},
      {12, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT,
       DXGI_FORMAT_R16G16B16A16_FLOAT, false},
      {13, kUnknown, kUnknown, kUnknown, false},
      {14, DXGI_FORMAT_R32_TYPELESS, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_UINT, true},
      {15, DXGI_FORMAT_R32G32_TYPELESS, DXGI_FORMAT_R32G32_FLOAT, DXGI_FORMAT_R32G32_UINT, true},
  };
  // The setting object is made before Make and lives for one pass, so each pass builds a cache
  // that sees its own value and the previous value is back before the next pass.
  for (const char* gamma : {"true", "false"}) {
    SCOPED_TRACE(std::string("gamma as unorm16 ") + gamma);
    ScopedSetting gamma_setting("gamma_render_target_as_unorm16", gamma);
    ASSERT_TRUE(Make());
    Gpu([&] {
      const D3D12RenderTargetCache& rt = cache();
      const bool unorm16 = std::string(gamma) == "true";
      EXPECT_EQ(rt.gamma_render_target_as_unorm16(), unorm16);
      for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        const auto format = ColorRenderTargetFormat(row.format);
        // A copy is adjusted so that the table stays the same for both passes. With the setting
        // off, format 1 becomes plain R8G8B8A8_UNORM in all three columns, and its integer flag
        // stays false in either form.
        Row expected = row;
        if (row.format == 1 && !unorm16) {
          expected.resource = expected.draw = expected.transfer = DXGI_FORMAT_R8G8B8A8_UNORM;
        }
        EXPECT_EQ(rt.GetColorResourceDXGIFormat(format), expected.resource);
        EXPECT_EQ(rt.GetColorDrawDXGIFormat(format), expected.draw);
        // The flag is written whatever it held before.
        bool integer = !expected.integer;
        EXPECT_EQ(rt.GetColorOwnershipTransferDXGIFormat(format, &integer), expected.transfer);
        EXPECT_EQ(integer, expected.integer);
        // Called again without the pointer: the flag is an optional output, and leaving it out
        // must not change the format that comes back.
        EXPECT_EQ(rt.GetColorOwnershipTransferDXGIFormat(format), expected.transfer);
      }
    });
  }
}

// The depth lookups are static and depend on no setting, so this test needs neither backend nor
// device. A depth texture is typeless with one view for drawing and two for reading, as depth and
// stencil are separate planes to a shader.
TEST(D3D12HostRenderTargetFormats, DepthFormatTables) {
  struct Row {
    std::uint32_t format;
    DXGI_FORMAT resource;
    DXGI_FORMAT dsv;
    DXGI_FORMAT depth_srv;
    DXGI_FORMAT stencil_srv;
  };
  // Format 1 sits in a 32-bit float depth texture, format 0 in a 24-bit unorm one. The values 2
  // and 15 name no depth format and have to give UNKNOWN from all four lookups instead of falling
  // into one of the real cases.
  const Row rows[] = {
      {0, DXGI_FORMAT_R24G8_TYPELESS, DXGI_FORMAT_D24_UNORM_S8_UINT,
       DXGI_FORMAT_R24_UNORM_X8_TYPELESS, DXGI_FORMAT_X24_TYPELESS_G8_UINT},
      {1, DXGI_FORMAT_R32G8X24_TYPELESS, DXGI_FORMAT_D32_FLOAT_S8X24_UINT,
       DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS, DXGI_FORMAT_X32_TYPELESS_G8X24_UINT},
      {2, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN},
      {15, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    const auto format = DepthRenderTargetFormat(row.format);
    EXPECT_EQ(D3D12RenderTargetCache::GetDepthResourceDXGIFormat(format), row.resource);
    EXPECT_EQ(D3D12RenderTargetCache::GetDepthDSVDXGIFormat(format), row.dsv);
    EXPECT_EQ(D3D12RenderTargetCache::GetDepthSRVDepthDXGIFormat(format), row.depth_srv);
    EXPECT_EQ(D3D12RenderTargetCache::GetDepthSRVStencilDXGIFormat(format), row.stencil_srv);
  }
}

// Builds the backend twice: first on the default path, where descriptor pools and null views have
// to exist, then on the interlock path, where they must not, since that path has no host render
// targets to describe.
TEST_F(D3D12HostRenderTargetTest, PoolsAndNullViewsOnlyOnTheHostPath) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    D3D12RenderTargetCache& rt = cache();
    ASSERT_NE(rt.descriptor_pool_color(), nullptr);
    ASSERT_NE(rt.descriptor_pool_depth(), nullptr);
    ASSERT_NE(rt.descriptor_pool_view(), nullptr);
    // Only the RTV pool has a heap yet, holding the two null views.
    EXPECT_EQ(rt.descriptor_pool_color()->heap_count(), 1u);
    // The depth pool exists but has made no heap: a heap comes with the first descriptor asked of
    // the pool. The failure test further down uses this to make the heap of the first depth target
    // fail.
    EXPECT_EQ(rt.descriptor_pool_depth()->heap_count(), 0u);
    struct Row {
      const char* name;
      const D3D12RenderTargetCache::Descriptor* descriptor;
      D3D12_RTV_DIMENSION dimension;
    };
    // There are two null views because the dimension of a view says whether it is multisampled,
    // and a gap between bound targets is filled with the kind that goes with them.
    const Row rows[] = {
        {"single-sampled", &rt.null_rtv_descriptor_ss(), D3D12_RTV_DIMENSION_TEXTURE2D},
        {"multisampled", &rt.null_rtv_descriptor_ms(), D3D12_RTV_DIMENSION_TEXTURE2DMS},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      ASSERT_FALSE(row.descriptor->empty());
      const FakeD3D12Descriptor* slot = device_->DescriptorAt(row.descriptor->GetHandle());
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(slot->kind, FakeD3D12DescriptorKind::kRenderTargetView);
      EXPECT_EQ(slot->resource, nullptr);
      // With no resource to take format and dimension from, Direct3D 12 needs a full description
      // for a null view, so the slot must have been written with one.
      ASSERT_TRUE(slot->has_desc);
      EXPECT_EQ(slot->render_target.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
      EXPECT_EQ(slot->render_target.ViewDimension, row.dimension);
    }
    // Counts the RTV heaps of the whole device, not just those the pool admits to: a single heap
    // of 2048 descriptors. Its flags are NONE because RTV heaps cannot be shader-visible.
    std::size_t rtv_heaps = 0;
    for (FakeD3D12DescriptorHeap* heap : device_->descriptor_heaps()) {
      D3D12_DESCRIPTOR_HEAP_DESC desc;
      heap->GetDesc(&desc);
      if (desc.Type == D3D12_DESCRIPTOR_HEAP_TYPE_RTV) {
        EXPECT_EQ(desc.NumDescriptors, 2048u);
        EXPECT_EQ(desc.Flags, D3D12_DESCRIPTOR_HEAP_FLAG_NONE);
        ++rtv_heaps;
      }
    }
    EXPECT_EQ(rtv_heaps, 1u);
  });

  // The second half asks for the interlock path and gives the device the rasterizer ordered views
  // it is built on. The path is asserted below before anything else, as the null checks after it
  // would say nothing about a host-path cache.
  ScopedSetting path("render_target_path_d3d12", "rov");
  FakeD3D12DeviceCaps caps;
  caps.rasterizer_ordered_views = true;
  ASSERT_TRUE(Make(caps));
  Gpu([&] {
    D3D12RenderTargetCache& rt = cache();
    ASSERT_EQ(rt.GetPath(), RenderTargetCache::Path::kPixelShaderInterlock);
    EXPECT_EQ(rt.descriptor_pool_color(), nullptr);
    EXPECT_TRUE(rt.null_rtv_descriptor_ss().empty());
    // No host render target on the interlock path.
    EXPECT_EQ(rt.CreateRenderTarget(Key(0, 4, MsaaSamples::k1X, false, 0)), nullptr);
  });
}

// Builds a second cache on the backend's device and makes one of its heap creations fail, to see
// that Initialize reports it and leaves the cache without any of the objects checked below, the
// EDRAM buffer among them, although other creations had succeeded.
TEST_F(D3D12HostRenderTargetTest, ANullViewThatCannotBeHadFailsInitialize) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    LogCapture log;
    // A cache of its own, since the one in the processor is already initialized. Both use the same
    // fake device, so its call counters have already moved on, and the failing call is given
    // relative to the current count: uses + 1 is the next call, uses + 2 the one after.
    D3D12RenderTargetCache made(processor_->register_file(), processor_->guest_memory(),
                                processor_->trace_writer(), 1, 1, *processor_, false);
    // The EDRAM view heap first, then the RTV pool's first heap.
    device_->FailCall("CreateDescriptorHeap", device_->uses("CreateDescriptorHeap") + 2,
                      E_OUTOFMEMORY);
    EXPECT_FALSE(made.Initialize());
    EXPECT_EQ(log.Count(spdlog::level::err,
                        "Failed to create a non-shader-visible descriptor heap for 2048 "
                        "descriptors"),
              1);
    EXPECT_EQ(made.edram_buffer(), nullptr);
    EXPECT_EQ(made.descriptor_pool_color(), nullptr);
    EXPECT_TRUE(made.null_rtv_descriptor_ss().empty());
  });
}

// Creates one target per row and checks everything the device was told: size, sample count, flags,
// first state, clear value and each view. The widths are pitch * 80, halved at 4x. The heights fit
// 2048 tiles split into rows of the pitch, rounded up: 2048 / 20 gives 103 rows and 2048 / 16
// gives 128, each 16 pixels high, or 8 with MSAA.
TEST_F(D3D12HostRenderTargetTest, TexturesAndViewsOfAKey) {
  struct Row {
    const char* name;
    const char* scale;
    // The base does not shorten the texture: the row with base 100 still expects all 103 tile
    // rows. A scale of 2 doubles both sides, so 1600 by 103 * 16 becomes 3200 by 103 * 32.
    RenderTargetCache::RenderTargetKey key;
    std::uint64_t width;
    std::uint32_t height;
    // The host's count, which can differ from the key's: a 2x key gets 4 samples here, because the
    // device is set up below without 2x support. Its size still follows 2x, with the full width
    // and half the height.
    std::uint32_t samples;
    DXGI_FORMAT resource;
    // The draw view's format (RTV or DSV) and the separate transfer RTV's.
    DXGI_FORMAT draw;
    // UNKNOWN where the draw view serves transfers as well and no separate view is made. That goes
    // for formats whose draw and transfer formats are equal, and for the depth rows.
    DXGI_FORMAT transfer_rtv;
    DXGI_FORMAT srv;
    DXGI_FORMAT stencil_srv;
  };
  constexpr DXGI_FORMAT kNone = DXGI_FORMAT_UNKNOWN;
  const Row rows[] = {
      {"8888", "1", Key(0, 20, MsaaSamples::k1X, false, 0), 1600, 103 * 16, 1,
       DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, kNone, DXGI_FORMAT_R8G8B8A8_UNORM,
       kNone},
      {"16_16 at 2x without native 2x", "1", Key(100, 20, MsaaSamples::k2X, false, 4), 1600,
       103 * 8, 4, DXGI_FORMAT_R16G16_TYPELESS, DXGI_FORMAT_R16G16_SNORM,
       DXGI_FORMAT_R16G16_UINT, DXGI_FORMAT_R16G16_UINT, kNone},
      {"32_32 at 4x", "1", Key(0, 16, MsaaSamples::k4X, false, 15), 640, 128 * 8, 4,
       DXGI_FORMAT_R32G32_TYPELESS, DXGI_FORMAT_R32G32_FLOAT, DXGI_FORMAT_R32G32_UINT,
       DXGI_FORMAT_R32G32_UINT, kNone},
      {"8888 scaled 2 x 2", "2", Key(0, 20, MsaaSamples::k1X, false, 0), 3200, 103 * 32, 1,
       DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, kNone, DXGI_FORMAT_R8G8B8A8_UNORM,
       kNone},
      {"D24S8", "1", Key(0, 20, MsaaSamples::k1X, true, 0), 1600, 103 * 16, 1,
       DXGI_FORMAT_R24G8_TYPELESS, DXGI_FORMAT_D24_UNORM_S8_UINT, kNone,
       DXGI_FORMAT_R24_UNORM_X8_TYPELESS, DXGI_FORMAT_X24_TYPELESS_G8_UINT},
      {"D24FS8 at 4x", "1", Key(0, 20, MsaaSamples::k4X, true, 1), 800, 103 * 8, 4,
       DXGI_FORMAT_R32G8X24_TYPELESS, DXGI_FORMAT_D32_FLOAT_S8X24_UINT, kNone,
       DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS, DXGI_FORMAT_X32_TYPELESS_G8X24_UINT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSetting scale_x("draw_resolution_scale_x", row.scale);
    ScopedSetting scale_y("draw_resolution_scale_y", row.scale);
    FakeD3D12DeviceCaps caps;
    // Without 2 in the list the device refuses 2x textures, which sends the 2x row down the path
    // that takes 4 samples instead. The assertion on msaa_2x_supported below makes sure that the
    // path is really the one tested.
    caps.sample_counts = {1, 4};
    caps.tiled_resources_tier = 1;
    ASSERT_TRUE(Make(caps));
    Gpu([&] {
      D3D12RenderTargetCache& rt = cache();
      ASSERT_FALSE(rt.msaa_2x_supported());
      // CreateRenderTarget hands ownership to its caller. The pointer is wrapped at once so that a
      // failed assertion further down still destroys the target.
      std::unique_ptr<RenderTargetCache::RenderTarget> made(rt.CreateRenderTarget(row.key));
      ASSERT_NE(made, nullptr);
      auto& target = static_cast<D3D12RenderTarget&>(*made);
      EXPECT_EQ(target.key(), row.key);
      FakeD3D12Resource* resource = FakeOf(target.resource());
      ASSERT_NE(resource, nullptr);
      // The device's and the render target's.
      EXPECT_EQ(resource->references(), 2u);
      D3D12_RESOURCE_DESC desc;
      resource->GetDesc(&desc);
      EXPECT_EQ(desc.Dimension, D3D12_RESOURCE_DIMENSION_TEXTURE2D);
      EXPECT_EQ(desc.Width, row.width);
      EXPECT_EQ(desc.Height, row.height);
      EXPECT_EQ(desc.DepthOrArraySize, 1u);
      EXPECT_EQ(desc.MipLevels, 1u);
      EXPECT_EQ(desc.SampleDesc.Count, row.samples);
      EXPECT_EQ(desc.SampleDesc.Quality, 0u);
      EXPECT_EQ(desc.Format, row.resource);
      const bool depth = row.key.is_depth;
      EXPECT_EQ(desc.Flags, depth ? D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL
                                  : D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
      // The texture starts in the state it is drawn in, so the first binding of a fresh target
      // needs no barrier. The binding test relies on this when it counts barriers.
      EXPECT_EQ(target.resource_state(),
                depth ? D3D12_RESOURCE_STATE_DEPTH_WRITE : D3D12_RESOURCE_STATE_RENDER_TARGET);
      ASSERT_TRUE(resource->has_clear_value());
      // An optimized clear value has to name a typed format, so it takes the one of the draw view
      // even where the texture itself is typeless.
      EXPECT_EQ(resource->clear_value().Format, row.draw);
      if (depth) {
        // 20e4 depth clears to the near end, unorm24 to the far one.
        EXPECT_EQ(resource->clear_value().DepthStencil.Depth,
                  row.key.resource_format == 1 ? 0.0f : 1.0f);
        EXPECT_EQ(resource->clear_value().DepthStencil.Stencil, 0u);
      } else {
        for (float component : resource->clear_value().Color) EXPECT_EQ(component, 0.0f);
      }
      const bool multisampled = row.samples > 1;

      ASSERT_FALSE(target.descriptor_draw().empty());
      const FakeD3D12Descriptor* draw = device_->DescriptorAt(target.descriptor_draw().GetHandle());
      ASSERT_NE(draw, nullptr);
      EXPECT_EQ(draw->resource, target.resource());
      if (depth) {
        ASSERT_EQ(draw->kind, FakeD3D12DescriptorKind::kDepthStencilView);
        EXPECT_EQ(draw->depth_stencil.Format, row.draw);
        EXPECT_EQ(draw->depth_stencil.ViewDimension, multisampled
                                                         ? D3D12_DSV_DIMENSION_TEXTURE2DMS
                                                         : D3D12_DSV_DIMENSION_TEXTURE2D);
        EXPECT_EQ(draw->depth_stencil.Flags, D3D12_DSV_FLAG_NONE);
      } else {
        ASSERT_EQ(draw->kind, FakeD3D12DescriptorKind::kRenderTargetView);
        EXPECT_EQ(draw->render_target.Format, row.draw);
        EXPECT_EQ(draw->render_target.ViewDimension, multisampled
                                                         ? D3D12_RTV_DIMENSION_TEXTURE2DMS
                                                         : D3D12_RTV_DIMENSION_TEXTURE2D);
      }
      // Compared both ways: a view that is there without need fails just as a missing one does. It
      // is an ASSERT because the block below looks the descriptor up.
      ASSERT_EQ(target.descriptor_transfer_separate().empty(), row.transfer_rtv == kNone);
      if (row.transfer_rtv != kNone) {
        const FakeD3D12Descriptor* transfer =
            device_->DescriptorAt(target.descriptor_transfer_separate().GetHandle());
        ASSERT_NE(transfer, nullptr);
        EXPECT_EQ(transfer->kind, FakeD3D12DescriptorKind::kRenderTargetView);
        EXPECT_EQ(transfer->resource, target.resource());
        EXPECT_EQ(transfer->render_target.Format, row.transfer_rtv);
        // The draw descriptor's RTV fields can be read here because the rows that have a separate
        // transfer view are all colour rows.
        EXPECT_EQ(transfer->render_target.ViewDimension, draw->render_target.ViewDimension);
      }
      struct View {
        const char* name;
        const D3D12RenderTargetCache::Descriptor* descriptor;
        DXGI_FORMAT format;
        std::uint32_t plane;
      };
      // In a depth-stencil texture plane 0 holds depth and plane 1 stencil, and each shader view
      // reaches one plane. Colour rows have no second view, and the loop checks that its
      // descriptor is empty and moves on.
      const View views[] = {
          {"SRV", &target.descriptor_srv(), row.srv, 0},
          {"stencil SRV", &target.descriptor_srv_stencil(), row.stencil_srv, 1},
      };
      for (const View& view : views) {
        SCOPED_TRACE(view.name);
        ASSERT_EQ(view.descriptor->empty(), view.format == kNone);
        if (view.format == kNone) continue;
        const FakeD3D12Descriptor* slot = device_->DescriptorAt(view.descriptor->GetHandle());
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->kind, FakeD3D12DescriptorKind::kShaderResourceView);
        EXPECT_EQ(slot->resource, target.resource());
        EXPECT_EQ(slot->shader_resource.Format, view.format);
        EXPECT_EQ(slot->shader_resource.Shader4ComponentMapping,
                  UINT(D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING));
        // The mip count and plane slice exist only in the single-sampled variant of the view's
        // union. A multisampled view has neither field, so nothing beyond its dimension is
        // checked.
        if (multisampled) {
          EXPECT_EQ(slot->shader_resource.ViewDimension, D3D12_SRV_DIMENSION_TEXTURE2DMS);
        } else {
          EXPECT_EQ(slot->shader_resource.ViewDimension, D3D12_SRV_DIMENSION_TEXTURE2D);
          EXPECT_EQ(slot->shader_resource.Texture2D.MipLevels, 1u);
          EXPECT_EQ(slot->shader_resource.Texture2D.PlaneSlice, view.plane);
        }
      }
      // The fake can still be looked at after this because the device holds a reference of its
      // own. A count of 2 here would mean that the target had leaked its texture.
      made.reset();
      // Destroyed with its target.
      EXPECT_EQ(resource->references(), 1u);
    });
  }
}

// Two kinds of failure in one test. An unknown format is refused with a log line and before any
// texture is made. A creation the device refuses gives null without a line from the cache and
// without a leaked reference, and it leaves the cache able to make the next target.
TEST_F(D3D12HostRenderTargetTest, UnknownFormatsAndFailedCreationsGiveNoTarget) {
  ASSERT_TRUE(Make());
  struct Row {
    bool depth;
    std::uint32_t format;
    const char* line;
  };
  const Row rows[] = {
      {false, 8, "D3D12RenderTargetCache: Unknown color render target format 8"},
      {false, 9, "D3D12RenderTargetCache: Unknown color render target format 9"},
      {false, 11, "D3D12RenderTargetCache: Unknown color render target format 11"},
      {false, 13, "D3D12RenderTargetCache: Unknown color render target format 13"},
      {true, 2, "D3D12RenderTargetCache: Unknown depth render target format 2"},
  };
  Gpu([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.line);
      LogCapture log;
      const std::size_t resources_before = device_->resources().size();
      EXPECT_EQ(cache().CreateRenderTarget(Key(0, 20, MsaaSamples::k1X, row.depth, row.format)),
                nullptr);
      EXPECT_EQ(log.Count(spdlog::level::err, row.line), 1);
      EXPECT_EQ(device_->resources().size(), resources_before);
    }
  });
  // A resource the device refuses, and descriptor heaps it cannot make:
  // nothing is kept and nothing is logged by the cache.
  struct Failure {
    const char* name;
    bool depth;
    const char* call;
  };
  // The heap failure uses a depth target because its pool has no heap until the first depth target
  // is made, whereas the RTV pool already got one for the null views. For the same reason the loop
  // below calls Make for each case, so that the DSV pool starts out empty.
  const Failure failures[] = {
      {"colour texture", false, "CreateCommittedResource"},
      {"DSV heap", true, "CreateDescriptorHeap"},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    ASSERT_TRUE(Make());
    Gpu([&] {
      LogCapture log;
      const std::size_t resources_before = device_->resources().size();
      device_->FailCall(failure.call, device_->uses(failure.call) + 1, E_OUTOFMEMORY);
      EXPECT_EQ(cache().CreateRenderTarget(Key(0, 20, MsaaSamples::k1X, failure.depth, 0)),
                nullptr);
      EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache"), 0);
      // Where the heap fails after the texture was made, the device lists one more resource than
      // before. A single reference, the device's own, shows that the cache let go of it.
      for (std::size_t i = resources_before; i < device_->resources().size(); ++i) {
        EXPECT_EQ(device_->resources()[i]->references(), 1u);
      }
      // The next one is made.
      std::unique_ptr<RenderTargetCache::RenderTarget> made(
          cache().CreateRenderTarget(Key(0, 20, MsaaSamples::k1X, failure.depth, 0)));
      EXPECT_NE(made, nullptr);
    });
  }
}

// The encodings differ in one combination alone: a D24FS8 target whose depth is not converted in
// the pixel shader. The host then keeps full 32-bit float depth, which holds values the guest's
// 24-bit float cannot. D24S8 is unorm24 on both sides, so the setting has no bearing on it.
TEST_F(D3D12HostRenderTargetTest, HostDepthEncodingDiffersOnlyForUnconvertedFloat24) {
  struct Row {
    const char* convert;
    DepthRenderTargetFormat format;
    bool different;
  };
  const Row rows[] = {
      {"false", DepthRenderTargetFormat::kD24FS8, true},
      {"false", DepthRenderTargetFormat::kD24S8, false},
      {"true", DepthRenderTargetFormat::kD24FS8, false},
      {"true", DepthRenderTargetFormat::kD24S8, false},
  };
  // The override is protected, as the base asks for it.
  struct Access : D3D12RenderTargetCache {
    // A derived class may name the protected member through itself, but the pointer it gets still
    // has the type of a member of the base. It can therefore be applied to the plain cache
    // reference, and no Access object is made.
    static bool Different(const D3D12RenderTargetCache& cache, DepthRenderTargetFormat format) {
      return (cache.*(&Access::IsHostDepthEncodingDifferent))(format);
    }
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.convert) + " " + std::to_string(std::uint32_t(row.format)));
    // Set before Make, so that the cache built for this row is the one that sees the value.
    ScopedSetting convert("depth_float24_convert_in_pixel_shader", row.convert);
    ASSERT_TRUE(Make());
    Gpu([&] { EXPECT_EQ(Access::Different(cache(), row.format), row.different); });
  }
}

// Runs a chain of bindings in which each step builds on what the one before left bound. For each
// it checks the pending barriers, the states of the targets and the record in the deferred stream,
// and at the end the calls that reached the command list. Targets come as an array of five, depth
// at index 0 and colours 0 to 3 after it.
TEST_F(D3D12HostRenderTargetTest, BindingFillsGapsAndRecordsOnlyChanges) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    D3D12RenderTargetCache& rt = cache();
    std::unique_ptr<RenderTargetCache::RenderTarget> depth(
        rt.CreateRenderTarget(Key(0, 20, MsaaSamples::k1X, true, 0)));
    std::unique_ptr<RenderTargetCache::RenderTarget> color_0(
        rt.CreateRenderTarget(Key(200, 20, MsaaSamples::k1X, false, 0)));
    std::unique_ptr<RenderTargetCache::RenderTarget> color_2_ms(
        rt.CreateRenderTarget(Key(400, 20, MsaaSamples::k4X, false, 14)));
    std::unique_ptr<RenderTargetCache::RenderTarget> color_1(
        rt.CreateRenderTarget(Key(600, 20, MsaaSamples::k1X, false, 2)));
    ASSERT_TRUE(depth && color_0 && color_2_ms && color_1);
    // Expected bindings are compared by CPU handle, so each target is reduced to the address of
    // its draw descriptor.
    auto handle = [](const RenderTargetCache::RenderTarget* target) {
      return static_cast<const D3D12RenderTarget*>(target)->descriptor_draw().GetHandle().ptr;
    };
    const SIZE_T null_ss = rt.null_rtv_descriptor_ss().GetHandle().ptr;
    const SIZE_T null_ms = rt.null_rtv_descriptor_ms().GetHandle().ptr;
    // Colour 2 bound as a copy source before: the binding moves it back.
    static_cast<D3D12RenderTarget&>(*color_2_ms).SetResourceState(D3D12_RESOURCE_STATE_COPY_SOURCE);

    // What one step binds and what it should cause. The barrier count covers this binding alone,
    // rtvs ends at the last colour bound, as trailing empty slots are dropped, and rtvs and dsv
    // are left empty for a step that records nothing, since the loop stops before it reads them.
    struct Step {
      const char* name;
      std::vector<RenderTargetCache::RenderTarget*> targets;
      bool new_submission;
      std::size_t barriers;
      bool recorded;
      std::vector<SIZE_T> rtvs;
      SIZE_T dsv;  // 0 for none
    };
    // The first step leaves a gap at colour 1, filled with the multisampled null view because
    // colour 2 is 4x, and its one barrier brings colour 2 back from the copy state. Colour 1 alone
    // leaves a gap at slot 0 before a single-sampled target and gets the other null view. The
    // fourth step repeats the third but is recorded, as a new submission starts with nothing
    // bound.
    const Step steps[] = {
        {"depth, colour 0 and 2 (multisampled)",
         {depth.get(), color_0.get(), nullptr, color_2_ms.get(), nullptr},
         true,
         1,
         true,
         {handle(color_0.get()), null_ms, handle(color_2_ms.get())},
         handle(depth.get())},
        {"the same again", {depth.get(), color_0.get(), nullptr, color_2_ms.get(), nullptr},
         false, 0, false, {}, 0},
        {"only colour 1", {nullptr, nullptr, color_1.get(), nullptr, nullptr}, false, 0, true,
         {null_ss, handle(color_1.get())}, 0},
        {"colour 1 in a new submission", {nullptr, nullptr, color_1.get(), nullptr, nullptr},
         true, 0, true, {null_ss, handle(color_1.get())}, 0},
        {"only depth", {depth.get(), nullptr, nullptr, nullptr, nullptr}, false, 0, true, {},
         handle(depth.get())},
    };
    bool open = false;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.new_submission) {
        // One submission has to end before the next begins. At the first step none is open yet,
        // which the flag keeps track of.
        if (open) {
          ASSERT_TRUE(processor_->EndSubmission(false));
        }
        ASSERT_TRUE(processor_->BeginSubmission(false));
        // Flushes whatever beginning the submission queued, so that the pending count read after
        // the binding and the stream position taken before it belong to the binding alone.
        processor_->SubmitBarriers();
        open = true;
      }
      const auto& stream = processor_->GetDeferredCommandList().stream();
      const std::size_t words_before = stream.size();
      rt.SetCommandListRenderTargets(step.targets.data());
      EXPECT_EQ(processor_->pending_barrier_count(), step.barriers);
      processor_->SubmitBarriers();
      // The states hold after each step, whether or not it recorded a binding. Index 0 is the
      // depth target and expects DEPTH_WRITE, the others RENDER_TARGET.
      for (std::size_t i = 0; i < step.targets.size(); ++i) {
        if (!step.targets[i]) continue;
        EXPECT_EQ(static_cast<D3D12RenderTarget*>(step.targets[i])->resource_state(),
                  i ? D3D12_RESOURCE_STATE_RENDER_TARGET : D3D12_RESOURCE_STATE_DEPTH_WRITE);
      }
      // Barriers were written after the binding: the binding's record, if
      // any, starts where the stream ended.
      const bool recorded = stream.size() > words_before &&
                            (stream[words_before] & 0xFFFFFFFF) ==
                                std::uint32_t(DeferredCommandList::Command::kOMSetRenderTargets);
      // The size comparison comes first in the condition above because the stream may have ended
      // at words_before, and there is no word to read then. The low 32 bits of a record's first
      // word are its command, so a barrier record at that place does not count as a binding.
      ASSERT_EQ(recorded, step.recorded);
      if (!recorded) continue;
      DeferredCommandList::OMSetRenderTargetsArguments arguments;
      // Makes sure that the whole argument block is there before copying it out. The stream is
      // made of 64-bit words and the one word taken off is the record's header, hence the division
      // by 8 and the + 1 in the copy.
      ASSERT_GE(stream.size() - words_before - 1, sizeof(arguments) / 8);
      std::memcpy(&arguments, stream.data() + words_before + 1, sizeof(arguments));
      ASSERT_EQ(arguments.render_target_count, step.rtvs.size());
      // Each RTV is given by a handle of its own. The views come from separate places in the pool,
      // null ones among them, so they cannot be passed as one contiguous range.
      EXPECT_EQ(arguments.single_handle_to_descriptor_range, 0u);
      for (std::size_t i = 0; i < step.rtvs.size(); ++i) {
        EXPECT_EQ(arguments.render_targets[i], step.rtvs[i]) << i;
      }
      EXPECT_EQ(arguments.depth_stencil != 0, step.dsv != 0);
      if (step.dsv) {
        EXPECT_EQ(arguments.depth_stencil_view, step.dsv);
      }
    }
    if (open) {
      // The last submission is still open after the loop, and its commands reach the list only
      // when it ends.
      ASSERT_TRUE(processor_->EndSubmission(false));
    }
    // The list got the bindings as recorded, submission after submission.
    const std::vector<const FakeD3D12Call*> calls = ListCalls("OMSetRenderTargets");
    // Five steps give four calls, as the repeated one records nothing. The fifth step binds depth
    // alone and so has a count of 0.
    ASSERT_EQ(calls.size(), 4u);
    const std::uint64_t counts[] = {3, 2, 2, 0};
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(calls[i]->args[0], counts[i]);
      // The fourth argument is the depth view pointer, set only for the first step and the last
      // one, which are the calls 0 and 3.
      EXPECT_EQ(calls[i]->args[3] != 0, i == 0 || i == 3);
    }
    // Reads the second handle of the call, as slot 0 holds the null view and colour 1 comes after
    // it. The last call has no RTVs, so its depth handle is the first thing in its data.
    EXPECT_EQ(calls[1]->DataAt<D3D12_CPU_DESCRIPTOR_HANDLE>(sizeof(D3D12_CPU_DESCRIPTOR_HANDLE)).ptr,
              handle(color_1.get()));
    EXPECT_EQ(calls[3]->DataAt<D3D12_CPU_DESCRIPTOR_HANDLE>(0).ptr, handle(depth.get()));
  });
}

// Of the three bindings of the same array two are recorded: the first, and the one after
// ClearCache. The third comes straight after an equal one and is left out, which shows that the
// cache remembers bindings again after being cleared. The target is owned by the test, so its
// pointer stays valid and equal throughout.
TEST_F(D3D12HostRenderTargetTest, ClearingTheCacheForgetsTheBinding) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    D3D12RenderTargetCache& rt = cache();
    std::unique_ptr<RenderTargetCache::RenderTarget> color(
        rt.CreateRenderTarget(Key(0, 20, MsaaSamples::k1X, false, 0)));
    ASSERT_NE(color, nullptr);
    RenderTargetCache::RenderTarget* targets[5] = {nullptr, color.get(), nullptr, nullptr,
                                                   nullptr};
    ASSERT_TRUE(processor_->BeginSubmission(false));
    rt.SetCommandListRenderTargets(targets);
    // Targets destroyed here could come back at the same address as other
    // textures: the next binding is recorded even for equal pointers.
    rt.ClearCache();
    rt.SetCommandListRenderTargets(targets);
    rt.SetCommandListRenderTargets(targets);
    ASSERT_TRUE(processor_->EndSubmission(false));
    EXPECT_EQ(ListCalls("OMSetRenderTargets").size(), 2u);
  });
}

// A pitch of 0 would mean a texture with no width. Both a colour and a depth key have to give null
// before the device is asked for a texture, which the unchanged call count shows.
TEST_F(D3D12HostRenderTargetTest, AKeyOfNoPitchMakesNoTexture) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    const std::uint32_t creations = device_->uses("CreateCommittedResource");
    EXPECT_EQ(cache().CreateRenderTarget(Key(0, 0, MsaaSamples::k1X, false, 0)), nullptr);
    EXPECT_EQ(cache().CreateRenderTarget(Key(0, 0, MsaaSamples::k4X, true, 1)), nullptr);
    EXPECT_EQ(device_->uses("CreateCommittedResource"), creations);
  });
}

// Skipping an unchanged binding must not skip the state handling: a target moved elsewhere between
// two draws has to come back to RENDER_TARGET even though the list still has it bound. The test
// expects one binding call and one transition back.
TEST_F(D3D12HostRenderTargetTest, RepeatedBindingStillTransitionsEachTime) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    D3D12RenderTargetCache& rt = cache();
    std::unique_ptr<RenderTargetCache::RenderTarget> color(
        rt.CreateRenderTarget(Key(0, 20, MsaaSamples::k1X, false, 0)));
    ASSERT_NE(color, nullptr);
    auto& target = static_cast<D3D12RenderTarget&>(*color);
    RenderTargetCache::RenderTarget* targets[5] = {nullptr, color.get(), nullptr, nullptr,
                                                   nullptr};
    ASSERT_TRUE(processor_->BeginSubmission(false));
    rt.SetCommandListRenderTargets(targets);
    // Something else (a copy) moved it away between two draws.
    processor_->PushTransitionBarrier(target.resource(),
                                      target.SetResourceState(D3D12_RESOURCE_STATE_COPY_SOURCE),
                                      D3D12_RESOURCE_STATE_COPY_SOURCE);
    rt.SetCommandListRenderTargets(targets);
    processor_->SubmitBarriers();
    ASSERT_TRUE(processor_->EndSubmission(false));
    EXPECT_EQ(ListCalls("OMSetRenderTargets").size(), 1u);
    // Exactly one: the first binding found the target in the state it was created in and needed no
    // barrier, so the only move into RENDER_TARGET is the one made by the second binding.
    EXPECT_EQ(TransitionsOf(target.resource(), D3D12_RESOURCE_STATE_RENDER_TARGET), 1u);
    EXPECT_EQ(target.resource_state(), D3D12_RESOURCE_STATE_RENDER_TARGET);
  });
}

// Finds the signature among those the device made and decodes its serialized bytes, so the tests
// compare what the device was given and not the structures it was built from. A null or foreign
// pointer records a failure and gives an empty description, which then also fails the parameter
// count check.
FakeRootSignatureDesc RootSignatureOf(FakeD3D12Device& device, ID3D12RootSignature* signature) {
  for (FakeD3D12RootSignature* made : device.root_signatures()) {
    if (static_cast<ID3D12RootSignature*>(made) == signature) {
      return DecodeFakeRootSignature(made->bytecode());
    }
  }
  ADD_FAILURE() << "not a root signature of the device";
  return {};
}

// A root parameter as expected: constants at b<register> holding `values`
// (declared in whole 16-byte rows), or a one-view table of `range` at
// register.
struct ExpectedParameter {
  bool constants;
  // Read only for tables. Entries for constants fill it with SRV merely to have a value, and in
  // the same way tables leave the value count at 0.
  D3D12_DESCRIPTOR_RANGE_TYPE range;
  std::uint32_t shader_register;
  std::uint32_t values;
};

// Compares position by position, since the code that sets root arguments addresses them by
// parameter index: the right parameters in another order would still be wrong. It returns nothing
// so that ASSERT can be used, and a failed one ends this function while the caller goes on with
// its next signature.
void ExpectParameters(const FakeRootSignatureDesc& signature,
                      const std::vector<ExpectedParameter>& expected,
                      D3D12_SHADER_VISIBILITY visibility) {
  ASSERT_EQ(signature.parameters.size(), expected.size());
  EXPECT_EQ(signature.static_sampler_count, 0u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("parameter " + std::to_string(i));
    const FakeRootParameter& parameter = signature.parameters[i];
    EXPECT_EQ(parameter.visibility, visibility);
    if (expected[i].constants) {
      ASSERT_EQ(parameter.type, D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS);
      EXPECT_EQ(parameter.shader_register, expected[i].shader_register);
      EXPECT_EQ(parameter.register_space, 0u);
      // The three checks together say that the count is the number of values rounded up to a
      // multiple of four. One value and two values both need a count of 4, while 8 would fail the
      // last check.
      EXPECT_GE(parameter.constant_count, expected[i].values);
      EXPECT_EQ(parameter.constant_count % 4, 0u);
      EXPECT_LT(parameter.constant_count, expected[i].values + 4);
    } else {
      ASSERT_EQ(parameter.type, D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE);
      ASSERT_EQ(parameter.ranges.size(), 1u);
      EXPECT_EQ(parameter.ranges[0].RangeType, expected[i].range);
      EXPECT_EQ(parameter.ranges[0].NumDescriptors, 1u);
      EXPECT_EQ(parameter.ranges[0].BaseShaderRegister, expected[i].shader_register);
      EXPECT_EQ(parameter.ranges[0].RegisterSpace, 0u);
    }
  }
}

// Checks the layout of each root signature of the host path by its decoded form: the eight for
// transfers, then those of the depth stores, the dumps and the float clears, along with the
// compute pipelines of the depth stores.
TEST_F(D3D12HostRenderTargetTest, HostPathRootSignaturesHoldTheirParameters) {
  ASSERT_TRUE(Make());
  constexpr auto kSrv = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  constexpr auto kUav = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
  // Each piece keeps its register wherever it stands in the list. Stencil is at t2 whether depth
  // or the stencil mask comes before it, and host depth at t3. Constants have registers of their
  // own class, so b1 and t1 can stand side by side.
  const ExpectedParameter stencil_mask = {true, kSrv, 0, 1};
  const ExpectedParameter color = {false, kSrv, 0, 0};
  const ExpectedParameter depth = {false, kSrv, 1, 0};
  const ExpectedParameter stencil = {false, kSrv, 2, 0};
  const ExpectedParameter address = {true, kSrv, 1, 1};
  const ExpectedParameter host_depth = {false, kSrv, 3, 0};
  const ExpectedParameter host_depth_address = {true, kSrv, 2, 1};
  // The order is that of the indices transfer_root_signature takes, as the loop below uses the
  // same i for both. The array has to hold as many entries as kTransferRootSignatureCount: a new
  // signature needs its list added here at the matching place.
  const std::vector<ExpectedParameter> transfers[] = {
      {color, address},
      {depth, address},
      {depth, stencil, address},
      {stencil_mask, color, address},
      {stencil_mask, stencil, address},
      {color, address, host_depth, host_depth_address},
      {depth, address, host_depth, host_depth_address},
      {depth, stencil, address, host_depth, host_depth_address},
  };
  Gpu([&] {
    D3D12RenderTargetCache& rt = cache();
    for (std::uint32_t i = 0; i < D3D12RenderTargetCache::kTransferRootSignatureCount; ++i) {
      SCOPED_TRACE("transfer root signature " + std::to_string(i));
      const FakeRootSignatureDesc signature =
          RootSignatureOf(*device_, rt.transfer_root_signature(i));
      // Transfers let the input assembler use a vertex layout. The other signatures of this test
      // are checked for no flags at all.
      EXPECT_EQ(signature.flags, D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT);
      ExpectParameters(signature, transfers[i], D3D12_SHADER_VISIBILITY_PIXEL);
    }
    EXPECT_EQ(rt.transfer_root_signature(8), nullptr);
    // The index is the base-2 logarithm of the sample count, so 0, 1 and 2 stand for 1, 2 and 4
    // samples. The three pipelines share one root signature, and an index past them gives null.
    for (std::uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("host depth store " + std::to_string(i));
      const FakeD3D12PipelineState* store = nullptr;
      for (FakeD3D12PipelineState* made : device_->pipelines()) {
        if (static_cast<ID3D12PipelineState*>(made) == rt.host_depth_store_pipeline(i)) {
          store = made;
        }
      }
      ASSERT_NE(store, nullptr);
      EXPECT_TRUE(store->is_compute());
      EXPECT_EQ(store->root_signature(), rt.host_depth_store_root_signature());
    }
    EXPECT_EQ(rt.host_depth_store_pipeline(3), nullptr);
    struct Row {
      const char* name;
      ID3D12RootSignature* signature;
      std::vector<ExpectedParameter> parameters;
      D3D12_SHADER_VISIBILITY visibility;
    };
    const Row rows[] = {
        {"host depth store",
         rt.host_depth_store_root_signature(),
         {{true, kSrv, 0, 2}, {false, kSrv, 0, 0}, {false, kUav, 0, 0}},
         D3D12_SHADER_VISIBILITY_ALL},
        {"colour dump",
         rt.dump_root_signature_color(),
         {{true, kSrv, 0, 1}, {false, kSrv, 0, 0}, {true, kSrv, 1, 1}, {false, kUav, 0, 0}},
         D3D12_SHADER_VISIBILITY_ALL},
        {"depth dump",
         rt.dump_root_signature_depth(),
         {{true, kSrv, 0, 1},
          {false, kSrv, 0, 0},
          {false, kSrv, 1, 0},
          {true, kSrv, 1, 1},
          {false, kUav, 0, 0}},
         D3D12_SHADER_VISIBILITY_ALL},
        {"32-bit float clear",
         rt.uint32_rtv_clear_root_signature(),
         {{true, kSrv, 0, 2}},
         D3D12_SHADER_VISIBILITY_PIXEL},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const FakeRootSignatureDesc signature = RootSignatureOf(*device_, row.signature);
      EXPECT_EQ(signature.flags, D3D12_ROOT_SIGNATURE_FLAG_NONE);
      ExpectParameters(signature, row.parameters, row.visibility);
    }
  });
}

// Checks the pipelines that clear 32-bit float targets by drawing: one for each of two formats and
// three sample counts, on a device with 2x textures and on one without.
TEST_F(D3D12HostRenderTargetTest, ClearPipelinesPerFormatAndSampleCount) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> sample_counts;
    // Only the 2x pipeline depends on the device. Where 2x textures are missing the target has 4
    // samples, and the mask 0b1001 confines the draw to samples 0 and 3, the two that stand for
    // the guest's. The 1x and 4x pipelines write all samples on either device.
    std::uint32_t two_sample_count;
    UINT two_sample_mask;
  };
  const Row rows[] = {
      {"native 2x", {1, 2, 4}, 2, UINT_MAX},
      {"2x as samples 0 and 3 of 4x", {1, 4}, 4, 0b1001},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeD3D12DeviceCaps caps;
    caps.sample_counts = row.sample_counts;
    ASSERT_TRUE(Make(caps));
    Gpu([&] {
      D3D12RenderTargetCache& rt = cache();
      // The formats are the integer ones of the transfer views and not the float ones, so that the
      // pixel shader's bits arrive unconverted. Blending has to be off for them too, as integer
      // targets cannot blend.
      const DXGI_FORMAT formats[] = {DXGI_FORMAT_R32_UINT, DXGI_FORMAT_R32G32_UINT};
      for (std::uint32_t format = 0; format < 2; ++format) {
        for (std::uint32_t samples_log2 = 0; samples_log2 < 3; ++samples_log2) {
          SCOPED_TRACE(std::to_string(format) + " " + std::to_string(samples_log2));
          ID3D12PipelineState* pipeline = rt.uint32_rtv_clear_pipeline(format, samples_log2);
          const FakeD3D12PipelineState* fake = nullptr;
          for (FakeD3D12PipelineState* made : device_->pipelines()) {
            if (static_cast<ID3D12PipelineState*>(made) == pipeline) fake = made;
          }
          ASSERT_NE(fake, nullptr);
          ASSERT_FALSE(fake->is_compute());
          const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc = fake->graphics();
          EXPECT_EQ(desc.pRootSignature, rt.uint32_rtv_clear_root_signature());
          EXPECT_NE(desc.VS.BytecodeLength, 0u);
          EXPECT_NE(desc.PS.BytecodeLength, 0u);
          EXPECT_EQ(desc.NumRenderTargets, 1u);
          EXPECT_EQ(desc.RTVFormats[0], formats[format]);
          EXPECT_EQ(desc.DSVFormat, DXGI_FORMAT_UNKNOWN);
          EXPECT_FALSE(desc.DepthStencilState.DepthEnable);
          EXPECT_FALSE(desc.BlendState.RenderTarget[0].BlendEnable);
          EXPECT_EQ(desc.BlendState.RenderTarget[0].RenderTargetWriteMask,
                    D3D12_COLOR_WRITE_ENABLE_ALL);
          EXPECT_EQ(desc.RasterizerState.CullMode, D3D12_CULL_MODE_NONE);
          EXPECT_TRUE(desc.RasterizerState.DepthClipEnable);
          EXPECT_EQ(desc.PrimitiveTopologyType, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE);
          const bool two = samples_log2 == 1;
          EXPECT_EQ(desc.SampleDesc.Count, two ? row.two_sample_count : 1u << samples_log2);
          EXPECT_EQ(desc.SampleMask, two ? row.two_sample_mask : UINT_MAX);
        }
      }
      // One past the end in each index, format and then sample count, gives null and does not run
      // into a neighbouring entry.
      EXPECT_EQ(rt.uint32_rtv_clear_pipeline(2, 0), nullptr);
      EXPECT_EQ(rt.uint32_rtv_clear_pipeline(0, 3), nullptr);
    });
  }
}

// Fails one creation per row and expects the line that names the object, a cache with none of the
// checked objects left in it, and no reference kept on anything made before the failure.
TEST_F(D3D12HostRenderTargetTest, EachHostObjectFailureLogsAndReleases) {
  struct Row {
    const char* call;
    // From the cache's first call: the resolve copy root signature is the
    // first root signature, the nine copies the first pipelines.
    std::uint32_t use;
    const char* line;
  };
  // The numbers follow the order in which Initialize creates things. Root signatures are the
  // resolve copy (1), the depth store (2), eight transfers (3 to 10), the two dumps (11 and 12)
  // and the clear (13). Graphics pipelines go through three sample counts for each format, so the
  // fifth is the second format at 2x. An object added earlier in that order shifts the numbers
  // after it.
  const Row rows[] = {
      {"CreateRootSignature", 2,
       "D3D12RenderTargetCache: Failed to create the host depth storing root signature"},
      // After the nine resolve copies.
      {"CreateComputePipelineState", 10,
       "D3D12RenderTargetCache: Failed to create the 1-sample host depth storing pipeline"},
      {"CreateComputePipelineState", 12,
       "D3D12RenderTargetCache: Failed to create the 4-sample host depth storing pipeline"},
      {"CreateRootSignature", 3,
       "D3D12RenderTargetCache: Failed to create the render target ownership transfer root "
       "signature 12"},
      {"CreateRootSignature", 10,
       "D3D12RenderTargetCache: Failed to create the render target ownership transfer root "
       "signature 7C"},
      {"CreateRootSignature", 11,
       "D3D12RenderTargetCache: Failed to create the color render target dumping root signature"},
      {"CreateRootSignature", 12,
       "D3D12RenderTargetCache: Failed to create the depth render target dumping root signature"},
      {"CreateRootSignature", 13,
       "D3D12RenderTargetCache: Failed to create the k_32_FLOAT / k_32_32_FLOAT render target "
       "clearing root signature"},
      {"CreateGraphicsPipelineState", 1,
       "D3D12RenderTargetCache: Failed to create the k_32_FLOAT 1-sample render target clearing "
       "pipeline"},
      {"CreateGraphicsPipelineState", 5,
       "D3D12RenderTargetCache: Failed to create the k_32_32_FLOAT 2-sample render target "
       "clearing pipeline"},
  };
  // One backend serves all rows: each row makes its own cache on the same device and counts the
  // failing call from where the counters stand, so calls from earlier rows do not matter.
  ASSERT_TRUE(Make());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Gpu([&] {
      LogCapture log;
      // The device keeps everything it ever made in its lists. The sizes taken here mark where
      // this row's objects begin, and only those are checked for leaked references at the end.
      const std::size_t signatures_before = device_->root_signatures().size();
      const std::size_t pipelines_before = device_->pipelines().size();
      D3D12RenderTargetCache made(processor_->register_file(), processor_->guest_memory(),
                                  processor_->trace_writer(), 1, 1, *processor_, false);
      device_->FailCall(row.call, device_->uses(row.call) + row.use, E_OUTOFMEMORY);
      EXPECT_FALSE(made.Initialize());
      EXPECT_EQ(log.Count(spdlog::level::err, row.line), 1);
      EXPECT_EQ(made.host_depth_store_root_signature(), nullptr);
      EXPECT_EQ(made.host_depth_store_pipeline(0), nullptr);
      EXPECT_EQ(made.transfer_root_signature(0), nullptr);
      EXPECT_EQ(made.uint32_rtv_clear_root_signature(), nullptr);
      EXPECT_EQ(made.transfer_vertex_buffer_pool(), nullptr);
      // One reference is the device's own. Anything above it would be an object the failed
      // Initialize had created and not let go.
      for (std::size_t i = signatures_before; i < device_->root_signatures().size(); ++i) {
        EXPECT_EQ(device_->root_signatures()[i]->references(), 1u);
      }
      for (std::size_t i = pipelines_before; i < device_->pipelines().size(); ++i) {
        EXPECT_EQ(device_->pipelines()[i]->references(), 1u);
      }
    });
  }
}

// On vkd3d: each format's texture cleared through its draw view and, where
// it has one, through its transfer view, then copied out and read back.
class D3D12HostRenderTargetVkd3dTest : public D3D12Test {};

// One clear through the draw view and the texel it should leave behind. The expected codes are
// those of the host format: 0.2 in 8-bit unorm is 51, in 10-bit unorm 0.2 * 1023 = 204.6 rounds to
// 205, and -2.0 as a half float is 0xC000. Float formats convert these values exactly and have a
// tolerance of 0.
struct ClearRow {
  const char* name;
  bool depth;
  std::uint32_t format;
  MsaaSamples samples;
  float color[4];
  float depth_value;
  std::uint8_t stencil;
  // Per component of one texel of the copy: bits and the expected code.
  std::vector<std::uint32_t> bits;
  std::vector<std::uint64_t> expected;
  // Normalised codes may round either way.
  std::uint32_t tolerance;
  // Where a colour target is bound: 1 + the colour slot; null RTVs before.
  std::uint32_t binding_slot = 1;
};

// Components of one texel, low bits first.
std::vector<std::uint64_t> SplitTexel(const std::uint8_t* texel,
                                      const std::vector<std::uint32_t>& bits) {
  // Adds up the widths to find how many bytes a texel has, then walks through them with a running
  // shift. For {10, 10, 10, 2} that is 32 bits or 4 bytes, and the components start at bits 0, 10,
  // 20 and 30. The two words take up to 128 bits, and a component must not cross from the first
  // word into the second.
  std::uint32_t total = 0;
  for (std::uint32_t b : bits) total += b;
  std::uint64_t words[2] = {};
  std::memcpy(words, texel, (total + 7) / 8);
  std::vector<std::uint64_t> components;
  std::uint32_t shift = 0;
  for (std::uint32_t b : bits) {
    const std::uint64_t word = words[shift / 64] >> (shift % 64);
    // A full 64-bit component is taken whole, since shifting a 64-bit one by 64 to build the mask
    // would be undefined.
    components.push_back(b == 64 ? word : word & ((std::uint64_t(1) << b) - 1));
    shift += b;
  }
  return components;
}

// Each row goes through run_row, which creates a target, binds and clears it, copies its corner to
// a readback buffer and compares every texel. The integer transfer views then go through the same
// steps with colours and expectations of their own. Everything runs on one backend, whose log must
// stay free of errors from the cache.
TEST_F(D3D12HostRenderTargetVkd3dTest, EveryFormatClearsAndReadsBack) {
  using V = std::vector<std::uint64_t>;
  using B = std::vector<std::uint32_t>;
  // The two depth rows have no bits and no codes, because run_row leaves before the comparison for
  // them. They are here for the creation, the binding and the clear.
  const ClearRow rows[] = {
      {"k_8_8_8_8", false, 0, MsaaSamples::k1X, {1.0f, 0.0f, 0.2f, 0.6f}, 0, 0, B{8, 8, 8, 8},
       V{255, 0, 51, 153}, 1},
      {"k_8_8_8_8_GAMMA", false, 1, MsaaSamples::k1X, {1.0f, 0.0f, 0.2f, 0.6f}, 0, 0,
       B{16, 16, 16, 16}, V{65535, 0, 13107, 39321}, 1},
      {"k_2_10_10_10", false, 2, MsaaSamples::k1X, {1.0f, 0.0f, 0.2f, 0.6667f}, 0, 0,
       B{10, 10, 10, 2}, V{1023, 0, 205, 2}, 1},
      {"k_2_10_10_10_FLOAT", false, 3, MsaaSamples::k1X, {0.5f, -2.0f, 1.25f, 3.0f}, 0, 0,
       B{16, 16, 16, 16}, V{0x3800, 0xC000, 0x3D00, 0x4200}, 0},
      {"k_16_16", false, 4, MsaaSamples::k1X, {0.5f, -1.0f, 0, 0}, 0, 0, B{16, 16},
       V{16384, 0x8001}, 1},
      {"k_16_16_16_16", false, 5, MsaaSamples::k1X, {0.5f, -1.0f, 0.0f, 1.0f}, 0, 0,
       B{16, 16, 16, 16}, V{16384, 0x8001, 0, 32767}, 1},
      {"k_16_16_FLOAT", false, 6, MsaaSamples::k1X, {0.5f, -2.0f, 0, 0}, 0, 0, B{16, 16},
       V{0x3800, 0xC000}, 0},
      {"k_16_16_16_16_FLOAT", false, 7, MsaaSamples::k1X, {0.5f, -2.0f, 1.25f, 3.0f}, 0, 0,
       B{16, 16, 16, 16}, V{0x3800, 0xC000, 0x3D00, 0x4200}, 0},
      {"k_2_10_10_10_AS_10_10_10_10", false, 10, MsaaSamples::k1X, {0.0f, 1.0f, 0.6f, 0.3333f},
       0, 0, B{10, 10, 10, 2}, V{0, 1023, 614, 1}, 1},
      {"k_2_10_10_10_FLOAT_AS_16_16_16_16", false, 12, MsaaSamples::k1X,
       {-0.5f, 2.0f, 0.0f, 1.0f}, 0, 0, B{16, 16, 16, 16}, V{0xB800, 0x4000, 0, 0x3C00}, 0},
      {"k_32_FLOAT", false, 14, MsaaSamples::k1X, {0.375f, 0, 0, 0}, 0, 0, B{32},
       V{0x3EC00000}, 0},
      {"k_32_32_FLOAT", false, 15, MsaaSamples::k1X, {0.375f, -7.5f, 0, 0}, 0, 0, B{32, 32},
       V{0x3EC00000, 0xC0F00000}, 0},
      // vkd3d 1.2 copies a depth-stencil subresource with both aspects at
      // once, which Vulkan refuses: depth targets are made, bound and
      // cleared here under validation; their depth is read back through
      // the host depth stores (HostDepthStoresLayTheSamplesOutAsEdram).
      {"kD24S8", true, 0, MsaaSamples::k1X, {}, 0.25f, 0x5A, B{}, V{}, 0},
      {"kD24FS8", true, 1, MsaaSamples::k1X, {}, 0.25f, 0xA5, B{}, V{}, 0},
      // Multisampled: resolved before the copy.
      {"k_8_8_8_8 4x", false, 0, MsaaSamples::k4X, {0.0f, 1.0f, 0.6f, 0.2f}, 0, 0,
       B{8, 8, 8, 8}, V{0, 255, 153, 51}, 1},
      {"k_2_10_10_10_FLOAT 2x", false, 3, MsaaSamples::k2X, {0.5f, -2.0f, 1.25f, 3.0f}, 0, 0,
       B{16, 16, 16, 16}, V{0x3800, 0xC000, 0x3D00, 0x4200}, 0},
      // Bound after two empty slots, which null RTVs fill.
      {"k_8_8_8_8 in colour slot 2", false, 0, MsaaSamples::k1X, {0.2f, 0.6f, 1.0f, 0.0f}, 0, 0,
       B{8, 8, 8, 8}, V{51, 153, 255, 0}, 1, 3},
      {"k_8_8_8_8 4x in colour slot 3", false, 0, MsaaSamples::k4X, {0.6f, 0.2f, 0.0f, 1.0f}, 0,
       0, B{8, 8, 8, 8}, V{153, 51, 0, 255}, 1, 4},
  };
  // The transfer views of the integer formats take the same bits.
  struct TransferClear {
    std::uint32_t format;
    float color[4];
    V expected;
  };
  // A clear colour is given as floats and converted to integers for a UINT view, so each value has
  // to be a whole number a float holds exactly, as all those up to 2^24 are. 123456 thus arrives
  // as the integer 123456 and not as the bits of 123456.0f.
  const TransferClear transfer_clears[] = {
      {4, {0x1234, 0xFEDC, 0, 0}, V{0x1234, 0xFEDC}},
      {5, {1, 2, 0x8000, 0xFFFF}, V{1, 2, 0x8000, 0xFFFF}},
      {6, {0x3C00, 0xBC00, 0, 0}, V{0x3C00, 0xBC00}},
      {7, {0x7BFF, 0, 1, 0x8001}, V{0x7BFF, 0, 1, 0x8001}},
      {14, {123456.0f, 0, 0, 0}, V{123456}},
      {15, {7.0f, 65536.0f, 0, 0}, V{7, 65536}},
  };

  // Made before the backend so that errors logged while it starts count in the check at the end as
  // well.
  LogCapture log;
  // The fixture's provider moves into the backend for the length of the test, and Shutdown hands
  // it back at the end for the base class to go on with.
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  ID3D12Device* d3d_device = nullptr;
  backend->OnGpuThread([&] { d3d_device = processor.GetD3D12Provider()->GetDevice(); });
  // The copy covers the corner of the texture.
  constexpr std::uint32_t kSide = 8;
  // Two times the 256-byte alignment Direct3D 12 asks of a row pitch. A row of 8 texels takes at
  // most 64 bytes here, so the rest of each 512-byte row is padding that the comparison steps
  // over.
  constexpr std::uint64_t kRowPitch = D3D12_TEXTURE_DATA_PITCH_ALIGNMENT * 2;
  constexpr std::uint64_t kPlaneSize = kRowPitch * kSide;

  // Does one clear from creation to comparison. With a transfer colour the clear goes through the
  // separate transfer view and is compared exactly with the codes passed along. With null pointers
  // it goes through the draw view and uses the row's own. Its assertions leave only this lambda,
  // and the loop outside goes on to the next row.
  auto run_row = [&](const ClearRow& row, const float* transfer_color,
                     const V* transfer_expected) {
    D3D12RenderTargetCache& rt = *processor.render_target_cache();
    std::unique_ptr<RenderTargetCache::RenderTarget> made(
        rt.CreateRenderTarget(Key(0, 1, row.samples, row.depth, row.format)));
    ASSERT_NE(made, nullptr);
    auto& target = static_cast<D3D12RenderTarget&>(*made);
    ID3D12Resource* readback = nullptr;
    {
      D3D12_HEAP_PROPERTIES heap = {};
      heap.Type = D3D12_HEAP_TYPE_READBACK;
      D3D12_RESOURCE_DESC desc = {};
      desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
      desc.Width = kPlaneSize * 2;
      desc.Height = 1;
      desc.DepthOrArraySize = 1;
      desc.MipLevels = 1;
      desc.SampleDesc.Count = 1;
      desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
      // Buffers in a readback heap have to be created in COPY_DEST and stay there, so there is no
      // barrier for this one anywhere below.
      ASSERT_EQ(d3d_device->CreateCommittedResource(
                    &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                    __uuidof(ID3D12Resource), reinterpret_cast<void**>(&readback)),
                S_OK);
    }
    D3D12_RESOURCE_DESC target_desc;
    target.resource()->GetDesc(&target_desc);
    // Asked of the texture and not of the row, because the host decides the sample count: a 2x row
    // may have become a 4-sample texture.
    const bool multisampled = target_desc.SampleDesc.Count > 1;
    // A single-sampled texture the multisampled one is resolved into.
    ID3D12Resource* resolved = nullptr;
    // A multisampled texture cannot be copied into a buffer, so it needs a single-sampled one of
    // the same size to resolve into. Its format is the typed draw format, which the resolve is
    // done in, and it starts as the resolve's destination.
    if (multisampled) {
      D3D12_HEAP_PROPERTIES heap = {};
      heap.Type = D3D12_HEAP_TYPE_DEFAULT;
      D3D12_RESOURCE_DESC desc = target_desc;
      desc.SampleDesc.Count = 1;
      desc.Flags = D3D12_RESOURCE_FLAG_NONE;
      desc.Format = rt.GetColorDrawDXGIFormat(ColorRenderTargetFormat(row.format));
      ASSERT_EQ(d3d_device->CreateCommittedResource(
                    &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_RESOLVE_DEST,
                    nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&resolved)),
                S_OK);
    }

    ASSERT_TRUE(processor.BeginSubmission(false));
    RenderTargetCache::RenderTarget* targets[5] = {};
    // Depth goes to index 0, a colour target to its slot. Rows with binding_slot 3 or 4 leave the
    // slots before it empty, so the cache has to fill them with null views of the right kind in
    // front of a real device.
    targets[row.depth ? 0 : row.binding_slot] = made.get();
    rt.SetCommandListRenderTargets(targets);
    // Barriers are only queued by the binding. They have to be in the stream before the clear that
    // depends on them.
    processor.SubmitBarriers();
    DeferredCommandList& list = processor.GetDeferredCommandList();
    if (row.depth) {
      auto* clear = static_cast<DeferredCommandList::ClearDepthStencilViewArguments*>(
          list.WriteCommand(DeferredCommandList::Command::kClearDepthStencilView,
                            sizeof(DeferredCommandList::ClearDepthStencilViewArguments)));
      clear->handle = target.descriptor_draw().GetHandle().ptr;
      clear->clear_flags = D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL;
      clear->depth = row.depth_value;
      clear->stencil = row.stencil;
    } else {
      auto* clear = static_cast<DeferredCommandList::ClearRenderTargetViewArguments*>(
          list.WriteCommand(DeferredCommandList::Command::kClearRenderTargetView,
                            sizeof(DeferredCommandList::ClearRenderTargetViewArguments)));
      const bool through_transfer = transfer_color != nullptr;
      clear->handle = (through_transfer ? target.descriptor_transfer_separate()
                                        : target.descriptor_draw())
                          .GetHandle()
                          .ptr;
      std::memcpy(clear->color, through_transfer ? transfer_color : row.color,
                  sizeof(clear->color));
    }
    // Single-sampled colour is copied within the same submission as its clear. Multisampled
    // targets are resolved and copied after it, and depth targets are not copied here.
    if (!multisampled && !row.depth) {
      const D3D12_RESOURCE_STATES old_state =
          target.SetResourceState(D3D12_RESOURCE_STATE_COPY_SOURCE);
      processor.PushTransitionBarrier(target.resource(), old_state,
                                      D3D12_RESOURCE_STATE_COPY_SOURCE);
      processor.SubmitBarriers();
      for (std::uint32_t plane = 0; plane < 1; ++plane) {
        D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
        UINT rows_count;
        UINT64 row_size, total;
        // The footprint is taken for the format the copy needs. Its size and row pitch describe
        // the whole texture, so they are replaced below by those of the small corner.
        d3d_device->GetCopyableFootprints(&target_desc, plane, 1, 0, &footprint, &rows_count,
                                          &row_size, &total);
        auto* copy = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
            list.WriteCommand(DeferredCommandList::Command::kCopyTextureRegion,
                              sizeof(DeferredCommandList::CopyTextureRegionArguments)));
        copy->destination.pResource = readback;
        copy->destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
        copy->destination.PlacedFootprint.Offset = plane * kPlaneSize;
        copy->destination.PlacedFootprint.Footprint = footprint.Footprint;
        copy->destination.PlacedFootprint.Footprint.Width = kSide;
        copy->destination.PlacedFootprint.Footprint.Height = kSide;
        copy->destination.PlacedFootprint.Footprint.RowPitch = UINT(kRowPitch);
        copy->source.pResource = target.resource();
        copy->source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
        copy->source.SubresourceIndex = plane;
        // The box is left, top, front, right, bottom, back, with the last three exclusive: 8 by 8
        // texels of the only depth slice. The flag after it makes the box count.
        copy->box = {0, 0, 0, kSide, kSide, 1};
        copy->has_box = 1;
      }
    }
    ASSERT_TRUE(processor.EndSubmission(false));
    // The GPU has to be through with the submission before the resolve below uses the texture and
    // before the readback is mapped.
    processor.CheckSubmissionFence(processor.GetCurrentSubmission());
    if (multisampled) {
      // The target records its new state here, while the barrier itself goes into a list outside
      // the processor. The old state returned is the barrier's starting state.
      const D3D12_RESOURCE_STATES old_state =
          target.SetResourceState(D3D12_RESOURCE_STATE_RESOLVE_SOURCE);
      RunD3D12Commands(*processor.GetD3D12Provider(), [&](ID3D12GraphicsCommandList* commands) {
        D3D12_RESOURCE_BARRIER barriers[2] = {};
        barriers[0].Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        barriers[0].Transition.pResource = target.resource();
        barriers[0].Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
        barriers[0].Transition.StateBefore = old_state;
        barriers[0].Transition.StateAfter = D3D12_RESOURCE_STATE_RESOLVE_SOURCE;
        commands->ResourceBarrier(1, barriers);
        const DXGI_FORMAT format = rt.GetColorDrawDXGIFormat(ColorRenderTargetFormat(row.format));
        commands->ResolveSubresource(resolved, 0, target.resource(), 0, format);
        // The same barrier entry is used again for the second texture. Its type and subresource
        // fields stay as they were, and the resource and both states are replaced.
        barriers[0].Transition.pResource = resolved;
        barriers[0].Transition.StateBefore = D3D12_RESOURCE_STATE_RESOLVE_DEST;
        barriers[0].Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
        commands->ResourceBarrier(1, barriers);
        D3D12_RESOURCE_DESC resolved_desc;
        resolved->GetDesc(&resolved_desc);
        D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
        UINT rows_count;
        UINT64 row_size, total;
        d3d_device->GetCopyableFootprints(&resolved_desc, 0, 1, 0, &footprint, &rows_count,
                                          &row_size, &total);
        D3D12_TEXTURE_COPY_LOCATION destination = {};
        destination.pResource = readback;
        destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
        destination.PlacedFootprint.Footprint = footprint.Footprint;
        destination.PlacedFootprint.Footprint.Width = kSide;
        destination.PlacedFootprint.Footprint.Height = kSide;
        destination.PlacedFootprint.Footprint.RowPitch = UINT(kRowPitch);
        D3D12_TEXTURE_COPY_LOCATION source = {};
        source.pResource = resolved;
        source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
        const D3D12_BOX box = {0, 0, 0, kSide, kSide, 1};
        commands->CopyTextureRegion(&destination, 0, 0, 0, &source, &box);
      });
    }

    // Depth rows end here with nothing to compare. What they check is that creating, binding and
    // clearing went through, along with the error count at the end of the test.
    if (row.depth) {
      readback->Release();
      return;
    }
    void* mapping = nullptr;
    ASSERT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
    const auto* bytes = static_cast<const std::uint8_t*>(mapping);
    std::uint32_t bits_total = 0;
    for (std::uint32_t b : row.bits) bits_total += b;
    const std::uint32_t texel_bytes = bits_total / 8;
    std::uint32_t wrong = 0;
    for (std::uint32_t y = 0; y < kSide; ++y) {
      for (std::uint32_t x = 0; x < kSide; ++x) {
        // Rows lie 512 bytes apart and texels as many bytes as their components add up to, so with
        // four 16-bit components texel (3, 2) starts at 2 * 512 + 3 * 8 = 1048.
        const std::uint8_t* texel = bytes + y * kRowPitch + x * texel_bytes;
        const std::vector<std::uint64_t> got = SplitTexel(texel, row.bits);
        const V& expected = transfer_expected ? *transfer_expected : row.expected;
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          // Rounding is allowed for only where a float became a normalised code. Through a
          // transfer view whole numbers go in and the same numbers have to come out.
          const std::uint32_t tolerance = transfer_expected ? 0 : row.tolerance;
          // The larger minus the smaller, as the values are unsigned and the plain difference
          // could wrap around to a huge number.
          const std::uint64_t difference =
              got[i] > expected[i] ? got[i] - expected[i] : expected[i] - got[i];
          if (difference > tolerance) {
            // Only the first wrong component is described, since a failed clear usually gets all
            // 64 texels wrong. The others are counted and show up in the total below.
            if (!wrong) {
              ADD_FAILURE() << "texel (" << x << ", " << y << ") component " << i << ": 0x"
                            << std::hex << got[i] << " instead of 0x" << expected[i];
            }
            ++wrong;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
    readback->Unmap(0, nullptr);
    readback->Release();
    if (resolved) resolved->Release();
  };

  for (const ClearRow& row : rows) {
    SCOPED_TRACE(row.name);
    backend->OnGpuThread([&] { run_row(row, nullptr, nullptr); });
  }
  for (const TransferClear& transfer : transfer_clears) {
    SCOPED_TRACE("transfer view of format " + std::to_string(transfer.format));
    const ClearRow* row = nullptr;
    // Looks for the single-sampled row of the same format to borrow its bit widths and its key.
    // The row's own colour and codes are not used, as the transfer's are passed along with it.
    for (const ClearRow& candidate : rows) {
      if (!candidate.depth && candidate.format == transfer.format &&
          candidate.samples == MsaaSamples::k1X) {
        row = &candidate;
      }
    }
    ASSERT_NE(row, nullptr);
    backend->OnGpuThread([&] { run_row(*row, transfer.color, &transfer.expected); });
  }
  EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache"), 0);
  provider_ = backend->Shutdown();
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// The 32-bit float clears draw bits a float clear would change (NaN
// payloads, denormals, negative zero) through the transfer views, to the
// texture's far corner.
TEST_F(D3D12HostRenderTargetVkd3dTest, FloatClearPipelinesWriteExactBits) {
  // The words are raw bits and not numbers. format_index is the first index of the clear
  // pipelines, 0 for format 14 and 1 for format 15, and word_count says how many words a texel has
  // and so how many are compared.
  struct Row {
    std::uint32_t format;
    std::uint32_t format_index;
    std::uint32_t words[2];
    std::uint32_t word_count;
  };
  // In order: a NaN with a payload, negative zero, and a two-component texel of the smallest
  // denormal and a signalling NaN. Each would compare equal to something else, or to nothing at
  // all, as a float, which is why the check further down compares integers.
  const Row rows[] = {
      {14, 0, {0x7FC01234, 0}, 1},
      {14, 0, {0x80000000, 0}, 1},
      {15, 1, {0x00000001, 0xFF800001}, 2},
  };
  LogCapture log;
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  constexpr std::uint32_t kSide = 8;
  constexpr std::uint64_t kRowPitch = D3D12_TEXTURE_DATA_PITCH_ALIGNMENT;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.format) + " " + std::to_string(row.words[0]));
    backend->OnGpuThread([&] {
      D3D12RenderTargetCache& rt = *processor.render_target_cache();
      ID3D12Device* device = processor.GetD3D12Provider()->GetDevice();
      std::unique_ptr<RenderTargetCache::RenderTarget> made(
          rt.CreateRenderTarget(Key(0, 1, MsaaSamples::k1X, false, row.format)));
      ASSERT_NE(made, nullptr);
      auto& target = static_cast<D3D12RenderTarget&>(*made);
      // The draw below binds this view. Without a separate integer view its handle would mean
      // nothing.
      ASSERT_FALSE(target.descriptor_transfer_separate().empty());
      D3D12_RESOURCE_DESC desc;
      target.resource()->GetDesc(&desc);
      ID3D12Resource* readback = nullptr;
      D3D12_HEAP_PROPERTIES heap = {};
      heap.Type = D3D12_HEAP_TYPE_READBACK;
      D3D12_RESOURCE_DESC buffer_desc = {};
      buffer_desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
      // Room for two corners one after the other, each 8 rows of 256 bytes: 4096 bytes altogether,
      // the second corner starting at 2048.
      buffer_desc.Width = kRowPitch * kSide * 2;
      buffer_desc.Height = 1;
      buffer_desc.DepthOrArraySize = 1;
      buffer_desc.MipLevels = 1;
      buffer_desc.SampleDesc.Count = 1;
      buffer_desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
      ASSERT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer_desc,
                                                D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                __uuidof(ID3D12Resource),
                                                reinterpret_cast<void**>(&readback)),
                S_OK);

      ASSERT_TRUE(processor.BeginSubmission(false));
      DeferredCommandList& list = processor.GetDeferredCommandList();
      // Written straight into the stream instead of going through the cache's binding, which would
      // bind the float draw view and not this integer one. The target is still in RENDER_TARGET
      // from its creation, so no barrier is needed first, and the zeroed fields leave the depth
      // view out.
      DeferredCommandList::OMSetRenderTargetsArguments bind = {};
      bind.render_target_count = 1;
      bind.render_targets[0] = target.descriptor_transfer_separate().GetHandle().ptr;
      *static_cast<DeferredCommandList::OMSetRenderTargetsArguments*>(list.WriteCommand(
          DeferredCommandList::Command::kOMSetRenderTargets, sizeof(bind))) = bind;
      // The root signature comes before the constants, because setting another one makes the root
      // arguments set before it meaningless.
      list.D3DSetGraphicsRootSignature(rt.uint32_rtv_clear_root_signature());
      list.D3DSetPipelineState(rt.uint32_rtv_clear_pipeline(row.format_index, 0));
      auto* constants = static_cast<std::uint8_t*>(
          list.WriteCommand(DeferredCommandList::Command::kSetGraphicsRoot32BitConstants,
                            sizeof(DeferredCommandList::Root32BitConstantsArguments) + 8));
      // Root parameter 0 gets two values from offset 0, and they follow the header in the same
      // record, which is why 8 bytes were added to its size. Two are sent even for a one-component
      // format, whose second word is 0.
      DeferredCommandList::Root32BitConstantsArguments header = {0, 2, 0};
      std::memcpy(constants, &header, sizeof(header));
      std::memcpy(constants + sizeof(header), row.words, 8);
      // Viewport and scissor span the whole texture. A smaller area would leave the far corner,
      // which is read back below, without the clear's bits.
      const D3D12_VIEWPORT viewport = {0, 0, float(desc.Width), float(desc.Height), 0, 1};
      *static_cast<D3D12_VIEWPORT*>(
          list.WriteCommand(DeferredCommandList::Command::kRSSetViewport, sizeof(viewport))) =
          viewport;
      const D3D12_RECT scissor = {0, 0, LONG(desc.Width), LONG(desc.Height)};
      *static_cast<D3D12_RECT*>(
          list.WriteCommand(DeferredCommandList::Command::kRSSetScissorRect, sizeof(scissor))) =
          scissor;
      *static_cast<std::uint32_t*>(list.WriteCommand(
          DeferredCommandList::Command::kIASetPrimitiveTopology, sizeof(std::uint32_t))) =
          D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
      *static_cast<DeferredCommandList::DrawInstancedArguments*>(
          list.WriteCommand(DeferredCommandList::Command::kDrawInstanced,
                            sizeof(DeferredCommandList::DrawInstancedArguments))) = {3, 1, 0, 0};
      processor.PushTransitionBarrier(target.resource(),
                                      target.SetResourceState(D3D12_RESOURCE_STATE_COPY_SOURCE),
                                      D3D12_RESOURCE_STATE_COPY_SOURCE);
      processor.SubmitBarriers();
      D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
      UINT row_count;
      UINT64 row_size, total;
      device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, &row_count, &row_size, &total);
      // The top-left corner and the bottom-right one.
      const std::uint32_t corners[2][2] = {
          {0, 0}, {std::uint32_t(desc.Width) - kSide, desc.Height - kSide}};
      // The copies share one readback buffer. The second starts at 256 * 8 = 2048 bytes, a
      // multiple of the 512 Direct3D 12 asks of a placed footprint's offset.
      for (std::uint32_t c = 0; c < 2; ++c) {
        auto* copy = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
            list.WriteCommand(DeferredCommandList::Command::kCopyTextureRegion,
                              sizeof(DeferredCommandList::CopyTextureRegionArguments)));
        copy->destination.pResource = readback;
        copy->destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
        copy->destination.PlacedFootprint.Offset = c * kRowPitch * kSide;
        copy->destination.PlacedFootprint.Footprint = footprint.Footprint;
        copy->destination.PlacedFootprint.Footprint.Width = kSide;
        copy->destination.PlacedFootprint.Footprint.Height = kSide;
        copy->destination.PlacedFootprint.Footprint.RowPitch = UINT(kRowPitch);
        copy->source.pResource = target.resource();
        copy->source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
        copy->box = {corners[c][0], corners[c][1], 0, corners[c][0] + kSide,
                     corners[c][1] + kSide, 1};
        copy->has_box = 1;
      }
      ASSERT_TRUE(processor.EndSubmission(false));
      processor.CheckSubmissionFence(processor.GetCurrentSubmission());
      void* mapping = nullptr;
      ASSERT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
      const auto* bytes = static_cast<const std::uint8_t*>(mapping);
      std::uint32_t wrong = 0;
      for (std::uint32_t c = 0; c < 2; ++c) {
        for (std::uint32_t y = 0; y < kSide; ++y) {
          for (std::uint32_t x = 0; x < kSide; ++x) {
            for (std::uint32_t w = 0; w < row.word_count; ++w) {
              std::uint32_t word;
              // Corner and row choose the line, texel and word the place in it. For corner 1, x 3,
              // y 2 and word 1 of two that is (8 + 2) * 256 + (3 * 2 + 1) * 4 = 2588. The copy
              // avoids reading the bytes through a pointer of another type.
              std::memcpy(&word,
                          bytes + (c * kSide + y) * kRowPitch + (x * row.word_count + w) * 4, 4);
              // The counter goes up for each wrong word, because the right side of the && runs
              // only for those, and the message comes out just for the first, while the counter
              // was still 0.
              if (word != row.words[w] && !wrong++) {
                ADD_FAILURE() << "corner " << c << " (" << x << ", " << y << ") word " << w
                              << ": 0x" << std::hex << word;
              }
            }
          }
        }
      }
      EXPECT_EQ(wrong, 0u);
      readback->Unmap(0, nullptr);
      readback->Release();
    });
  }
  EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache"), 0);
  provider_ = backend->Shutdown();
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// The host depth stores on vkd3d: a depth target cleared in rectangles of
// different depths, a rectangle of it stored into an EDRAM buffer filled
// with a pattern, read back against the sample layout of a target at tile
// 0: the depth's bits where its samples lie, the pattern everywhere else.
TEST_F(D3D12HostRenderTargetVkd3dTest, HostDepthStoresLayTheSamplesOutAsEdram) {
  // samples_log2 chooses the store pipeline and has to agree with samples. The row called 2x as 4x
  // gets its name from devices where such a target has 4 samples. The expected layout is that of
  // the guest's 2x either way.
  struct Row {
    const char* name;
    MsaaSamples samples;
    std::uint32_t samples_log2;
    DepthRenderTargetFormat format;
  };
  // The unorm24 rows also read back the clears of that format (its depth
  // as the SRV gives it).
  const Row rows[] = {
      {"1x", MsaaSamples::k1X, 0, DepthRenderTargetFormat::kD24FS8},
      {"2x as 4x", MsaaSamples::k2X, 1, DepthRenderTargetFormat::kD24FS8},
      {"4x", MsaaSamples::k4X, 2, DepthRenderTargetFormat::kD24FS8},
      {"unorm24 1x", MsaaSamples::k1X, 0, DepthRenderTargetFormat::kD24S8},
      {"unorm24 4x", MsaaSamples::k4X, 2, DepthRenderTargetFormat::kD24S8},
  };
  // Guest pixels; the store covers x 8-71, y 8-23.
  struct DepthRect {
    D3D12_RECT rect;
    float depth;
  };
  // The rectangles overlap the stored area only in part, so three depths appear in the result:
  // 0.25 at its top left, 0.75 at its lower right and 0.5 from the full clear between them.
  // Swapped axes or a wrong offset would show in the pattern they make.
  const DepthRect clears[] = {{{8, 8, 24, 16}, 0.25f}, {{40, 12, 72, 24}, 0.75f}};
  // Two tiles or 160 samples per row. At 4x a pixel takes two columns, so the last stored pixel, x
  // 71, reaches column 143 and thus the second tile of the row.
  constexpr std::uint32_t kPitch = 2;
  constexpr std::uint32_t kX = 8, kY = 8, kWidth = 64, kHeight = 16;
  constexpr std::uint32_t kPattern = 0xDEADBEEF;
  // Repeats the clears on the CPU: 0.5 to begin with, replaced by the depth of a rectangle that
  // contains the pixel, with right and bottom edges excluded as in a D3D12_RECT.
  auto depth_at = [&](std::uint32_t x, std::uint32_t y) {
    float depth = 0.5f;
    for (const DepthRect& clear : clears) {
      if (LONG(x) >= clear.rect.left && LONG(x) < clear.rect.right && LONG(y) >= clear.rect.top &&
          LONG(y) < clear.rect.bottom) {
        depth = clear.depth;
      }
    }
    return depth;
  };

  LogCapture log;
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend->OnGpuThread([&] {
      D3D12RenderTargetCache& rt = *processor.render_target_cache();
      ID3D12Device* device = processor.GetD3D12Provider()->GetDevice();
      std::unique_ptr<RenderTargetCache::RenderTarget> made(rt.CreateRenderTarget(
          Key(0, kPitch, row.samples, true, std::uint32_t(row.format))));
      ASSERT_NE(made, nullptr);
      auto& target = static_cast<D3D12RenderTarget&>(*made);
      // Makes a buffer as large as the EDRAM in either kind of heap. Direct3D 12 fixes the first
      // state by the heap, GENERIC_READ for upload and COPY_DEST for readback, so the caller
      // passes the two together.
      auto buffer = [&](D3D12_HEAP_TYPE type, D3D12_RESOURCE_STATES state) {
        D3D12_HEAP_PROPERTIES heap = {};
        heap.Type = type;
        D3D12_RESOURCE_DESC desc = {};
        desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
        desc.Width = D3D12RenderTargetCache::kEdramSizeBytes;
        desc.Height = 1;
        desc.DepthOrArraySize = 1;
        desc.MipLevels = 1;
        desc.SampleDesc.Count = 1;
        desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
        ID3D12Resource* made_buffer = nullptr;
        EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state,
                                                  nullptr, __uuidof(ID3D12Resource),
                                                  reinterpret_cast<void**>(&made_buffer)),
                  S_OK);
        return made_buffer;
      };
      ID3D12Resource* upload = buffer(D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ);
      ID3D12Resource* readback = buffer(D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);
      ASSERT_TRUE(upload && readback);
      void* mapping = nullptr;
      ASSERT_EQ(upload->Map(0, nullptr, &mapping), S_OK);
      // Fills the whole EDRAM and not just the stored part, so that a write anywhere outside the
      // rectangle can be seen.
      std::vector<std::uint32_t> pattern(D3D12RenderTargetCache::kEdramSizeBytes / 4, kPattern);
      std::memcpy(mapping, pattern.data(), D3D12RenderTargetCache::kEdramSizeBytes);
      upload->Unmap(0, nullptr);

      ASSERT_TRUE(processor.BeginSubmission(false));
      DeferredCommandList& list = processor.GetDeferredCommandList();
      auto copy_buffer = [&](ID3D12Resource* destination, ID3D12Resource* source) {
        auto* copy = static_cast<DeferredCommandList::CopyBufferRegionArguments*>(
            list.WriteCommand(DeferredCommandList::Command::kCopyBufferRegion,
                              sizeof(DeferredCommandList::CopyBufferRegionArguments)));
        *copy = {destination, 0, source, 0, D3D12RenderTargetCache::kEdramSizeBytes};
      };
      // The EDRAM buffer may be in another state from the row before. The transition is only
      // queued, so it has to be submitted ahead of the copy.
      rt.TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_DEST);
      processor.SubmitBarriers();
      copy_buffer(rt.edram_buffer(), upload);
      // Clears of the whole target, then of the rectangles.
      auto clear_depth = [&](float depth, const D3D12_RECT* rect) {
        auto* clear = static_cast<std::uint8_t*>(list.WriteCommand(
            DeferredCommandList::Command::kClearDepthStencilView,
            sizeof(DeferredCommandList::ClearDepthStencilViewArguments) +
                (rect ? sizeof(D3D12_RECT) : 0)));
        DeferredCommandList::ClearDepthStencilViewArguments arguments = {};
        arguments.handle = target.descriptor_draw().GetHandle().ptr;
        arguments.clear_flags = D3D12_CLEAR_FLAG_DEPTH;
        arguments.depth = depth;
        arguments.rect_count = rect ? 1 : 0;
        std::memcpy(clear, &arguments, sizeof(arguments));
        if (rect) std::memcpy(clear + sizeof(arguments), rect, sizeof(*rect));
      };
      // The full clear comes first, since after the rectangles it would wipe them out.
      clear_depth(0.5f, nullptr);
      for (const DepthRect& depth_clear : clears) clear_depth(depth_clear.depth, &depth_clear.rect);

      // The store, bound as the transfers bind it.
      D3D12CommandProcessor::DescriptorHandlePair descriptors[2];
      // Two shader-visible slots, the first for the depth view and the second for the EDRAM
      // buffer. In each pair the first handle is the CPU one, for writing the descriptor, and the
      // second the GPU one, for binding it.
      ASSERT_TRUE(processor.RequestOneUseSingleViewDescriptors(2, descriptors));
      device->CopyDescriptorsSimple(1, descriptors[0].first, target.descriptor_srv().GetHandle(),
                                    D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
      rt.WriteEdramUintPow2UAVDescriptor(descriptors[1].first, 4);
      *static_cast<ID3D12RootSignature**>(
          list.WriteCommand(DeferredCommandList::Command::kSetComputeRootSignature,
                            sizeof(ID3D12RootSignature*))) = rt.host_depth_store_root_signature();
      // Parameter 0 of this root signature holds the constants, so the tables start at 1: the
      // texture read at 1 and the buffer written at 2. That is the order the root signature test
      // checks, hence the - 1 into the descriptor array.
      for (std::uint32_t table = 1; table <= 2; ++table) {
        auto* arguments = static_cast<DeferredCommandList::RootAddressArguments*>(
            list.WriteCommand(DeferredCommandList::Command::kSetComputeRootDescriptorTable,
                              sizeof(DeferredCommandList::RootAddressArguments)));
        arguments->parameter = table;
        arguments->address = descriptors[table - 1].second.ptr;
      }
      // The rectangle goes in units of 8 pixels with the width stored less one: 1, 1 and 7 for x
      // 8, y 8 and a width of 64. It has no height, which comes from the size of the dispatch
      // alone.
      RenderTargetCache::HostDepthStoreRectangleConstant rectangle;
      rectangle.x_pixels_div_8 = kX / 8;
      rectangle.y_pixels_div_8 = kY / 8;
      rectangle.width_pixels_div_8_minus_1 = kWidth / 8 - 1;
      // The pitch in tiles takes the low bits. Bit 16 tells the shader whether 2x targets really
      // have two samples on this device or have to be read from a 4-sample texture.
      const std::uint32_t render_target_constant =
          kPitch | (1u << 10) | (1u << 13) | (rt.msaa_2x_supported() ? 1u << 16 : 0u);
      const std::uint32_t constants[2] = {rectangle.constant, render_target_constant};
      auto* constant_record = static_cast<std::uint8_t*>(
          list.WriteCommand(DeferredCommandList::Command::kSetComputeRoot32BitConstants,
                            sizeof(DeferredCommandList::Root32BitConstantsArguments) + 8));
      const DeferredCommandList::Root32BitConstantsArguments header = {0, 2, 0};
      std::memcpy(constant_record, &header, sizeof(header));
      std::memcpy(constant_record + sizeof(header), constants, sizeof(constants));
      // Both resources change roles before the dispatch: the EDRAM buffer goes from copy
      // destination to unordered access, and the depth target from being drawn to being read by a
      // compute shader. Submitted any later, the dispatch would run on the old states.
      rt.TransitionEdramBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
      processor.PushTransitionBarrier(
          target.resource(),
          target.SetResourceState(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE),
          D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
      processor.SubmitBarriers();
      list.D3DSetPipelineState(rt.host_depth_store_pipeline(row.samples_log2));
      const bool msaa = row.samples != MsaaSamples::k1X;
      // Here kWidth / 8 threads cover a row of samples, doubled at 4x for the second column, and
      // there is one thread per sample row. In groups of 8 by 8, rounded up, that makes 1 by 2
      // groups at 1x, 1 by 4 at 2x and 2 by 4 at 4x.
      const std::uint32_t threads_x = kWidth / 8 * (row.samples == MsaaSamples::k4X ? 2 : 1);
      const std::uint32_t threads_y = kHeight * (msaa ? 2 : 1);
      *static_cast<DeferredCommandList::DispatchArguments*>(
          list.WriteCommand(DeferredCommandList::Command::kDispatch,
                            sizeof(DeferredCommandList::DispatchArguments))) = {
          (threads_x + 7) / 8, (threads_y + 7) / 8, 1};
      // Tells the cache about the unordered writes just recorded, ahead of the transition that
      // makes the buffer the source of the readback copy.
      rt.MarkEdramBufferModified(D3D12RenderTargetCache::EdramBufferModificationStatus::kAsUnordered);
      rt.TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_SOURCE);
      processor.SubmitBarriers();
      copy_buffer(readback, rt.edram_buffer());
      ASSERT_TRUE(processor.EndSubmission(false));
      // The copy has to have finished on the GPU before the readback buffer is mapped below.
      processor.CheckSubmissionFence(processor.GetCurrentSubmission());

      // Where each stored sample lies: (column, row) in the sample grid of
      // a target of this pitch at tile 0.
      std::vector<std::uint32_t> expected = pattern;
      // Writes the depth of each stored pixel into all of its samples. A clear gives the samples
      // of a pixel the same depth, so the comparison shows where samples land but not which of a
      // pixel's samples went to which place.
      for (std::uint32_t y = kY; y < kY + kHeight; ++y) {
        for (std::uint32_t x = kX; x < kX + kWidth; ++x) {
          const float depth = depth_at(x, y);
          std::uint32_t bits;
          std::memcpy(&bits, &depth, 4);
          const std::uint32_t columns = row.samples == MsaaSamples::k4X ? 2 : 1;
          const std::uint32_t rows_per_pixel = msaa ? 2 : 1;
          for (std::uint32_t r = 0; r < rows_per_pixel; ++r) {
            for (std::uint32_t c = 0; c < columns; ++c) {
              // From pixel and sample to a place in the grid, then to a word: a tile is 80 columns
              // by 16 rows, 1280 words. At 4x, pixel (8, 8) with c and r both 1 is column 17 and
              // row 17, which lies in tile 1 * 2 + 0 = 2, at word 2 * 1280 + 1 * 80 + 17 = 2657.
              const std::uint32_t gx = x * columns + c, gy = y * rows_per_pixel + r;
              const std::uint32_t tile = (gy / 16) * kPitch + gx / 80;
              expected[tile * 1280 + (gy % 16) * 80 + gx % 80] = bits;
            }
          }
        }
      }
      ASSERT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
      const auto* words = static_cast<const std::uint32_t*>(mapping);
      std::size_t wrong = 0, stored = 0;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        stored += expected[i] != kPattern;
        bool equal = words[i] == expected[i];
        // A unorm24 target cannot hold these depths exactly: 0.25 * 16777215 is 4194303.75. Only
        // words that should hold a depth get the tolerance. The pattern still has to match bit for
        // bit, and so does the float format, which holds 0.25, 0.5 and 0.75 exactly.
        if (!equal && expected[i] != kPattern &&
            row.format == DepthRenderTargetFormat::kD24S8) {
          // Within one 24-bit step.
          float got, want;
          std::memcpy(&got, &words[i], 4);
          std::memcpy(&want, &expected[i], 4);
          equal = std::abs(got - want) <= 1.0f / 16777215.0f;
        }
        // Describes the first four wrong words, enough to see a shift or a wrong stride, and
        // counts the rest. The position comes from the reverse of the formula above.
        if (!equal && wrong++ < 4) {
          ADD_FAILURE() << "word " << i << " (tile " << i / 1280 << ", row " << i % 1280 / 80
                        << ", column " << i % 80 << "): 0x" << std::hex << words[i]
                        << " instead of 0x" << expected[i];
        }
      }
      EXPECT_EQ(wrong, 0u);
      // Checks the expectation itself: 64 * 16 = 1024 words at 1x, 2048 at 2x and 4096 at 4x.
      // Fewer would mean that two samples had been given the same word, and that the comparison
      // above had covered less than it seems to.
      EXPECT_EQ(stored, std::size_t(kWidth) * kHeight * (msaa ? 2 : 1) *
                            (row.samples == MsaaSamples::k4X ? 2 : 1));
      readback->Unmap(0, nullptr);
      readback->Release();
      // Released only now, after the wait for the submission, as the recorded copies use both
      // buffers and the GPU must be done with them first.
      upload->Release();
    });
  }
  EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache"), 0);
  provider_ = backend->Shutdown();
}

}  // namespace
}  // namespace qel::test
