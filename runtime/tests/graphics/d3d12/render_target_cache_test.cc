// The Direct3D 12 render-target cache's EDRAM buffer over the recording
// fake device: its size and views by draw resolution scale, the flags each
// path fixes, native 2x multisampling, barrier tracking, failed creation and
// shutdown; and the host path as vkd3d gets it.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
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
using Status = D3D12RenderTargetCache::EdramBufferModificationStatus;

// The native 2x test and the vkd3d test below both count this warning, so a change to the cache's
// wording has to be made here too, or a count of 1 becomes 0.
constexpr char kNo2xLine[] =
    "2x MSAA is not supported, emulated via top-left and bottom-right samples of 4x MSAA";

// Runs a whole backend over the recording fake device. A test picks settings and device caps,
// calls Make, then inspects the cache through Gpu. Make may be called again in the same test,
// which the table-driven tests do for each row.
class D3D12RenderTargetCacheTest : public ::testing::Test {
 protected:
  void TearDown() override { backend_.reset(); }

  // The old backend is destroyed before the new provider is created, so the two never exist side
  // by side. Settings that should shape the cache must be in place before this call, because the
  // backend is built here. The default vendor is the one the path test lists as "other vendor".
  bool Make(const FakeD3D12DeviceCaps& caps = {}, std::uint32_t vendor_id = 0x10DE) {
    backend_.reset();
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps, vendor_id, FakeD3D12Tools::kNone);
    // Copied out now because `fake` is local and its provider moves into the fixture on the next
    // line.
    device_ = fake.device;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    processor_ = &backend_->processor();
    return backend_->ok();
  }
  // Callers capture their locals by reference, so they rely on the work being finished on return.
  // A failed ASSERT inside `work` leaves only the lambda, and the test body carries on after this
  // call.
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  D3D12RenderTargetCache& cache() const { return *processor_->render_target_cache(); }
  // Finds the fake behind an interface pointer by casting each recorded fake up to that interface
  // and comparing addresses. Null, or a resource this device did not make, gives nullptr.
  FakeD3D12Resource* FakeOf(ID3D12Resource* resource) const {
    for (FakeD3D12Resource* made : device_->resources()) {
      if (static_cast<ID3D12Resource*>(made) == resource) return made;
    }
    return nullptr;
  }
  // Decodes the serialized signature the device was given, so the tests check what reached the
  // device and not what the cache says about itself.
  FakeRootSignatureDesc RootSignatureOf(ID3D12RootSignature* signature) const {
    for (FakeD3D12RootSignature* made : device_->root_signatures()) {
      if (static_cast<ID3D12RootSignature*>(made) == signature) {
        return DecodeFakeRootSignature(made->bytecode());
      }
    }
    // ADD_FAILURE and not ASSERT, which cannot be used in a function that returns a value. The
    // empty description returned next then stops the caller at its ASSERT on the parameter count,
    // before it indexes anything.
    ADD_FAILURE() << "not a root signature of the device";
    return {};
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  // Borrowed from backend_, like the cache reached through it. Both this and device_ must be taken
  // as stale once Make runs again or TearDown resets the backend.
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
};

// The buffer is 10 MiB times both scale factors, so 3x1 gives 10 * 3 * 1 = 30 MiB. The resolve
// copy takes five root constants unscaled and four once either axis is scaled, which is why 3x1
// and 1x2 stand beside 2x2.
TEST_F(D3D12RenderTargetCacheTest, EdramBufferAndResolveConstantsFollowTheScale) {
  struct Row {
    const char* scale_x;
    const char* scale_y;
    std::uint64_t size;
    std::uint32_t constants;
  };
  const Row rows[] = {
      {"1", "1", 10u << 20, 5},
      {"2", "2", 40u << 20, 4},
      {"3", "1", 30u << 20, 4},
      {"1", "2", 20u << 20, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.scale_x) + "x" + row.scale_y);
    // Both scales must be set before Make builds the backend, and they stay in force until the end
    // of the row.
    ScopedSetting scale_x("draw_resolution_scale_x", row.scale_x);
    ScopedSetting scale_y("draw_resolution_scale_y", row.scale_y);
    FakeD3D12DeviceCaps caps;
    // Set for the unscaled row as well, so that the scale is the only thing that differs between
    // rows.
    caps.tiled_resources_tier = 1;
    ASSERT_TRUE(Make(caps));
    Gpu([&] {
      EXPECT_EQ(cache().edram_buffer_size(), row.size);
      FakeD3D12Resource* buffer = FakeOf(cache().edram_buffer());
      ASSERT_NE(buffer, nullptr);
      D3D12_RESOURCE_DESC desc;
      buffer->GetDesc(&desc);
      EXPECT_EQ(desc.Dimension, D3D12_RESOURCE_DIMENSION_BUFFER);
      EXPECT_EQ(desc.Width, row.size);
      EXPECT_EQ(desc.Flags, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
      // The buffer starts out ready for unordered access with no writes waiting, which is the
      // state the barrier test below starts from.
      EXPECT_EQ(cache().edram_buffer_state(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
      EXPECT_EQ(cache().edram_buffer_modification_status(), Status::kUnmodified);

      EXPECT_EQ(cache().resolve_copy_root_constant_count(), row.constants);
      const FakeRootSignatureDesc signature =
          RootSignatureOf(cache().resolve_copy_root_signature());
      ASSERT_EQ(signature.parameters.size(), 3u);
      EXPECT_EQ(signature.parameters[0].type, D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS);
      EXPECT_EQ(signature.parameters[0].shader_register, 0u);
      // Declared in whole 16-byte rows, holding the constants.
      EXPECT_EQ(signature.parameters[0].constant_count % 4, 0u);
      EXPECT_GE(signature.parameters[0].constant_count, row.constants);
      // With the two checks above this leaves one possible value: 8 for five constants, and 4 for
      // four.
      EXPECT_LT(signature.parameters[0].constant_count, row.constants + 4);
      ASSERT_EQ(signature.parameters[1].ranges.size(), 1u);
      EXPECT_EQ(signature.parameters[1].ranges[0].RangeType, D3D12_DESCRIPTOR_RANGE_TYPE_UAV);
      ASSERT_EQ(signature.parameters[2].ranges.size(), 1u);
      EXPECT_EQ(signature.parameters[2].ranges[0].RangeType, D3D12_DESCRIPTOR_RANGE_TYPE_SRV);
      EXPECT_EQ(signature.static_sampler_count, 0u);
      for (std::uint32_t i = 0; i < D3D12RenderTargetCache::kResolveCopyPipelineCount; ++i) {
        EXPECT_NE(cache().resolve_copy_pipeline(i), nullptr) << i;
      }
      // One past the last index must give null and not read beyond the pipelines.
      EXPECT_EQ(cache().resolve_copy_pipeline(D3D12RenderTargetCache::kResolveCopyPipelineCount),
                nullptr);
    });
  }
}

// No row sets the render target path, and rasterizer ordered views are present in all five, so the
// vendor decides between interlock and host targets. Stencil reference output needs the general
// setting and the device feature, and on Intel the Intel setting as well.
TEST_F(D3D12RenderTargetCacheTest, EachPathFixesItsFlags) {
  struct Row {
    const char* name;
    std::uint32_t vendor_id;
    bool rov;
    bool ps_stencil;
    const char* native_stencil;
    const char* native_stencil_intel;
    RenderTargetCache::Path path;
    bool stencil_reference_output;
    bool float24_round;
  };
  using Path = RenderTargetCache::Path;
  // "output off" turns the Intel setting on for another vendor to show that it cannot override the
  // general one. The two Intel rows differ only in the Intel setting, so that alone flips the
  // output from false to true.
  const Row rows[] = {
      {"Intel default", 0x8086, true, true, "true", "false", Path::kPixelShaderInterlock, false,
       true},
      {"Intel allowed", 0x8086, true, true, "true", "true", Path::kPixelShaderInterlock, true,
       true},
      {"other vendor", 0x10DE, true, true, "true", "false", Path::kHostRenderTargets, true, false},
      {"output off", 0x10DE, true, true, "false", "true", Path::kHostRenderTargets, false, false},
      {"device lacks it", 0x10DE, true, false, "true", "true", Path::kHostRenderTargets, false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSetting native_stencil("native_stencil_value_output", row.native_stencil);
    ScopedSetting native_stencil_intel("native_stencil_value_output_d3d12_intel",
                                       row.native_stencil_intel);
    FakeD3D12DeviceCaps caps;
    caps.rasterizer_ordered_views = row.rov;
    caps.ps_specified_stencil_reference = row.ps_stencil;
    ASSERT_TRUE(Make(caps, row.vendor_id));
    Gpu([&] {
      EXPECT_EQ(cache().GetPath(), row.path);
      EXPECT_EQ(cache().stencil_reference_output(), row.stencil_reference_output);
      EXPECT_EQ(cache().depth_float24_round(), row.float24_round);
      // On the interlock path these hold whatever the stencil settings are. The host path's 2x
      // support depends on the setting and the device, and has its own test below.
      if (row.path == Path::kPixelShaderInterlock) {
        EXPECT_FALSE(cache().gamma_render_target_as_unorm16());
        EXPECT_TRUE(cache().depth_float24_convert_in_pixel_shader());
        EXPECT_FALSE(cache().msaa_2x_supported());
      }
    });
  }
}

// 2x counts as native only on the host path, with the setting on and 2 among the sample counts.
// The warning belongs to the host path's fallback, so the interlock path reports no support and
// stays silent.
TEST_F(D3D12RenderTargetCacheTest, Native2xNeedsTheSettingAndEveryFormat) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> sample_counts;
    const char* setting;
    const char* path;
    bool supported;
    bool warned;
  };
  const Row rows[] = {
      {"2 samples everywhere", {1, 2, 4}, "true", "", true, false},
      {"no 2 samples", {1, 4}, "true", "", false, true},
      {"setting off", {1, 2, 4}, "false", "", false, true},
      {"interlock path", {1, 4}, "true", "rov", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSetting native_2x("native_2x_msaa", row.setting);
    ScopedSetting path("render_target_path_d3d12", row.path);
    // Made before Make because the warning is logged while the backend is being built, and made
    // anew in each row so that an earlier row's warning is not counted again.
    LogCapture log;
    FakeD3D12DeviceCaps caps;
    caps.sample_counts = row.sample_counts;
    // Present in all rows, so the "rov" row can take the interlock path. The others still get host
    // targets, as the default vendor does in the test above.
    caps.rasterizer_ordered_views = true;
    ASSERT_TRUE(Make(caps));
    Gpu([&] { EXPECT_EQ(cache().msaa_2x_supported(), row.supported); });
    EXPECT_EQ(log.Count(spdlog::level::warn, kNo2xLine), row.warned ? 1 : 0);
  }
}

// Unordered writes rank above interlocked ones. The tracked status keeps the strongest kind still
// waiting, and a commit that asks only for unordered writes leaves interlocked ones pending.
TEST_F(D3D12RenderTargetCacheTest, BarriersFollowTheStrengthOfTheWrites) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    D3D12RenderTargetCache& rt = cache();
    ASSERT_TRUE(processor_->BeginSubmission(false));
    // Flushes whatever opening the submission queued, so the first step counts from zero.
    processor_->SubmitBarriers();
    struct Step {
      const char* name;
      std::function<void()> act;
      std::size_t barriers;
      Status status;
    };
    // The order matters: a step starts from the buffer state and write status the one before it
    // left. The first leaves interlocked writes pending, for instance, and the second commits
    // them. A step inserted in the middle can change what the later ones expect.
    const Step steps[] = {
        {"unordered commit after interlocked writes",
         [&] {
           rt.MarkEdramBufferModified(Status::kAsROV);
           rt.CommitEdramBufferUAVWrites(Status::kAsUnordered);
         },
         0, Status::kAsROV},
        {"interlocked commit", [&] { rt.CommitEdramBufferUAVWrites(Status::kAsROV); }, 1,
         Status::kUnmodified},
        {"compute writes win over interlocked",
         [&] {
           rt.MarkEdramBufferModified(Status::kAsUnordered);
           // The weaker mark comes second and must not lower the status. If it did, the unordered
           // commit in the next step would find only interlocked writes and queue no barrier.
           rt.MarkEdramBufferModified(Status::kAsROV);
         },
         0, Status::kAsUnordered},
        {"unordered commit", [&] { rt.CommitEdramBufferUAVWrites(Status::kAsUnordered); }, 1,
         Status::kUnmodified},
        {"interlock barrier with nothing written", [&] { rt.RequestPixelShaderInterlockBarrier(); },
         0, Status::kUnmodified},
        {"interlock barrier after writes",
         [&] {
           rt.MarkEdramBufferModified(Status::kAsROV);
           rt.RequestPixelShaderInterlockBarrier();
         },
         1, Status::kUnmodified},
        {"transition out after writes",
         [&] {
           rt.MarkEdramBufferModified(Status::kAsUnordered);
           // The state transition alone orders the earlier writes, so one barrier is expected and
           // not a UAV barrier as well. The buffer then stays out of the UAV state until the "back
           // to UAV" step, which the two steps in between depend on.
           rt.TransitionEdramBuffer(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
         },
         1, Status::kUnmodified},
        {"no writes marked outside UAV", [&] { rt.MarkEdramBufferModified(Status::kAsUnordered); },
         0, Status::kUnmodified},
        {"same state, no barrier",
         [&] { rt.TransitionEdramBuffer(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE); }, 0,
         Status::kUnmodified},
        {"back to UAV",
         [&] { rt.TransitionEdramBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS); }, 1,
         Status::kUnmodified},
        {"a new submission orders writes",
         [&] {
           rt.MarkEdramBufferModified(Status::kAsUnordered);
           // Called on the cache itself, inside the submission the processor already has open. It
           // drops the pending mark without queuing a barrier.
           rt.BeginSubmission();
         },
         0, Status::kUnmodified},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.act();
      // Read before the flush below, which empties the queue, so the number belongs to this step
      // alone.
      EXPECT_EQ(processor_->pending_barrier_count(), step.barriers);
      EXPECT_EQ(rt.edram_buffer_modification_status(), step.status);
      processor_->SubmitBarriers();
    }
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
}

// Typed views exist for elements of 4, 8 and 16 bytes, which are log2 sizes 2 to 4. For sizes
// outside that range the write must leave the destination slot untouched.
TEST_F(D3D12RenderTargetCacheTest, EdramDescriptorWritesCopyTheViewOfTheElementSize) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    D3D12RenderTargetCache& rt = cache();
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    heap_desc.NumDescriptors = 1;
    ID3D12DescriptorHeap* heap = nullptr;
    ASSERT_EQ(device_->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                            reinterpret_cast<void**>(&heap)),
              S_OK);
    D3D12_CPU_DESCRIPTOR_HANDLE handle;
    heap->GetCPUDescriptorHandleForHeapStart(&handle);
    // The fake's own record of the slot, through which the test sees what was written and can
    // empty it between writes. It is not used after the heap is released.
    FakeD3D12Descriptor* slot = device_->DescriptorAt(handle);
    ASSERT_NE(slot, nullptr);
    const std::uint64_t size = rt.edram_buffer_size();
    struct Row {
      std::uint32_t log2;
      bool written;
      DXGI_FORMAT format;
      std::uint64_t elements;
    };
    // Element counts are the buffer size divided by the element size: for 10 MiB, 2621440 of 4
    // bytes, 1310720 of 8 and 655360 of 16.
    const Row rows[] = {
        {0, false, DXGI_FORMAT_UNKNOWN, 0},
        {1, false, DXGI_FORMAT_UNKNOWN, 0},
        {2, true, DXGI_FORMAT_R32_UINT, size >> 2},
        {3, true, DXGI_FORMAT_R32G32_UINT, size >> 3},
        {4, true, DXGI_FORMAT_R32G32B32A32_UINT, size >> 4},
        {5, false, DXGI_FORMAT_UNKNOWN, 0},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.log2);
      *slot = {};
      rt.WriteEdramUintPow2SRVDescriptor(handle, row.log2);
      // The slot was emptied just before the write, so kNone here proves that nothing was written,
      // not that an old view was left in place.
      ASSERT_EQ(slot->kind, row.written ? FakeD3D12DescriptorKind::kShaderResourceView
                                        : FakeD3D12DescriptorKind::kNone);
      if (row.written) {
        EXPECT_EQ(slot->resource, rt.edram_buffer());
        EXPECT_EQ(slot->shader_resource.Format, row.format);
        EXPECT_EQ(slot->shader_resource.Buffer.NumElements, row.elements);
      }
      *slot = {};
      rt.WriteEdramUintPow2UAVDescriptor(handle, row.log2);
      ASSERT_EQ(slot->kind, row.written ? FakeD3D12DescriptorKind::kUnorderedAccessView
                                        : FakeD3D12DescriptorKind::kNone);
      if (row.written) {
        EXPECT_EQ(slot->unordered_access.Format, row.format);
        EXPECT_EQ(slot->unordered_access.Buffer.NumElements, row.elements);
      }
    }
    *slot = {};
    rt.WriteEdramRawSRVDescriptor(handle);
    EXPECT_EQ(slot->shader_resource.Buffer.Flags, D3D12_BUFFER_SRV_FLAG_RAW);
    // Raw buffer views count 32-bit words whatever the shader reads through them, hence the same
    // count as the 4-byte typed view.
    EXPECT_EQ(slot->shader_resource.Buffer.NumElements, size >> 2);
    *slot = {};
    rt.WriteEdramRawUAVDescriptor(handle);
    EXPECT_EQ(slot->unordered_access.Buffer.Flags, D3D12_BUFFER_UAV_FLAG_RAW);
    EXPECT_EQ(slot->unordered_access.Buffer.NumElements, size >> 2);
    // The heap was created straight on the device, so this reference belongs to the test and not
    // to the cache.
    heap->Release();
  });
}

// Builds a second cache next to the backend's own on the same device, makes one creation call
// fail, and checks that Initialize undoes the steps before it. Shutdown afterwards must not
// release them again.
TEST_F(D3D12RenderTargetCacheTest, AFailedStepLogsAndReleasesEverythingOnce) {
  struct Row {
    const char* call;
    // Which call of this kind fails, counted from 1 at the start of the new cache's Initialize.
    std::uint32_t use;
    const char* line;
  };
  const Row rows[] = {
      {"CreateCommittedResource", 1, "D3D12RenderTargetCache: Failed to create the EDRAM buffer"},
      {"CreateDescriptorHeap", 1,
       "D3D12RenderTargetCache: Failed to create the descriptor heap for EDRAM buffer views"},
      {"CreateRootSignature", 1,
       "D3D12RenderTargetCache: Failed to create the resolve copy root signature"},
      {"CreateComputePipelineState", 1,
       "D3D12RenderTargetCache: Failed to create Resolve Copy Fast 32bpp 1x/2xMSAA resolve copy "
       "pipeline"},
      {"CreateComputePipelineState", 9,
       "D3D12RenderTargetCache: Failed to create Resolve Copy Full 128bpp resolve copy pipeline"},
  };
  ASSERT_TRUE(Make());
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " #" + std::to_string(row.use));
    Gpu([&] {
      LogCapture log;
      // Objects made earlier belong to the backend's working cache and are still held by it, so
      // the reference checks begin after them.
      const std::size_t resources_before = device_->resources().size();
      const std::size_t heaps_before = device_->descriptor_heaps().size();
      D3D12RenderTargetCache made(processor_->register_file(), processor_->guest_memory(),
                                  processor_->trace_writer(), 1, 1, *processor_, false);
      // uses() is the running total for the device, so the row's number is added to it. If nine
      // pipeline calls had been made already, use 1 would fail the tenth. Nothing may make the
      // same kind of call between here and Initialize.
      device_->FailCall(row.call, device_->uses(row.call) + row.use, E_OUTOFMEMORY);
      const std::size_t pipelines_before = device_->pipelines().size();
      EXPECT_FALSE(made.Initialize());
      EXPECT_EQ(log.Count(spdlog::level::err, row.line), 1);
      EXPECT_EQ(made.edram_buffer(), nullptr);
      EXPECT_EQ(made.resolve_copy_root_signature(), nullptr);
      // The fake device keeps one reference to each object it made, so a count of 1 means the
      // cache has let go. More would be a leak, and less a double release.
      auto only_device_holds = [&] {
        for (std::size_t i = resources_before; i < device_->resources().size(); ++i) {
          EXPECT_EQ(device_->resources()[i]->references(), 1u);
        }
        for (std::size_t i = heaps_before; i < device_->descriptor_heaps().size(); ++i) {
          EXPECT_EQ(device_->descriptor_heaps()[i]->references(), 1u);
        }
        for (std::size_t i = pipelines_before; i < device_->pipelines().size(); ++i) {
          EXPECT_EQ(device_->pipelines()[i]->references(), 1u);
        }
      };
      only_device_holds();
      made.Shutdown();
      // The same check again, since Initialize has already cleaned up and Shutdown must find
      // nothing left to release.
      only_device_holds();
    });
  }
  // A working cache: shut down twice, the second releases nothing more.
  Gpu([&] {
    D3D12RenderTargetCache made(processor_->register_file(), processor_->guest_memory(),
                                processor_->trace_writer(), 1, 1, *processor_, false);
    ASSERT_TRUE(made.Initialize());
    // Looked up before Shutdown, after which edram_buffer() is null. The device's own reference
    // keeps the fake alive for the later checks.
    FakeD3D12Resource* buffer = FakeOf(made.edram_buffer());
    ASSERT_NE(buffer, nullptr);
    // One reference is the device's and one the cache's.
    EXPECT_EQ(buffer->references(), 2u);
    made.Shutdown();
    EXPECT_EQ(buffer->references(), 1u);
    EXPECT_EQ(made.edram_buffer(), nullptr);
    made.Shutdown();
    EXPECT_EQ(buffer->references(), 1u);
  });
}

TEST_F(D3D12RenderTargetCacheTest, InterlockPathMakesItsClearsAndNamesTheirFailures) {
  // Stays in force for the whole test, so the caches built in the loop below take the interlock
  // path too. The default vendor would otherwise get host render targets.
  ScopedSetting path("render_target_path_d3d12", "rov");
  FakeD3D12DeviceCaps caps;
  caps.rasterizer_ordered_views = true;
  ASSERT_TRUE(Make(caps));
  Gpu([&] {
    ASSERT_EQ(cache().GetPath(), RenderTargetCache::Path::kPixelShaderInterlock);
    const FakeRootSignatureDesc signature =
        RootSignatureOf(cache().resolve_rov_clear_root_signature());
    // The clear takes constants and the EDRAM view to write, without the SRV parameter the resolve
    // copy has for its source.
    ASSERT_EQ(signature.parameters.size(), 2u);
    EXPECT_EQ(signature.parameters[0].type, D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS);
    EXPECT_EQ(signature.parameters[0].constant_count, 4u);
    ASSERT_EQ(signature.parameters[1].ranges.size(), 1u);
    EXPECT_EQ(signature.parameters[1].ranges[0].RangeType, D3D12_DESCRIPTOR_RANGE_TYPE_UAV);
    EXPECT_NE(cache().resolve_rov_clear_32bpp_pipeline(), nullptr);
    EXPECT_NE(cache().resolve_rov_clear_64bpp_pipeline(), nullptr);
  });
  struct Row {
    const char* call;
    // From the first call of a new cache: the copies come first.
    std::uint32_t use;
    const char* line;
  };
  // The copy root signature is call 1, so the clear's is call 2. Nine copy pipelines come first,
  // so the clears are calls 10 and 11. Adding a copy pipeline shifts both numbers.
  const Row rows[] = {
      {"CreateRootSignature", 2,
       "D3D12RenderTargetCache: Failed to create the resolve EDRAM buffer clear root signature"},
      {"CreateComputePipelineState", 10,
       "D3D12RenderTargetCache: Failed to create the 32bpp resolve EDRAM buffer clear pipeline"},
      {"CreateComputePipelineState", 11,
       "D3D12RenderTargetCache: Failed to create the 64bpp resolve EDRAM buffer clear pipeline"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Gpu([&] {
      LogCapture log;
      const std::size_t pipelines_before = device_->pipelines().size();
      D3D12RenderTargetCache made(processor_->register_file(), processor_->guest_memory(),
                                  processor_->trace_writer(), 1, 1, *processor_, false);
      device_->FailCall(row.call, device_->uses(row.call) + row.use, E_OUTOFMEMORY);
      EXPECT_FALSE(made.Initialize());
      EXPECT_EQ(log.Count(spdlog::level::err, row.line), 1);
      EXPECT_EQ(made.resolve_rov_clear_root_signature(), nullptr);
      EXPECT_EQ(made.edram_buffer(), nullptr);
      // In the last row nine copy pipelines and the 32bpp clear exist when the 64bpp one fails,
      // and the cache must have released those ten as well.
      for (std::size_t i = pipelines_before; i < device_->pipelines().size(); ++i) {
        EXPECT_EQ(device_->pipelines()[i]->references(), 1u);
      }
    });
  }
}

// Uses a provider from D3D12Test in place of the fake, so the cache's calls meet a real Direct3D
// 12 implementation.
class D3D12RenderTargetCacheVkd3dTest : public D3D12Test {};

TEST_F(D3D12RenderTargetCacheVkd3dTest, HostPathWithTenMebibytesAndEmulated2x) {
  // Must exist before the backend, whose construction logs the 2x warning counted below.
  LogCapture log;
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  EXPECT_EQ(log.Count(spdlog::level::warn, kNo2xLine), 1);
  EXPECT_EQ(backend->processor().GetWindowTitleText(), "Direct3D 12 - RTV/DSV");
  backend->OnGpuThread([&] {
    D3D12RenderTargetCache& rt = *backend->processor().render_target_cache();
    EXPECT_EQ(rt.GetPath(), RenderTargetCache::Path::kHostRenderTargets);
    EXPECT_EQ(rt.edram_buffer_size(), 10u << 20);
    ASSERT_NE(rt.edram_buffer(), nullptr);
    D3D12_RESOURCE_DESC desc;
    rt.edram_buffer()->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 10u << 20);
    // The same five constants and 10 MiB that the fake device test expects at 1x1.
    EXPECT_EQ(rt.resolve_copy_root_constant_count(), 5u);
    EXPECT_NE(rt.resolve_copy_root_signature(), nullptr);
    EXPECT_FALSE(rt.msaa_2x_supported());
    // The device took every resolve copy with the root signature.
    for (std::uint32_t i = 0; i < D3D12RenderTargetCache::kResolveCopyPipelineCount; ++i) {
      EXPECT_NE(rt.resolve_copy_pipeline(i), nullptr) << i;
    }
  });
  // Hands the provider moved into the backend above back to the base fixture.
  provider_ = backend->Shutdown();
}

}  // namespace
}  // namespace qel::test
