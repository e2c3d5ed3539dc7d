// EDRAM snapshots of the Direct3D 12 render-target cache and the trace
// start that downloads them: restored and downloaded again on the
// interlock path (fake device, whose queue runs the copies), refused at a
// draw resolution scale, the host path's dump before the download, and on
// vkd3d a snapshot restored into the host render target that owns all of
// EDRAM, read back from its texture. Also the fixed bindless slots of the
// EDRAM and shared memory views.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/d3d12/shared_memory.h"
#include "qel/graphics/trace_writer.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_command_list.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "qel_test/trace_reader.h"

namespace qel::test {
namespace {

using graphics::RenderTargetCache;
using graphics::d3d12::D3D12CommandProcessor;
using graphics::d3d12::D3D12RenderTargetCache;
using graphics::d3d12::DeferredCommandList;
using D3D12RenderTarget = D3D12RenderTargetCache::D3D12RenderTarget;

// The layout arithmetic in these tests takes this as 2048 tiles of 5120 bytes, 10,485,760 bytes in
// all.
constexpr std::uint32_t kEdramBytes = D3D12RenderTargetCache::kEdramSizeBytes;

// The generator is fully determined by its seed, so a failing comparison can be reproduced
// exactly. Random bytes are used because a shifted, swapped or dropped tile then shows up as
// differences, which a constant fill would hide.
std::vector<std::uint8_t> RandomSnapshot(std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(kEdramBytes);
  // Each step writes four bytes, so the size has to stay a multiple of four; otherwise the last
  // memcpy would run past the vector.
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = random();
    std::memcpy(&bytes[i], &word, 4);
  }
  return bytes;
}

// The bytes of the first EDRAM snapshot of a trace, empty without one.
std::vector<std::uint8_t> TraceSnapshot(const std::filesystem::path& path) {
  const TraceFile trace = ReadTraceFile(path);
  // A non-fatal check, since ASSERT macros need a void function. A trace that fails to parse is
  // reported here, and the search then goes on over whatever records were read.
  EXPECT_TRUE(trace.ok) << trace.error;
  for (const TraceRecord& record : trace.records) {
    if (record.type == std::uint32_t(graphics::TraceCommandType::kEdramSnapshot)) {
      return record.decoded;
    }
  }
  return {};
}

std::size_t CountDifferences(const std::vector<std::uint8_t>& got,
                             const std::vector<std::uint8_t>& expected) {
  // Differing sizes count as the larger size, which cannot be zero. A missing snapshot (empty
  // vector) against a full one therefore gives 10,485,760 differences and never passes as a match.
  if (got.size() != expected.size()) return std::max(got.size(), expected.size());
  std::size_t differences = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The increment sits behind the short-circuit, so it runs once per differing byte and the
    // total stays exact while only the first four are printed. Six wrong bytes give four messages
    // and a result of 6. Byte 10250 is reported as tile 2, since 10250 / 5120 rounds down to 2.
    if (got[i] != expected[i] && differences++ < 4) {
      ADD_FAILURE() << "byte " << i << " (tile " << i / 5120 << ")";
    }
  }
  return differences;
}

class D3D12EdramSnapshotTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order of declaration, so folder_ would go before backend_.
  // Resetting here takes the backend down while the temporary folder still exists.
  void TearDown() override { backend_.reset(); }

  // Builds a fresh backend on a new fake device, and may be called again within one test to switch
  // configuration. The setting objects live only until the return, so they cover the construction
  // of the backend and not the work done later. Any pointer taken from the previous backend is
  // stale after a second call.
  bool Make(const char* path = "", const char* scale_x = "1") {
    ScopedSetting path_setting("render_target_path_d3d12", path);
    ScopedSetting scale_x_setting("draw_resolution_scale_x", scale_x);
    ScopedSetting scale_y_setting("draw_resolution_scale_y", "1");
    backend_.reset();
    FakeD3D12DeviceCaps caps;
    // The interlock path is built on rasterizer-ordered views, so the fake has to report them for
    // the "rov" setting to be usable. The host path tests run with the same capabilities.
    caps.rasterizer_ordered_views = true;
    caps.tiled_resources_tier = 1;
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps, 0x10DE, FakeD3D12Tools::kNone);
    // Kept so that tests can count calls, make a chosen call fail and look through the created
    // resources. Call counts belong to this device and start afresh with each Make.
    device_ = fake.device;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    processor_ = &backend_->processor();
    return backend_->ok();
  }
  // Callers capture locals by reference and read the results on the next line, so they count on
  // the work being finished when this returns. A failed ASSERT inside the work leaves only the
  // lambda; the test body carries on after it.
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  D3D12RenderTargetCache& cache() const { return *processor_->render_target_cache(); }
  // A trace file started (as when recording begins) and closed again.
  std::vector<std::uint8_t> StartTrace(const std::filesystem::path& path) {
    std::vector<std::uint8_t> snapshot;
    Gpu([&] {
      ASSERT_TRUE(processor_->trace_writer().Open(path, 0x12345678));
      // The writer must already be open, as this is the step that puts the downloaded data into
      // the file.
      processor_->InitializeTrace();
      // Closed before TraceSnapshot reads the path, so the reader sees a complete file.
      processor_->trace_writer().Close();
    });
    return TraceSnapshot(path);
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
  TempDir folder_;
};

// Sends random bytes through both directions: upload into the EDRAM buffer, then download into a
// trace. Equality can hold only if both copies ran with the right size and offset, which is why
// the fake queue has to execute them.
TEST_F(D3D12EdramSnapshotTest, InterlockRestoreThenTraceStartGivesTheSnapshotBack) {
  ASSERT_TRUE(Make("rov"));
  const std::vector<std::uint8_t> snapshot = RandomSnapshot(1);
  Gpu([&] {
    ASSERT_EQ(cache().GetPath(), RenderTargetCache::Path::kPixelShaderInterlock);
    // Going through the processor, the test opens no submission itself but still ends one below.
    // Tests that call the cache directly call BeginSubmission first.
    processor_->RestoreEdramSnapshot(snapshot.data());
    ASSERT_NE(cache().edram_snapshot_restore_pool(), nullptr);
    // Left for the copy; no host render target on this path.
    EXPECT_EQ(cache().edram_buffer_state(), D3D12_RESOURCE_STATE_COPY_DEST);
    EXPECT_TRUE(cache().render_targets().empty());
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
  // The restore was submitted in the block above, so its copy comes ahead of the download in queue
  // order.
  EXPECT_EQ(CountDifferences(StartTrace(folder_ / "first.qtr"), snapshot), 0u);
  Gpu([&] {
    // The download leaves the buffer in its copy source state, and the tracked state has to say
    // so, or the next barrier would name the wrong state before it.
    EXPECT_EQ(cache().edram_buffer_state(), D3D12_RESOURCE_STATE_COPY_SOURCE);
    // The restore's page comes back once its submission has completed.
    EXPECT_EQ(processor_->GetCompletedSubmission() + 1, processor_->GetCurrentSubmission());
  });
  // The download buffer went with the completion; a second trace start
  // makes another and reads the same EDRAM.
  const std::uint32_t creations = device_->uses("CreateCommittedResource");
  EXPECT_EQ(CountDifferences(StartTrace(folder_ / "second.qtr"), snapshot), 0u);
  EXPECT_EQ(device_->uses("CreateCommittedResource"), creations + 1);
}

// Upload pages are recycled by submission number. Reusing one too early would overwrite bytes that
// a pending copy has yet to read, and never reusing one would grow memory with each restore.
TEST_F(D3D12EdramSnapshotTest, RestorePagesComeBackWhenTheirSubmissionCompletes) {
  ASSERT_TRUE(Make("rov"));
  const std::vector<std::uint8_t> snapshot = RandomSnapshot(5);
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(false));
    cache().RestoreEdramSnapshot(snapshot.data());
    // Counted after the first restore, so the creation of the first page is not included and the
    // check below sees the second request alone.
    std::uint32_t creations = device_->uses("CreateCommittedResource");
    // The first page is still in use by the open submission: another one.
    cache().RestoreEdramSnapshot(snapshot.data());
    EXPECT_EQ(device_->uses("CreateCommittedResource"), creations + 1);
    // The submission opened above has not been ended with EndSubmission; waiting on its own number
    // is what completes it and frees its pages.
    processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
    ASSERT_EQ(processor_->GetCompletedSubmission() + 1, processor_->GetCurrentSubmission());
    // Reclaimed once it completed: the next restore takes the first page
    // back (the full second one is retired by that request).
    creations = device_->uses("CreateCommittedResource");
    ASSERT_TRUE(processor_->BeginSubmission(false));
    cache().RestoreEdramSnapshot(snapshot.data());
    // An unchanged count is the proof of reuse, because a new page would need another committed
    // resource.
    EXPECT_EQ(device_->uses("CreateCommittedResource"), creations);
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
}

// A trace start downloads the EDRAM and the memory the GPU wrote around one
// submission, the EDRAM first; either goes on without the other.
TEST_F(D3D12EdramSnapshotTest, TraceStartDownloadsEdramAndGpuWrittenMemory) {
  struct Row {
    const char* name;
    const char* scale_x;
    bool snapshot;
  };
  // The second row scales only the x axis, which is enough to refuse the EDRAM snapshot. The
  // memory download must still happen there, so it cannot depend on the EDRAM part succeeding.
  const Row rows[] = {{"both", "1", true}, {"memory only, scaled", "2", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Make("rov", row.scale_x));
    const std::vector<std::uint8_t> snapshot = RandomSnapshot(6);
    // The range covers 0x40000 up to but not including 0x42000, 8192 bytes.
    constexpr std::uint32_t kStart = 0x40000, kLength = 0x2000;
    Gpu([&] {
      if (row.snapshot) {
        processor_->RestoreEdramSnapshot(snapshot.data());
        // Ends the restore's submission, so the trace start below has to download with a
        // submission of its own.
        ASSERT_TRUE(processor_->EndSubmission(false));
      }
      graphics::d3d12::D3D12SharedMemory& shared_memory = *processor_->shared_memory();
      // Marks the range as written by the GPU, which is what makes the trace start download it. No
      // GPU work runs here, so the bytes themselves are placed in the fake buffer by hand below.
      shared_memory.RangeWrittenByGpu(kStart, kLength);
      std::uint8_t* gpu_bytes = nullptr;
      for (FakeD3D12Resource* made : device_->resources()) {
        // GetBuffer returns the interface pointer, so each fake is converted to that type before
        // comparing. The search is needed because Touch, which gives access to the bytes, belongs
        // to the fake class.
        if (static_cast<ID3D12Resource*>(made) == shared_memory.GetBuffer()) {
          gpu_bytes = made->Touch();
        }
      }
      ASSERT_NE(gpu_bytes, nullptr);
      // Seven is odd, so the pattern passes through all 256 byte values before repeating. For
      // example, i = 37 gives 259, stored as 3. A download from a slightly wrong offset would not
      // match.
      for (std::uint32_t i = 0; i < kLength; ++i) gpu_bytes[kStart + i] = std::uint8_t(i * 7);
    });
    // Named after the scale, giving 1.qtr and 2.qtr, so the rows do not write over each other's
    // file.
    const std::filesystem::path path = folder_ / (std::string(row.scale_x) + ".qtr");
    Gpu([&] {
      // Spelled out instead of using StartTrace because the state must be checked on the GPU
      // thread, and the whole trace is needed afterwards rather than the snapshot alone.
      ASSERT_TRUE(processor_->trace_writer().Open(path, 0x12345678));
      processor_->InitializeTrace();
      processor_->trace_writer().Close();
      // Both completions ran: nothing left to complete.
      EXPECT_EQ(processor_->shared_memory()->trace_download_buffer(), nullptr);
      EXPECT_EQ(processor_->GetCompletedSubmission() + 1, processor_->GetCurrentSubmission());
    });
    const TraceFile trace = ReadTraceFile(path);
    ASSERT_TRUE(trace.ok) << trace.error;
    // Minus one stands for not found, which is why the indices are signed. Record positions are
    // kept so that the order in the file can be compared.
    std::ptrdiff_t snapshot_at = -1, memory_at = -1;
    for (std::size_t i = 0; i < trace.records.size(); ++i) {
      const TraceRecord& record = trace.records[i];
      if (record.type == std::uint32_t(graphics::TraceCommandType::kEdramSnapshot)) {
        snapshot_at = std::ptrdiff_t(i);
        EXPECT_EQ(CountDifferences(record.decoded, snapshot), 0u);
      } else if (record.type == std::uint32_t(graphics::TraceCommandType::kMemoryRead) &&
                 record.Word(4) == kStart) {
        memory_at = std::ptrdiff_t(i);
        ASSERT_EQ(record.decoded.size(), kLength);
        std::size_t wrong = 0;
        // Mismatches are summed, so a bad download gives one failure with a count instead of up to
        // 8192 separate ones.
        for (std::uint32_t b = 0; b < kLength; ++b) wrong += record.decoded[b] != std::uint8_t(b * 7);
        EXPECT_EQ(wrong, 0u);
      }
    }
    // Works in both directions: the snapshot must be present in the first row and absent in the
    // second.
    EXPECT_EQ(snapshot_at >= 0, row.snapshot);
    ASSERT_GE(memory_at, 0);
    if (row.snapshot) {
      EXPECT_LT(snapshot_at, memory_at);
    }
  }
}

TEST_F(D3D12EdramSnapshotTest, NothingAtADrawResolutionScaleOrWithoutASnapshot) {
  ASSERT_TRUE(Make("rov", "2"));
  const std::vector<std::uint8_t> snapshot = RandomSnapshot(2);
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(false));
    // The length of the recorded command stream serves as the witness: if it is the same after the
    // calls, no barrier or copy was recorded.
    const std::size_t words = processor_->GetDeferredCommandList().stream().size();
    EXPECT_FALSE(cache().InitializeTraceSubmitDownloads());
    cache().RestoreEdramSnapshot(snapshot.data());
    EXPECT_EQ(processor_->GetDeferredCommandList().stream().size(), words);
    // The pool is still null, so the refusal comes before any upload memory is set up.
    EXPECT_EQ(cache().edram_snapshot_restore_pool(), nullptr);
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
  // The trace itself must still be written and parse correctly; TraceSnapshot checks that, and
  // only the snapshot record is missing.
  EXPECT_TRUE(StartTrace(folder_ / "scaled.qtr").empty());

  // Back at scale 1, where a restore is allowed, so the refusal below can only come from the null
  // pointer.
  ASSERT_TRUE(Make("rov"));
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(false));
    LogCapture log;
    const std::size_t words = processor_->GetDeferredCommandList().stream().size();
    cache().RestoreEdramSnapshot(nullptr);
    EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache: No EDRAM snapshot to restore"),
              1);
    EXPECT_EQ(processor_->GetDeferredCommandList().stream().size(), words);
    // Completing without a submitted download writes nothing.
    cache().InitializeTraceCompleteDownloads();
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
}

TEST_F(D3D12EdramSnapshotTest, AFailedDownloadBufferLeavesTheTraceWithoutSnapshot) {
  ASSERT_TRUE(Make("rov"));
  LogCapture log;
  // The second argument is the ordinal of the call that fails, counted from the device's creation.
  // With 12 calls made so far, 13 is passed and the next creation fails, which during a trace
  // start is the download buffer.
  device_->FailCall("CreateCommittedResource", device_->uses("CreateCommittedResource") + 1,
                    E_OUTOFMEMORY);
  EXPECT_TRUE(StartTrace(folder_ / "failed.qtr").empty());
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "D3D12RenderTargetCache: Failed to create a EDRAM snapshot download buffer"),
            1);
}

TEST_F(D3D12EdramSnapshotTest, HostPathDumpsTargetsBeforeTheDownload) {
  ASSERT_TRUE(Make());
  // No target owns any tile: the buffer is the EDRAM (zeros here).
  EXPECT_EQ(CountDifferences(StartTrace(folder_ / "empty.qtr"),
                             std::vector<std::uint8_t>(kEdramBytes, 0)),
            0u);
  const std::vector<std::uint8_t> snapshot = RandomSnapshot(3);
  Gpu([&] {
    processor_->RestoreEdramSnapshot(snapshot.data());
    // One k_32_FLOAT target 1280 samples wide owns all of EDRAM.
    ASSERT_EQ(cache().render_targets().size(), 1u);
    // Copied by value, as the same key is compared with every ownership range below.
    const RenderTargetCache::RenderTargetKey key = cache().render_targets().begin()->first;
    EXPECT_EQ(key.base_tiles, 0u);
    // A 32bpp tile is 80 samples wide, so 1280 samples make 16 tiles.
    EXPECT_EQ(key.pitch_tiles_at_32bpp, 16u);
    EXPECT_EQ(key.msaa_samples, 0u);
    EXPECT_FALSE(key.is_depth);
    EXPECT_EQ(key.resource_format, 14u);
    for (const auto& range : cache().ownership_ranges()) EXPECT_EQ(range.second.owner, key);
    const auto* target =
        static_cast<const D3D12RenderTarget*>(cache().render_targets().begin()->second);
    // The target is left as the destination of the upload, so the first later use, such as the
    // dump, needs a barrier from this state.
    EXPECT_EQ(target->resource_state(), D3D12_RESOURCE_STATE_COPY_DEST);
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
  // A failed dump pipeline: the trace start says so and writes no
  // snapshot; the failure is kept, so the next start fails without trying
  // again, and the download buffer stays for it.
  LogCapture log;
  const std::uint32_t creations = device_->uses("CreateCommittedResource");
  const std::uint32_t pipelines = device_->uses("CreateComputePipelineState");
  device_->FailCall("CreateComputePipelineState", pipelines + 1, E_OUTOFMEMORY);
  EXPECT_TRUE(StartTrace(folder_ / "owned.qtr").empty());
  // Checked before the second start, because the capture keeps counting over the rest of the test.
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "D3D12RenderTargetCache: Failed to create a render target dumping pipeline "
                      "for 1-sample render targets with format k_32_FLOAT"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "D3D12RenderTargetCache: Failed to dump host render targets for trace"),
            1);
  EXPECT_TRUE(StartTrace(folder_ / "owned_again.qtr").empty());
  // Both counts cover the two starts together: one download buffer shared by them, and one
  // pipeline attempt whose failure is remembered.
  EXPECT_EQ(device_->uses("CreateCommittedResource"), creations + 1);
  EXPECT_EQ(device_->uses("CreateComputePipelineState"), pipelines + 1);
}

TEST_F(D3D12EdramSnapshotTest, HostPathTraceStartDumpsTheOwnerThenDownloads) {
  ASSERT_TRUE(Make());
  const std::vector<std::uint8_t> snapshot = RandomSnapshot(4);
  Gpu([&] {
    processor_->RestoreEdramSnapshot(snapshot.data());
    ASSERT_EQ(cache().render_targets().size(), 1u);
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
  // Taken after the restore, so only pipelines made by the trace start are counted.
  const std::uint32_t pipelines = device_->uses("CreateComputePipelineState");
  auto* list = static_cast<FakeD3D12CommandList*>(processor_->command_list());
  // The restore recorded copies on the same list; clearing them keeps the search below to calls
  // made by the trace start.
  list->ClearCalls();
  // The fake runs no compute work: the buffer's zeros come back, after the
  // dump of the one target owning all 2048 tiles, dumped as one row.
  EXPECT_EQ(CountDifferences(StartTrace(folder_ / "owned.qtr"),
                             std::vector<std::uint8_t>(kEdramBytes, 0)),
            0u);
  EXPECT_EQ(device_->uses("CreateComputePipelineState"), pipelines + 1);
  std::vector<std::vector<std::uint64_t>> dispatches;
  // Each index ends at the last call of its kind. If no CopyBufferRegion was recorded, copy_at
  // stays 0 and the final comparison fails, so a missing copy cannot pass as correct order.
  std::size_t dispatch_at = 0, copy_at = 0;
  for (std::size_t i = 0; i < list->calls().size(); ++i) {
    const FakeD3D12Call& call = list->calls()[i];
    if (call.name == "Dispatch") {
      dispatches.push_back(call.args);
      dispatch_at = i;
    }
    if (call.name == "CopyBufferRegion") copy_at = i;
  }
  // Two groups per 32bpp tile.
  ASSERT_EQ(dispatches.size(), 1u);
  EXPECT_EQ(dispatches[0], (std::vector<std::uint64_t>{2 * 2048, 1, 1}));
  // The download reads the EDRAM buffer, so a copy ahead of the dump would save the contents from
  // before the target was written back.
  EXPECT_LT(dispatch_at, copy_at);
}

// Shaders reach these views by fixed index, so each slot must hold exactly the expected resource,
// kind, format and size. One wrong entry would make a shader read other data without an error from
// the API.
TEST_F(D3D12EdramSnapshotTest, BindlessSlotsHoldTheSharedMemoryAndEdramViews) {
  // Held here for the whole test, unlike the settings inside Make, which end when it returns.
  ScopedSetting bindless("d3d12_bindless", "true");
  ASSERT_TRUE(Make());
  Gpu([&] {
    ASSERT_TRUE(processor_->bindless_resources_used());
    auto* heap = static_cast<FakeD3D12DescriptorHeap*>(processor_->view_bindless_heap());
    ASSERT_NE(heap, nullptr);
    using View = D3D12CommandProcessor::SystemBindlessView;
    ID3D12Resource* shared_memory = processor_->shared_memory()->GetBuffer();
    ID3D12Resource* edram = cache().edram_buffer();
    // 512 MiB in 32-bit words: 536,870,912 bytes >> 2 is 134,217,728.
    const std::uint64_t shared_memory_words = std::uint64_t(512) << 20 >> 2;
    // 2,621,440 words. Views count elements of their own format, so the 64-bit views have
    // 1,310,720 elements and the 128-bit views 655,360, all covering the same bytes.
    const std::uint64_t edram_words = kEdramBytes >> 2;
    struct Row {
      View view;
      ID3D12Resource* resource;
      bool uav;
      DXGI_FORMAT format;
      std::uint64_t elements;
    };
    const Row rows[] = {
        {View::kSharedMemoryRawSRV, shared_memory, false, DXGI_FORMAT_R32_TYPELESS,
         shared_memory_words},
        {View::kSharedMemoryRawUAV, shared_memory, true, DXGI_FORMAT_R32_TYPELESS,
         shared_memory_words},
        {View::kSharedMemoryR32UintSRV, shared_memory, false, DXGI_FORMAT_R32_UINT,
         shared_memory_words},
        {View::kSharedMemoryR32G32UintSRV, shared_memory, false, DXGI_FORMAT_R32G32_UINT,
         shared_memory_words / 2},
        {View::kSharedMemoryR32G32B32A32UintSRV, shared_memory, false,
         DXGI_FORMAT_R32G32B32A32_UINT, shared_memory_words / 4},
        {View::kSharedMemoryR32UintUAV, shared_memory, true, DXGI_FORMAT_R32_UINT,
         shared_memory_words},
        {View::kSharedMemoryR32G32UintUAV, shared_memory, true, DXGI_FORMAT_R32G32_UINT,
         shared_memory_words / 2},
        {View::kSharedMemoryR32G32B32A32UintUAV, shared_memory, true,
         DXGI_FORMAT_R32G32B32A32_UINT, shared_memory_words / 4},
        {View::kEdramRawSRV, edram, false, DXGI_FORMAT_R32_TYPELESS, edram_words},
        {View::kEdramR32UintSRV, edram, false, DXGI_FORMAT_R32_UINT, edram_words},
        {View::kEdramR32G32UintSRV, edram, false, DXGI_FORMAT_R32G32_UINT, edram_words / 2},
        {View::kEdramR32G32B32A32UintSRV, edram, false, DXGI_FORMAT_R32G32B32A32_UINT,
         edram_words / 4},
        {View::kEdramRawUAV, edram, true, DXGI_FORMAT_R32_TYPELESS, edram_words},
        {View::kEdramR32UintUAV, edram, true, DXGI_FORMAT_R32_UINT, edram_words},
        {View::kEdramR32G32UintUAV, edram, true, DXGI_FORMAT_R32G32_UINT, edram_words / 2},
        {View::kEdramR32G32B32A32UintUAV, edram, true, DXGI_FORMAT_R32G32B32A32_UINT,
         edram_words / 4},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(std::uint32_t(row.view));
      // The enum value is used directly as the index into the heap, so reordering the enum moves
      // the views.
      const FakeD3D12Descriptor& slot = heap->slot(std::uint32_t(row.view));
      // Fatal, because the kind decides which of the two descriptions below is meaningful.
      ASSERT_EQ(slot.kind, row.uav ? FakeD3D12DescriptorKind::kUnorderedAccessView
                                   : FakeD3D12DescriptorKind::kShaderResourceView);
      EXPECT_EQ(slot.resource, row.resource);
      // Direct3D 12 pairs raw buffer views with the R32_TYPELESS format and the RAW flag; typed
      // views must not carry that flag.
      const bool raw = row.format == DXGI_FORMAT_R32_TYPELESS;
      if (row.uav) {
        EXPECT_EQ(slot.unordered_access.Format, row.format);
        EXPECT_EQ(slot.unordered_access.Buffer.NumElements, row.elements);
        EXPECT_EQ(slot.unordered_access.Buffer.Flags,
                  raw ? D3D12_BUFFER_UAV_FLAG_RAW : D3D12_BUFFER_UAV_FLAG_NONE);
      } else {
        EXPECT_EQ(slot.shader_resource.Format, row.format);
        EXPECT_EQ(slot.shader_resource.Buffer.NumElements, row.elements);
        EXPECT_EQ(slot.shader_resource.Buffer.Flags,
                  raw ? D3D12_BUFFER_SRV_FLAG_RAW : D3D12_BUFFER_SRV_FLAG_NONE);
      }
    }
  });
}

class D3D12EdramSnapshotVkd3dTest : public D3D12Test {};

// Checks the upload layout on a real implementation, which the fake device cannot do for textures:
// every tile of the snapshot must land at its place in the host target. The texture is copied to a
// readback buffer and compared row by row.
TEST_F(D3D12EdramSnapshotVkd3dTest, HostRestoreFillsTheWholeEdramTarget) {
  LogCapture log;
  // The backend takes the provider from the base fixture for the length of the test; the last line
  // gives it back.
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  const std::vector<std::uint8_t> snapshot = RandomSnapshot(4);
  backend->OnGpuThread([&] {
    D3D12RenderTargetCache& rt = *processor.render_target_cache();
    ASSERT_EQ(rt.GetPath(), RenderTargetCache::Path::kHostRenderTargets);
    processor.RestoreEdramSnapshot(snapshot.data());
    ASSERT_EQ(rt.render_targets().size(), 1u);
    auto& target = *static_cast<D3D12RenderTarget*>(rt.render_targets().begin()->second);
    D3D12_RESOURCE_DESC desc;
    target.resource()->GetDesc(&desc);
    ASSERT_EQ(desc.Width, 1280u);
    // 2048 tiles at 16 per row make 128 tile rows, and each is 16 sample rows high: 128 * 16 =
    // 2048.
    ASSERT_EQ(desc.Height, 2048u);
    ID3D12Device* device = processor.GetD3D12Provider()->GetDevice();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
    UINT row_count;
    UINT64 row_size, total;
    // The device decides the offset, row pitch and total size of the linear copy. The pitch may be
    // padded for alignment, so the comparison below uses it rather than assuming 1280 * 4 bytes.
    device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, &row_count, &row_size, &total);
    ID3D12Resource* readback = nullptr;
    D3D12_HEAP_PROPERTIES heap = {};
    // Resources on a readback heap have to be created as copy destinations and stay so, hence the
    // initial state below and no barrier for this buffer.
    heap.Type = D3D12_HEAP_TYPE_READBACK;
    D3D12_RESOURCE_DESC buffer_desc = {};
    buffer_desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    buffer_desc.Width = total;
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
    processor.PushTransitionBarrier(target.resource(),
                                    target.SetResourceState(D3D12_RESOURCE_STATE_COPY_SOURCE),
                                    D3D12_RESOURCE_STATE_COPY_SOURCE);
    // Pushed barriers are only queued; they must be in the command stream ahead of the copy, or
    // the texture would be read in the wrong state.
    processor.SubmitBarriers();
    // The command is written into the deferred stream, and the returned pointer is its argument
    // block. It must be filled in before EndSubmission, when the stream is played back, and before
    // another command is written.
    auto* copy = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
        processor.GetDeferredCommandList().WriteCommand(
            DeferredCommandList::Command::kCopyTextureRegion,
            sizeof(DeferredCommandList::CopyTextureRegionArguments)));
    copy->destination.pResource = readback;
    copy->destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    copy->destination.PlacedFootprint = footprint;
    copy->source.pResource = target.resource();
    copy->source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    ASSERT_TRUE(processor.EndSubmission(false));
    // Waits for the copy to finish; mapping the buffer earlier could show bytes the GPU has not
    // written yet.
    processor.CheckSubmissionFence(processor.GetCurrentSubmission());

    void* mapping = nullptr;
    ASSERT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
    // Tile (row i, column t) of 16 per row, sample row j, at texel row
    // i * 16 + j, column t * 80.
    const auto* texels = static_cast<const std::uint8_t*>(mapping);
    std::size_t wrong = 0;
    for (std::uint32_t tile = 0; tile < 2048; ++tile) {
      for (std::uint32_t j = 0; j < 16; ++j) {
        // For tile 17 and row 3 the texel row is 16 + 3 = 19, and the byte column is 1 * 320,
        // texel 80. In the snapshot the same row starts at 17 * 5120 + 3 * 320 = 88000, as tiles
        // are stored one after another there.
        const std::uint8_t* got = texels + footprint.Offset +
                                  std::uint64_t((tile / 16) * 16 + j) * footprint.Footprint.RowPitch +
                                  (tile % 16) * 320;
        // Compares one tile row, 80 texels of 4 bytes. As in CountDifferences, every bad row is
        // counted but only the first four are printed.
        if (std::memcmp(got, snapshot.data() + tile * 5120 + j * 320, 320) && wrong++ < 4) {
          ADD_FAILURE() << "tile " << tile << " row " << j;
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
    readback->Unmap(0, nullptr);
    // The buffer is held by a plain pointer, so its reference has to be dropped by hand, after the
    // submission using it has completed.
    readback->Release();
  });
  // Matching bytes are not enough: an error logged by the cache at any point since the start also
  // fails the test.
  EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache"), 0);
  // Shuts the backend down and returns the provider to the base fixture, which owned it before the
  // test.
  provider_ = backend->Shutdown();
}

}  // namespace
}  // namespace qel::test
