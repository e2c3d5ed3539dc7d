// The GPU frame targets load drivers and layers that have TLS of their own,
// allocated per thread from the heap. The leak check must get through a
// thread whose block of such a library starts 16 bytes past a page, where
// this clang's runtime otherwise looks for a header the C library does not
// write and reads the allocator's chunk header as the block's bounds.

#include <dlfcn.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using ProbeValue = std::uint64_t* (*)();

// Blocks of the probe's TLS size, held so that the allocator hands out new
// ones until one lies 16 bytes past a page start.
void* held_blocks[1 << 14];

// In the child: the probe's block for this thread placed 16 bytes past a
// page start, then a leak check. Exits 0 when the check comes back.
[[noreturn]] void LeakCheckOverAPageStartTlsBlock() {
  void* library = dlopen(QEL_TLS_PROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!library) _exit(2);
  auto value = reinterpret_cast<ProbeValue>(dlsym(library, "QelTlsProbeValue"));
  if (!value) _exit(2);
  void* spot = nullptr;
  for (void*& block : held_blocks) {
    block = std::malloc(sizeof(std::uint64_t));
    if (reinterpret_cast<std::uintptr_t>(block) % 4096 == 16) {
      spot = block;
      block = nullptr;
      break;
    }
  }
  if (!spot) _exit(3);
  // With no quarantine the block goes straight back to this thread's cache,
  // and the C library's allocation of the probe's TLS takes it.
  std::free(spot);
  if (static_cast<void*>(value()) != spot) _exit(4);
  *value() = 1;
  __lsan_do_recoverable_leak_check();
  _exit(0);
}

TEST(GpuFrameTargetLeakCheck, GetsThroughATlsBlockJustPastAPageStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child starts with these, after the targets' own options.
  setenv("ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0", 1);
  EXPECT_EXIT(LeakCheckOverAPageStartTlsBlock(), testing::ExitedWithCode(0), "");
}

}  // namespace
