// Write watches on Linux: a forbidden guest write the handlers pass on ends
// the process with the default action of SIGSEGV.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>

#include "host_moves.h"
#include "qel/core/sanitizer_build.h"
#include "qel/memory/physical_heap.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_memory.h"

namespace {

using qel::memory::kAllocCommit;
using qel::memory::kProtectRead;
using qel::memory::PhysicalHeap;
using qel::test::StoreEaxToRcx;

// Nothing enables a watch here: the store is refused because the heap granted the page
// kProtectRead alone.
void WriteToReadOnlyWindowPage() {
  qel::test::GuestMemory guest;
  auto& a = *static_cast<PhysicalHeap*>(guest->LookupHeap(0xA0000000));
  a.AllocFixed(0xA0000000, 0x10000, 0x10000, kAllocCommit, kProtectRead);
  StoreEaxToRcx(guest->TranslateVirtual(0xA0000010), 1);
}

TEST(WriteWatchDeathTest, AWriteTheGuestForbidsEndsTheProcess) {
  // The threadsafe style runs the test binary anew for the child instead of carrying on from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(QEL_ADDRESS_SANITIZER)
  // The sanitizer takes SIGSEGV itself, prints a report and exits with its own code, so the child
  // does not die by signal.
  EXPECT_EXIT(WriteToReadOnlyWindowPage(), ::testing::ExitedWithCode(1), "AddressSanitizer");
#elif defined(QEL_THREAD_SANITIZER)
  EXPECT_EXIT(WriteToReadOnlyWindowPage(), ::testing::ExitedWithCode(66), "ThreadSanitizer");
#else
  EXPECT_EXIT(WriteToReadOnlyWindowPage(), ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

}  // namespace
