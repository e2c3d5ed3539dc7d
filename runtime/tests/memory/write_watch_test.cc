/*
 * Checks how guest memory reacts when watched physical pages are written, read, freed or
 * reprotected through the guest windows that alias them. The basic path is to allocate pages in a
 * window, register a callback, enable watches over a physical range and store through the
 * translated host address; the host fault handler then runs the callbacks, unwatches pages and
 * lets the store finish. What the callbacks saw is compared with the watch state and the real host
 * page access. Callbacks can run inside the fault handler, so the vectors they append to are
 * reserved beforehand.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "host_moves.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/memory.h"
#include "qel/core/sanitizer_build.h"
#include "qel/memory/physical_heap.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"

namespace {

namespace mem = qel::memory;
using mem::HeapAllocationInfo;
using mem::kAllocCommit;
using mem::kAllocReserve;
using mem::kProtectRead;
using mem::kProtectWrite;
using mem::PageAccess;
using mem::PhysicalHeap;
using mem::PhysicalInvalidationRange;
using qel::test::StoreEaxToRcx;

constexpr std::uint32_t kRW = kProtectRead | kProtectWrite;
constexpr std::uint32_t kBoth = kAllocReserve | kAllocCommit;
// Starts at 0 and spans the address space, so its overlap with another answer is that other
// answer: a callback returning it narrows nothing.
constexpr PhysicalInvalidationRange kNoBound{0, 0xFFFFFFFF};

// An invalidation callback that records its calls (in one sequence shared
// by every recorder) and answers a fixed range.
struct Recorder {
  struct Call {
    int recorder;
    std::uint32_t start;
    std::uint32_t length;
    bool exact;
    mem::PhysicalMemoryInvalidationDiagnostics diagnostics;
  };
  int id;
  std::vector<Call>* sequence;
  PhysicalInvalidationRange answer = kNoBound;

  static PhysicalInvalidationRange Callback(void* context, std::uint32_t start,
                                            std::uint32_t length, bool exact) {
    // The context is the raw pointer given at registration, so a recorder must keep its address
    // for as long as it is registered.
    auto* self = static_cast<Recorder*>(context);
    self->sequence->push_back(
        {self->id, start, length, exact, mem::GetPhysicalMemoryInvalidationDiagnostics()});
    return self->answer;
  }
};

PageAccess HostAccess(const void* address) {
  std::size_t length = 0;
  PageAccess access = PageAccess::kReadWrite;
  EXPECT_TRUE(mem::QueryProtect(const_cast<void*>(address), length, access));
  return access;
}

std::vector<std::uint32_t> Pages(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> pages;
  for (std::uint32_t i = first; i <= last; ++i) pages.push_back(i);
  return pages;
}

// Gives each test its own guest memory and a single call list, shared by its recorders so that the
// order across callbacks can be seen.
class WriteWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    calls_.reserve(16);  // recorded inside the fault handler
  }
  mem::Memory& memory() { return guest_.memory(); }
  PhysicalHeap& window(std::uint32_t base) {
    // The cast is unchecked, so base must lie in one of the physical windows (0xA0000000,
    // 0xC0000000 or 0xE0000000 here).
    return *static_cast<PhysicalHeap*>(memory().LookupHeap(base));
  }
  // Host pages [first, last] of a window that are watched, as a list.
  std::vector<std::uint32_t> Watched(PhysicalHeap& heap, std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> pages;
    // Host pages are 4 KiB and counted per window. In the 0xA0000000 window page 1 is guest
    // 0xA0001000; in the 0xE0000000 window guest 0xE0000000 is itself page 1.
    for (std::uint32_t i = first; i <= last; ++i) {
      if (heap.IsHostPageWatched(i)) pages.push_back(i);
    }
    return pages;
  }

  qel::test::GuestMemory guest_;
  std::vector<Recorder::Call> calls_;
};

// Thread id, link register and stack pointer, in that order; the three values differ, so a mix-up
// in the diagnostics would show.
mem::GuestThreadIdentity TestGuestThread() { return {0x42, 0x82001234, 0x7000FF00}; }

TEST_F(WriteWatch, AGuestWriteRunsEveryCallbackOnceAndThenLands) {
  // Physical 0-64 KiB (the 0xC0000000 window's from the start) also seen
  // through the 0xA0000000 window.
  ASSERT_TRUE(window(0xA0000000).AllocFixed(0xA0000000, 0x10000, 0x10000, kAllocCommit, kRW));
  Recorder first{1, &calls_}, second{2, &calls_};
  auto first_handle = memory().RegisterPhysicalMemoryInvalidationCallback(Recorder::Callback, &first);
  auto second_handle =
      memory().RegisterPhysicalMemoryInvalidationCallback(Recorder::Callback, &second);
  mem::SetGuestThreadIdentityQuery(TestGuestThread);
  // The range is physical, not guest: 0x10000 bytes from 0 are host pages 0 to 15 in the windows
  // that map them. The third argument asks for write notification, the fourth for data providers,
  // which also close pages to reads.
  memory().EnablePhysicalMemoryAccessCallbacks(0, 0x10000, true, false);
  EXPECT_EQ(Watched(window(0xA0000000), 0, 16), Pages(0, 15));
  EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xA0001234)), PageAccess::kReadOnly);

  *reinterpret_cast<volatile std::uint8_t*>(memory().TranslateVirtual(0xA0001234)) = 0x5A;
  // The query is not tied to this guest memory; left set, it could reach the nested-trigger test,
  // which expects 0xFFFFFFFF as thread id.
  mem::SetGuestThreadIdentityQuery(nullptr);

  // The store is run again once the page is open, so the byte is found at physical 0x1234, the
  // alias of guest 0xA0001234.
  EXPECT_EQ(*memory().TranslatePhysical(0x1234), 0x5A);
  ASSERT_EQ(calls_.size(), 2u);
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    SCOPED_TRACE(i);
    const Recorder::Call& call = calls_[i];
    EXPECT_EQ(call.recorder, static_cast<int>(i) + 1);  // registration order
    // A fault gives one address, so the report is rounded out to its host page: 0x1234 becomes
    // start 0x1000 and length 0x1000, with exact false.
    EXPECT_EQ(call.start, 0x1000u);
    EXPECT_EQ(call.length, 0x1000u);
    EXPECT_FALSE(call.exact);
    const auto& d = call.diagnostics;
    EXPECT_TRUE(d.active);
    EXPECT_EQ(d.virtual_address, 0xA0001234u);
    EXPECT_EQ(d.physical_start, 0x1000u);
    EXPECT_EQ(d.physical_length, 0x1000u);
    EXPECT_EQ(d.guest_thread_id, 0x42u);
    EXPECT_EQ(d.guest_link_register, 0x82001234u);
    EXPECT_EQ(d.guest_stack_pointer, 0x7000FF00u);
    EXPECT_FALSE(d.exact_range);
    EXPECT_TRUE(d.unprotect);
  }
  EXPECT_FALSE(mem::GetPhysicalMemoryInvalidationDiagnostics().active);
  // Neither callback bounded the range: the window's 4 MiB block is unwatched
  // and writable again; the other windows keep their watches.
  EXPECT_TRUE(Watched(window(0xA0000000), 0, 16).empty());
  EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xA0001000)), PageAccess::kReadWrite);
  // Only the window that faulted is opened. A write through 0xC0001000 would still fault and
  // notify, although it reaches the same physical page.
  EXPECT_TRUE(window(0xC0000000).IsHostPageWatched(1));
  EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xC0001000)), PageAccess::kReadOnly);

  // A second write goes straight through.
  *reinterpret_cast<volatile std::uint8_t*>(memory().TranslateVirtual(0xA0001235)) = 0x5B;
  EXPECT_EQ(calls_.size(), 2u);
  memory().UnregisterPhysicalMemoryInvalidationCallback(first_handle);
  memory().UnregisterPhysicalMemoryInvalidationCallback(second_handle);
}

// Announces a second host write from inside its callback, and records what
// the diagnostics say before and after the inner trigger.
struct NestingRecorder {
  mem::Memory* memory = nullptr;
  int depth = 0;
  std::vector<mem::PhysicalMemoryInvalidationDiagnostics> seen;
  static PhysicalInvalidationRange Callback(void* context, std::uint32_t, std::uint32_t, bool) {
    auto* self = static_cast<NestingRecorder*>(context);
    self->seen.push_back(mem::GetPhysicalMemoryInvalidationDiagnostics());
    // Only the outermost call triggers again; the nested one finds depth at 1 and returns. The
    // entries therefore come in the order outer, inner, outer again.
    if (self->depth++ == 0) {
      // Physical page 8 is still watched at this point, because pages are unwatched after the
      // callbacks have answered; otherwise the inner trigger would find nothing to report.
      self->memory->NotifyHostWrite(0xA0008000, 4);
      self->seen.push_back(mem::GetPhysicalMemoryInvalidationDiagnostics());
    }
    return kNoBound;
  }
};

TEST_F(WriteWatch, ANestedTriggerRestoresTheOuterDiagnostics) {
  ASSERT_TRUE(window(0xA0000000).AllocFixed(0xA0000000, 0x10000, 0x10000, kAllocCommit, kRW));
  NestingRecorder recorder;
  recorder.memory = &memory();
  recorder.seen.reserve(8);
  memory().RegisterPhysicalMemoryInvalidationCallback(NestingRecorder::Callback, &recorder);
  memory().EnablePhysicalMemoryAccessCallbacks(0, 0x10000, true, false);
  *reinterpret_cast<volatile std::uint8_t*>(memory().TranslateVirtual(0xA0001000)) = 1;
  ASSERT_EQ(recorder.seen.size(), 3u);
  const auto& outer = recorder.seen[0];
  const auto& inner = recorder.seen[1];
  const auto& after = recorder.seen[2];
  EXPECT_EQ(outer.virtual_address, 0xA0001000u);
  EXPECT_FALSE(outer.exact_range);
  EXPECT_EQ(outer.guest_thread_id, 0xFFFFFFFFu);  // no guest thread query installed
  EXPECT_EQ(inner.virtual_address, 0xA0008000u);
  EXPECT_EQ(inner.physical_start, 0x8000u);
  EXPECT_TRUE(inner.exact_range);
  EXPECT_TRUE(after.active);
  // The inner trigger must put back what it replaced, not clear it, or the rest of the outer
  // callback would read the inner address or none.
  EXPECT_EQ(after.virtual_address, 0xA0001000u);
  EXPECT_EQ(after.physical_start, 0x1000u);
  EXPECT_FALSE(after.exact_range);
  EXPECT_FALSE(mem::GetPhysicalMemoryInvalidationDiagnostics().active);
}

// The answers of all callbacks are intersected, then stretched to take in the written page, and
// the result is unwatched. With answers 0x0-0x2FFF and 0x1000-0x4FFF the overlap is 0x1000-0x2FFF,
// so pages 1 and 2 open. With the lone answer 0x8000-0x8FFF and a write to page 1, the range is
// stretched to 0x1000-0x8FFF: pages 1 to 8 open, those in between included.
TEST(WriteWatchNarrowing, CallbackAnswersBoundWhatIsUnwatched) {
  struct Case {
    const char* name;
    std::vector<PhysicalInvalidationRange> answers;
    std::vector<std::uint32_t> still_watched;  // host pages 0-15 of the window
  } cases[] = {
      {"no bound", {kNoBound}, {}},
      {"the written page", {{0x1000, 0x1000}}, {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"three pages", {{0x0, 0x3000}}, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"the overlap of two answers", {{0x0, 0x3000}, {0x1000, 0x4000}},
       {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      // Never less than the written range.
      {"an answer beside the write", {{0x8000, 0x1000}}, {0, 9, 10, 11, 12, 13, 14, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new guest memory, since callbacks and opened pages would carry over to the
    // next.
    qel::test::GuestMemory guest;
    ASSERT_TRUE(guest.ok());
    auto& a = *static_cast<PhysicalHeap*>(guest->LookupHeap(0xA0000000));
    ASSERT_TRUE(a.AllocFixed(0xA0000000, 0x10000, 0x10000, kAllocCommit, kRW));
    std::vector<Recorder::Call> calls;
    calls.reserve(16);
    std::vector<Recorder> recorders;
    // The callbacks hold pointers to the elements, so the vector must not reallocate while they
    // are being added.
    recorders.reserve(c.answers.size());
    for (const auto& answer : c.answers) {
      recorders.push_back({static_cast<int>(recorders.size()), &calls, answer});
      guest->RegisterPhysicalMemoryInvalidationCallback(Recorder::Callback, &recorders.back());
    }
    guest->EnablePhysicalMemoryAccessCallbacks(0, 0x10000, true, false);
    *reinterpret_cast<volatile std::uint8_t*>(guest->TranslateVirtual(0xA0001010)) = 1;
    EXPECT_EQ(calls.size(), c.answers.size());
    std::vector<std::uint32_t> watched;
    for (std::uint32_t i = 0; i < 16; ++i) {
      if (a.IsHostPageWatched(i)) watched.push_back(i);
      // Unwatched pages are writable again, watched ones still read-only.
      EXPECT_EQ(HostAccess(guest->TranslateVirtual(0xA0000000 + i * 0x1000)),
                a.IsHostPageWatched(i) ? PageAccess::kReadOnly : PageAccess::kReadWrite)
          << i;
    }
    EXPECT_EQ(watched, c.still_watched);
  }
}

TEST_F(WriteWatch, WithoutACallbackTheWritesBlockOfThatWindowIsUnwatched) {
  ASSERT_TRUE(window(0xA0000000).AllocFixed(0xA0000000, 0x800000, 0x10000, kAllocCommit, kRW));
  memory().EnablePhysicalMemoryAccessCallbacks(0, 0x800000, true, false);
  ASSERT_EQ(Watched(window(0xA0000000), 0, 2047).size(), 2048u);
  *reinterpret_cast<volatile std::uint8_t*>(memory().TranslateVirtual(0xA0001000)) = 7;
  EXPECT_EQ(*memory().TranslatePhysical(0x1000), 7);
  // Physical 0-0x3FFFFF is unwatched in this window only.
  EXPECT_EQ(Watched(window(0xA0000000), 0, 2047), Pages(1024, 2047));
  // The 8 MiB make two 4 MiB blocks, and these are the two sides of their boundary: 0xA03FF000 is
  // page 1023, the last one opened, and 0xA0400000 is page 1024.
  EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xA03FF000)), PageAccess::kReadWrite);
  EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xA0400000)), PageAccess::kReadOnly);
  EXPECT_EQ(Watched(window(0xC0000000), 0, 2047), Pages(0, 2047));
}

TEST_F(WriteWatch, ReadsOfWatchedPagesDoNotFault) {
  ASSERT_TRUE(window(0xA0000000).AllocFixed(0xA0000000, 0x10000, 0x10000, kAllocCommit, kRW));
  guest_.Write32(0xA0000100, 0x01020304);
  Recorder recorder{1, &calls_};
  memory().RegisterPhysicalMemoryInvalidationCallback(Recorder::Callback, &recorder);
  memory().EnablePhysicalMemoryAccessCallbacks(0, 0x10000, true, false);
  qel::test::MoveResult read = qel::test::LoadEaxFromRcx(memory().TranslateVirtual(0xA0000100));
  // Write32 stores the guest's big-endian bytes 01 02 03 04, which the little-endian host load
  // returns as 0x04030201.
  EXPECT_EQ(read.value, 0x04030201u);
  EXPECT_EQ(read.marker, 1u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(window(0xA0000000).IsHostPageWatched(0));
}

// With data providers a watched page is closed to reads as well: a read is
// served (the page becomes readable, stays watched, no callback runs), and a
// write, to a page read before or not, notifies as any watched write does.
TEST_F(WriteWatch, DataProviderPagesServeReadsAndNotifyWrites) {
  PhysicalHeap& a = window(0xA0000000);
  ASSERT_TRUE(a.AllocFixed(0xA0000000, 0x10000, 0x10000, kAllocCommit, kRW));
  guest_.Write32(0xA0000100, 0x01020304);
  Recorder recorder{1, &calls_};
  memory().RegisterPhysicalMemoryInvalidationCallback(Recorder::Callback, &recorder);
  // Takes whatever fault the handlers under test decline, so that a
  // refusal shows as a count, not as the end of the process.
  qel::test::Rescue rescue(2);
  struct Case {
    const char* name;
    bool read_first;
    std::uint32_t write_address;
    std::uint32_t written_page;  // physical
  } cases[] = {
      {"a page read before", true, 0xA0000104, 0x0000},
      {"a page never read", false, 0xA0003010, 0x3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // Enabled again for each case, because the write that ended the previous one unwatched the
    // whole block.
    memory().EnablePhysicalMemoryAccessCallbacks(0, 0x10000, true, true);
    ASSERT_EQ(HostAccess(memory().TranslateVirtual(0xA0000000)), PageAccess::kNoAccess);
    if (c.read_first) {
      qel::test::MoveResult read = qel::test::LoadEaxFromRcx(memory().TranslateVirtual(0xA0000100));
      EXPECT_EQ(read.value, 0x04030201u);
      EXPECT_EQ(read.marker, 1u);
      EXPECT_TRUE(calls_.empty());
      EXPECT_EQ(Watched(a, 0, 15), Pages(0, 15));
      EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xA0000000)), PageAccess::kReadOnly);
      // The read opened its own page and no other, so the first read of page 1 would fault in
      // turn.
      EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xA0001000)), PageAccess::kNoAccess);
    }
    // In the first case the page is read-only by now, in the second it is still closed to all
    // access; the write must be reported once either way.
    EXPECT_EQ(StoreEaxToRcx(memory().TranslateVirtual(c.write_address), 0x11223344), 1u);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].start, c.written_page);
    EXPECT_EQ(calls_[0].length, 0x1000u);
    // The host stores 0x11223344 as bytes 44 33 22 11, which Read32 takes as big-endian
    // 0x44332211.
    EXPECT_EQ(guest_.Read32(c.write_address), 0x44332211u);
    EXPECT_TRUE(Watched(a, 0, 15).empty());
    EXPECT_EQ(rescue.calls(), 0);
  }

  // A watched page the guest has since closed still faults for real.
  memory().EnablePhysicalMemoryAccessCallbacks(0, 0x10000, true, true);
  // With guest protection 0 a read is forbidden by the guest itself, so the handler must not take
  // the fault for a data provider read.
  ASSERT_TRUE(a.Protect(0xA0000000, 0x10000, 0));
  EXPECT_EQ(qel::test::LoadEaxFromRcx(memory().TranslateVirtual(0xA0000100)).marker, 1u);
  EXPECT_EQ(rescue.calls(), 1);
  EXPECT_EQ(rescue.address(),
            reinterpret_cast<std::uintptr_t>(memory().TranslateVirtual(0xA0000100)));
}

TEST_F(WriteWatch, OnlyReadableAndWritablePagesAreWatched) {
  PhysicalHeap& a = window(0xA0000000);
  ASSERT_TRUE(a.AllocFixed(0xA0000000, 0x10000, 0x10000, kAllocCommit, kRW));
  ASSERT_TRUE(a.AllocFixed(0xA0010000, 0x10000, 0x10000, kAllocCommit, kProtectRead));
  // Neither kind of watch asked for, or only data providers: nothing.
  memory().EnablePhysicalMemoryAccessCallbacks(0, 0x20000, false, false);
  memory().EnablePhysicalMemoryAccessCallbacks(0, 0x20000, false, true);
  EXPECT_TRUE(Watched(a, 0, 31).empty());
  EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xA0000000)), PageAccess::kReadWrite);

  memory().EnablePhysicalMemoryAccessCallbacks(0, 0x20000, true, false);
  // Pages 16 to 31 are left out: the guest cannot write them, so there is no write to report.
  EXPECT_EQ(Watched(a, 0, 31), Pages(0, 15));
  EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xA0010000)), PageAccess::kReadOnly);

  // A page that is already watched is left as it is.
  ASSERT_TRUE(mem::Protect(memory().TranslateVirtual(0xA0000000), 0x1000, PageAccess::kReadWrite,
                           nullptr));
  memory().EnablePhysicalMemoryAccessCallbacks(0, 0x20000, true, true);
  // The host page was opened behind the heap's back. Had the second call protected watched pages
  // anew, it would read kNoAccess here.
  EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xA0000000)), PageAccess::kReadWrite);
  EXPECT_EQ(Watched(a, 0, 31), Pages(0, 15));

  // With data providers the newly watched pages are closed entirely.
  ASSERT_TRUE(a.AllocFixed(0xA0020000, 0x10000, 0x10000, kAllocCommit, kRW));
  memory().EnablePhysicalMemoryAccessCallbacks(0x20000, 0x10000, true, true);
  EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xA0020000)), PageAccess::kNoAccess);
  EXPECT_EQ(Watched(a, 32, 47), Pages(32, 47));
}

TEST_F(WriteWatch, TheE0WindowClampsPhysicalAddressesBelowItsStart) {
  PhysicalHeap& e = window(0xE0000000);
  ASSERT_TRUE(e.AllocFixed(0xE0000000, 0x3000, 0x1000, kAllocCommit, kRW));
  // Guest 0xE0000000 maps physical 0x1000, so a range that ends at 0x7FF has no page in this
  // window and must not be shifted onto its first one.
  memory().EnablePhysicalMemoryAccessCallbacks(0, 0x800, true, false);  // all below 0x1000
  EXPECT_TRUE(Watched(e, 0, 8).empty());
  memory().EnablePhysicalMemoryAccessCallbacks(0, 0x3000, true, false);
  // Physical 0x1000-0x2FFF: guest 0xE0000000-0xE0001FFF, host pages 1 and 2.
  EXPECT_EQ(Watched(e, 0, 8), Pages(1, 2));
  EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xE0000000)), PageAccess::kReadOnly);
  EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xE0002000)), PageAccess::kReadWrite);

  Recorder recorder{1, &calls_};
  memory().RegisterPhysicalMemoryInvalidationCallback(Recorder::Callback, &recorder);
  *reinterpret_cast<volatile std::uint8_t*>(memory().TranslateVirtual(0xE0001008)) = 3;
  ASSERT_EQ(calls_.size(), 1u);
  // 0xE0001008 is offset 0x1008 in the window; adding the 0x1000 it starts at gives physical
  // 0x2008, which rounds down to 0x2000.
  EXPECT_EQ(calls_[0].start, 0x2000u);
  EXPECT_EQ(calls_[0].length, 0x1000u);
  EXPECT_EQ(*memory().TranslatePhysical(0x2008), 3);
}

// Runs each operation on 32 watched host pages and checks which range is reported and which pages
// stay watched. The recorder sets no bound, yet a read-write Protect of the first 0x10000 bytes
// leaves pages 16 to 31 watched: an exact trigger unwatches its own range, not the 4 MiB block
// that a fault would open. Protecting pages as read-only reports nothing and keeps their watches.
// A one-byte operation at offset 0x10010 is widened to 0x10000-0x1FFFF, host pages 16 to 31.
TEST(WriteWatchFrees, FreesAndProtectionChangesTriggerExactRanges) {
  // Physical 0x2000000-0x201FFFF, seen at 0xA2000000: host pages 0x2000 on.
  constexpr std::uint32_t kPhysical = 0x2000000;
  constexpr std::uint32_t kWindow = 0xA0000000 + kPhysical;
  constexpr std::uint32_t kFirstPage = kPhysical / 0x1000;
  struct Case {
    const char* name;
    std::function<void(PhysicalHeap&)> operation;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected_calls;  // all exact
    std::vector<std::uint32_t> still_watched;  // of the region's 32 host pages
  } cases[] = {
      {"protect read-write",
       [](PhysicalHeap& a) { ASSERT_TRUE(a.Protect(kWindow, 0x10000, kRW)); },
       {{kPhysical, 0x10000}},
       Pages(16, 31)},
      {"protect read-only",
       [](PhysicalHeap& a) { ASSERT_TRUE(a.Protect(kWindow + 0x10000, 0x10000, kProtectRead)); },
       {},
       Pages(0, 31)},
      {"release", [](PhysicalHeap& a) { ASSERT_TRUE(a.Release(kWindow)); },
       {{kPhysical, 0x20000}},
       {}},
      {"decommit", [](PhysicalHeap& a) { ASSERT_TRUE(a.Decommit(kWindow + 0x10000, 0x10000)); },
       {{kPhysical + 0x10000, 0x10000}},
       Pages(0, 15)},
      // The window changes whole 64 KiB pages: the watches see all of them.
      {"decommit a byte",
       [](PhysicalHeap& a) { ASSERT_TRUE(a.Decommit(kWindow + 0x10010, 1)); },
       {{kPhysical + 0x10000, 0x10000}},
       Pages(0, 15)},
      {"protect a byte read-write",
       [](PhysicalHeap& a) { ASSERT_TRUE(a.Protect(kWindow + 0x10010, 1, kRW)); },
       {{kPhysical + 0x10000, 0x10000}},
       Pages(0, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::GuestMemory guest;
    ASSERT_TRUE(guest.ok());
    auto& a = *static_cast<PhysicalHeap*>(guest->LookupHeap(0xA0000000));
    ASSERT_TRUE(a.AllocFixed(kWindow, 0x20000, 0x10000, kBoth, kRW));
    std::vector<Recorder::Call> calls;
    calls.reserve(16);
    Recorder recorder{1, &calls};
    guest->RegisterPhysicalMemoryInvalidationCallback(Recorder::Callback, &recorder);
    guest->EnablePhysicalMemoryAccessCallbacks(kPhysical, 0x20000, true, false);
    c.operation(a);
    ASSERT_EQ(calls.size(), c.expected_calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].start, c.expected_calls[i].first);
      EXPECT_EQ(calls[i].length, c.expected_calls[i].second);
      EXPECT_TRUE(calls[i].exact);
    }
    std::vector<std::uint32_t> watched;
    for (std::uint32_t i = 0; i < 32; ++i) {
      if (a.IsHostPageWatched(kFirstPage + i)) watched.push_back(i);
    }
    EXPECT_EQ(watched, c.still_watched);
  }
}

TEST_F(WriteWatch, AStaleReadOnlyHostPageIsWrittenWithAWarning) {
  ASSERT_TRUE(window(0xA0000000).AllocFixed(0xA0000000, 0x10000, 0x10000, kAllocCommit, kRW));
  Recorder recorder{1, &calls_};
  memory().RegisterPhysicalMemoryInvalidationCallback(Recorder::Callback, &recorder);
  // Read-only on the host, though the guest protect is read-write and no
  // watch is set.
  ASSERT_TRUE(mem::Protect(memory().TranslateVirtual(0xA0003000), 0x1000, PageAccess::kReadOnly,
                           nullptr));
  qel::test::LogCapture log;
  // The store faults, yet neither a watch nor the guest protection explains it, so the handler
  // reopens the host page and the store goes through.
  EXPECT_EQ(StoreEaxToRcx(memory().TranslateVirtual(0xA0003010), 0x11223344), 1u);
  EXPECT_EQ(guest_.Read32(0xA0003010), 0x44332211u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "Recovered stale physical page protection for guest A0003010", "sys"),
            1);
  EXPECT_EQ(HostAccess(memory().TranslateVirtual(0xA0003000)), PageAccess::kReadWrite);
}

TEST_F(WriteWatch, AWriteTheGuestForbidsIsLoggedAndPassedOn) {
  ASSERT_TRUE(window(0xA0000000).AllocFixed(0xA0000000, 0x10000, 0x10000, kAllocCommit,
                                            kProtectRead));
  qel::test::LogCapture log;
  qel::test::Rescue rescue(2);
  EXPECT_EQ(StoreEaxToRcx(memory().TranslateVirtual(0xA0000010), 1), 1u);
  EXPECT_EQ(rescue.calls(), 1);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "Unhandled guest physical write fault: guest=A0000010 host=", "sys"),
            1);
  // The line shows where the refusal came from: guest 0xA0000010 is physical 0x10, and the
  // protection is 1, read without write, in both heaps.
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "phys=00000010 guest_protect=00000001 physical_protect=00000001", "sys"),
            1);
  EXPECT_EQ(guest_.Read32(0xA0000010), 0u);
}


// The cases share one guest memory and build on each other, so their order matters. Alloc ignores
// the direction asked for and takes the highest free physical block: 0x1FCB0000 - 0x10000 =
// 0x1FCA0000, then 0x1FC90000, then for one 4 KiB page 0x1FC90000 - 0x1000 = 0x1FC8F000. That page
// uses up the 64 KiB block at 0x1FC80000, so the last case gets 0x1FC70000. AllocRange does follow
// the direction.
TEST_F(WriteWatch, WindowAllocationsTakeTheHighestPhysicalPages) {
  PhysicalHeap& a = window(0xA0000000);
  PhysicalHeap& e = window(0xE0000000);
  // After start-up physical 0x1FCB0000 and above are taken (the 0xA0000000
  // window's reserve and the last 64 KiB).
  struct Case {
    const char* name;
    PhysicalHeap* heap;
    bool range;
    bool top_down;
    std::uint32_t size;
    std::uint32_t expected_physical;
  } cases[] = {
      {"Alloc asked bottom-up", &a, false, false, 0x10000, 0x1FCA0000},
      {"Alloc asked top-down", &a, false, true, 0x10000, 0x1FC90000},
      {"Alloc, 4 KiB window", &e, false, false, 0x1000, 0x1FC8F000},
      {"AllocRange bottom-up", &a, true, false, 0x10000, 0x01000000},
      // The 64 KiB block above holds the 4 KiB window's page.
      {"AllocRange top-down", &a, true, true, 0x10000, 0x1FC70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t address = 0;
    if (c.range) {
      ASSERT_TRUE(c.heap->AllocRange(c.heap->heap_base(), 0xFFFFFFFF, c.size, 0, kBoth, kRW,
                                     c.top_down, &address));
    } else {
      ASSERT_TRUE(c.heap->Alloc(c.size, 0, kBoth, kRW, c.top_down, &address));
    }
    EXPECT_EQ(c.heap->GetPhysicalAddress(address), c.expected_physical);
    EXPECT_EQ(memory().GetPhysicalAddress(address), c.expected_physical);
    HeapAllocationInfo info;
    ASSERT_TRUE(memory().GetPhysicalHeap()->QueryRegionInfo(c.expected_physical, &info));
    EXPECT_EQ(info.state, mem::kPageStateCommitted);
    ASSERT_TRUE(c.heap->QueryRegionInfo(address, &info));
    EXPECT_EQ(info.allocation_base, address);
    EXPECT_EQ(info.state, mem::kPageStateCommitted);
  }
}

// A window allocation first takes pages in the parent physical heap, then pins the matching pages
// in the window. Here the parent sees the block as free while the window still holds it, so the
// first step succeeds and the second fails; the block must then be given back to the parent, or it
// would be lost.
TEST(WriteWatchPinning, ARefusedPinGivesTheParentAllocationBack) {
  struct Case {
    const char* name;
    std::uint32_t window_address;
    std::function<bool(PhysicalHeap&)> allocate;
  } cases[] = {
      {"Alloc", 0xBFCA0000,
       [](PhysicalHeap& a) {
         // Without a choice of address the parent gives its highest free block, 0x1FCA0000, whose
         // window address is the 0xBFCA0000 set up for this case.
         std::uint32_t out;
         return a.Alloc(0x10000, 0, kAllocReserve, kRW, false, &out);
       }},
      {"AllocRange", 0xA2000000,
       [](PhysicalHeap& a) {
         std::uint32_t out;
         return a.AllocRange(0xA2000000, 0xA200FFFF, 0x10000, 0, kAllocReserve, kRW, false, &out);
       }},
      {"AllocFixed", 0xA2000000,
       [](PhysicalHeap& a) { return a.AllocFixed(0xA2000000, 0x10000, 0, kAllocReserve, kRW); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::GuestMemory guest;
    ASSERT_TRUE(guest.ok());
    auto& a = *static_cast<PhysicalHeap*>(guest->LookupHeap(0xA0000000));
    mem::VirtualHeap& physical = *guest->GetPhysicalHeap();
    // The window keeps a page whose physical memory was freed behind its back.
    ASSERT_TRUE(a.AllocFixed(c.window_address, 0x10000, 0x10000, kBoth, kRW));
    const std::uint32_t physical_address = a.GetPhysicalAddress(c.window_address);
    ASSERT_TRUE(physical.Release(physical_address));
    // Counted after the release, so that the count can show a page left reserved by the refused
    // allocation.
    const std::uint32_t unreserved = physical.unreserved_page_count();

    qel::test::LogCapture log;
    EXPECT_FALSE(c.allocate(a));
    EXPECT_EQ(log.Count(spdlog::level::err,
                        "PhysicalHeap::Alloc unable to pin physical memory in physical heap", "sys"),
              1);
    HeapAllocationInfo info;
    ASSERT_TRUE(physical.QueryRegionInfo(physical_address, &info));
    EXPECT_EQ(info.state, mem::kPageStateFree);
    EXPECT_EQ(physical.unreserved_page_count(), unreserved);
  }
}

TEST_F(WriteWatch, UnregisteringKeepsTheOrderOfTheOthers) {
  ASSERT_TRUE(window(0xA0000000).AllocFixed(0xA0000000, 0x10000, 0x10000, kAllocCommit, kRW));
  Recorder r1{1, &calls_}, r2{2, &calls_}, r3{3, &calls_};
  memory().RegisterPhysicalMemoryInvalidationCallback(Recorder::Callback, &r1);
  auto h2 = memory().RegisterPhysicalMemoryInvalidationCallback(Recorder::Callback, &r2);
  memory().RegisterPhysicalMemoryInvalidationCallback(Recorder::Callback, &r3);
  memory().UnregisterPhysicalMemoryInvalidationCallback(h2);
  memory().UnregisterPhysicalMemoryInvalidationCallback(h2);  // no longer listed
  memory().UnregisterPhysicalMemoryInvalidationCallback(nullptr);
  int unknown = 0;
  memory().UnregisterPhysicalMemoryInvalidationCallback(&unknown);
  memory().EnablePhysicalMemoryAccessCallbacks(0, 0x10000, true, false);
  memory().NotifyHostWrite(0xA0000000, 4);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].recorder, 1);
  EXPECT_EQ(calls_[1].recorder, 3);
}

TEST_F(WriteWatch, ATriggerOutsideTheWindowsReleasesTheLockAndReportsNothing) {
  ASSERT_TRUE(window(0xA0000000).AllocFixed(0xA0000000, 0x10000, 0x10000, kAllocCommit, kRW));
  Recorder recorder{1, &calls_};
  memory().RegisterPhysicalMemoryInvalidationCallback(Recorder::Callback, &recorder);
  memory().EnablePhysicalMemoryAccessCallbacks(0, 0x10000, true, false);
  auto region_is_free = [] {
    bool taken = false;
    // The try has to come from another thread: on the owning thread try_lock is undefined for a
    // plain mutex and succeeds on a recursive one, so it could not show a lock still held.
    std::thread other([&] {
      auto& mutex = qel::thread::global_critical_region::mutex();
      taken = mutex.try_lock();
      if (taken) mutex.unlock();
    });
    other.join();
    return taken;
  };
  // The watched page comes last because its trigger unwatches it. The read before it uses the same
  // address, so it is the kind of access, not the page, that makes it return false. 0xA0100000 is
  // 1 MiB into the window, past the 64 KiB that are allocated and watched.
  struct Case {
    const char* name;
    std::uint32_t address;
    bool is_write;
    bool expected;
  } cases[] = {
      {"virtual heap", 0x40000000, true, false},
      {"register window", 0x7FC80000, true, false},
      {"a read", 0xA0000000, false, false},
      {"unwatched window page", 0xA0100000, true, false},
      {"watched window page", 0xA0000000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call takes over the lock, so it must let go of it on every path, including those that
    // find nothing to report; the check after it would otherwise find the region taken.
    auto lock = qel::thread::global_critical_region::AcquireDirect();
    EXPECT_EQ(memory().TriggerPhysicalMemoryCallbacks(std::move(lock), c.address, 4, c.is_write,
                                                      true),
              c.expected);
    EXPECT_TRUE(region_is_free());
  }
  EXPECT_EQ(calls_.size(), 1u);
}

}  // namespace
