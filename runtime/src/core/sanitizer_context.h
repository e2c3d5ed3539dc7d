#pragma once

// Tells the address and thread sanitizers about stack switches (fibers) and
// jumps that leave frames behind, so instrumented builds keep their shadow
// state right. Every call is a no-op in plain builds.

#include <cstddef>

#include "qel/core/sanitizer_build.h"

#if defined(QEL_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(QEL_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace qel::thread::internal::sanitizer {

// Thread sanitizer: each fiber (and each thread's own context) has a context
// of its own; switch to the target's right before the switch.
inline void* CurrentTsanFiber() {
#if defined(QEL_THREAD_SANITIZER)
  return __tsan_get_current_fiber();
#else
  return nullptr;
#endif
}
inline void* CreateTsanFiber() {
#if defined(QEL_THREAD_SANITIZER)
  return __tsan_create_fiber(0);
#else
  return nullptr;
#endif
}
inline void DestroyTsanFiber(void* fiber) {
#if defined(QEL_THREAD_SANITIZER)
  if (fiber) __tsan_destroy_fiber(fiber);
#else
  (void)fiber;
#endif
}
inline void SwitchToTsanFiber(void* fiber) {
#if defined(QEL_THREAD_SANITIZER)
  if (fiber) __tsan_switch_to_fiber(fiber, 0);
#else
  (void)fiber;
#endif
}

// Address sanitizer: announce the target stack before a switch (a null save
// slot means the current stack is left for good) and finish after it.
inline void StartStackSwitch(void** fake_stack_save, const void* bottom, std::size_t size) {
#if defined(QEL_ADDRESS_SANITIZER)
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#else
  (void)fake_stack_save, (void)bottom, (void)size;
#endif
}
inline void FinishStackSwitch(void* fake_stack_save) {
#if defined(QEL_ADDRESS_SANITIZER)
  const void* old_bottom = nullptr;
  std::size_t old_size = 0;
  __sanitizer_finish_switch_fiber(fake_stack_save, &old_bottom, &old_size);
#else
  (void)fake_stack_save;
#endif
}
// Frames below the current one were abandoned (a jump left them): clear their
// poisoning so reused stack memory is not reported.
inline void ForgetAbandonedFrames() {
#if defined(QEL_ADDRESS_SANITIZER)
  __asan_handle_no_return();
#endif
}

}  // namespace qel::thread::internal::sanitizer
