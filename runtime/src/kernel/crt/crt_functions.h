#pragma once

// Native replacements of the guest C runtime's memory, string and heap
// functions.
//
// Each is an unmangled C function qelcrt_<name> with the guest function
// signature, which translated code calls in place of the guest's own
// function: arguments from r3 upward (low 32 bits), pointers as guest
// addresses (0 is null), the result in r3. Pointer results are guest
// addresses computed as the guest would: the destination exactly as passed,
// or a string's guest address plus the offset of the element found (0 when
// none). Comparisons are signed 32-bit values, sign-extended to 64 bits by
// the narrow functions and zero-extended by the wide ones. Wide strings are
// big-endian 16-bit units ended by a zero unit. The bounds-checked forms
// answer 0, 22 (EINVAL) or 34 (ERANGE).
//
// Where a null pointer has no defined result, nothing is read or written
// through it: copies and fills do nothing and return the destination,
// searches return 0 and comparisons 0.
//
// Any guest thread may call any of them; they keep no shared state
// (qelcrt_strtok continues the calling thread's own scan).

#include <cstdint>

#include "qel/kernel/export_marshal.h"
#include "qel/system/ppc_context.h"

// Defines qelcrt_<name> over the typed implementation `entry`, marshalled as
// the kernel exports are.
#define QEL_CRT_FUNCTION(name, entry)                                  \
  extern "C" void qelcrt_##name(PPCContext& ctx, std::uint8_t* base) { \
    ::qel::ppc::HostToGuestFunction<&entry>(ctx, base);                \
  }                                                                    \
  static_assert(true)

extern "C" {

// Memory.
void qelcrt_memcpy(PPCContext& ctx, std::uint8_t* base);
void qelcrt_memmove(PPCContext& ctx, std::uint8_t* base);
void qelcrt_memset(PPCContext& ctx, std::uint8_t* base);
void qelcrt_memchr(PPCContext& ctx, std::uint8_t* base);
void qelcrt_XMemCpy(PPCContext& ctx, std::uint8_t* base);
void qelcrt_XMemSet(PPCContext& ctx, std::uint8_t* base);
void qelcrt_XMemSet128(PPCContext& ctx, std::uint8_t* base);
void qelcrt_memset_vmx(PPCContext& ctx, std::uint8_t* base);
void qelcrt_memcpy_s(PPCContext& ctx, std::uint8_t* base);
void qelcrt_memmove_s(PPCContext& ctx, std::uint8_t* base);

// Narrow strings.
void qelcrt_strncmp(PPCContext& ctx, std::uint8_t* base);
void qelcrt_strncpy(PPCContext& ctx, std::uint8_t* base);
void qelcrt_strchr(PPCContext& ctx, std::uint8_t* base);
void qelcrt_strrchr(PPCContext& ctx, std::uint8_t* base);
void qelcrt_strstr(PPCContext& ctx, std::uint8_t* base);
void qelcrt_strtok(PPCContext& ctx, std::uint8_t* base);
void qelcrt__stricmp(PPCContext& ctx, std::uint8_t* base);
void qelcrt_strcpy_s(PPCContext& ctx, std::uint8_t* base);
void qelcrt_lstrlenA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_lstrcpyA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_lstrcpynA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_lstrcatA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_lstrcmpiA(PPCContext& ctx, std::uint8_t* base);

// Wide strings.
void qelcrt_wcslen(PPCContext& ctx, std::uint8_t* base);
void qelcrt_wcscmp(PPCContext& ctx, std::uint8_t* base);
void qelcrt_wcsncmp(PPCContext& ctx, std::uint8_t* base);
void qelcrt_wcscoll(PPCContext& ctx, std::uint8_t* base);
void qelcrt_wcschr(PPCContext& ctx, std::uint8_t* base);
void qelcrt_wcsrchr(PPCContext& ctx, std::uint8_t* base);
void qelcrt_wcsstr(PPCContext& ctx, std::uint8_t* base);
void qelcrt_wcscpy(PPCContext& ctx, std::uint8_t* base);
void qelcrt_wcsncpy(PPCContext& ctx, std::uint8_t* base);
void qelcrt_wcsncpy_s(PPCContext& ctx, std::uint8_t* base);

// Heap (the native guest heap, kernel/crt/qel_heap.h): (heap, flags, size),
// (heap, flags, pointer), (heap, flags, pointer) and (heap, flags, pointer,
// size); the heap handle is ignored and only flag 0x8 (zero the new bytes)
// counts. RtlFreeHeap answers 1, RtlSizeHeap 0xFFFFFFFF for a pointer that
// is no block of the heap.
void qelcrt_RtlAllocateHeap(PPCContext& ctx, std::uint8_t* base);
void qelcrt_RtlFreeHeap(PPCContext& ctx, std::uint8_t* base);
void qelcrt_RtlSizeHeap(PPCContext& ctx, std::uint8_t* base);
void qelcrt_RtlReAllocateHeap(PPCContext& ctx, std::uint8_t* base);

}  // extern "C"

namespace qel::kernel::crt {

inline constexpr std::uint32_t kCrtOk = 0;
inline constexpr std::uint32_t kCrtEinval = 22;
inline constexpr std::uint32_t kCrtErange = 34;

}  // namespace qel::kernel::crt
