// The Direct3D 12 GPU copy of guest memory: its buffer (tiled or committed)
// and views over the recording fake device, its tile heaps, barriers and
// trace downloads there, and guest bytes uploaded and read back on vkd3d.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/shared_memory.h"
#include "qel/core/cvar.h"
#include "qel/memory/xmemory.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_command_list.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::d3d12::D3D12SharedMemory;
using graphics::d3d12::DeferredCommandList;

// 512 MiB, the width every buffer here must report. The view tests shift it right by the log2 of
// the element size to get the expected element counts.
constexpr std::uint64_t kBufferSize = 0x20000000;

// A second shared memory over the processor's, with the base's calls open.
class OpenSharedMemory : public D3D12SharedMemory {
 public:
  // Takes guest memory and the trace writer from the processor, so it reads the same guest bytes
  // as the processor's own shared memory but has its own buffer and state. Nothing is created
  // until Initialize is called, which lets a test arm a failure between the two.
  explicit OpenSharedMemory(D3D12BackendCommandProcessor& processor)
      : D3D12SharedMemory(processor, processor.guest_memory(), processor.trace_writer()) {}
  using D3D12SharedMemory::AllocateSparseHostGpuMemoryRange;
  using D3D12SharedMemory::UploadRanges;
};

// Guest bytes that differ from page to page and from byte to byte.
std::uint8_t Pattern(std::uint32_t address) {
  // The sum is cut to 8 bits. 31 is odd, so 256 neighbouring addresses give 256 different bytes,
  // and the page number keeps one page from looking like the next. Address 0x10000 gives 0x00 ^
  // 0x10 ^ 0x5A = 0x4A, and 0x10001 gives 0x1F ^ 0x10 ^ 0x5A = 0x55.
  return std::uint8_t((address * 31u) ^ (address >> 12) ^ 0x5A);
}
// Writes through the host pointer of guest physical memory. Tests fill a range before they request
// or upload it, so that the upload picks up these bytes.
void FillGuest(memory::Memory& memory, std::uint32_t start, std::uint32_t length) {
  std::uint8_t* bytes = memory.TranslatePhysical(start);
  for (std::uint32_t i = 0; i < length; ++i) bytes[i] = Pattern(start + i);
}
// `bytes` must already point at the copy of guest address `start`; `start` itself only seeds the
// pattern. This lets the same check work on the full buffer, where callers add the offset, and on
// packed downloads. Each mismatch adds 1, and a zero length gives 0.
std::uint32_t CountWrong(const std::uint8_t* bytes, std::uint32_t start, std::uint32_t length) {
  std::uint32_t wrong = 0;
  for (std::uint32_t i = 0; i < length; ++i) wrong += bytes[i] != Pattern(start + i);
  return wrong;
}

// Runs the backend over the fake device. A test has to call Make before anything else, as the
// pointers below are null until then.
class D3D12SharedMemoryTest : public ::testing::Test {
 protected:
  // Drops the backend at the end of the test body, not with the fixture object. The borrowed
  // pointers dangle from here on.
  void TearDown() override { backend_.reset(); }

  // May be called several times in one test, as the table tests do for each row. The old backend
  // goes first, so two are not alive at once, and pointers taken from it must not be used
  // afterwards.
  bool Make(const FakeD3D12DeviceCaps& caps = {}, FakeD3D12Tools tools = FakeD3D12Tools::kNone) {
    backend_.reset();
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps, 0x10DE, tools);
    // Borrowed pointers, kept so that tests can inspect the fake device and queue and make calls
    // fail after the provider has moved into the backend.
    device_ = fake.device;
    queue_ = fake.queue;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    processor_ = &backend_->processor();
    // Callers assert on this result, so a backend that did not come up stops the test before
    // processor_ is used.
    return backend_->ok();
  }
  // The lambdas capture locals by reference, so this relies on the work being done when the call
  // returns. An ASSERT inside a lambda leaves just that lambda; the test body after it still runs.
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  FakeD3D12CommandList* command_list() const {
    // The downcast holds because Make builds the backend on the fake provider, whose device hands
    // out fake lists.
    return static_cast<FakeD3D12CommandList*>(processor_->command_list());
  }
  // The results point into the list's own record, so use them before ClearCalls or further
  // recording. The record spans submissions unless a test clears it.
  std::vector<const FakeD3D12Call*> ListCalls(const std::string& name) const {
    std::vector<const FakeD3D12Call*> found;
    for (const FakeD3D12Call& call : command_list()->calls()) {
      if (call.name == name) found.push_back(&call);
    }
    return found;
  }
  // The barriers the list got on `resource`, in order.
  std::vector<D3D12_RESOURCE_BARRIER> BarriersOn(ID3D12Resource* resource) const {
    std::vector<D3D12_RESOURCE_BARRIER> found;
    for (const FakeD3D12Call& call : command_list()->calls()) {
      if (call.name != "ResourceBarrier") continue;
      // One ResourceBarrier call can carry several barriers: args[0] is their number, and the
      // structures lie back to back in the call's data, so barrier i starts at i *
      // sizeof(D3D12_RESOURCE_BARRIER).
      for (std::uint64_t i = 0; i < call.args[0]; ++i) {
        const auto barrier =
            call.DataAt<D3D12_RESOURCE_BARRIER>(i * sizeof(D3D12_RESOURCE_BARRIER));
        // The barrier structure holds a union, so its type decides which member names the
        // resource.
        ID3D12Resource* on = barrier.Type == D3D12_RESOURCE_BARRIER_TYPE_UAV
                                 ? barrier.UAV.pResource
                                 : barrier.Transition.pResource;
        if (on == resource) found.push_back(barrier);
      }
    }
    return found;
  }
  // Finds the fake by comparing interface pointers with what the device made, in place of a blind
  // cast. A null or foreign resource gives null, which callers that must have it assert on.
  FakeD3D12Resource* FakeOf(ID3D12Resource* resource) const {
    for (FakeD3D12Resource* made : device_->resources()) {
      if (static_cast<ID3D12Resource*>(made) == resource) return made;
    }
    return nullptr;
  }

  // Owns the whole chain; the three pointers below borrow from it and are set again by each Make.
  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
  FakeD3D12CommandQueue* queue_ = nullptr;
};

TEST(D3D12SharedMemorySetting, TiledSettingReadsItsTextFormsAndNeedsARestart) {
  const std::vector<std::string> restart =
      cvar::ListFlagsByLifecycle(cvar::Lifecycle::kRequiresRestart);
  // The choice between a tiled and a committed buffer is made while the backend is built, so a
  // change to the setting has to be listed as needing a restart.
  EXPECT_NE(std::find(restart.begin(), restart.end(), "d3d12_tiled_shared_memory"),
            restart.end());
  // Checks the default, so it has to run before the loop starts to override the setting.
  EXPECT_EQ(cvar::GetFlagByName("d3d12_tiled_shared_memory"), "true");
  struct Row {
    const char* text;
    const char* stored;
  };
  const Row rows[] = {{"1", "true"}, {"yes", "true"}, {"false", "false"}, {"0", "false"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ScopedSetting setting("d3d12_tiled_shared_memory", row.text);
    // Reads back the normalised text, not what was typed: "1" and "yes" are both stored as "true".
    // The scoped setting ends with the row, so rows do not affect each other.
    EXPECT_EQ(cvar::GetFlagByName("d3d12_tiled_shared_memory"), row.stored);
  }
}

TEST_F(D3D12SharedMemoryTest, BufferIsTiledOnlyWhereDeviceSettingAndDebuggerAllow) {
  // The first row meets all three conditions, and each later row breaks exactly one, so a wrong
  // result points at the condition that was missed.
  struct Row {
    const char* name;
    std::uint32_t tier;
    const char* setting;
    FakeD3D12Tools tools;
    bool tiled;
    bool debugger_line;
  };
  const Row rows[] = {
      {"tier 1", 1, "true", FakeD3D12Tools::kNone, true, false},
      {"no tiles", 0, "true", FakeD3D12Tools::kNone, false, false},
      {"setting off", 1, "false", FakeD3D12Tools::kNone, false, false},
      {"debugger attached", 1, "true", FakeD3D12Tools::kPresent, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The setting and the log capture must be in place before Make, because building the backend
    // is what reads the setting and writes the lines checked below.
    ScopedSetting tiled_setting("d3d12_tiled_shared_memory", row.setting);
    LogCapture log;
    FakeD3D12DeviceCaps caps;
    caps.tiled_resources_tier = row.tier;
    ASSERT_TRUE(Make(caps, row.tools));
    Gpu([&] {
      D3D12SharedMemory& shared_memory = *processor_->shared_memory();
      EXPECT_EQ(shared_memory.is_tiled(), row.tiled);
      FakeD3D12Resource* buffer = FakeOf(shared_memory.GetBuffer());
      ASSERT_NE(buffer, nullptr);
      D3D12_RESOURCE_DESC desc;
      buffer->GetDesc(&desc);
      EXPECT_EQ(desc.Dimension, D3D12_RESOURCE_DIMENSION_BUFFER);
      EXPECT_EQ(desc.Width, kBufferSize);
      EXPECT_EQ(desc.Flags, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
      EXPECT_EQ(shared_memory.GetGpuAddress(), buffer->GetGPUVirtualAddress());
      // The buffer starts as a copy destination, so a first upload needs no transition. The
      // barrier tests below count from this state.
      EXPECT_EQ(shared_memory.buffer_state(), D3D12_RESOURCE_STATE_COPY_DEST);
      // Make gives each row a new device, so the count starts at zero and covers this backend
      // alone.
      EXPECT_EQ(device_->uses("CreateReservedResource"), row.tiled ? 1u : 0u);
    });
    // Expected for every row without tiles, whatever the cause. The debugger row therefore logs
    // this line and the one below.
    EXPECT_EQ(log.Contains("Direct3D 12 tiled resources are not used for shared memory "
                           "emulation - video memory usage may increase significantly because "
                           "a full 512 MB buffer will be created"),
              !row.tiled);
    EXPECT_EQ(log.Contains("This is caused by PIX being attached, which doesn't support tiled "
                           "resources yet."),
              row.debugger_line);
  }
}

TEST_F(D3D12SharedMemoryTest, SparseAllocationBacksItsTilesWithOneHeap) {
  FakeD3D12DeviceCaps caps;
  caps.tiled_resources_tier = 1;
  ASSERT_TRUE(Make(caps));
  Gpu([&] {
    // A second instance is needed to reach the allocation call, which the base class does not
    // expose. The processor's own shared memory uses the same device and queue, so the counts
    // below are taken as baselines and compared as differences.
    OpenSharedMemory shared_memory(*processor_);
    ASSERT_TRUE(shared_memory.Initialize());
    ASSERT_TRUE(shared_memory.is_tiled());
    const std::size_t heaps_before = device_->tile_heaps().size();
    const std::size_t mappings_before = queue_->tile_mappings().size();
    // An empty submission clears the flag for queue work since the last signal. When the flag is
    // true further down, the allocation must have set it.
    ASSERT_TRUE(processor_->BeginSubmission(false));
    ASSERT_TRUE(processor_->EndSubmission(false));
    ASSERT_FALSE(processor_->queue_operations_since_submission_signal());

    // Nothing to back: no heap, no mapping, no queue work.
    EXPECT_TRUE(shared_memory.AllocateSparseHostGpuMemoryRange(5, 0));
    EXPECT_EQ(device_->tile_heaps().size(), heaps_before);
    EXPECT_EQ(queue_->tile_mappings().size(), mappings_before);
    EXPECT_FALSE(processor_->queue_operations_since_submission_signal());

    // Units 2..4 of 4 MiB: 12 MiB from byte 8 MiB, tiles 128..319.
    ASSERT_TRUE(shared_memory.AllocateSparseHostGpuMemoryRange(2, 3));
    ASSERT_EQ(device_->tile_heaps().size(), heaps_before + 1);
    const D3D12_HEAP_DESC& heap = device_->tile_heaps().back()->desc();
    EXPECT_EQ(heap.SizeInBytes, 12u << 20);
    EXPECT_EQ(heap.Properties.Type, D3D12_HEAP_TYPE_DEFAULT);
    // Denying both kinds of texture leaves a heap for buffers. The mask ignores any other flag the
    // heap may carry.
    EXPECT_EQ(heap.Flags & (D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES |
                            D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES),
              D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES | D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES);
    EXPECT_EQ(shared_memory.tile_heaps().size(), 1u);
    ASSERT_EQ(queue_->tile_mappings().size(), mappings_before + 1);
    const auto& mapping = queue_->tile_mappings().back();
    EXPECT_EQ(mapping.resource, shared_memory.GetBuffer());
    ASSERT_EQ(mapping.region_count, 1u);
    // A Direct3D 12 tile is 64 KiB, so a 4 MiB unit is 64 tiles: the start is 2 * 64 = 128 and the
    // count 3 * 64 = 192.
    EXPECT_EQ(mapping.region_starts[0].X, 128u);
    EXPECT_EQ(mapping.region_starts[0].Y, 0u);
    EXPECT_EQ(mapping.region_starts[0].Subresource, 0u);
    EXPECT_EQ(mapping.region_sizes[0].NumTiles, 192u);
    // Without a box the tiles are counted in a straight line from X, which is how a buffer is laid
    // out.
    EXPECT_FALSE(mapping.region_sizes[0].UseBox);
    ASSERT_EQ(mapping.range_count, 1u);
    EXPECT_EQ(mapping.range_flags[0], D3D12_TILE_RANGE_FLAG_NONE);
    // The heap was made for this range alone, so the mapping uses it from its first tile to its
    // last: 192 tiles of 64 KiB are the 12 MiB checked above.
    EXPECT_EQ(mapping.heap_range_offsets[0], 0u);
    EXPECT_EQ(mapping.range_tile_counts[0], 192u);
    // Tile mappings go straight to the queue and not through a command list, so the processor has
    // to note that the queue has work past its last signal.
    EXPECT_TRUE(processor_->queue_operations_since_submission_signal());

    // A heap the device refuses leaves the range unbacked.
    LogCapture log;
    // FailCall names the call by its running number, so uses + 1 means the next CreateHeap. Later
    // tests arm their failures in the same way.
    device_->FailCall("CreateHeap", device_->uses("CreateHeap") + 1, E_OUTOFMEMORY);
    EXPECT_FALSE(shared_memory.AllocateSparseHostGpuMemoryRange(7, 1));
    EXPECT_EQ(shared_memory.tile_heaps().size(), 1u);
    // The mapping count has not moved either: the heap comes first, and without it there is
    // nothing to map.
    EXPECT_EQ(queue_->tile_mappings().size(), mappings_before + 1);
    EXPECT_TRUE(log.Contains("Shared memory: Failed to create a tile heap"));
    // Outside the 512 MiB buffer: refused before any heap is made.
    EXPECT_FALSE(shared_memory.AllocateSparseHostGpuMemoryRange(127, 2));
    EXPECT_EQ(shared_memory.tile_heaps().size(), 1u);

    // The heaps go with the buffer.
    FakeD3D12Heap* made = device_->tile_heaps().back();
    made->AddRef();
    // Release returns the count that is left, so an AddRef and Release pair reads the count
    // without changing it. The device's own reference keeps the heap alive for the same reading
    // after Shutdown.
    const ULONG held = made->Release();
    shared_memory.Shutdown();
    made->AddRef();
    // One less than before: Shutdown gave up the single reference that the shared memory held.
    EXPECT_EQ(made->Release(), held - 1);
    EXPECT_EQ(shared_memory.GetBuffer(), nullptr);
    EXPECT_TRUE(shared_memory.tile_heaps().empty());
  });
}

TEST_F(D3D12SharedMemoryTest, RequestedRangesAreCopiedExactlyInPoolSizedPieces) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    D3D12SharedMemory& shared_memory = *processor_->shared_memory();
    const std::uint32_t page = std::uint32_t(1) << shared_memory.page_size_log2();
    // The rows do not overlap, so each range is still invalid when its turn comes. Starts and
    // lengths are whole pages, so rounding to pages cannot hide a copy that is too long. The copy
    // count is a lower bound, as the pool may split a range further.
    struct Row {
      const char* name;
      std::uint32_t start;
      std::uint32_t length;
      std::uint32_t min_copies;
    };
    const Row rows[] = {
        {"one page", 0x10000, page, 1},
        {"longer than a pool page", 0x400000, D3D12SharedMemory::kUploadPageSize + 37 * page, 2},
        {"three pool pages", 0x1000000, 3 * D3D12SharedMemory::kUploadPageSize, 3},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      FillGuest(processor_->guest_memory(), row.start, row.length);
      ASSERT_TRUE(processor_->BeginSubmission(false));
      // Commands go to a deferred list, and EndSubmission replays them onto the fake list. The
      // record is therefore cleared before the request and read after the submission ends.
      command_list()->ClearCalls();
      ASSERT_TRUE(shared_memory.RequestRange(row.start, row.length));
      ASSERT_TRUE(processor_->EndSubmission(false));

      // The copies cover the range once, end to end.
      const auto copies = ListCalls("CopyBufferRegion");
      ASSERT_GE(copies.size(), row.min_copies);
      std::uint64_t next = row.start;
      for (const FakeD3D12Call* copy : copies) {
        EXPECT_EQ(copy->args[0], std::uint64_t(reinterpret_cast<std::uintptr_t>(
                                     shared_memory.GetBuffer())));
        // args[1] is the destination offset and args[4] the byte count. Each copy must start where
        // the last one ended, so a gap, an overlap or a swapped order fails. For the first row,
        // `next` goes from 0x10000 to 0x11000 with a 4 KiB page.
        EXPECT_EQ(copy->args[1], next);
        next += copy->args[4];
      }
      EXPECT_EQ(next, std::uint64_t(row.start) + row.length);

      // And the queue ran them: the buffer holds the guest bytes there and
      // nothing around them.
      const std::uint8_t* bytes = FakeOf(shared_memory.GetBuffer())->memory();
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(CountWrong(bytes + row.start, row.start, row.length), 0u);
      EXPECT_EQ(bytes[row.start - 1], 0u);
      EXPECT_EQ(bytes[row.start + row.length], 0u);

      // Valid now: asking again uploads nothing.
      ASSERT_TRUE(processor_->BeginSubmission(false));
      command_list()->ClearCalls();
      ASSERT_TRUE(shared_memory.RequestRange(row.start, row.length));
      ASSERT_TRUE(processor_->EndSubmission(false));
      EXPECT_TRUE(ListCalls("CopyBufferRegion").empty());
    }
  });
}

TEST_F(D3D12SharedMemoryTest, UploadsBringTheBufferBackToCopyDestination) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    OpenSharedMemory shared_memory(*processor_);
    ASSERT_TRUE(shared_memory.Initialize());
    ASSERT_TRUE(processor_->BeginSubmission(false));
    // Flushes barriers already pending, so that the barrier count starts at zero and the stream
    // size is a true baseline for the empty upload.
    processor_->SubmitBarriers();
    const std::size_t words = processor_->GetDeferredCommandList().stream().size();

    // An empty list records nothing at all.
    EXPECT_TRUE(shared_memory.UploadRanges({}));
    EXPECT_EQ(processor_->pending_barrier_count(), 0u);
    // The stream size would also show a transition or a marker that was recorded for an empty
    // list.
    EXPECT_EQ(processor_->GetDeferredCommandList().stream().size(), words);

    // From a read state: one transition back, then the copy.
    shared_memory.TransitionToReadState();
    // Puts the transition to the read state into the stream now, so that the upload has to add its
    // own barrier back, ahead of its copy.
    processor_->SubmitBarriers();
    FillGuest(processor_->guest_memory(), 0x20000, 0x1000);
    // UploadRanges takes a first page and a page count, where RequestRange takes bytes. Page 0x20
    // of 4 KiB is address 0x20000, the 0x1000 bytes just filled.
    EXPECT_TRUE(shared_memory.UploadRanges({{0x20, 1}}));
    EXPECT_EQ(shared_memory.buffer_state(), D3D12_RESOURCE_STATE_COPY_DEST);
    ASSERT_TRUE(processor_->EndSubmission(false));
    // The list replays the whole submission: into the read state, back out.
    const auto barriers = BarriersOn(shared_memory.GetBuffer());
    ASSERT_EQ(barriers.size(), 2u);
    const D3D12_RESOURCE_STATES read = D3D12_RESOURCE_STATE_INDEX_BUFFER |
                                       D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE |
                                       D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
    EXPECT_EQ(barriers[0].Transition.StateBefore, D3D12_RESOURCE_STATE_COPY_DEST);
    EXPECT_EQ(barriers[0].Transition.StateAfter, read);
    EXPECT_EQ(barriers[1].Type, D3D12_RESOURCE_BARRIER_TYPE_TRANSITION);
    EXPECT_EQ(barriers[1].Transition.StateBefore, read);
    EXPECT_EQ(barriers[1].Transition.StateAfter, D3D12_RESOURCE_STATE_COPY_DEST);
    EXPECT_EQ(ListCalls("CopyBufferRegion").size(), 1u);
    EXPECT_EQ(CountWrong(FakeOf(shared_memory.GetBuffer())->memory() + 0x20000, 0x20000, 0x1000),
              0u);
  });
}

TEST_F(D3D12SharedMemoryTest, UnorderedAccessBarrierOnlyAfterPendingWrites) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    D3D12SharedMemory& shared_memory = *processor_->shared_memory();
    ASSERT_TRUE(processor_->BeginSubmission(false));
    // Starts from no pending barriers, so that each step's count is its own.
    processor_->SubmitBarriers();
    // `barriers` is how many barriers the step alone leaves pending, and `state` is the buffer
    // state after it.
    struct Step {
      const char* name;
      std::function<void()> act;
      std::size_t barriers;
      D3D12_RESOURCE_STATES state;
    };
    const D3D12_RESOURCE_STATES uav = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
    const D3D12_RESOURCE_STATES read = D3D12_RESOURCE_STATE_INDEX_BUFFER |
                                       D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE |
                                       D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
    // The order matters: each step starts from the state and the write mark that the one before it
    // left.
    const Step steps[] = {
        {"into UAV", [&] { shared_memory.TransitionToWriteState(); }, 1, uav},
        {"again, nothing written", [&] { shared_memory.TransitionToWriteState(); }, 0, uav},
        {"after writes",
         [&] {
           // The mark makes the next transition to the same state record a UAV barrier. That
           // barrier uses up the mark, which the following step proves by adding none.
           shared_memory.MarkPendingUAVWrites();
           shared_memory.TransitionToWriteState();
         },
         1, uav},
        {"writes ordered by that barrier", [&] { shared_memory.TransitionToWriteState(); }, 0,
         uav},
        {"writes then a new submission",
         [&] {
           shared_memory.MarkPendingUAVWrites();
           // Called on the shared memory directly, so the processor's submission stays open. It
           // drops the write mark, and so the transition after it adds no barrier.
           shared_memory.BeginSubmission();
           shared_memory.TransitionToWriteState();
         },
         0, uav},
        {"to read", [&] { shared_memory.TransitionToReadState(); }, 1, read},
        {"writes marked outside UAV",
         [&] {
           // The buffer is in the read state here, so the mark must not stick. If it did, one of
           // the next two steps, which go back to UAV and stay there, would show an extra barrier.
           shared_memory.MarkPendingUAVWrites();
           shared_memory.TransitionToReadState();
         },
         0, read},
        {"back to UAV ignores that mark", [&] { shared_memory.TransitionToWriteState(); }, 1,
         uav},
        {"then stays", [&] { shared_memory.TransitionToWriteState(); }, 0, uav},
        {"to copy source", [&] { shared_memory.TransitionToCopySourceState(); }, 1,
         D3D12_RESOURCE_STATE_COPY_SOURCE},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.act();
      EXPECT_EQ(processor_->pending_barrier_count(), step.barriers);
      EXPECT_EQ(shared_memory.buffer_state(), step.state);
      // Empties the pending barriers after the checks, so they do not count towards the next step.
      processor_->SubmitBarriers();
    }
    ASSERT_TRUE(processor_->EndSubmission(false));
    // What the list got, in order: the transitions and the one UAV barrier.
    std::vector<D3D12_RESOURCE_BARRIER_TYPE> types;
    for (const D3D12_RESOURCE_BARRIER& barrier : BarriersOn(shared_memory.GetBuffer())) {
      types.push_back(barrier.Type);
    }
    // Five in all, as the step counts add up: into UAV, the UAV barrier, to read, back to UAV, and
    // to copy source.
    const std::vector<D3D12_RESOURCE_BARRIER_TYPE> expected = {
        D3D12_RESOURCE_BARRIER_TYPE_TRANSITION, D3D12_RESOURCE_BARRIER_TYPE_UAV,
        D3D12_RESOURCE_BARRIER_TYPE_TRANSITION, D3D12_RESOURCE_BARRIER_TYPE_TRANSITION,
        D3D12_RESOURCE_BARRIER_TYPE_TRANSITION};
    EXPECT_EQ(types, expected);
  });
}

TEST_F(D3D12SharedMemoryTest, DescriptorWritesCopyTheViewOfTheElementSize) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    D3D12SharedMemory& shared_memory = *processor_->shared_memory();
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    // A single slot is enough, as it is cleared and written again for each case.
    heap_desc.NumDescriptors = 1;
    ID3D12DescriptorHeap* heap = nullptr;
    ASSERT_EQ(device_->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                            reinterpret_cast<void**>(&heap)),
              S_OK);
    D3D12_CPU_DESCRIPTOR_HANDLE handle;
    heap->GetCPUDescriptorHandleForHeapStart(&handle);
    // The fake's record behind the handle. Whatever is written through the handle can be read
    // here.
    FakeD3D12Descriptor* slot = device_->DescriptorAt(handle);
    ASSERT_NE(slot, nullptr);

    // `log2` is the log2 of the element size in bytes: 2, 3 and 4 mean 4, 8 and 16 bytes, for
    // example 0x20000000 >> 4 = 0x2000000 elements. Other sizes have no view.
    struct Row {
      std::uint32_t log2;
      bool written;
      DXGI_FORMAT format;
      std::uint64_t elements;
    };
    const Row rows[] = {
        {0, false, DXGI_FORMAT_UNKNOWN, 0},
        {1, false, DXGI_FORMAT_UNKNOWN, 0},
        {2, true, DXGI_FORMAT_R32_UINT, kBufferSize >> 2},
        {3, true, DXGI_FORMAT_R32G32_UINT, kBufferSize >> 3},
        {4, true, DXGI_FORMAT_R32G32B32A32_UINT, kBufferSize >> 4},
        {5, false, DXGI_FORMAT_UNKNOWN, 0},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.log2);
      *slot = {};
      // The slot was cleared just before, so finding kNone afterwards means that nothing was
      // written for an unsupported size.
      shared_memory.WriteUintPow2SRVDescriptor(handle, row.log2);
      ASSERT_EQ(slot->kind, row.written ? FakeD3D12DescriptorKind::kShaderResourceView
                                        : FakeD3D12DescriptorKind::kNone);
      if (row.written) {
        EXPECT_EQ(slot->resource, shared_memory.GetBuffer());
        EXPECT_EQ(slot->shader_resource.Format, row.format);
        EXPECT_EQ(slot->shader_resource.Buffer.NumElements, row.elements);
        EXPECT_EQ(slot->shader_resource.Buffer.FirstElement, 0u);
      }
      *slot = {};
      // The slot is cleared again first, so the shader resource view from above cannot pass for
      // this result.
      shared_memory.WriteUintPow2UAVDescriptor(handle, row.log2);
      ASSERT_EQ(slot->kind, row.written ? FakeD3D12DescriptorKind::kUnorderedAccessView
                                        : FakeD3D12DescriptorKind::kNone);
      if (row.written) {
        EXPECT_EQ(slot->unordered_access.Format, row.format);
        EXPECT_EQ(slot->unordered_access.Buffer.NumElements, row.elements);
      }
    }
    // The raw views: the whole buffer as 32-bit words.
    *slot = {};
    shared_memory.WriteRawSRVDescriptor(handle);
    ASSERT_EQ(slot->kind, FakeD3D12DescriptorKind::kShaderResourceView);
    // Direct3D 12 wants raw buffer views to be typeless 32-bit with the raw flag, so elements are
    // counted in words: 512 MiB / 4.
    EXPECT_EQ(slot->shader_resource.Format, DXGI_FORMAT_R32_TYPELESS);
    EXPECT_EQ(slot->shader_resource.Buffer.Flags, D3D12_BUFFER_SRV_FLAG_RAW);
    EXPECT_EQ(slot->shader_resource.Buffer.NumElements, kBufferSize >> 2);
    *slot = {};
    shared_memory.WriteRawUAVDescriptor(handle);
    ASSERT_EQ(slot->kind, FakeD3D12DescriptorKind::kUnorderedAccessView);
    EXPECT_EQ(slot->unordered_access.Buffer.Flags, D3D12_BUFFER_UAV_FLAG_RAW);
    EXPECT_EQ(slot->unordered_access.Buffer.NumElements, kBufferSize >> 2);
    heap->Release();
  });
}

TEST_F(D3D12SharedMemoryTest, TraceDownloadsGpuWrittenRangesBackToBack) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    D3D12SharedMemory& shared_memory = *processor_->shared_memory();
    const std::uint32_t page = std::uint32_t(1) << shared_memory.page_size_log2();

    // The GPU wrote nothing: no download.
    const std::size_t resources_before = device_->resources().size();
    EXPECT_FALSE(shared_memory.InitializeTraceSubmitDownloads());
    EXPECT_EQ(shared_memory.trace_download_buffer(), nullptr);
    EXPECT_EQ(device_->resources().size(), resources_before);

    // Two runs the GPU wrote, of a and b bytes, with the bytes it wrote.
    const std::uint32_t a_start = 4 * page, a_length = 2 * page;
    const std::uint32_t b_start = 20 * page, b_length = 3 * page;
    shared_memory.RangeWrittenByGpu(a_start, a_length);
    shared_memory.RangeWrittenByGpu(b_start, b_length);
    // RangeWrittenByGpu just marks the pages, so the test puts the bytes a shader would have
    // written into the buffer itself.
    std::uint8_t* gpu_bytes = FakeOf(shared_memory.GetBuffer())->Touch();
    for (std::uint32_t i = 0; i < a_length; ++i) gpu_bytes[a_start + i] = Pattern(a_start + i);
    for (std::uint32_t i = 0; i < b_length; ++i) gpu_bytes[b_start + i] = Pattern(b_start + i);

    // This time there is something to copy, so a submission has to be open to record the copies.
    ASSERT_TRUE(processor_->BeginSubmission(false));
    ASSERT_TRUE(shared_memory.InitializeTraceSubmitDownloads());
    EXPECT_EQ(shared_memory.buffer_state(), D3D12_RESOURCE_STATE_COPY_SOURCE);
    FakeD3D12Resource* download = FakeOf(shared_memory.trace_download_buffer());
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->size(), a_length + b_length);
    // The copies run when the submission ends, so the download can be read from here on.
    ASSERT_TRUE(processor_->EndSubmission(false));
    ASSERT_NE(download->memory(), nullptr);
    EXPECT_EQ(CountWrong(download->memory(), a_start, a_length), 0u);
    // The runs are packed without the gap: b starts right after a, at 0x2000 in a download of
    // 0x5000 bytes.
    EXPECT_EQ(CountWrong(download->memory() + a_length, b_start, b_length), 0u);

    shared_memory.InitializeTraceCompleteDownloads();
    EXPECT_EQ(shared_memory.trace_download_buffer(), nullptr);

    // A download buffer the device refuses: logged, nothing kept.
    LogCapture log;
    // The written ranges are still marked after the first download, so this call asks for the same
    // size again: 5 pages of 4 KiB, the 20 KB in the log line.
    device_->FailCall("CreateCommittedResource", device_->uses("CreateCommittedResource") + 1,
                      E_OUTOFMEMORY);
    EXPECT_FALSE(shared_memory.InitializeTraceSubmitDownloads());
    EXPECT_EQ(shared_memory.trace_download_buffer(), nullptr);
    EXPECT_TRUE(log.Contains("Shared memory: Failed to create a 20 KB GPU-written memory "
                             "download buffer for frame tracing"));
  });
}

TEST_F(D3D12SharedMemoryTest, EachFailedCreationLogsAndReleasesEverything) {
  // `tier` selects which kind of buffer Initialize tries to make, so that the armed call is one it
  // reaches.
  struct Row {
    const char* name;
    const char* call;
    std::uint32_t tier;
    const char* line;
  };
  const Row rows[] = {
      {"committed buffer", "CreateCommittedResource", 0,
       "Shared memory: Failed to create the 512 MB buffer"},
      {"tiled buffer", "CreateReservedResource", 1,
       "Shared memory: Failed to create the 512 MB tiled buffer"},
      {"view heap", "CreateDescriptorHeap", 0,
       "Shared memory: Failed to create the descriptor heap for buffer views"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeD3D12DeviceCaps caps;
    caps.tiled_resources_tier = row.tier;
    // The backend comes up without any failure. The failure is armed later and hits the second
    // shared memory, not the processor's own.
    ASSERT_TRUE(Make(caps));
    Gpu([&] {
      LogCapture log;
      // Resources from this index on were made by the second instance.
      const std::size_t resources_before = device_->resources().size();
      OpenSharedMemory shared_memory(*processor_);
      device_->FailCall(row.call, device_->uses(row.call) + 1, E_OUTOFMEMORY);
      EXPECT_FALSE(shared_memory.Initialize());
      EXPECT_TRUE(log.Contains(row.line));
      EXPECT_EQ(shared_memory.GetBuffer(), nullptr);
      EXPECT_EQ(shared_memory.upload_buffer_pool(), nullptr);
      // A buffer made before the failure is gone: only the device holds it.
      for (std::size_t i = resources_before; i < device_->resources().size(); ++i) {
        // One reference is the device's own. This matters most for the view heap row, where the
        // buffer already exists when the heap fails.
        EXPECT_EQ(device_->resources()[i]->references(), 1u);
      }
      // Shutting down again releases nothing more.
      shared_memory.Shutdown();
      EXPECT_EQ(shared_memory.GetBuffer(), nullptr);
    });
  }
}

// Adds nothing to D3D12Test but a suite name of its own. It uses provider_ from there and not the
// fake device.
class D3D12SharedMemoryVkd3dTest : public D3D12Test {};

TEST_F(D3D12SharedMemoryVkd3dTest, GuestBytesUploadedReadBackEqual) {
  LogCapture log;
  // The provider moves into the backend here and is handed back to the fixture at the end of the
  // test.
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  EXPECT_TRUE(log.Contains("Direct3D 12 tiled resources are not used for shared memory "
                           "emulation - video memory usage may increase significantly because "
                           "a full 512 MB buffer will be created"));
  D3D12BackendCommandProcessor& processor = backend->processor();
  backend->OnGpuThread([&] {
    D3D12SharedMemory& shared_memory = *processor.shared_memory();
    EXPECT_FALSE(shared_memory.is_tiled());
    const std::uint32_t page = std::uint32_t(1) << shared_memory.page_size_log2();
    struct Row {
      const char* name;
      std::uint32_t start;
      std::uint32_t length;
    };
    // Longer than a pool page, so copied in pieces; and one that starts in
    // the middle of a later page run.
    const Row rows[] = {
        {"across pool pages", 0x300000, D3D12SharedMemory::kUploadPageSize + 5 * page},
        {"single page", 0x1FFF0000, page},
    };
    // One readback buffer takes all rows packed back to back, so its size is the sum of their
    // lengths.
    std::uint32_t total = 0;
    for (const Row& row : rows) total += row.length;
    ID3D12Resource* readback = nullptr;
    D3D12_HEAP_PROPERTIES heap = {};
    // The CPU can read from a readback heap. Direct3D 12 wants its resources to be created as copy
    // destinations, hence the state passed below.
    heap.Type = D3D12_HEAP_TYPE_READBACK;
    D3D12_RESOURCE_DESC desc = {};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = total;
    // Direct3D 12 requires these fixed values for a buffer: height, depth, mip levels and sample
    // count of 1, and a row-major layout.
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.SampleDesc.Count = 1;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    ASSERT_EQ(processor.GetD3D12Provider()->GetDevice()->CreateCommittedResource(
                  &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                  __uuidof(ID3D12Resource), reinterpret_cast<void**>(&readback)),
              S_OK);

    ASSERT_TRUE(processor.BeginSubmission(false));
    for (const Row& row : rows) {
      FillGuest(processor.guest_memory(), row.start, row.length);
      ASSERT_TRUE(shared_memory.RequestRange(row.start, row.length)) << row.name;
    }
    // Comes after all the requests, since an upload needs the buffer as a copy destination and
    // would turn it back.
    shared_memory.TransitionToCopySourceState();
    // Writes the pending transition into the stream now. The copies below go into the stream
    // directly and would otherwise come before it.
    processor.SubmitBarriers();
    std::uint64_t offset = 0;
    for (const Row& row : rows) {
      // Reserves the command in the deferred list and fills in its arguments in place. The raw
      // resource pointers must stay valid until the submission has run.
      auto* arguments = static_cast<DeferredCommandList::CopyBufferRegionArguments*>(
          processor.GetDeferredCommandList().WriteCommand(
              DeferredCommandList::Command::kCopyBufferRegion,
              sizeof(DeferredCommandList::CopyBufferRegionArguments)));
      arguments->destination = readback;
      arguments->destination_offset = offset;
      arguments->source = shared_memory.GetBuffer();
      arguments->source_offset = row.start;
      arguments->byte_count = row.length;
      offset += row.length;
    }
    ASSERT_TRUE(processor.EndSubmission(false));
    // EndSubmission moves the current number on to the next submission. Waiting here completes the
    // one just ended: if that was 5, the current one is 6 and the completed one 5. Mapping earlier
    // could read bytes the GPU has not copied yet.
    processor.CheckSubmissionFence(processor.GetCurrentSubmission());
    ASSERT_EQ(processor.GetCompletedSubmission() + 1, processor.GetCurrentSubmission());

    void* mapping = nullptr;
    ASSERT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
    // Walks the rows in the order in which they were copied, so that the offsets match.
    offset = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(CountWrong(static_cast<const std::uint8_t*>(mapping) + offset, row.start,
                           row.length),
                0u);
      offset += row.length;
    }
    readback->Unmap(0, nullptr);
    readback->Release();
  });
  // Takes the provider back, so the base fixture has it again after the backend is gone.
  provider_ = backend->Shutdown();
}

}  // namespace
}  // namespace qel::test
