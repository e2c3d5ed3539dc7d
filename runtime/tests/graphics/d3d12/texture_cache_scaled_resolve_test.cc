// The Direct3D 12 texture cache's resolution-scaled resolve memory over the
// recording fake device with tiled resources (vkd3d has none, so every
// scale is 1x1 there): reserved buffers and tile heaps committed where
// ranges land, the one buffer a range is seen through with its aliasing
// barriers, the per-submission reset and the views of the current range;
// and the swap texture.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "texture_cache_test_util.h"
#include "qel/graphics/texture_format.h"
#include "qel_test/log_capture.h"

namespace qel::test {
namespace {

using graphics::TextureCache;
using graphics::d3d12::D3D12TextureCache;
using graphics::xenos::TextureFormat;

// Exercises the memory behind resolution-scaled resolves, where 512 MiB of guest memory grows by
// the product of the two scale factors. Committing a range creates the reserved buffers and tile
// heaps it needs. Making a range current then picks one buffer to see it through, and barriers,
// pending writes and views act on that choice. The owner of each gigabyte and the pending-write
// flag last until the cache begins another submission. The final test turns to the swap texture,
// which is requested through fetch constant 0.
constexpr std::uint64_t kGB = std::uint64_t(1) << 30;
constexpr std::uint32_t kGuestSize = 0x20000000;
constexpr std::uint32_t kNoOwner = D3D12TextureCache::kScaledResolveNoOwner;

// Fixture for a cache with a draw resolution scale. Its helpers let the tests name ranges in
// scaled bytes while the cache is called with guest addresses, and read back the buffers and
// barriers that result.
class D3D12TextureCacheScaledResolveTest : public D3D12TextureCacheTest {
 protected:
  bool MakeScaled(std::uint32_t x, std::uint32_t y) {
    FakeD3D12DeviceCaps caps;
    // Reserved resources need at least tier 1, so the capability is set before the device and
    // cache are made.
    caps.tiled_resources_tier = 1;
    return Make(caps, x, y);
  }
  // The unscaled range whose scaled copy starts at or after `scaled_first`
  // and ends at or before `scaled_end` at the cache's scale.
  std::pair<std::uint32_t, std::uint32_t> Unscaled(std::uint64_t scaled_first,
                                                   std::uint64_t scaled_end) const {
    const std::uint64_t area =
        std::uint64_t(cache().draw_resolution_scale_x()) * cache().draw_resolution_scale_y();
    // The start rounds up and the end rounds down, so the scaled copy never leaves the requested
    // window. At 3x3, 2.5 GB / 9 rounds up to 298261618, whose copy starts at 2684354562, two
    // bytes into the window; 3.5 GB / 9 rounds down to 417566264.
    const std::uint64_t start = (scaled_first + area - 1) / area;
    const std::uint64_t end = scaled_end / area;
    // The second value is a length, not an end address, to suit the cache's start and length
    // arguments.
    return {std::uint32_t(start), std::uint32_t(end - start)};
  }
  // Takes scaled bounds and passes the guest range inside them with an alignment of 4. The tests
  // commit the memory first, as this call is about choosing a buffer.
  bool MakeCurrent(std::uint64_t scaled_first, std::uint64_t scaled_end) {
    const auto range = Unscaled(scaled_first, scaled_end);
    return cache().MakeScaledResolveRangeCurrent(range.first, range.second, 4);
  }
  // Gives null for a buffer that does not exist yet, so tests can check for absence without
  // touching a missing entry.
  ID3D12Resource* Buffer(std::uint32_t index) const {
    const D3D12TextureCache::ScaledResolveBuffer* buffer = cache().scaled_resolve_buffer(index);
    return buffer ? buffer->resource : nullptr;
  }
  // Flushes the pending barriers first, otherwise they would not be in the command list yet. The
  // result holds everything recorded so far, which is why callers compare its size with an earlier
  // one.
  std::vector<D3D12_RESOURCE_BARRIER> Barriers() {
    processor_->SubmitBarriers();
    return RecordedBarriers(processor_->GetDeferredCommandList());
  }
  static std::uint32_t Count(const std::vector<D3D12_RESOURCE_BARRIER>& barriers,
                             D3D12_RESOURCE_BARRIER_TYPE type) {
    std::uint32_t count = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const D3D12_RESOURCE_BARRIER& barrier : barriers) count += barrier.Type == type;
    return count;
  }
};

// Commits the whole space at several scales and replays the expected tile mappings in order.
// Buffers start 1 GB apart and are up to 2 GB wide, so neighbours overlap and most heaps at 3x3
// are mapped twice.
TEST_F(D3D12TextureCacheScaledResolveTest, BuffersAndHeapsBackTheWholeScaledSpace) {
  struct Row {
    std::uint32_t x, y;
    // At 3x3 the space is 4.5 GB: buffers 0 to 2 cover 0-2, 1-3 and 2-4 GB, and buffer 3 covers
    // the last 1.5 GB from 3 GB. The other scales fit in one buffer.
    std::vector<std::uint64_t> buffer_widths;
  };
  const Row rows[] = {
      {2, 2, {2 * kGB}},
      {3, 3, {2 * kGB, 2 * kGB, 2 * kGB, 3 * kGB / 2}},
      {2, 1, {kGB}},
      {1, 3, {3 * kGB / 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.x) + "x" + std::to_string(row.y));
    ASSERT_TRUE(MakeScaled(row.x, row.y));
    Gpu([&] {
      const std::uint32_t area = row.x * row.y;
      // 512 MiB of guest memory is 32 heaps of 16 MiB, and each unit of scale area adds as many
      // again: 288 at 3x3.
      EXPECT_EQ(cache().scaled_resolve_heap_slot_count(), 32u * area);
      EXPECT_EQ(cache().scaled_resolve_heap_count(), 0u);
      EXPECT_EQ(Buffer(0), nullptr);
      // Counts taken before the commit let the checks below look at just the calls it makes.
      const std::size_t mappings_before = queue_->tile_mappings().size();
      const std::size_t heaps_before = device_->tile_heaps().size();
      EXPECT_FALSE(processor_->queue_operations_since_submission_signal());

      ASSERT_TRUE(cache().EnsureScaledResolveMemoryCommitted(0, kGuestSize, 4));
      // Tile mappings are updated on the queue rather than in a command list, so the processor has
      // to know that the queue was used since its last signal.
      EXPECT_TRUE(processor_->queue_operations_since_submission_signal());
      // Runs past the expected buffers on purpose, to show that the remaining indices stay empty.
      for (std::uint32_t i = 0; i < D3D12TextureCache::kScaledResolveBufferCount; ++i) {
        SCOPED_TRACE("buffer " + std::to_string(i));
        if (i >= row.buffer_widths.size()) {
          EXPECT_EQ(Buffer(i), nullptr);
          continue;
        }
        ASSERT_NE(Buffer(i), nullptr);
        const D3D12_RESOURCE_DESC desc = DescOf(Buffer(i));
        EXPECT_EQ(desc.Dimension, D3D12_RESOURCE_DIMENSION_BUFFER);
        EXPECT_EQ(desc.Width, row.buffer_widths[i]);
        // D3D12 requires this layout for buffers, reserved ones included.
        EXPECT_EQ(desc.Layout, D3D12_TEXTURE_LAYOUT_ROW_MAJOR);
        EXPECT_EQ(desc.Flags, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
        EXPECT_EQ(cache().scaled_resolve_buffer(i)->resource_state,
                  D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
      }
      // 16 MiB heaps over the whole space, each mapped into every buffer
      // that holds it.
      EXPECT_EQ(cache().scaled_resolve_heap_count(), 32u * area);
      ASSERT_EQ(device_->tile_heaps().size() - heaps_before, 32u * area);
      const D3D12_HEAP_DESC& heap = device_->tile_heaps()[heaps_before]->desc();
      EXPECT_EQ(heap.SizeInBytes, 16u << 20);
      EXPECT_EQ(heap.Properties.Type, D3D12_HEAP_TYPE_DEFAULT);
      // The two deny flags together restrict the heap to buffers, which devices of the lowest
      // resource heap tier require. The mask leaves other flags free.
      EXPECT_EQ(heap.Flags &
                    (D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES | D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES),
                D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES | D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES);
      // Space beyond the last buffer's first gigabyte still belongs to that buffer, so indices are
      // clamped to this one.
      const std::uint32_t last = std::uint32_t(row.buffer_widths.size() - 1);
      std::size_t mapping = mappings_before;
      std::vector<std::uint64_t> tiles_mapped(row.buffer_widths.size(), 0);
      for (std::uint32_t j = 0; j < 32 * area; ++j) {
        // 64 heaps of 16 MiB make one gigabyte.
        const std::uint32_t gigabyte = j / 64;
        // The buffer that starts at the heap's gigabyte comes first, then the one before it,
        // matching the order of the mapping calls. At 3x3, heap 200 lies in gigabyte 3 and goes to
        // buffers 3 and 2.
        std::vector<std::uint32_t> holders = {std::min(gigabyte, last)};
        // Skips a second holder that clamping makes equal to the first. At 3x3, gigabyte 4 gives
        // min(4, 3) = 3 and min(3, 3) = 3, so its heaps are mapped once.
        if (gigabyte >= 1 && std::min(gigabyte - 1, last) != holders[0]) {
          holders.push_back(std::min(gigabyte - 1, last));
        }
        for (std::uint32_t buffer : holders) {
          ASSERT_LT(mapping, queue_->tile_mappings().size()) << "heap " << j;
          const FakeD3D12CommandQueue::TileMappingCall& call = queue_->tile_mappings()[mapping++];
          EXPECT_EQ(call.resource, Buffer(buffer)) << "heap " << j;
          ASSERT_EQ(call.region_starts.size(), 1u);
          // A tile is 64 KiB, so a heap has 256 tiles and buffers start 16384 tiles apart. Heap
          // 200 begins at tile 51200, which is tile 2048 of buffer 3 and tile 18432 of buffer 2.
          EXPECT_EQ(call.region_starts[0].X, j * 256 - buffer * 16384) << "heap " << j;
          EXPECT_EQ(call.region_sizes[0].NumTiles, 256u);
          EXPECT_FALSE(call.region_sizes[0].UseBox);
          // One range of 256 tiles from offset 0 uses the whole heap.
          EXPECT_EQ(call.range_tile_counts, std::vector<std::uint32_t>{256});
          EXPECT_EQ(call.heap_range_offsets, std::vector<std::uint32_t>{0});
          tiles_mapped[buffer] += 256;
        }
      }
      // Every recorded call has been matched, so no extra mapping was made.
      EXPECT_EQ(mapping, queue_->tile_mappings().size());
      // Every tile of every buffer is backed.
      for (std::size_t i = 0; i < tiles_mapped.size(); ++i) {
        // Shifting by 16 turns 64 KiB tiles into bytes: buffer 3 at 3x3 has 96 heaps, 24576 tiles,
        // 1.5 GB.
        EXPECT_EQ(tiles_mapped[i] << 16, row.buffer_widths[i]) << "buffer " << i;
      }

      // Committing again makes nothing.
      const std::size_t resources = resource_count();
      ASSERT_TRUE(cache().EnsureScaledResolveMemoryCommitted(0x1000, 0x10000, 4));
      ASSERT_TRUE(cache().EnsureScaledResolveMemoryCommitted(0, kGuestSize, 4));
      EXPECT_EQ(resource_count(), resources);
      EXPECT_EQ(device_->tile_heaps().size() - heaps_before, 32u * area);
      EXPECT_EQ(mapping, queue_->tile_mappings().size());
    });
  }
}

// Checks that a commit creates just the buffers and heaps its range touches, and that empty ranges
// succeed while ranges outside guest memory fail.
TEST_F(D3D12TextureCacheScaledResolveTest, CommitsMakeOnlyWhatTheRangeNeeds) {
  ASSERT_TRUE(MakeScaled(3, 3));
  Gpu([&] {
    EXPECT_TRUE(cache().EnsureScaledResolveMemoryCommitted(0, 0, 4));
    EXPECT_EQ(cache().scaled_resolve_heap_count(), 0u);
    // Outside guest memory.
    EXPECT_FALSE(cache().EnsureScaledResolveMemoryCommitted(kGuestSize + 1, 16, 4));
    // The start is valid here, but the end lies 16 bytes past guest memory.
    EXPECT_FALSE(cache().EnsureScaledResolveMemoryCommitted(kGuestSize - 16, 32, 4));

    // One page in gigabyte 3: buffers 2 and 3 hold it, one heap backs it.
    const auto range = Unscaled(3 * kGB + 0x100000, 3 * kGB + 0x101000);
    // The 4 KiB scaled window shrinks to 454 guest bytes, whose copy falls entirely within heap
    // slot 192, the first of gigabyte 3.
    ASSERT_TRUE(cache().EnsureScaledResolveMemoryCommitted(range.first, range.second, 4));
    EXPECT_EQ(Buffer(0), nullptr);
    EXPECT_EQ(Buffer(1), nullptr);
    EXPECT_NE(Buffer(2), nullptr);
    EXPECT_NE(Buffer(3), nullptr);
    EXPECT_EQ(cache().scaled_resolve_heap_count(), 1u);
    // One heap, two mappings: both overlapping buffers must see the same memory, whichever is
    // later chosen to view it.
    ASSERT_EQ(queue_->tile_mappings().size(), 2u);
    EXPECT_EQ(queue_->tile_mappings()[0].resource, Buffer(3));
    EXPECT_EQ(queue_->tile_mappings()[1].resource, Buffer(2));

    // The last bytes of guest memory, rounded up to the alignment, stay
    // inside the space.
    ASSERT_TRUE(cache().EnsureScaledResolveMemoryCommitted(kGuestSize - 4, 4, 8));
    // Just the last of the 288 slots is added to the one already there.
    EXPECT_EQ(cache().scaled_resolve_heap_count(), 2u);
    EXPECT_NE(Buffer(3), nullptr);
    // The last half gigabyte starts at 4 GB, yet it belongs to buffer 3 and gets no buffer of its
    // own.
    EXPECT_EQ(Buffer(4), nullptr);
  });
}

// Makes each kind of creation fail once and checks that the commit reports it, logs one error and
// can be repeated with success.
TEST_F(D3D12TextureCacheScaledResolveTest, FailedCreationsFailTheCommit) {
  struct Row {
    const char* method;
    const char* line;
  };
  const Row rows[] = {
      {"CreateReservedResource",
       "D3D12TextureCache: Failed to create a 2 GB tiled buffer for draw resolution scaling"},
      {"CreateHeap", "D3D12TextureCache: Failed to create a scaled resolve tile heap"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    // The expected message names a 2 GB buffer, which is the width at this scale.
    ASSERT_TRUE(MakeScaled(2, 2));
    Gpu([&] {
      // Targets the next call of that method by number, so the retry, one call later, goes
      // through.
      device_->FailCall(row.method, device_->uses(row.method) + 1, E_OUTOFMEMORY);
      // Has to exist before the failing commit to catch its message.
      LogCapture log;
      EXPECT_FALSE(cache().EnsureScaledResolveMemoryCommitted(0, 0x10000, 4));
      EXPECT_EQ(log.Count(spdlog::level::err, row.line), 1);
      // Tried again once the device allows it.
      EXPECT_TRUE(cache().EnsureScaledResolveMemoryCommitted(0, 0x10000, 4));
      // The range is 64 KiB of guest memory, 256 KiB scaled, so one heap holds it; the failed
      // attempt must not be counted.
      EXPECT_EQ(cache().scaled_resolve_heap_count(), 1u);
    });
  }
}

// Follows the owner of each gigabyte as ranges are made current. A buffer must hold the whole
// range; among candidates one that already owns the gigabytes is preferred, and a change of owner
// costs an aliasing barrier.
TEST_F(D3D12TextureCacheScaledResolveTest, ARangeIsSeenThroughOneBufferOfItsGigabytes) {
  ASSERT_TRUE(MakeScaled(3, 3));
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(cache().EnsureScaledResolveMemoryCommitted(0, kGuestSize, 4));
    cache().BeginSubmission(processor_->GetCurrentSubmission());
    // Nothing current yet: no view, no barrier.
    std::size_t barriers = Barriers().size();

    // 2.5 GB to 3.5 GB: only buffer 2 (2-4 GB) holds both gigabytes.
    ASSERT_TRUE(MakeCurrent(5 * kGB / 2, 7 * kGB / 2));
    // Both gigabytes the range touches get the same owner, though it covers only half of each.
    EXPECT_EQ(cache().scaled_resolve_gigabyte_owner(2), 2u);
    EXPECT_EQ(cache().scaled_resolve_gigabyte_owner(3), 2u);
    EXPECT_EQ(cache().scaled_resolve_gigabyte_owner(1), kNoOwner);
    EXPECT_EQ(cache().scaled_resolve_current_range_start(),
              std::uint64_t(Unscaled(5 * kGB / 2, 7 * kGB / 2).first) * 9);
    // Neither gigabyte had an owner, so there was nothing to alias from.
    EXPECT_EQ(Barriers().size(), barriers);

    // Inside gigabyte 3: buffers 3 and 2; 2 already owns it.
    ASSERT_TRUE(MakeCurrent(3 * kGB + 0x100000, 3 * kGB + 0x200000));
    // Buffer 3 would come first in the order of candidates, but keeping buffer 2 avoids a barrier.
    EXPECT_EQ(cache().scaled_resolve_gigabyte_owner(3), 2u);
    EXPECT_EQ(Barriers().size(), barriers);

    // A new submission forgets the owners: the first candidate, 3, wins.
    cache().BeginSubmission(processor_->GetCurrentSubmission());
    EXPECT_EQ(cache().scaled_resolve_gigabyte_owner(3), kNoOwner);
    ASSERT_TRUE(MakeCurrent(3 * kGB + 0x100000, 3 * kGB + 0x200000));
    EXPECT_EQ(cache().scaled_resolve_gigabyte_owner(3), 3u);
    EXPECT_EQ(Barriers().size(), barriers);
    // Gigabytes 2 and 3 again: gigabyte 3 moves from buffer 3 to buffer 2
    // with an aliasing barrier; gigabyte 2 had no owner.
    ASSERT_TRUE(MakeCurrent(5 * kGB / 2, 7 * kGB / 2));
    const std::vector<D3D12_RESOURCE_BARRIER> recorded = Barriers();
    // One barrier rather than two, since only gigabyte 3 changes hands.
    ASSERT_EQ(recorded.size(), barriers + 1);
    EXPECT_EQ(recorded.back().Type, D3D12_RESOURCE_BARRIER_TYPE_ALIASING);
    EXPECT_EQ(recorded.back().Aliasing.pResourceBefore, Buffer(3));
    EXPECT_EQ(recorded.back().Aliasing.pResourceAfter, Buffer(2));
    EXPECT_EQ(cache().scaled_resolve_gigabyte_owner(3), 2u);
    barriers = recorded.size();

    // 1.5 GB from 0.75 GB spans gigabytes 0 to 2: no buffer holds it.
    const std::uint64_t current = cache().scaled_resolve_current_range_start();
    // At 1.5 GB the length would fit a 2 GB buffer; the position rules it out, as buffer 0 ends at
    // 2 GB and buffer 1 starts at 1 GB.
    EXPECT_FALSE(MakeCurrent(3 * kGB / 4, 9 * kGB / 4));
    // A refused range leaves the previous one current and claims no gigabyte.
    EXPECT_EQ(cache().scaled_resolve_current_range_start(), current);
    EXPECT_EQ(cache().scaled_resolve_gigabyte_owner(0), kNoOwner);
    // Bad ranges.
    EXPECT_FALSE(cache().MakeScaledResolveRangeCurrent(0, 0, 4));
    // The empty range above is refused here, although committing an empty range succeeds. This one
    // starts exactly at the end of guest memory, which is already outside.
    EXPECT_FALSE(cache().MakeScaledResolveRangeCurrent(kGuestSize, 16, 4));
    EXPECT_FALSE(cache().MakeScaledResolveRangeCurrent(kGuestSize - 16, 32, 4));
    EXPECT_EQ(Barriers().size(), barriers);
  });
}

// With a single 2 GB buffer over the whole space, a gigabyte can go from no owner to buffer 0 but
// never between two buffers.
TEST_F(D3D12TextureCacheScaledResolveTest, At2x2NoAliasingBarrierIsEverNeeded) {
  ASSERT_TRUE(MakeScaled(2, 2));
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(cache().EnsureScaledResolveMemoryCommitted(0, kGuestSize, 4));
    // Starts every quarter gigabyte, so ranges lie within either gigabyte, across the boundary and
    // up to the end.
    for (std::uint64_t first = 0; first < 2 * kGB; first += kGB / 4) {
      for (std::uint64_t length : {kGB / 8, kGB / 2, kGB, 2 * kGB - first}) {
        // Drops lengths that would overrun the space: from 1.5 GB the 1 GB length is skipped,
        // while the last length always reaches exactly to the end.
        if (first + length > 2 * kGB) continue;
        ASSERT_TRUE(MakeCurrent(first, first + length)) << first << " " << length;
      }
    }
    EXPECT_EQ(Count(Barriers(), D3D12_RESOURCE_BARRIER_TYPE_ALIASING), 0u);
    EXPECT_EQ(cache().scaled_resolve_gigabyte_owner(0), 0u);
    EXPECT_EQ(cache().scaled_resolve_gigabyte_owner(1), 0u);
  });
}

// Walks one buffer through write, ordering, read and write again. The pending flag is set by a
// mark in the UAV state and cleared either by a UAV barrier or by the cache beginning another
// submission.
TEST_F(D3D12TextureCacheScaledResolveTest, PendingWritesAreOrderedOnceAndForgottenEachSubmission) {
  ASSERT_TRUE(MakeScaled(2, 1));
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(cache().EnsureScaledResolveMemoryCommitted(0, 0x100000, 4));
    ASSERT_TRUE(cache().MakeScaledResolveRangeCurrent(0, 0x100000, 4));
    // Held as a reference so that the checks below see the state and flag as the cache changes
    // them.
    const D3D12TextureCache::ScaledResolveBuffer& buffer = *cache().scaled_resolve_buffer(0);
    EXPECT_EQ(DescOf(buffer.resource).Width, kGB);
    std::size_t barriers = Barriers().size();

    cache().MarkScaledResolveUAVWritesPending();
    EXPECT_TRUE(buffer.uav_barrier_pending);
    // Staying in the UAV state only orders the writes.
    cache().TransitionCurrentScaledResolveRange(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    std::vector<D3D12_RESOURCE_BARRIER> recorded = Barriers();
    // The mark and the transition together record one barrier.
    ASSERT_EQ(recorded.size(), barriers + 1);
    EXPECT_EQ(recorded.back().Type, D3D12_RESOURCE_BARRIER_TYPE_UAV);
    EXPECT_EQ(recorded.back().UAV.pResource, buffer.resource);
    EXPECT_FALSE(buffer.uav_barrier_pending);
    barriers = recorded.size();

    cache().TransitionCurrentScaledResolveRange(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    recorded = Barriers();
    // The writes were already ordered, so the state change comes without another UAV barrier.
    ASSERT_EQ(recorded.size(), barriers + 1);
    EXPECT_EQ(recorded.back().Type, D3D12_RESOURCE_BARRIER_TYPE_TRANSITION);
    EXPECT_EQ(recorded.back().Transition.StateBefore, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    EXPECT_EQ(recorded.back().Transition.StateAfter,
              D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    EXPECT_EQ(buffer.resource_state, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    barriers = recorded.size();
    // Writes are pending only in the UAV state.
    cache().MarkScaledResolveUAVWritesPending();
    // The buffer is in a read state here, so the mark has no effect.
    EXPECT_FALSE(buffer.uav_barrier_pending);

    // Back to the UAV state, where the same mark does set the flag.
    cache().TransitionCurrentScaledResolveRange(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    cache().MarkScaledResolveUAVWritesPending();
    EXPECT_TRUE(buffer.uav_barrier_pending);
    // Executing a command list orders every write before it.
    cache().BeginSubmission(processor_->GetCurrentSubmission() + 1);
    EXPECT_FALSE(buffer.uav_barrier_pending);
    EXPECT_EQ(cache().scaled_resolve_gigabyte_owner(0), kNoOwner);
  });
}

// Creates raw integer views of the current range in each power-of-two element size and checks that
// they are relative to the chosen buffer, not to the scaled space.
TEST_F(D3D12TextureCacheScaledResolveTest, ViewsCoverTheCurrentRange) {
  ASSERT_TRUE(MakeScaled(3, 3));
  Gpu([&] {
    ASSERT_TRUE(cache().EnsureScaledResolveMemoryCommitted(0, kGuestSize, 4));
    ASSERT_TRUE(MakeCurrent(5 * kGB / 2, 7 * kGB / 2));
    const std::uint64_t start = cache().scaled_resolve_current_range_start();
    const std::uint64_t length = cache().scaled_resolve_current_range_length();
    // The guest range times 9 is 119304646 * 9 = 1073741814 bytes, which is no multiple of 16, so
    // the cache has to round the length. Otherwise the 16-byte format would not divide it evenly.
    EXPECT_EQ(length % 16, 0u);
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    heap_desc.NumDescriptors = 1;
    ID3D12DescriptorHeap* heap = nullptr;
    ASSERT_EQ(device_->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                            reinterpret_cast<void**>(&heap)),
              S_OK);
    const D3D12_CPU_DESCRIPTOR_HANDLE handle = heap->GetCPUDescriptorHandleForHeapStart();
    // Indexed by the base-2 logarithm of the element size: 1, 2, 4, 8 and 16 bytes.
    const DXGI_FORMAT formats[] = {DXGI_FORMAT_R8_UINT, DXGI_FORMAT_R16_UINT, DXGI_FORMAT_R32_UINT,
                                   DXGI_FORMAT_R32G32_UINT, DXGI_FORMAT_R32G32B32A32_UINT};
    for (std::uint32_t log2 = 0; log2 < 5; ++log2) {
      SCOPED_TRACE("log2 " + std::to_string(log2));
      cache().CreateCurrentScaledResolveRangeUintPow2SRV(handle, log2);
      // A copy, because the UAV below is written into the same slot.
      FakeD3D12Descriptor view = *device_->DescriptorAt(handle);
      EXPECT_EQ(view.kind, FakeD3D12DescriptorKind::kShaderResourceView);
      EXPECT_EQ(view.resource, Buffer(2));
      EXPECT_EQ(view.shader_resource.Format, formats[log2]);
      // Buffer 2 starts at 2 GB, so that is subtracted before converting bytes to elements: with
      // log2 1, (2684354562 - 2147483648) >> 1 = 268435457.
      EXPECT_EQ(view.shader_resource.Buffer.FirstElement, (start - 2 * kGB) >> log2);
      EXPECT_EQ(view.shader_resource.Buffer.NumElements, length >> log2);
      cache().CreateCurrentScaledResolveRangeUintPow2UAV(handle, log2);
      view = *device_->DescriptorAt(handle);
      EXPECT_EQ(view.kind, FakeD3D12DescriptorKind::kUnorderedAccessView);
      EXPECT_EQ(view.resource, Buffer(2));
      EXPECT_EQ(view.unordered_access.Format, formats[log2]);
      EXPECT_EQ(view.unordered_access.Buffer.FirstElement, (start - 2 * kGB) >> log2);
      EXPECT_EQ(view.unordered_access.Buffer.NumElements, length >> log2);
    }
    heap->Release();
  });
}

class D3D12TextureCacheSwapTest : public D3D12TextureCacheTest {};

// Requests the swap texture for a range of fetch constants. Constants that are unbound, not 2D or
// without a base level, and textures that fail to load, give null; the rest give a resource, its
// guest format and size, and a one-level 2D view.
TEST_F(D3D12TextureCacheSwapTest, TheFrontBufferComesFromFetchConstant0) {
  constexpr std::uint32_t kBase = 0x100000;
  auto front = [](TextureFormat format, std::uint32_t width, std::uint32_t height) {
    TextureFetchBuilder fetch;
    fetch.Format(format)
        .Size2D(width, height)
        .Pitch((width + 31) / 32)
        .Tiled(false)
        .BaseAddress(kBase)
        .Swizzle(0x0C8);  // Z, Y, X, W
    return fetch;
  };
  struct Row {
    const char* name;
    TextureFetchBuilder fetch;
    // False in the "not loaded" row alone. The other refused rows keep it true, so their null
    // result comes from the fetch constant and not from a failed load.
    bool loads;
    bool shown;
    DXGI_FORMAT view_format;
    std::uint32_t host_format_swizzle;
  };
  TextureFetchBuilder mips_only = front(TextureFormat::k_8_8_8_8, 64, 64);
  // Without a base address there is no level 0, the level that the swap view shows, even though
  // mips 1 to 3 are present.
  mips_only.BaseAddress(0).MipAddress(0x200000).MipLevels(1, 3);
  const Row rows[] = {
      {"nothing bound", TextureFetchBuilder(), true, false, DXGI_FORMAT_UNKNOWN, 0},
      {"3D", front(TextureFormat::k_8_8_8_8, 64, 64).Size3D(64, 64, 4), true, false,
       DXGI_FORMAT_UNKNOWN, 0},
      {"cube", front(TextureFormat::k_8_8_8_8, 64, 64).SizeCube(64, 64), true, false,
       DXGI_FORMAT_UNKNOWN, 0},
      {"no base level", mips_only, true, false, DXGI_FORMAT_UNKNOWN, 0},
      {"not loaded", front(TextureFormat::k_8_8_8_8, 1280, 720), false, false, DXGI_FORMAT_UNKNOWN,
       0},
      {"8_8_8_8", front(TextureFormat::k_8_8_8_8, 1280, 720), true, true,
       DXGI_FORMAT_R8G8B8A8_UNORM, 0x688},
      {"2_10_10_10", front(TextureFormat::k_2_10_10_10, 640, 480), true, true,
       DXGI_FORMAT_R10G10B10A2_UNORM, 0x688},
      {"DXT1 6 wide", front(TextureFormat::k_DXT1, 6, 8), true, true, DXGI_FORMAT_R8G8B8A8_UNORM,
       0x688},
      {"8 through its red swizzle", front(TextureFormat::k_8, 320, 240), true, true,
       DXGI_FORMAT_R8_UNORM, 0},
  };
  ASSERT_TRUE(Make());
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Set before the request, because it decides how the load made during the request turns out.
      cache().load_result = row.loads;
      WriteFetchConstant(*processor_, 0, row.fetch);
      D3D12_SHADER_RESOURCE_VIEW_DESC desc = {};
      // No row uses this format, so an output left unwritten shows up in the comparison below.
      TextureFormat format = TextureFormat::k_1;
      std::uint32_t width = 0, height = 0;
      ID3D12Resource* resource = cache().RequestSwapTexture(desc, format, &width, &height);
      if (!row.shown) {
        EXPECT_EQ(resource, nullptr);
        continue;
      }
      ASSERT_NE(resource, nullptr);
      const graphics::xenos::pl_gpu_texture_fetch_t& fetch = row.fetch;
      EXPECT_EQ(format, fetch.format());
      // The fetch constant stores each size minus one, so 1280 is kept as 1279. The DXT1 row must
      // report its real width of 6, not the 8 of its padded 4x4 blocks.
      EXPECT_EQ(width, fetch.size_2d_width() + 1);
      EXPECT_EQ(height, fetch.size_2d_height() + 1);
      EXPECT_EQ(desc.Format, row.view_format);
      EXPECT_EQ(desc.ViewDimension, D3D12_SRV_DIMENSION_TEXTURE2D);
      // The guest's swizzle is applied on top of the one the host format needs. 0x1000 is the bit
      // that D3D12 component mappings always carry.
      EXPECT_EQ(desc.Shader4ComponentMapping,
                TextureCache::GuestToHostSwizzle(0x0C8, row.host_format_swizzle) | 0x1000);
      EXPECT_EQ(desc.Texture2D.MostDetailedMip, 0u);
      EXPECT_EQ(desc.Texture2D.MipLevels, 1u);
      // Without the size outputs only the resource and format come back.
      EXPECT_EQ(cache().RequestSwapTexture(desc, format), resource);
      // The swap reads it in the non-pixel shader state.
      processor_->SubmitBarriers();
      const std::vector<D3D12_RESOURCE_BARRIER> barriers =
          RecordedBarriers(processor_->GetDeferredCommandList());
      // Guards the back() calls below, which are undefined on an empty vector. Barriers of earlier
      // rows remain in the list, so the last one is examined.
      ASSERT_FALSE(barriers.empty());
      EXPECT_EQ(barriers.back().Transition.pResource, resource);
      EXPECT_EQ(barriers.back().Transition.StateAfter,
                D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    }
  });
}

}  // namespace
}  // namespace qel::test
