// The Direct3D 12 command processor's caches over the recording fake
// device: their set-up and its failures, their clearing, the processor's
// forwards into them, the window title they decide, bindless descriptor
// heaps, the built-in index buffer and vertex-buffer residency.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"
#include "qel/ui/d3d12/d3d12_descriptor_heap_pool.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"

namespace qel::test {
namespace {

using graphics::SharedMemory;
using graphics::d3d12::D3D12CommandProcessor;
using graphics::d3d12::D3D12RenderTargetCache;
using graphics::d3d12::D3D12TextureCache;

// Drives the processor through its fixture over a scripted fake device and judges the caches by
// recorded calls, reference counts and log lines. Make builds a whole new backend and drops the
// one before, so a test can loop over device capabilities and settings, but must not carry
// pointers from one case to the next. The two recording caches replace the processor's own to show
// when each is cleared. References reads a COM count by adding a reference and returning what is
// left after giving it back, which shows whether a pool or cache still holds an object.
ULONG References(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

class D3D12CommandProcessorCachesTest : public ::testing::Test {
 protected:
  void TearDown() override { Destroy(); }

  // Makes the provider and sets the context up; `before_setup` may script
  // the device first. Whether the set-up succeeded.
  bool Make(const FakeD3D12DeviceCaps& caps = {}, std::uint32_t vendor_id = 0x10DE,
            const std::function<void(FakeD3D12Device&)>& before_setup = {}) {
    Destroy();
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps, vendor_id, FakeD3D12Tools::kNone);
    device_ = fake.device;
    // The device exists by now, but the context is not set up yet, so a failure scripted here
    // strikes one of the set-up's own calls.
    if (before_setup) before_setup(*device_);
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    processor_ = &backend_->processor();
    return backend_->ok();
  }
  // Can be called when nothing has been made yet, as the first Make of a test does. The pointer
  // goes before the backend it points into.
  void Destroy() {
    processor_ = nullptr;
    backend_.reset();
  }
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  FakeD3D12CommandList* command_list() const {
    return static_cast<FakeD3D12CommandList*>(processor_->command_list());
  }
  // Searches everything recorded since the last Make. The pointers refer to the list's own
  // entries, so read them before recording more.
  std::vector<const FakeD3D12Call*> ListCalls(const std::string& name) const {
    std::vector<const FakeD3D12Call*> found;
    for (const FakeD3D12Call& call : command_list()->calls()) {
      if (call.name == name) found.push_back(&call);
    }
    return found;
  }
  // Relies on the submission fence being the first one that set-up creates; another fence made
  // earlier would take its index.
  FakeD3D12Fence* submission_fence() const { return device_->fences()[0]; }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
};

// Caches whose clearing the test sees, before they clear as their own class
// does.
class RecordingTextureCache final : public D3D12TextureCache {
 public:
  // Borrows the registers and shared memory of the processor, so the processor's context has to be
  // set up before this is constructed.
  RecordingTextureCache(D3D12BackendCommandProcessor& processor, std::function<void()> on_clear)
      : D3D12TextureCache(processor.register_file(), *processor.shared_memory(), 1, 1, processor,
                          false),
        on_clear_(std::move(on_clear)) {}
  // Lets the test run Initialize through the class. It has to succeed before the processor is
  // given the cache.
  bool Start() { return Initialize(); }
  void ClearCache() override {
    // Called before the base clears, so the callback sees the pools as they were when the
    // processor reached this cache.
    on_clear_();
    D3D12TextureCache::ClearCache();
  }

 private:
  std::function<void()> on_clear_;
};

class RecordingRenderTargetCache final : public D3D12RenderTargetCache {
 public:
  // Works as the texture cache above does, but takes guest memory and the trace writer from the
  // processor where that one takes shared memory.
  RecordingRenderTargetCache(D3D12BackendCommandProcessor& processor,
                             std::function<void()> on_clear)
      : D3D12RenderTargetCache(processor.register_file(), processor.guest_memory(),
                               processor.trace_writer(), 1, 1, processor, false),
        on_clear_(std::move(on_clear)) {}
  void ClearCache() override {
    on_clear_();
    D3D12RenderTargetCache::ClearCache();
  }

 private:
  std::function<void()> on_clear_;
};

TEST_F(D3D12CommandProcessorCachesTest, ClearCachesClearsEachCacheOnceInOrderWithTheGpuIdle) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // The pools age their pages by different counters: shared memory's uploads go by submission,
    // the others by frame. Both numbers are read inside the open submission that uses the pages.
    const std::uint64_t frame = processor_->GetCurrentFrame();
    const std::uint64_t submission = processor_->GetCurrentSubmission();

    // One page of each pool, held by the test too, so that its release by
    // the pool shows.
    struct Pooled {
      const char* name;
      IUnknown* object;
      // References while the pool holds it.
      ULONG held = 0;
      // True once exactly one reference, the pool's, has gone: a page held at 3 reads 2. The
      // test's own reference keeps the object alive, so that it can still be asked.
      bool released() const { return References(object) + 1 == held; }
    };
    std::vector<Pooled> pooled;
    std::uint32_t descriptor = 0;
    // Passing the invalid heap index asks for a fresh place, which makes the pool open a heap.
    // Only then does GetCurrentHeap have something to return.
    ASSERT_NE(processor_->view_bindful_heap_pool()->Request(
                  frame, ui::d3d12::D3D12DescriptorHeapPool::kHeapIndexInvalid, 4, 4, descriptor),
              ui::d3d12::D3D12DescriptorHeapPool::kHeapIndexInvalid);
    pooled.push_back({"view heap", processor_->view_bindful_heap_pool()->GetCurrentHeap()});
    ASSERT_NE(processor_->sampler_bindful_heap_pool()->Request(
                  frame, ui::d3d12::D3D12DescriptorHeapPool::kHeapIndexInvalid, 2, 2, descriptor),
              ui::d3d12::D3D12DescriptorHeapPool::kHeapIndexInvalid);
    pooled.push_back({"sampler heap", processor_->sampler_bindful_heap_pool()->GetCurrentHeap()});
    // Checks with EXPECT since the lambda returns a value. A failed request leaves the buffer
    // null, which the loop below reports by the pool's name.
    auto upload_page = [&](ui::d3d12::D3D12UploadBufferPool* pool, std::uint64_t number) {
      ID3D12Resource* buffer = nullptr;
      EXPECT_NE(pool->Request(number, 256, 256, &buffer, nullptr, nullptr), nullptr);
      return buffer;
    };
    pooled.push_back({"constants", upload_page(processor_->constant_buffer_pool(), frame)});
    pooled.push_back(
        {"index", upload_page(processor_->primitive_processor()->frame_index_buffer_pool(), frame)});
    pooled.push_back(
        {"uploads", upload_page(processor_->shared_memory()->upload_buffer_pool(), submission)});
    for (Pooled& page : pooled) {
      ASSERT_NE(page.object, nullptr) << page.name;
      // The test's reference is added before the count is read, so `held` covers both the test's
      // and the pool's.
      page.object->AddRef();
      page.held = References(page.object);
    }

    // Each clear notes the pools already emptied, and whether the GPU was
    // idle.
    std::vector<std::string> events;
    auto note = [&](const char* cache) {
      std::string event = cache;
      // Idle means that every submission before the current one has completed: with 1 completed
      // and 2 current, 1 + 1 equals 2.
      event += processor_->GetCompletedSubmission() + 1 == processor_->GetCurrentSubmission()
                   ? " (idle):"
                   : " (busy):";
      for (const Pooled& page : pooled) {
        if (page.released()) event += std::string(" ") + page.name;
      }
      events.push_back(event);
    };
    auto texture_cache = std::make_unique<RecordingTextureCache>(*processor_,
                                                                 [&] { note("textures"); });
    ASSERT_TRUE(texture_cache->Start());
    // Replaced while the submission is still open and before the clear is requested, so the
    // request finds the recording caches in place.
    processor_->ReplaceTextureCache(std::move(texture_cache));
    auto render_target_cache = std::make_unique<RecordingRenderTargetCache>(
        *processor_, [&] { note("render targets"); });
    ASSERT_TRUE(render_target_cache->Initialize());
    processor_->ReplaceRenderTargetCache(std::move(render_target_cache));
    // Shared memory fires every range watch when it clears.
    std::function<void()> on_shared_memory_clear = [&] { note("shared memory"); };
    // The watch takes a plain function and a context pointer. The std::function is therefore
    // passed by address and has to stay alive until the clear has fired the watch.
    SharedMemory::WatchHandle watch = processor_->shared_memory()->WatchMemoryRange(
        0, 0x1000,
        [](std::unique_lock<std::recursive_mutex>&, void* context, void*, std::uint64_t,
           bool invalidated_by_gpu) {
          // Invalidations by the CPU are left out, so that an ordinary write to the range cannot
          // add an event.
          if (invalidated_by_gpu) (*static_cast<std::function<void()>*>(context))();
        },
        &on_shared_memory_clear, nullptr, 0);
    ASSERT_NE(watch, nullptr);

    // Mid-frame: nothing happens until the frame's swap.
    processor_->ClearCaches();
    // Passing false closes the submission but keeps the frame open, which is not enough to let the
    // clear run.
    ASSERT_TRUE(processor_->EndSubmission(false));
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(processor_->BeginSubmission(false));
    // Passing true ends the frame, and the clear requested earlier runs here.
    ASSERT_TRUE(processor_->EndSubmission(true));
    // The pools named on a line were already empty when that cache cleared. The index pool is
    // emptied between textures and render targets. The uploads appear on no line, because shared
    // memory fires its watches before it lets them go.
    const std::vector<std::string> expected = {
        "textures (idle): view heap sampler heap constants",
        "render targets (idle): view heap sampler heap constants index",
        "shared memory (idle): view heap sampler heap constants index",
    };
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(pooled.back().released()) << "shared memory's uploads after its clear";

    // Once: the next frames clear nothing.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(processor_->EndSubmission(true));
    EXPECT_EQ(events.size(), expected.size());
    // Gives back the references taken above; without this the pages would outlive the backend.
    for (const Pooled& page : pooled) page.object->Release();
  });
}

TEST_F(D3D12CommandProcessorCachesTest, TheWindowTitleNamesThePathAndTheScale) {
  struct Case {
    std::uint32_t vendor_id;
    bool rasterizer_ordered_views;
    const char* path;
    const char* scale_x;
    const char* scale_y;
    const char* title;
  };
  // An empty path leaves the choice to the device: 0x8086 gets ROV where it is supported, while
  // 0x10DE gets RTV/DSV even then. Asking for "rov" without support falls back to RTV/DSV. The
  // scale is shown as soon as one factor is not 1, hence "1x4".
  const Case cases[] = {
      {0x10DE, true, "", "1", "1", "Direct3D 12 - RTV/DSV"},
      {0x8086, true, "", "1", "1", "Direct3D 12 - ROV"},
      {0x8086, false, "", "1", "1", "Direct3D 12 - RTV/DSV"},
      {0x10DE, false, "rov", "1", "1", "Direct3D 12 - RTV/DSV"},
      {0x10DE, true, "rov", "3", "2", "Direct3D 12 - ROV 3x2"},
      {0x8086, true, "rtv", "2", "2", "Direct3D 12 - RTV/DSV 2x2"},
      // Upper case is not a path name: the automatic choice.
      {0x8086, true, "RTV", "1", "1", "Direct3D 12 - ROV"},
      {0x10DE, true, "", "1", "4", "Direct3D 12 - RTV/DSV 1x4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + std::string(" from '") + c.path + "'");
    // The settings are read during Make and have to be in place before it; the scopes restore them
    // at the end of each case.
    ScopedSetting path("render_target_path_d3d12", c.path);
    ScopedSetting scale_x("draw_resolution_scale_x", c.scale_x);
    ScopedSetting scale_y("draw_resolution_scale_y", c.scale_y);
    FakeD3D12DeviceCaps caps;
    caps.rasterizer_ordered_views = c.rasterizer_ordered_views;
    // Without tiled resources the scale would be lowered to 1x1, and no title could show one.
    caps.tiled_resources_tier = 1;
    ASSERT_TRUE(Make(caps, c.vendor_id));
    // Read from the test's thread, as the window's title is.
    EXPECT_EQ(processor_->GetWindowTitleText(), c.title);
    // Once the context is shut down, the caches are gone from the title.
    Gpu([&] { processor_->ShutdownContext(); });
    EXPECT_EQ(processor_->GetWindowTitleText(), "Direct3D 12");
  }
}

TEST_F(D3D12CommandProcessorCachesTest, TheDrawResolutionScaleIsLoweredToWhatTheDeviceAddresses) {
  struct Case {
    std::uint32_t tiled_tier;
    std::uint32_t address_bits;
    std::uint32_t x, y;
    std::uint32_t clamped_x, clamped_y;
    bool unchanged;
  };
  // The scaled copy takes 512 MiB, or 29 bits, times x times y, so the address bits cap the
  // product: 31 bits allow 4, 30 allow 2 and 29 allow 1. With 31 bits, 3x3 needs 9 and comes down
  // to 2x2; with 30, 1x4 comes down to 1x2.
  const Case cases[] = {
      // No tiled resources: no scaled copy of guest memory at all.
      {0, 40, 1, 1, 1, 1, true},
      {0, 40, 2, 1, 1, 1, false},
      {1, 40, 7, 7, 7, 7, true},
      // 512 MiB times 4 ends at the last address of 31 bits.
      {1, 31, 2, 2, 2, 2, true},
      {1, 31, 1, 4, 1, 4, true},
      // Square scales lose horizontal resolution first.
      {1, 31, 3, 3, 2, 2, false},
      {1, 30, 1, 4, 1, 2, false},
      {1, 30, 4, 1, 2, 1, false},
      {1, 29, 3, 3, 1, 1, false},
      {1, 29, 1, 1, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "x" + std::to_string(c.y) + " with " +
                 std::to_string(c.address_bits) + " bits, tier " + std::to_string(c.tiled_tier));
    FakeD3D12DeviceCaps caps;
    caps.tiled_resources_tier = c.tiled_tier;
    caps.virtual_address_bits_per_resource = c.address_bits;
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps);
    ASSERT_NE(fake.provider, nullptr);
    // The clamp changes both values in place, so it works on copies. Its result says whether they
    // were left alone.
    std::uint32_t x = c.x, y = c.y;
    EXPECT_EQ(D3D12TextureCache::ClampDrawResolutionScaleToMaxSupported(x, y, *fake.provider),
              c.unchanged);
    EXPECT_EQ(x, c.clamped_x);
    EXPECT_EQ(y, c.clamped_y);
  }

  // Set-up says so and gives the lowered scale to both caches.
  ScopedSetting scale_x("draw_resolution_scale_x", "3");
  ScopedSetting scale_y("draw_resolution_scale_y", "3");
  FakeD3D12DeviceCaps caps;
  caps.tiled_resources_tier = 1;
  caps.virtual_address_bits_per_resource = 31;
  // Has to exist before Make, since the lines it counts are logged during set-up.
  LogCapture capture;
  ASSERT_TRUE(Make(caps));
  EXPECT_EQ(capture.Count(spdlog::level::warn,
                          "The requested draw resolution scale is not supported by the device or "
                          "the emulator, reducing to 2x2"),
            1);
  // The text stops just before the value of readback_memexport, so that setting can change without
  // breaking this check.
  EXPECT_EQ(capture.Count(spdlog::level::info,
                          "D3D12 effective config: draw_resolution_scale=2x2, readback_memexport="),
            1);
  Gpu([&] {
    // Both caches must hold the same lowered scale; handing either of them the requested 3 would
    // make them disagree about the size of their surfaces.
    EXPECT_EQ(processor_->texture_cache()->draw_resolution_scale_x(), 2u);
    EXPECT_EQ(processor_->texture_cache()->draw_resolution_scale_y(), 2u);
    EXPECT_EQ(processor_->render_target_cache()->draw_resolution_scale_x(), 2u);
    EXPECT_EQ(processor_->render_target_cache()->draw_resolution_scale_y(), 2u);
  });
}

TEST_F(D3D12CommandProcessorCachesTest, ASetupFailureNamesItsStepAndShutdownReleasesAll) {
  struct Case {
    const char* method;
    // Which call from the set-up's first of that method fails.
    std::uint32_t use;
    bool bindless;
    // The error lines expected, the precise cause first and then, where there is one, the step
    // that gave up because of it.
    std::vector<const char*> lines;
  };
  // Three 16-bit indices make up each triangle, so this is kBuiltinFanTriangles times 6 bytes.
  const std::string builtin_size = std::to_string(
      std::size_t(graphics::PrimitiveProcessor::kBuiltinFanTriangles) * 3 * sizeof(std::uint16_t));
  // Kept in a named string because the cases store its c_str() pointer, which has to stay valid to
  // the end of the test.
  const std::string gpu_line =
      "D3D12 primitive processor: Failed to create the built-in index buffer GPU resource with " +
      builtin_size + " bytes";
  const std::string upload_line =
      "D3D12 primitive processor: Failed to create the built-in index buffer upload resource "
      "with " +
      builtin_size + " bytes";
  // Shared memory makes its buffer and view heap first, then the render
  // target cache its EDRAM buffer and view heap.
  const char* const rt_line = "Failed to initialize the render target cache";
  // The numbers depend on the order in which set-up creates things. Descriptor heaps 1 to 5 are
  // shared memory's, EDRAM's, the RTV pool's, the bindless views and the bindless samplers. A heap
  // or buffer created earlier in set-up shifts the later rows of its method.
  const Case cases[] = {
      {"CreateCommittedResource", 1, false,
       {"Shared memory: Failed to create the 512 MB buffer", "Failed to initialize shared memory"}},
      {"CreateDescriptorHeap", 1, false,
       {"Shared memory: Failed to create the descriptor heap for buffer views",
        "Failed to initialize shared memory"}},
      {"CreateCommittedResource", 2, false,
       {"D3D12RenderTargetCache: Failed to create the EDRAM buffer", rt_line}},
      {"CreateDescriptorHeap", 2, false,
       {"D3D12RenderTargetCache: Failed to create the descriptor heap for EDRAM buffer views",
        rt_line}},
      {"CreateRootSignature", 1, false,
       {"D3D12RenderTargetCache: Failed to create the resolve copy root signature", rt_line}},
      {"CreateCommittedResource", 3, false,
       {gpu_line.c_str(), "Failed to initialize the geometric primitive processor"}},
      {"CreateCommittedResource", 4, false,
       {upload_line.c_str(), "Failed to initialize the geometric primitive processor"}},
      // The render target cache's RTV pool, for its null views.
      {"CreateDescriptorHeap", 3, false,
       {"Failed to create a non-shader-visible descriptor heap for 2048 descriptors", rt_line}},
      {"CreateDescriptorHeap", 4, true, {"Failed to create the bindless CBV/SRV/UAV descriptor heap"}},
      {"CreateDescriptorHeap", 5, true, {"Failed to create the bindless sampler descriptor heap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " #" + std::to_string(c.use));
    ScopedSetting bindless("d3d12_bindless", c.bindless ? "true" : "false");
    LogCapture capture;
    EXPECT_FALSE(Make({}, 0x10DE, [&](FakeD3D12Device& device) {
      // Calls already made while the device was being created are counted in. With one earlier use
      // and `use` 2, the third call fails.
      device.FailCall(c.method, device.uses(c.method) + c.use, E_OUTOFMEMORY);
    }));
    for (const char* line : c.lines) EXPECT_EQ(capture.Count(spdlog::level::err, line), 1) << line;
    Gpu([&] {
      // Shutting down has to work from whatever point set-up reached, with the later members never
      // created.
      processor_->ShutdownContext();
      EXPECT_EQ(processor_->shared_memory(), nullptr);
      EXPECT_EQ(processor_->render_target_cache(), nullptr);
      EXPECT_EQ(processor_->primitive_processor(), nullptr);
      EXPECT_EQ(processor_->constant_buffer_pool(), nullptr);
      EXPECT_EQ(processor_->view_bindless_heap(), nullptr);
      EXPECT_EQ(processor_->sampler_bindless_heap(), nullptr);
    });
    // Only the device's own reference is left of what the set-up made.
    for (FakeD3D12Resource* resource : device_->resources()) {
      EXPECT_EQ(References(resource), 1u);
    }
    // The heaps are checked as well as the resources, because the pools and the bindless tables
    // hold theirs separately from the buffers.
    for (FakeD3D12DescriptorHeap* heap : device_->descriptor_heaps()) {
      EXPECT_EQ(References(heap), 1u);
    }
  }
}

TEST_F(D3D12CommandProcessorCachesTest, BindlessSubmissionsSetBothHeapsOnceEach) {
  struct Case {
    const char* setting;
    std::uint32_t binding_tier;
    bool bindless;
  };
  // The setting asks and the binding tier decides: tier 2 is enough for bindless, tier 1 is not.
  const Case cases[] = {
      {"true", D3D12_RESOURCE_BINDING_TIER_3, true},
      {"true", D3D12_RESOURCE_BINDING_TIER_2, true},
      {"true", D3D12_RESOURCE_BINDING_TIER_1, false},
      {"false", D3D12_RESOURCE_BINDING_TIER_3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + ", tier " + std::to_string(c.binding_tier));
    ScopedSetting bindless("d3d12_bindless", c.setting);
    FakeD3D12DeviceCaps caps;
    caps.resource_binding_tier = c.binding_tier;
    ASSERT_TRUE(Make(caps));
    Gpu([&] {
      EXPECT_EQ(processor_->bindless_resources_used(), c.bindless);
      // The two schemes exclude each other: either the bindful pools exist or the bindless heaps
      // do, never a mixture.
      EXPECT_EQ(processor_->view_bindful_heap_pool() != nullptr, !c.bindless);
      EXPECT_EQ(processor_->sampler_bindful_heap_pool() != nullptr, !c.bindless);
      ASSERT_EQ(processor_->view_bindless_heap() != nullptr, c.bindless);
      ASSERT_EQ(processor_->sampler_bindless_heap() != nullptr, c.bindless);
      // Runs two submissions in one frame, the first opening it and the second ending it. The
      // repeated BeginSubmission finds a submission already open and must not set the heaps again,
      // so two calls are expected and not four.
      for (std::uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(processor_->BeginSubmission(i == 0));
        ASSERT_TRUE(processor_->BeginSubmission(false));
        ASSERT_TRUE(processor_->EndSubmission(i == 1));
      }
      const std::vector<const FakeD3D12Call*> sets = ListCalls("SetDescriptorHeaps");
      // Nothing is drawn here, and a bindful processor sets its heaps only when a draw needs them.
      if (!c.bindless) {
        EXPECT_TRUE(sets.empty());
        return;
      }
      ASSERT_EQ(sets.size(), 2u);
      auto* view_heap = static_cast<FakeD3D12DescriptorHeap*>(processor_->view_bindless_heap());
      auto* sampler_heap =
          static_cast<FakeD3D12DescriptorHeap*>(processor_->sampler_bindless_heap());
      EXPECT_EQ(view_heap->desc().Type, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
      EXPECT_EQ(view_heap->desc().NumDescriptors, 262144u);
      EXPECT_TRUE(view_heap->shader_visible());
      EXPECT_EQ(sampler_heap->desc().Type, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
      EXPECT_EQ(sampler_heap->desc().NumDescriptors, 2000u);
      EXPECT_TRUE(sampler_heap->shader_visible());
      for (const FakeD3D12Call* set : sets) {
        // The first argument is the number of heaps. Their pointers follow as data, the view heap
        // first and the sampler heap one pointer further.
        ASSERT_EQ(set->args[0], 2u);
        EXPECT_EQ(set->DataAt<ID3D12DescriptorHeap*>(0), processor_->view_bindless_heap());
        EXPECT_EQ(set->DataAt<ID3D12DescriptorHeap*>(sizeof(void*)),
                  processor_->sampler_bindless_heap());
      }
    });
  }
}

TEST_F(D3D12CommandProcessorCachesTest, MemoryForwardsReachSharedMemory) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    SharedMemory& shared_memory = *processor_->shared_memory();
    // Works in the cache's own page size, so the expected addresses do not depend on its value.
    const std::uint32_t page = std::uint32_t(1) << shared_memory.page_size_log2();

    // A CPU write widens over the pages around it up to a GPU-written one;
    // invalidating GPU memory forgets that the GPU wrote anything.
    shared_memory.RangeWrittenByGpu(10 * page, page);
    // The written page 10 stops the widening, so the range for a write to page 12 starts at page
    // 11. Once the GPU's write is forgotten nothing stops it, and the same write reaches back to
    // 0.
    EXPECT_EQ(shared_memory.MemoryInvalidationCallback(12 * page, 4, false).first, 11 * page);
    processor_->InvalidateGpuMemory();
    EXPECT_EQ(shared_memory.MemoryInvalidationCallback(12 * page, 4, false).first, 0u);

    // Trace playback invalidates exactly what it wrote.
    struct Watched {
      std::uint32_t page;
      bool fired = false;
    };
    // Two neighbouring pages, the second there to show whether an invalidation spills over. Each
    // entry's address is the context of its watch, so the array has to outlive the watches.
    Watched watched[] = {{12}, {13}};
    auto watch_all = [&] {
      for (Watched& w : watched) {
        w.fired = false;
        ASSERT_NE(shared_memory.WatchMemoryRange(
                      w.page * page, page,
                      [](std::unique_lock<std::recursive_mutex>&, void* context, void*,
                         std::uint64_t, bool) { static_cast<Watched*>(context)->fired = true; },
                      &w, nullptr, 0),
                  nullptr);
      }
    };
    watch_all();
    // Bytes 8 to 23 of page 12 lie well inside that page, so an exact invalidation touches no
    // other.
    processor_->TracePlaybackWroteMemory(12 * page + 8, 16);
    EXPECT_TRUE(watched[0].fired);
    EXPECT_FALSE(watched[1].fired) << "the neighbouring page is untouched";
    // A guest write of the same bytes would have reached it.
    shared_memory.MemoryInvalidationCallback(12 * page + 8, 16, false);
    // This watch is still armed because the exact invalidation passed it by. The ordinary callback
    // widens over neighbouring pages and so fires it.
    EXPECT_TRUE(watched[1].fired);
  });
}

TEST_F(D3D12CommandProcessorCachesTest, ShaderForwardsReachThePipelineCache) {
  ASSERT_TRUE(Make());
  // The storage opens under a folder of the test's own.
  const TempDir temp;
  // Checks the forwarding by asking the pipeline cache itself what it received, not the processor
  // that passed it on.
  Gpu([&] {
    const std::filesystem::path root = temp.path() / "shader-storage-root";
    processor_->InitializeShaderStorage(root, 0x4D5307E6, false);
    EXPECT_EQ(processor_->pipeline_cache()->shader_storage_root(), root);
    EXPECT_EQ(processor_->pipeline_cache()->shader_storage_title_id(), 0x4D5307E6u);

    // The two programs differ only in the last bit of their last word, so telling them apart takes
    // all three words.
    const std::uint32_t first[] = {0x00000000, 0x12345678, 0x9ABCDEF0};
    const std::uint32_t second[] = {0x00000000, 0x12345678, 0x9ABCDEF1};
    graphics::Shader* vertex =
        processor_->LoadShader(graphics::xenos::ShaderType::kVertex, 0x1000, first, 3);
    ASSERT_NE(vertex, nullptr);
    EXPECT_EQ(vertex->type(), graphics::xenos::ShaderType::kVertex);
    EXPECT_EQ(vertex->ucode_dword_count(), 3u);
    // The same microcode elsewhere is the same shader; other words are not.
    EXPECT_EQ(processor_->LoadShader(graphics::xenos::ShaderType::kVertex, 0x2000, first, 3),
              vertex);
    graphics::Shader* other =
        processor_->LoadShader(graphics::xenos::ShaderType::kPixel, 0x3000, second, 3);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, vertex);
    EXPECT_EQ(other->type(), graphics::xenos::ShaderType::kPixel);
    EXPECT_NE(other->ucode_data_hash(), vertex->ucode_data_hash());
    // Three loads leave two shaders, since the repeated one added no entry.
    EXPECT_EQ(processor_->pipeline_cache()->shader_count(), 2u);
  });
}

TEST_F(D3D12CommandProcessorCachesTest, ASnapshotRestoreOpensAFrameFirst) {
  ASSERT_TRUE(Make());
  // RestoreEdramSnapshot is given a pointer without a size, so the buffer itself has to be large
  // enough for the whole snapshot. The fill byte does not matter to the checks.
  const std::vector<std::uint8_t> snapshot(0xA00000, 0x5A);
  Gpu([&] {
    // No submission has been opened by the test, so an open frame afterwards can only come from
    // the restore itself.
    processor_->RestoreEdramSnapshot(snapshot.data());
    EXPECT_TRUE(processor_->is_frame_open());
    EXPECT_TRUE(processor_->is_submission_open());
    // The cache was asked: the target owning all of EDRAM took the upload.
    EXPECT_EQ(processor_->render_target_cache()->render_targets().size(), 1u);
    EXPECT_FALSE(processor_->GetDeferredCommandList().stream().empty());
    // Closes the frame so that the second restore starts with nothing open; otherwise it could
    // record into the old submission.
    ASSERT_TRUE(processor_->EndSubmission(true));
    // With the device gone, no submission opens and the cache is not asked.
    device_->caps().removed_reason = static_cast<HRESULT>(0x887A0006);
    // An unchanged stream length shows that the second restore recorded nothing.
    const std::size_t words = processor_->GetDeferredCommandList().stream().size();
    processor_->RestoreEdramSnapshot(snapshot.data());
    EXPECT_FALSE(processor_->is_submission_open());
    EXPECT_EQ(processor_->GetDeferredCommandList().stream().size(), words);
  });
}

// Plain functions, because the renderer is registered as a function pointer and the trace text
// below compares it. Returning true says the output was drawn; the other one declines.
bool DrawNativeOutput(const graphics::NativeGuestOutputRenderContext&, void*) { return true; }
bool DeclineNativeOutput(const graphics::NativeGuestOutputRenderContext&, void*) {
  return false;
}

TEST_F(D3D12CommandProcessorCachesTest, PrimaryBufferEndKeepsTheSubmissionWhileDrawsAreSuppressed) {
  struct Case {
    const char* suppress_setting;
    graphics::NativeGuestOutputRenderer renderer;
    bool ends_submission;
  };
  // The submission stays open only when both conditions hold: draws are suppressed and the native
  // renderer has drawn. The second and third rows take away one condition each.
  const Case cases[] = {
      {"true", DrawNativeOutput, false},
      {"true", DeclineNativeOutput, true},
      {"false", DrawNativeOutput, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suppress_setting) +
                 (c.renderer == DrawNativeOutput ? " drawn natively" : " declined"));
    // Ending the submission here is switched on for every case, so an open submission can only be
    // due to the suppression.
    ScopedSetting submit("d3d12_submit_on_primary_buffer_end", "true");
    ScopedSetting suppress("native_render_suppress_emulated_draws", c.suppress_setting);
    ASSERT_TRUE(Make());
    graphics::SetNativeGuestOutputRenderer(c.renderer, nullptr);
    // The renderer's answer is known only after it has run, so one attempt is made before the
    // primary buffer ends.
    graphics::TryRenderNativeGuestOutput(graphics::NativeGuestOutputRenderContext{});
    Gpu([&] {
      ASSERT_TRUE(processor_->BeginSubmission(true));
      processor_->OnPrimaryBufferEnd();
      EXPECT_EQ(processor_->is_submission_open(), !c.ends_submission);
      // The first submission has number 1. Ending it moves the current number on to 2.
      EXPECT_EQ(processor_->GetCurrentSubmission(), c.ends_submission ? 2u : 1u);
    });
    // The renderer is registered for the whole process. It is removed, and one more attempt made
    // without it, so that an earlier success does not carry over into the next case or test.
    graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
    graphics::TryRenderNativeGuestOutput(graphics::NativeGuestOutputRenderContext{});
  }
}

TEST_F(D3D12CommandProcessorCachesTest, VertexBufferResidencyIsForgottenByClearsSwapsAndShutdown) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    // Slots 63 and 64 sit on either side of a 64-bit word boundary, where a mask kept in such
    // words could go wrong.
    const std::uint32_t slots[] = {0, 5, 63, 64, 95};
    auto mark = [&] {
      for (std::uint32_t slot : slots) {
        // Gives each slot its own range: slot 5 starts at 0x500. Slot 0 starts at address 0 with a
        // size of 0x40, so an address of 0 alone must not make a range count as unset.
        processor_->MarkVertexBufferResident(slot, 0x100 * slot, 0x40);
        EXPECT_TRUE(processor_->IsVertexBufferResident(slot)) << slot;
      }
      // Slot 6 is never marked, so it shows whether marking slot 5 spills into its neighbour.
      EXPECT_FALSE(processor_->IsVertexBufferResident(6));
    };
    auto expect_forgotten = [&] {
      // Goes through all the slots and not just the marked ones, so a clear that disturbed an
      // unused slot would show too.
      for (std::uint32_t slot = 0; slot < D3D12CommandProcessor::kVertexBufferCount; ++slot) {
        EXPECT_FALSE(processor_->IsVertexBufferResident(slot)) << slot;
        EXPECT_TRUE(processor_->VertexBufferRangeIsUnset(slot)) << slot;
      }
    };
    mark();
    // Checked right after the call, with no swap in between: the residency is dropped at once,
    // even though the caches themselves may have to wait for the end of a frame.
    processor_->ClearCaches();
    expect_forgotten();
    // A swap forgets the residency but keeps the ranges.
    mark();
    // Only the residency goes, so the next use of a slot has to request its range again while the
    // known address and size remain.
    processor_->IssueSwap(0, 1280, 720);
    for (std::uint32_t slot : slots) {
      EXPECT_FALSE(processor_->IsVertexBufferResident(slot)) << slot;
      EXPECT_FALSE(processor_->VertexBufferRangeIsUnset(slot)) << slot;
    }
    // Marked once more, because after the swap there would be no residency left for the shutdown
    // to forget.
    mark();
    processor_->ShutdownContext();
    expect_forgotten();
  });
}

TEST_F(D3D12CommandProcessorCachesTest, TheBuiltinIndexBufferIsUploadedByTheFirstSubmission) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    graphics::d3d12::D3D12PrimitiveProcessor& primitives = *processor_->primitive_processor();
    ASSERT_NE(primitives.builtin_index_buffer(), nullptr);
    EXPECT_NE(primitives.GetBuiltinIndexBufferAddress(), 0u);
    EXPECT_TRUE(primitives.builtin_index_buffer_upload_alive());
    // Nothing is recorded yet, so no submission can have copied it.
    primitives.CompletedSubmissionUpdated();
    EXPECT_TRUE(primitives.builtin_index_buffer_upload_alive());

    // The test asks for no copy itself; opening the first submission is what makes the primitive
    // processor record it.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(processor_->EndSubmission(true));
    const std::vector<const FakeD3D12Call*> copies = ListCalls("CopyResource");
    ASSERT_EQ(copies.size(), 1u);
    // CopyResource takes its destination first, so this is the GPU buffer and not the upload one.
    EXPECT_EQ(copies[0]->args[0], reinterpret_cast<std::uint64_t>(primitives.builtin_index_buffer()));
    const std::vector<const FakeD3D12Call*> barriers = ListCalls("ResourceBarrier");
    // A single barrier is enough because the buffer is already in the copy destination state. It
    // has to be moved to the index buffer state after the copy, before a draw can read it.
    ASSERT_EQ(barriers.size(), 1u);
    const auto barrier = barriers[0]->DataAt<D3D12_RESOURCE_BARRIER>(0);
    EXPECT_EQ(barrier.Transition.pResource, primitives.builtin_index_buffer());
    EXPECT_EQ(barrier.Transition.StateBefore, D3D12_RESOURCE_STATE_COPY_DEST);
    EXPECT_EQ(barrier.Transition.StateAfter, D3D12_RESOURCE_STATE_INDEX_BUFFER);

    // The queue ran the copy: triangle k of a fan is (k, k + 1, 0).
    const std::uint8_t* indices =
        static_cast<FakeD3D12Resource*>(primitives.builtin_index_buffer())->memory();
    ASSERT_NE(indices, nullptr);
    // A byte offset into the shared buffer, as it is added to a byte pointer below.
    const std::size_t fans = primitives.builtin_ib_offset_triangle_fans_as_lists();
    // The triangles are numbered from 1, so the last value tests the very end of the list.
    const std::uint32_t triangles[] = {1, 2, 1000, graphics::PrimitiveProcessor::kBuiltinFanTriangles};
    for (std::uint32_t k : triangles) {
      SCOPED_TRACE(k);
      std::uint16_t triangle[3];
      // Triangle k starts (k - 1) * 6 bytes into the list: number 1000 lies at byte 5994 and reads
      // (1000, 1001, 0).
      std::memcpy(triangle, indices + fans + (k - 1) * sizeof(triangle), sizeof(triangle));
      EXPECT_EQ(triangle[0], k);
      EXPECT_EQ(triangle[1], k + 1);
      EXPECT_EQ(triangle[2], 0);
    }

    // Later submissions copy nothing more; the upload goes once the copy
    // completed.
    ASSERT_TRUE(processor_->BeginSubmission(false));
    ASSERT_TRUE(processor_->EndSubmission(false));
    EXPECT_EQ(ListCalls("CopyResource").size(), 1u);
    // The fake queue has already run the copy, but the upload buffer may go only when the fence
    // says so.
    EXPECT_TRUE(primitives.builtin_index_buffer_upload_alive());
    // Completes submission 1, which held the copy. The fence has to advance before the processor
    // checks it, since that check is what lets the primitive processor release its upload buffer.
    submission_fence()->Complete(1);
    processor_->CheckSubmissionFence(0);
    EXPECT_FALSE(primitives.builtin_index_buffer_upload_alive());
  });
}

}  // namespace
}  // namespace qel::test
