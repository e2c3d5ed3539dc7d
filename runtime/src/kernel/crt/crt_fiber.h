#pragma once

// Native replacements of the guest's fiber functions.
//
// A guest fiber is a 2640-byte record in the guest system heap (its address
// is what the guest sees as the fiber) backed by a host fiber that carries
// the native call stack of the translated code running on it. All fibers of
// a guest thread share the thread's one register context: a switch saves the
// non-volatile registers (r1, r14-r31, f14-f31, v14-v31, v64-v127) of the
// outgoing fiber into its record, loads those of the incoming one, moves the
// guest thread's stack bounds and then switches host fibers. Every other
// register carries over from the outgoing fiber.
//
// The records are registered with the kernel state (FiberInfo), whose global
// critical region guards the registry. A record, the guest thread object and
// the register context are touched only by the guest thread that runs the
// fiber; a fiber runs on one guest thread at a time. Each function runs on
// the calling guest thread; failures set the guest thread's last error
// (X_KTHREAD +0x160) and return 0.

#include <cstddef>
#include <cstdint>

#include "qel/system/ppc_context.h"

extern "C" {

// (parameter) -> fiber, 0 on failure.
void qelcrt_ConvertThreadToFiber(PPCContext& ctx, std::uint8_t* base);
// () -> 1, 0 on failure.
void qelcrt_ConvertFiberToThread(PPCContext& ctx, std::uint8_t* base);
// (stack size, start address, parameter) -> fiber, 0 on failure.
void qelcrt_CreateFiber(PPCContext& ctx, std::uint8_t* base);
// (fiber); r3 unchanged.
void qelcrt_DeleteFiber(PPCContext& ctx, std::uint8_t* base);
// (fiber); r3 unchanged. Returns only when a switch comes back.
void qelcrt_SwitchToFiber(PPCContext& ctx, std::uint8_t* base);

}  // extern "C"

namespace qel::kernel::crt {

// The guest fiber record, in bytes from its start. The register areas hold
// the values as the register context keeps them (host byte order); the
// words are big-endian.
inline constexpr std::uint32_t kFiberRecordSize = 2640;
inline constexpr std::uint32_t kFiberParameterOffset = 0;      // u32
inline constexpr std::uint32_t kFiberStackWordOffset = 4;      // u32, mirrored to X_KTHREAD +0xD0
inline constexpr std::uint32_t kFiberStackBaseOffset = 8;      // u32, the top
inline constexpr std::uint32_t kFiberStackLimitOffset = 12;    // u32, the lowest address
inline constexpr std::uint32_t kFiberStackPointerOffset = 48;  // u64, r1
inline constexpr std::uint32_t kFiberGprOffset = 56;           // r14-r31
inline constexpr std::uint32_t kFiberFprOffset = 200;          // f14-f31
inline constexpr std::uint32_t kFiberVr14Offset = 344;         // v14-v31
inline constexpr std::uint32_t kFiberVr64Offset = 632;         // v64-v127

// Guest stacks of created fibers: 0 asks for 64 KiB; others round up to
// 4 KiB pages and to at least 16 KiB. The host stack is at least 256 KiB.
inline constexpr std::uint32_t kDefaultFiberStackSize = 0x10000;
inline constexpr std::uint32_t kMinimumFiberStackSize = 0x4000;
inline constexpr std::size_t kMinimumHostFiberStackSize = 0x40000;
// The bytes zeroed below a new fiber's stack top, where its first frame
// starts.
inline constexpr std::uint32_t kFiberInitialFrameSize = 80;

// The typed bodies of the qelcrt_ functions above.
std::uint32_t ConvertThreadToFiber_entry(std::uint32_t parameter);
std::uint32_t ConvertFiberToThread_entry();
std::uint32_t CreateFiber_entry(std::uint32_t stack_size, std::uint32_t start_address,
                                std::uint32_t parameter);
void DeleteFiber_entry(std::uint32_t fiber);
void SwitchToFiber_entry(std::uint32_t fiber);

// The guest stack size CreateFiber makes for a request; 0 when the request
// cannot be served by any guest stack.
std::uint32_t FiberStackSize(std::uint32_t requested);

}  // namespace qel::kernel::crt
