// The draw recording: which draws a recording keeps, the copies of their
// buffers and of the captured items' data, the page-table test that keeps
// uncommitted and protected pages out, and the recording's limits. Runs on
// the runtime's guest memory, whose page tables the recording asks.

#include "capture/capture_state.h"
#include "capture/recording/draw_recording.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/draw_completion.h"
#include "capture/recording/recording_notes.h"
#include "capture/recording/recording_state.h"
#include "capture/recording/render_state_notes.h"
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

// Every address below sits in heap memory with 64 KiB pages. The first page holds both constant
// banks, the device words and the buffer objects, and kData fills the next two, so SetUp's single
// commit of 0x30000 bytes covers them all.
constexpr std::uint32_t kRegion = 0x40000000;  // 64 KiB pages
constexpr std::uint32_t kVs = kRegion;
constexpr std::uint32_t kPs = kRegion + 0x1000;
constexpr std::uint32_t kFetch = kRegion + 0x2000;
constexpr std::uint32_t kObjects = kRegion + 0x4000;
constexpr std::uint32_t kData = kRegion + 0x10000;  // 0x20000 bytes
constexpr std::uint32_t kLarge = 0x40100000;        // 1 MiB + 64 KiB
// Kept apart from the other ranges so that a test can decommit or protect these pages without
// losing the constant banks or the objects it still needs.
constexpr std::uint32_t kPages = 0x40300000;        // two pages, changed per test
constexpr std::uint32_t kPage = 0x10000;

// Tests drive the recording through the same notes and draw calls the capture uses, then inspect
// the shared RecordingState under its mutex. Expected bytes are compared with live guest memory,
// so the fill patterns and page states set up here decide what a correct copy looks like.
class DrawRecordingTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    InstallGuardedReadHandler();
    heap_ = guest_->LookupHeap(kRegion);
    ASSERT_NE(heap_, nullptr);
    ASSERT_TRUE(Commit(kRegion, 0x30000));
    ASSERT_TRUE(Commit(kLarge, 0x110000));
    ASSERT_TRUE(Commit(kPages, 2 * kPage));
    SetRecordingMemoryForTesting(&guest_.memory());
    StartCapture();
    // Each word carries its own offset, so a copy taken from the wrong place or with the wrong
    // length cannot match. kPages uses another top digit, which tells the two sources apart.
    for (std::uint32_t i = 0; i < 0x20000; i += 4) guest_.Write32(kData + i, 0xD0000000 + i);
    ResetPages();
    // Constant 255 starts at byte 16 * 255 = 4080, and its w is 12 bytes further, at 4092, which
    // is word 1023 of the bank. StartCapture has already noted the bank by now, so the value only
    // reaches a record if the bank is read at the draw.
    guest_.Write32(kVs + 16 * 255 + 12, 0x12345678);
    guest_.Write32(kFetch + 0x77C, 0x9ABCDEF0);
  }
  void TearDown() override {
    // The recording must let go of the guest memory before guest_ is destroyed, which happens
    // after TearDown returns.
    ResetCaptureStateForTesting();
    SetRecordingMemoryForTesting(nullptr);
    // A test may leave a pass open, as ABufferIsCopiedOncePerRecordedFrame does with pass 0. Each
    // pass is ended until its nesting is zero, so no later test starts inside one.
    for (std::uint32_t p = 0; p < kSpecialPassCount; ++p) {
      while (PassNesting(p) > 0) CountPass(p, PassEdge::kEnd);
    }
    UninstallGuardedReadHandler();
  }

  enum class Banks { kNoted, kNone };
  enum class Recording { kArmed, kIdle };
  // The capture back to its start-up state, then the vertex and pixel
  // constant banks noted and the recording armed as a case needs them.
  void StartCapture(Banks banks = Banks::kNoted, Recording recording = Recording::kArmed) {
    // The reset has to come first, because the bank notes and the active flag set below belong to
    // the state it clears.
    ResetCaptureStateForTesting();
    if (banks == Banks::kNoted) {
      NotePfxBank(guest_->virtual_membase(), 0, 0x4000, kVs, kFetch);
      NotePfxBank(guest_->virtual_membase(), 0, 0x4400, kPs, kFetch);
    }
    state().active = recording == Recording::kArmed;
  }

  bool Commit(std::uint32_t address, std::uint32_t size) {
    return heap_->AllocFixed(address, size, kPage, kAllocReserve | kAllocCommit,
                             kProtectRead | kProtectWrite);
  }
  // Commits the two pages again (read-write) and refills them.
  void ResetPages() {
    // Only a commit is asked for, since SetUp's reservation still stands after a decommit.
    ASSERT_TRUE(
        heap_->AllocFixed(kPages, 2 * kPage, kPage, kAllocCommit, kProtectRead | kProtectWrite));
    // Gives access back to a page that an earlier case protected with no access; the refill below
    // writes to both pages.
    ASSERT_TRUE(heap_->Protect(kPages, 2 * kPage, kProtectRead | kProtectWrite));
    for (std::uint32_t i = 0; i < 2 * kPage; i += 4) guest_.Write32(kPages + i, 0xE0000000 + i);
  }
  const std::uint8_t* base() { return guest_->virtual_membase(); }
  static RecordingState& state() { return GetRecordingState(); }
  // Takes the recording's mutex itself, so call it before taking that lock in a test.
  static std::size_t Draws() {
    std::lock_guard lock(state().mutex);
    return state().draws.size();
  }
  // A buffer object at object slot `slot` over `size` bytes at `data`.
  std::uint32_t Object(std::uint32_t slot, std::uint32_t data, std::uint32_t size,
                       std::uint32_t size_offset = 0x20) {
    // Slots are 0x100 bytes apart, which keeps the second entry at +0x30 inside its own slot.
    const std::uint32_t object = kObjects + 0x100 * slot;
    guest_.Write32(object + 0x18, data);
    // The size sits at +0x20 for objects passed through a viewport record and at +0x1C for those
    // used as the pass target.
    guest_.Write32(object + size_offset, size);
    return object;
  }
  // The two numbers are separate because the stride follows the counter, while the recorded frame
  // can stand still, as in the stride test.
  void SetFrame(std::uint64_t counter, std::uint64_t recorded) {
    std::lock_guard lock(state().mutex);
    state().frame_counter = counter;
    state().recorded_frame = recorded;
  }
  // Reads the guest memory as it is now, so the range must still be committed and unchanged since
  // the draw. The size is checked first, which keeps memcmp within the copy.
  bool Matches(const RecordedBuffer& b, std::uint32_t address, std::uint32_t size) {
    return b.first.size() == size && std::memcmp(b.first.data(), base() + address, size) == 0;
  }

  qel::test::GuestMemory guest_;
  // Found through kRegion, but kLarge and kPages are committed through it as well.
  qel::memory::BaseHeap* heap_ = nullptr;
};

// Covers the two rules that pick draws: the stride with every draw allowed, then the default rule
// for draws outside and inside a pass.
TEST_F(DrawRecordingTest, StrideAndAllDrawsChooseTheRecordedDraws) {
  {
    ScopedSetting all("sorvane_native_render_snapshot_all_draws", "true");
    {
      std::lock_guard lock(state().mutex);
      // With a stride of 3, counters 2 and 5 are kept out of 0 to 5, because counter + 1 must
      // divide by 3.
      state().stride = 3;
    }
    for (std::uint64_t c = 0; c < 6; ++c) {
      SetFrame(c, 5);
      const std::size_t before = Draws();
      OnDrawDone(base(), kDrawIndexed, 1, 2, 3, 4);
      EXPECT_EQ(Draws() - before, (c + 1) % 3 == 0 ? 1u : 0u) << "counter " << c;
    }
    std::lock_guard lock(state().mutex);
    // Back to 1, or the stride would thin out the frames of the second half too.
    state().stride = 1;
  }
  // Without the setting: plain draws only in the first two of 60 frames.
  for (std::uint64_t i = 0; i < 120; ++i) {
    // 120 frames span two periods, so the plain draw is kept in frames 0, 1, 60 and 61 only.
    SetFrame(i, i);
    const std::size_t before = Draws();
    OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
    EXPECT_EQ(Draws() - before, i % 60 < 2 ? 1u : 0u) << "frame " << i;
    // Inside a pass the draw is kept in every frame. The total since `before` is therefore 2 in
    // the first two frames of a period and 1 in the others.
    CountPass(1, PassEdge::kBegin);
    OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
    CountPass(1, PassEdge::kEnd);
    EXPECT_EQ(Draws() - before, i % 60 < 2 ? 2u : 1u) << "frame " << i;
  }
  std::lock_guard lock(state().mutex);
  // The last record is the pass draw of frame 119; its plain draw was dropped because 119 % 60 is
  // 59. Pass 1 sets bit 1, hence the mask 2.
  const DrawRecord& r = *state().draws.back();
  EXPECT_EQ(r.frame, 119u);
  EXPECT_EQ(r.pass_mask, 2u);
  EXPECT_EQ(r.vertex_constants[1023], 0x12345678u);  // vs c255.w
  // Word 191 is byte 0x2FC of the copy, and 0x77C - 0x2FC puts the first copied word at device
  // +0x480.
  EXPECT_EQ(r.device_words[191], 0x9ABCDEF0u);       // device +0x77C
  // No viewport record was set, so there was no buffer to copy, and -1 marks that.
  EXPECT_EQ(r.first_buffer, -1);
}

TEST_F(DrawRecordingTest, ABufferIsCopiedOncePerRecordedFrame) {
  const std::uint32_t vb = Object(0, kData, 0x1000);
  const std::uint32_t ib = Object(1, kData + 0x2000, 0x800, 0x1C);
  SetViewportRecord(0, vb, 0, 16);
  SetPassTarget(ib);
  // The pass stays open for all four draws; TearDown ends it.
  CountPass(0, PassEdge::kBegin);
  OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
  OnDrawDone(base(), kDrawPrimitive, 0, 0, 0, 0);
  // A new recorded frame makes the same two objects count as new, so the next draw copies them
  // again as buffers 2 and 3.
  SetFrame(1, 1);
  OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
  OnDrawDone(base(), kDrawUser, 0, 4, 16, kData);
  std::lock_guard lock(state().mutex);
  ASSERT_EQ(state().draws.size(), 4u);
  // Two buffers for each of two frames: the second draw of frame 0 and the user draw of frame 1
  // reuse what is there.
  ASSERT_EQ(state().buffers.size(), 4u);
  EXPECT_EQ(state().draws[0]->first_buffer, 0);
  EXPECT_EQ(state().draws[0]->second_buffer, 1);
  EXPECT_EQ(state().draws[1]->first_buffer, 0);
  EXPECT_EQ(state().draws[2]->first_buffer, 2);
  EXPECT_EQ(state().draws[2]->second_buffer, 3);
  EXPECT_TRUE(Matches(state().buffers[0], kData, 0x1000));
  EXPECT_TRUE(Matches(state().buffers[1], kData + 0x2000, 0x800));
  // The tag joins the recorded frame in the high 32 bits with the data address in the low 32, so a
  // copy is only found again within its own frame.
  EXPECT_EQ(state().buffers[2].tag, (std::uint64_t{1} << 32) | kData);
  EXPECT_EQ(state().total_bytes, 2u * (0x1000 + 0x800));
  // The user draw's 4 and 16 give a range of 64 bytes at kData. It is kept as a pending range tied
  // to draw 3 and adds nothing to buffers or total_bytes.
  ASSERT_EQ(state().pending_ranges.size(), 1u);
  EXPECT_EQ(state().pending_ranges[0].address, kData);
  EXPECT_EQ(state().pending_ranges[0].size, 64u);
  EXPECT_EQ(state().pending_ranges[0].draw_index, 3u);
}

TEST_F(DrawRecordingTest, TheRecordingNotesKeepWhatTheOverridesPass) {
  SetPassTarget(0x40004000);
  // Each value encodes its slot, so slot 2 must read back 0x201, 0x202, 0x203. Slot 4 is past the
  // last record: its write is dropped and it reads as zeros.
  for (std::uint32_t slot = 0; slot < 5; ++slot) {
    SetViewportRecord(slot, 0x100 * slot + 1, 0x100 * slot + 2, 0x100 * slot + 3);
  }
  SetViewportRecord(1, 0x911, 0x912, 0x913);  // slot 1 again: slot 0's words stay
  SetRenderTarget(0, 0x4A000000);
  SetRenderTarget(1, 0x4A000001);
  SetRenderTarget(2, 0x4A000002);  // no such slot
  EXPECT_EQ(PassTarget(), 0x40004000u);
  struct Row {
    std::uint32_t slot;
    ViewportRecord expected;
  } rows[] = {{0, {0x001, 0x002, 0x003}},
              {1, {0x911, 0x912, 0x913}},
              {2, {0x201, 0x202, 0x203}},
              {3, {0x301, 0x302, 0x303}},
              {4, {0, 0, 0}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.slot);
    EXPECT_EQ(CurrentViewportRecord(row.slot), row.expected);
  }
  EXPECT_EQ(ViewportSlotZero(), (ViewportRecord{0x001, 0x002, 0x003}));
  EXPECT_EQ(CurrentRenderTarget(0), 0x4A000000u);
  EXPECT_EQ(CurrentRenderTarget(1), 0x4A000001u);
  EXPECT_EQ(CurrentRenderTarget(2), 0u);
  // Slot 0 later moves both its slot and its separate words.
  SetViewportRecord(0, 7, 8, 9);
  EXPECT_EQ(CurrentViewportRecord(0), (ViewportRecord{7, 8, 9}));
  EXPECT_EQ(ViewportSlotZero(), (ViewportRecord{7, 8, 9}));
}

TEST_F(DrawRecordingTest, SurfacesComeFromTheViewportAndPassTargetNotes) {
  // The capture's stream and index-buffer notes name other objects, over
  // readable data too: the recording must not take them.
  SetStreamBinding(0, Object(2, kData + 0x4000, 0x400), 0, 16);
  SetCurrentIndexBuffer(Object(3, kData + 0x5000, 0x200, 0x1C));
  struct Row {
    const char* name;
    bool fed;
    std::int32_t first, second;
    // A paired target is 0x80000000 plus the index of its first buffer. The pass draw has already
    // added buffers 0 and 1, so the paired entry is 2.
    std::uint32_t pass_target, paired_target;
  } rows[] = {
      {"recording notes fed", true, 0, 1, kObjects + 0x100, 0x80000002u},
      {"only the capture's notes", false, -1, -1, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartCapture();
    if (row.fed) {
      SetViewportRecord(0, Object(0, kData, 0x1000), 0, 16);
      SetPassTarget(Object(1, kData + 0x2000, 0x800, 0x1C));
    }
    CountPass(0, PassEdge::kBegin);
    OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
    // Ending the pass makes the next draw a plain one, which takes the paired path and not the
    // pass target.
    CountPass(0, PassEdge::kEnd);
    OnDrawDone(base(), kDrawPrimitive, 0, 0, 0, 0);  // paired surfaces
    std::lock_guard lock(state().mutex);
    ASSERT_EQ(state().draws.size(), 2u);
    const DrawRecord& pass = *state().draws[0];
    EXPECT_EQ(pass.first_buffer, row.first);
    EXPECT_EQ(pass.second_buffer, row.second);
    EXPECT_EQ(pass.pass_target, row.pass_target);
    EXPECT_EQ(pass.viewport_zero[0], row.fed ? kObjects : 0u);
    EXPECT_EQ(pass.viewports[0][2], row.fed ? 16u : 0u);
    EXPECT_EQ(state().draws[1]->pass_target, row.paired_target);
    if (!row.fed) {
      EXPECT_TRUE(state().buffers.empty());
      continue;
    }
    // The two surfaces and the paired entry (its 4 KiB, then nothing at
    // the second entry's address).
    ASSERT_EQ(state().buffers.size(), 3u);
    EXPECT_TRUE(Matches(state().buffers[0], kData, 0x1000));
    EXPECT_TRUE(Matches(state().buffers[1], kData + 0x2000, 0x800));
    // A paired entry is tagged with its own index, not with a frame and an address.
    EXPECT_EQ(state().buffers[2].tag, 2u);
  }
}

TEST_F(DrawRecordingTest, NoRecordWithoutTheVertexConstantBank) {
  StartCapture(Banks::kNone);
  RecordDrawIfActive(base(), kDrawIndexed, 0, 0, 0, 0, 1);
  EXPECT_EQ(Draws(), 0u);
  // The vertex bank alone is enough: no pixel bank has been noted and the device address is 0.
  NotePfxBank(base(), 0, 0x4000, kVs, 0);
  RecordDrawIfActive(base(), kDrawIndexed, 0, 0, 0, 0, 1);
  EXPECT_EQ(Draws(), 1u);
}

TEST_F(DrawRecordingTest, AKindOneObjectIsCopiedAsItsLargestReadablePart) {
  // A size below 64 bytes or above 256 KiB counts as 0x20000 bytes; one
  // of 4095 bytes or less is not copied.
  struct Case {
    // 262148 is 256 KiB plus 4 bytes, just over the limit. Both odd sizes fall back to 0x20000,
    // exactly the two pages, so decommitting the second leaves 0x10000 to copy.
    const char* name;
    std::uint32_t size;
    bool decommit_second, decommit_first;
    std::uint32_t copied;
  } cases[] = {
      {"below 64 bytes", 40, false, false, 0x20000},
      {"above 256 KiB", 262148, false, false, 0x20000},
      {"second half decommitted", 40, true, false, 0x10000},
      {"nothing readable", 40, true, true, 0},
      {"a size in range", 0x18000, false, false, 0x18000},
      {"64 bytes: in range, too small to copy", 64, false, false, 0},
      {"4096 bytes", 4096, false, false, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartCapture();
    ResetPages();
    if (c.decommit_second) heap_->Decommit(kPages + kPage, kPage);
    if (c.decommit_first) heap_->Decommit(kPages, kPage);
    const std::uint32_t object = Object(0, kPages, c.size);
    guest_.Write32(object + 0x30 + 0x18, 0x8000);  // the second entry: below 0x10000
    SetViewportRecord(0, object, 0, 16);
    OnDrawDone(base(), kDrawPrimitive, 0, 0, 0, 0);
    std::lock_guard lock(state().mutex);
    ASSERT_EQ(state().draws.size(), 1u);
    // The target is the same even when nothing could be copied, so it does not prove that buffer 0
    // exists.
    EXPECT_EQ(state().draws[0]->pass_target, 0x80000000u);
    ASSERT_EQ(state().buffers.size(), c.copied ? 1u : 0u);
    if (c.copied) {
      EXPECT_TRUE(Matches(state().buffers[0], kPages, c.copied));
      EXPECT_EQ(state().buffers[0].tag, 0u);
    }
  }
}

// Unlike the paired copy above, this one is all or nothing: a single bad page, first or last,
// refuses the whole buffer. 0x800001 is one byte over the 8 MiB limit.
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
    // Idle, because the copy is called directly and no draw is involved.
    StartCapture(Banks::kNoted, Recording::kIdle);
    ResetPages();
    if (c.prepare) c.prepare(*heap_);
    const std::uint32_t object = Object(0, c.data, c.size);
    std::lock_guard lock(state().mutex);
    // Called with the mutex held, whereas OnDrawDone and RecordItemBuffersIfActive are called
    // without it.
    const std::int32_t index = RecordSurfaceBuffer(base(), object, kViewportSizeWord);
    EXPECT_EQ(index, c.copied ? 0 : -1);
    ASSERT_EQ(state().buffers.size(), c.copied ? 1u : 0u);
    EXPECT_EQ(state().total_bytes, c.copied ? c.size : 0u);
    if (c.copied) {
      EXPECT_TRUE(Matches(state().buffers[0], c.data, c.size));
    }
  }
  std::lock_guard lock(state().mutex);
  EXPECT_EQ(RecordSurfaceBuffer(base(), 0, kViewportSizeWord), -1);
}

TEST_F(DrawRecordingTest, ItemDataIsCopiedOnceAndNeverAboveOneMebibyte) {
  CapturedItem item;
  // kLarge has 64 KiB committed beyond the first mebibyte, so the case of 0x100001 bytes is
  // readable and only the limit can refuse it.
  item.vb_addr = kLarge;
  item.ib_addr = kData;
  item.ib_count = 30;
  item.fp = 0x1234;
  struct Case {
    std::uint32_t vb_bytes;
    std::uint64_t fp;
    std::size_t buffers;
  } cases[] = {{0x100001, 1, 0}, {0x100000, 2, 1}, {0x100000, 2, 1}, {0x100, 3, 2}};
  // The state is kept between cases, so the counts add up: the oversized item adds none, fp 2 adds
  // one buffer the first time only, and fp 3 adds the second.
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
  // 30 indices of 2 bytes each.
  ASSERT_EQ(b.second.size(), 60u);
  EXPECT_EQ(std::memcmp(b.second.data(), base() + kData, 60), 0);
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
    StartCapture();
    {
      std::lock_guard lock(state().mutex);
      // Null entries bring the list to one below its limit cheaply. The first draw takes the last
      // place and the second must be dropped; a non-null last entry shows that a real draw got in.
      state().draws.resize(c.limit - 1);  // placeholders
    }
    OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
    OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
    std::lock_guard lock(state().mutex);
    EXPECT_EQ(state().draws.size(), c.limit);
    EXPECT_NE(state().draws.back(), nullptr);
  }
  // Inactive: nothing.
  StartCapture(Banks::kNoted, Recording::kIdle);
  OnDrawDone(base(), kDrawIndexed, 0, 0, 0, 0);
  EXPECT_EQ(Draws(), 0u);
}

}  // namespace
}  // namespace sorvane::native_scene
