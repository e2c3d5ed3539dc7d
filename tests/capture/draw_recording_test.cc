// The draw recording: which draws a recording keeps, the copies of their
// buffers and of the captured items' data, the page-table test that keeps
// uncommitted and protected pages out, and the recording's limits. Runs on
// the runtime's guest memory, whose page tables the recording asks.

#include "capture/draw_recording.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture/capture_store.h"
#include "capture/draw_completion.h"
#include "capture/guarded_guest_read.h"
#include "capture/recording_state.h"
#include "capture/render_state_notes.h"
#include "qel/memory/heap.h"
#include "qel_test/guest_memory.h"
#include "qel_test/scoped_setting.h"

namespace sorvane::native_scene {
namespace {

using qel::memory::kAllocCommit;
using qel::memory::kAllocReserve;
using qel::memory::kProtectRead;
using qel::memory::kProtectWrite;
using qel::test::ScopedSetting;

constexpr std::uint32_t kRegion = 0x40000000;  // 64 KiB pages
constexpr std::uint32_t kVs = kRegion;
constexpr std::uint32_t kPs = kRegion + 0x1000;
constexpr std::uint32_t kFetch = kRegion + 0x2000;
constexpr std::uint32_t kObjects = kRegion + 0x4000;
constexpr std::uint32_t kData = kRegion + 0x10000;  // 0x20000 bytes
// Committed beyond 1 MiB so that a vertex buffer of 0x100001 bytes is readable throughout, and its
// refusal can come from the size limit alone.
constexpr std::uint32_t kLarge = 0x40100000;        // 1 MiB + 64 KiB
constexpr std::uint32_t kPages = 0x40300000;        // two pages, changed per test
constexpr std::uint32_t kPage = 0x10000;

// Each test starts with an active recording over freshly filled guest memory. The tests lock
// state().mutex to look at the recording's lists; they call OnDrawDone and
// RecordItemBuffersIfActive without it, but RecordGuestBuffer with it held.
class DrawRecordingTest : public testing::Test {
 protected:
  // The order matters: memory is committed before it is written, and the recording is turned on
  // last because a reset leaves it inactive. A failed ASSERT here skips the test body, but
  // TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    InstallGuardedReadHandler();
    heap_ = guest_->LookupHeap(kRegion);
    ASSERT_NE(heap_, nullptr);
    ASSERT_TRUE(Commit(kRegion, 0x30000));
    ASSERT_TRUE(Commit(kLarge, 0x110000));
    ASSERT_TRUE(Commit(kPages, 2 * kPage));
    SetRecordingMemoryForTesting(&guest_.memory());
    ResetRecordingStateForTesting();
    ResetCaptureStoreForTesting();
    ResetRenderStateNotesForTesting();
    ResetDrawCompletionForTesting();
    NotePfxBank(guest_->virtual_membase(), 0, 0x4000, kVs, kFetch);
    NotePfxBank(guest_->virtual_membase(), 0, 0x4400, kPs, kFetch);
    // Words that differ by position let Matches tell a copy taken from the wrong address: the word
    // at kData + 0x2000 is 0xD0002000.
    for (std::uint32_t i = 0; i < 0x20000; i += 4) guest_.Write32(kData + i, 0xD0000000 + i);
    ResetPages();
    // The last word of 256 four-float constants: 16 * 255 + 12 = 4092, which is word 1023 and
    // turns up in the record at 34 + 1023.
    guest_.Write32(kVs + 16 * 255 + 12, 0x12345678);
    guest_.Write32(kFetch + 0x77C, 0x9ABCDEF0);
    state().active = true;
  }
  void TearDown() override {
    ResetRecordingStateForTesting();
    // The recording was given a pointer to guest_'s memory, so it has to let go of it before the
    // fixture destroys guest_.
    SetRecordingMemoryForTesting(nullptr);
    // A test may leave a pass open, as the one-copy-per-frame test does with pass 0, and an open
    // pass can change which draws the next test keeps.
    for (std::uint32_t p = 0; p < kSpecialPassCount; ++p) {
      while (PassNesting(p) > 0) CountPass(p, PassEdge::kEnd);
    }
    ResetDrawCompletionForTesting();
    ResetCaptureStoreForTesting();
    ResetRenderStateNotesForTesting();
    UninstallGuardedReadHandler();
  }

  bool Commit(std::uint32_t address, std::uint32_t size) {
    return heap_->AllocFixed(address, size, kPage, kAllocReserve | kAllocCommit,
                             kProtectRead | kProtectWrite);
  }
  // Commits the two pages again (read-write) and refills them.
  void ResetPages() {
    ASSERT_TRUE(
        heap_->AllocFixed(kPages, 2 * kPage, kPage, kAllocCommit, kProtectRead | kProtectWrite));
    // A page set to no access stays committed, so its protection is restored by a call of its own.
    ASSERT_TRUE(heap_->Protect(kPages, 2 * kPage, kProtectRead | kProtectWrite));
    for (std::uint32_t i = 0; i < 2 * kPage; i += 4) guest_.Write32(kPages + i, 0xE0000000 + i);
  }
  const std::uint8_t* base() { return guest_->virtual_membase(); }
  static RecordingState& state() { return GetRecordingState(); }
  static std::size_t Draws() {
    std::lock_guard lock(state().mutex);
    return state().draws.size();
  }
  // A buffer object at object slot `slot` over `size` bytes at `data`.
  std::uint32_t Object(std::uint32_t slot, std::uint32_t data, std::uint32_t size,
                       std::uint32_t size_offset = 0x20) {
    // Slots lie 0x100 apart, so slot 1 is at 0x40004100. The data address sits at +0x18; the size
    // sits at +0x20 by default, and the index buffer below passes +0x1C.
    const std::uint32_t object = kObjects + 0x100 * slot;
    guest_.Write32(object + 0x18, data);
    guest_.Write32(object + size_offset, size);
    return object;
  }
  void SetFrame(std::uint64_t counter, std::uint64_t recorded) {
    std::lock_guard lock(state().mutex);
    state().frame_counter = counter;
    state().recorded_frame = recorded;
  }
  // Compares with guest memory as it is now, so it has to run before the pages are changed again.
  // The size is checked first, which keeps memcmp inside the copy.
  bool Matches(const RecordedBuffer& b, std::uint32_t address, std::uint32_t size) {
    return b.first.size() == size && std::memcmp(b.first.data(), base() + address, size) == 0;
  }

  qel::test::GuestMemory guest_;
  qel::memory::BaseHeap* heap_ = nullptr;
};

TEST_F(DrawRecordingTest, StrideAndAllDrawsChooseTheRecordedDraws) {
  {
    ScopedSetting all("sorvane_native_render_snapshot_all_draws", "true");
    {
      std::lock_guard lock(state().mutex);
      state().stride = 3;
    }
    for (std::uint64_t c = 0; c < 6; ++c) {
      SetFrame(c, 5);
      const std::size_t before = Draws();
      OnDrawDone(base(), kDrawIndexed, 1, 2, 3, 4);
      // With a stride of 3, counters 2 and 5 are recorded, since 2 + 1 and 5 + 1 divide by 3.
      EXPECT_EQ(Draws() - before, (c + 1) % 3 == 0 ? 1u : 0u) << "counter " << c;
    }
    std::lock_guard lock(state().mutex);
    state().stride = 1;
  }
  // Without the setting: plain draws only in the first two of 60 frames.
  for (std::uint64_t i = 0; i < 120; ++i) {
    SetFrame(i, i);
    const std::size_t before = Draws();
    OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
    EXPECT_EQ(Draws() - before, i % 60 < 2 ? 1u : 0u) << "frame " << i;
    CountPass(1, PassEdge::kBegin);
    OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
    CountPass(1, PassEdge::kEnd);
    // Plain draws are kept in frames 0, 1, 60 and 61. The draw inside pass 1 is kept in each
    // frame, which makes two kept draws in those four and one in the others.
    EXPECT_EQ(Draws() - before, i % 60 < 2 ? 2u : 1u) << "frame " << i;
  }
  std::lock_guard lock(state().mutex);
  const DrawRecord& r = *state().draws.back();
  EXPECT_EQ(r[0], 119u);
  EXPECT_EQ(r[1314], 2u);                // pass mask
  EXPECT_EQ(r[34 + 1023], 0x12345678u);  // vs c255.w
  EXPECT_EQ(r[1774], 0x9ABCDEF0u);       // fetch-state +0x77C
  // No stream is bound in this test, so the vertex buffer's index is -1 as 32 bits.
  EXPECT_EQ(r[1775], 0xFFFFFFFFu);
}

TEST_F(DrawRecordingTest, ABufferIsCopiedOncePerRecordedFrame) {
  const std::uint32_t vb = Object(0, kData, 0x1000);
  const std::uint32_t ib = Object(1, kData + 0x2000, 0x800, 0x1C);
  SetStreamBinding(0, vb, 0, 16);
  SetCurrentIndexBuffer(ib);
  CountPass(0, PassEdge::kBegin);
  OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
  OnDrawDone(base(), kDrawPrimitive, 0, 0, 0, 0);
  // A new recorded frame makes the same two buffers be copied again, as indices 2 and 3; within
  // frame 0 both draws share vertex copy 0.
  SetFrame(1, 1);
  OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
  // Four vertices of 16 bytes make 64 bytes, noted as a reference in vertex_refs_2d and not
  // copied, so the buffer count stays at four.
  OnDrawDone(base(), kDrawUser, 0, 4, 16, kData);
  std::lock_guard lock(state().mutex);
  ASSERT_EQ(state().draws.size(), 4u);
  ASSERT_EQ(state().buffers.size(), 4u);
  EXPECT_EQ((*state().draws[0])[1775], 0u);
  EXPECT_EQ((*state().draws[0])[1776], 1u);
  EXPECT_EQ((*state().draws[1])[1775], 0u);
  EXPECT_EQ((*state().draws[2])[1775], 2u);
  EXPECT_EQ((*state().draws[2])[1776], 3u);
  EXPECT_TRUE(Matches(state().buffers[0], kData, 0x1000));
  EXPECT_TRUE(Matches(state().buffers[1], kData + 0x2000, 0x800));
  // The recorded frame is the upper half and the data address the lower: frame 1 gives
  // 0x1'40010000.
  EXPECT_EQ(state().buffers[2].tag, (std::uint64_t{1} << 32) | kData);
  EXPECT_EQ(state().total_bytes, 2u * (0x1000 + 0x800));
  ASSERT_EQ(state().vertex_refs_2d.size(), 1u);
  EXPECT_EQ(state().vertex_refs_2d[0].bytes, 64u);
  EXPECT_EQ(state().vertex_refs_2d[0].draw_index, 3u);
}

TEST_F(DrawRecordingTest, AKindOneObjectIsCopiedAsItsLargestReadablePart) {
  // A 100-byte object counts as 0x20000 bytes; 64 KiB..256 KiB stand.
  struct Case {
    const char* name;
    std::uint32_t size;
    bool decommit_second, decommit_first;
    std::uint32_t copied;
  } cases[] = {
      {"readable", 100, false, false, 0x20000},
      {"second half decommitted", 100, true, false, 0x10000},
      {"nothing readable", 100, true, true, 0},
      {"a size in range", 0x18000, false, false, 0x18000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts from empty lists, and the reset also turns the recording off, so it has to
    // be turned on again before the draw.
    ResetRecordingStateForTesting();
    state().active = true;
    ResetPages();
    if (c.decommit_second) heap_->Decommit(kPages + kPage, kPage);
    if (c.decommit_first) heap_->Decommit(kPages, kPage);
    const std::uint32_t object = Object(0, kPages, c.size);
    guest_.Write32(object + 0x30 + 0x18, 0x8000);  // the second object: below 0x10000
    SetStreamBinding(0, object, 0, 16);
    OnDrawDone(base(), kDrawPrimitive, 0, 0, 0, 0);
    std::lock_guard lock(state().mutex);
    ASSERT_EQ(state().draws.size(), 1u);
    EXPECT_EQ((*state().draws[0])[2], 0x80000000u);
    // With the second page gone, the first half of the 0x20000 bytes is still copied; with both
    // gone, the draw is kept without a buffer.
    ASSERT_EQ(state().buffers.size(), c.copied ? 1u : 0u);
    if (c.copied) {
      EXPECT_TRUE(Matches(state().buffers[0], kPages, c.copied));
      // Unlike the copies made once per frame, whose tag holds frame and address, this one carries
      // no tag.
      EXPECT_EQ(state().buffers[0].tag, 0u);
    }
  }
}

TEST_F(DrawRecordingTest, GuestBuffersNeedEveryPageCommittedAndReadable) {
  struct Case {
    const char* name;
    std::uint32_t data, size;
    void (*prepare)(qel::memory::BaseHeap&);
    bool copied;
  } cases[] = {
      {"two readable pages", kPages, 2 * kPage, nullptr, true},
      {"a no-access page", kPages, 2 * kPage,
       [](qel::memory::BaseHeap& h) { ASSERT_TRUE(h.Protect(kPages + kPage, kPage, 0)); }, false},
      {"a decommitted page", kPages, 2 * kPage,
       [](qel::memory::BaseHeap& h) { h.Decommit(kPages, kPage); }, false},
      {"never allocated", 0x50000000, 0x100, nullptr, false},
      {"size 3", kPages, 3, nullptr, false},
      {"size above 8 MiB", kPages, 0x800001, nullptr, false},
      {"address below 0x10000", 0x8000, 0x100, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRecordingStateForTesting();
    ResetPages();
    if (c.prepare) c.prepare(*heap_);
    const std::uint32_t object = Object(0, c.data, c.size);
    std::lock_guard lock(state().mutex);
    // The reset left the recording inactive, yet the copy is made: this function does not depend
    // on the active flag. It returns the copy's index in buffers, or -1 when refused.
    const std::int32_t index = RecordGuestBuffer(base(), object, 0x20);
    EXPECT_EQ(index, c.copied ? 0 : -1);
    ASSERT_EQ(state().buffers.size(), c.copied ? 1u : 0u);
    EXPECT_EQ(state().total_bytes, c.copied ? c.size : 0u);
    if (c.copied) {
      EXPECT_TRUE(Matches(state().buffers[0], c.data, c.size));
    }
  }
  std::lock_guard lock(state().mutex);
  EXPECT_EQ(RecordGuestBuffer(base(), 0, 0x20), -1);
}

TEST_F(DrawRecordingTest, ItemDataIsCopiedOnceAndNeverAboveOneMebibyte) {
  CapturedItem item;
  item.vb_addr = kLarge;
  item.ib_addr = kData;
  item.ib_count = 30;
  item.fp = 0x1234;
  struct Case {
    std::uint32_t vb_bytes;
    std::uint64_t fp;
    std::size_t buffers;
  } cases[] = {{0x100001, 1, 0}, {0x100000, 2, 1}, {0x100000, 2, 1}, {0x100, 3, 2}};
  // The rows build on each other without a reset. The first is one byte too large and copies
  // nothing, not even its indices; the third repeats fp 2 and adds nothing; the fourth brings fp 3
  // and a second buffer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vb_bytes);
    item.vb_bytes = c.vb_bytes;
    item.fp = c.fp;
    RecordItemBuffersIfActive(base(), item);
    std::lock_guard lock(state().mutex);
    ASSERT_EQ(state().buffers.size(), c.buffers);
  }
  std::lock_guard lock(state().mutex);
  const RecordedBuffer& b = state().buffers[0];
  EXPECT_TRUE(Matches(b, kLarge, 0x100000));
  EXPECT_EQ(b.second_address, kData);
  ASSERT_EQ(b.second.size(), 60u);
  EXPECT_EQ(std::memcmp(b.second.data(), base() + kData, 60), 0);
  // The 30 indices take 2 bytes each, so the two copies come to 1048576 + 60 + 256 + 60 = 1048952
  // bytes. The refused and the repeated item add nothing.
  EXPECT_EQ(state().total_bytes, 0x100000u + 60 + 0x100 + 60);
}

TEST_F(DrawRecordingTest, AFullDrawListStopsRecording) {
  struct Case {
    const char* all;
    std::size_t limit;
  } cases[] = {{"false", 32768}, {"true", 600000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ScopedSetting all("sorvane_native_render_snapshot_all_draws", c.all);
    ResetRecordingStateForTesting();
    state().active = true;
    {
      std::lock_guard lock(state().mutex);
      // One place is left: the first draw below takes it and the second is turned away. The
      // placeholders are null, so a non-null last entry shows that a real record filled it.
      state().draws.resize(c.limit - 1);  // placeholders
    }
    OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
    OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
    std::lock_guard lock(state().mutex);
    EXPECT_EQ(state().draws.size(), c.limit);
    EXPECT_NE(state().draws.back(), nullptr);
  }
  // Inactive: nothing.
  ResetRecordingStateForTesting();
  // The list is empty after the reset, so the draw is dropped because of the inactive flag and not
  // because of the limit.
  OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
  EXPECT_EQ(Draws(), 0u);
}

}  // namespace
}  // namespace sorvane::native_scene
