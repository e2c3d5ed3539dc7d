#pragma once

// The translated game's setjmp and longjmp.
//
// A guest jump buffer cannot hold a host stack position, so each guest
// buffer address gets a host jump buffer of its own, per thread, and the
// translated setjmp and longjmp sites jump on that. The standard setjmp and
// longjmp of this C library are its _setjmp and _longjmp: no signal mask is
// saved or restored, no system call is made, nothing is unwound. Translated
// frames keep nothing that needs unwinding; host frames that do carry a
// qel::runtime::GuestJmpBarrier, and a longjmp that would skip one ends the
// process (see GuestLongjmp).
//
// A translated setjmp site (r3 holds the guest buffer's address) does:
//
//   PPCContext saved = ctx;                              // in its own frame
//   const int result = setjmp(GuestSetjmpBuffer(static_cast<std::uint32_t>(ctx.r3)));
//   if (result != 0) ctx = saved;                        // a longjmp arrived
//   GuestSetjmpResult(ctx, result);
//
// and a translated longjmp site calls GuestLongjmp(r3, r4).
//
// These names are global, as translated code calls them. Threads: each
// thread has its own map, made on first use and destroyed at thread exit;
// jumps never cross threads.

#include <csetjmp>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "qel/system/ppc_context.h"

#if defined(__GLIBC__)
static_assert(sizeof(std::jmp_buf) == 200, "the host jump buffer of glibc on x86-64");
#endif

class GuestJmpBufMap {
 public:
  struct Entry {
    std::jmp_buf buffer{};    // zero-filled when the entry is made
    std::uint32_t depth = 0;  // barrier depth of the setjmp that last used it
  };

  // The calling thread's map, made on first use.
  static GuestJmpBufMap& Current();

  // The entry of guest buffer `key`, and whether it was made now (with a
  // zero-filled host buffer). Entries keep their address for the life of
  // the thread and are never removed.
  std::pair<Entry*, bool> FindOrInsert(std::uint32_t key);
  // The entry of `key`, or null.
  Entry* Find(std::uint32_t key);

 private:
  // Node-based: a setjmp may be pending on an entry while others are added.
  std::unordered_map<std::uint32_t, Entry> entries_;
};

// The host buffer for guest buffer `guest_buffer` on the calling thread,
// with the current barrier depth recorded as its setjmp's.
std::jmp_buf& GuestSetjmpBuffer(std::uint32_t guest_buffer);

// What the guest code after setjmp expects: r3 = result, and cr0 from
// comparing it with 0 (summary overflow from XER).
void GuestSetjmpResult(PPCContext& ctx, int result);

// Jumps to the setjmp site that last used guest buffer `guest_buffer` on
// this thread; the site sees `value` (1 for 0). Ends the process when no
// setjmp on this thread used the buffer, or when the setjmp ran at another
// barrier depth (the jump would skip a host frame that must not be
// skipped).
[[noreturn]] void GuestLongjmp(std::uint32_t guest_buffer, std::int32_t value);
