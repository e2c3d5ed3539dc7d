#pragma once

// Typed implementations of the debug and exception exports: the guest's
// explicit breaks, raised exceptions and bug checks. Called through their
// __imp__ shims in xboxkrnl_debug_exports.cc, on the calling guest thread.
//
// None of them ends the title: a break stops in an attached host debugger
// and otherwise only logs (qel::debug::Break), and the guest carries on
// after the call. The one lasting effect is the name a thread-naming
// exception gives a guest thread and its host thread.

#include <cstddef>
#include <cstdint>

#include "qel/core/endian_store.h"
#include "qel/memory/mapped_ptr.h"

namespace qel::kernel::xboxkrnl {

// The record RtlRaiseException takes (big-endian).
struct X_EXCEPTION_RECORD {
  endian_store<std::uint32_t> code;
  endian_store<std::uint32_t> flags;
  endian_store<std::uint32_t> nested_record;  // guest address
  endian_store<std::uint32_t> address;
  endian_store<std::uint32_t> parameter_count;
  endian_store<std::uint32_t> parameters[15];
};
static_assert(sizeof(X_EXCEPTION_RECORD) == 80);
static_assert(offsetof(X_EXCEPTION_RECORD, parameter_count) == 16);
static_assert(offsetof(X_EXCEPTION_RECORD, parameters) == 20);

// Thread naming: parameter 1 is the guest address of the NUL-terminated
// name, parameter 2 the thread id (kCurrentThreadId: the calling thread).
inline constexpr std::uint32_t kExceptionSetThreadName = 0x406D1388;
// Raised by a throw statement of guest code.
inline constexpr std::uint32_t kExceptionCppThrow = 0xE06D7363;
inline constexpr std::uint32_t kCurrentThreadId = 0xFFFFFFFF;

void DbgBreakPoint_entry();
// A null record is logged as an error and treated as an unknown exception.
void RtlRaiseException_entry(MappedPtr<X_EXCEPTION_RECORD> record);
void KeBugCheckEx_entry(std::uint32_t code, std::uint32_t parameter1, std::uint32_t parameter2,
                        std::uint32_t parameter3, std::uint32_t parameter4);
void KeBugCheck_entry(std::uint32_t code);

// Renames the thread the record names, with every control byte and every
// byte of 0x80 and above replaced by '?'. A record without a name is logged
// and ignored; an id that names no thread is ignored silently.
void HandleSetThreadName(MappedPtr<X_EXCEPTION_RECORD> record);
// Thrown guest exceptions are not dispatched to guest handlers: a break.
void HandleCppException(MappedPtr<X_EXCEPTION_RECORD> record);

}  // namespace qel::kernel::xboxkrnl
