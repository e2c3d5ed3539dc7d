// Debug and exception exports. The console hands these to its debugger; here
// they become log lines and host debug breaks, and the title goes on after
// each call, also when no host debugger is attached (a trap would then end
// the process). Only the thread-naming exception has a lasting effect.
//
// Registered at static initialisation in the order of this file.

#include "kernel/xboxkrnl/xboxkrnl_debug_exports.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "qel/core/debug.h"
#include "qel/core/logging.h"
#include "qel/kernel/export_marshal.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xthread.h"

namespace qel::kernel::xboxkrnl {

void HandleSetThreadName(MappedPtr<X_EXCEPTION_RECORD> record) {
  const std::uint32_t name_address = record->parameters[1];
  const std::uint32_t thread_id = record->parameters[2];
  if (name_address == 0) {
    QEL_LOG_DEBUG(log::krnl(), "SetThreadName called with null name_ptr");
    return;
  }
  const auto* text = reinterpret_cast<const char*>(GuestAddressToHost(record.base(), name_address));
  std::string name(text);
  // The console's debugger shows names as plain ASCII: control characters and
  // every byte of a multi-byte character are shown as '?'.
  for (char& c : name) {
    if (static_cast<signed char>(c) <= 31) c = '?';
  }

  system::object_ref<system::XThread> thread;
  if (thread_id == kCurrentThreadId) {
    thread = system::retain_object(system::XThread::GetCurrentThread());
  } else if (system::KernelState* kernel_state = system::kernel_state()) {
    thread = kernel_state->GetThreadByID(thread_id);
  }
  if (!thread) return;
  QEL_LOG_DEBUG(log::krnl(), "SetThreadName({}, {})", thread->thread_id(), name);
  thread->set_name(name);
}

void HandleCppException(MappedPtr<X_EXCEPTION_RECORD> /*record*/) { debug::Break(); }

void DbgBreakPoint_entry() { debug::Break(); }

void RtlRaiseException_entry(MappedPtr<X_EXCEPTION_RECORD> record) {
  if (!record) {
    QEL_LOG_ERROR(log::krnl(), "RtlRaiseException called without an exception record");
    debug::Break();
    return;
  }
  switch (record->code) {
    case kExceptionSetThreadName:
      HandleSetThreadName(record);
      return;
    case kExceptionCppThrow:
      HandleCppException(record);
      return;
    default:
      debug::Break();
      return;
  }
}

void KeBugCheckEx_entry(std::uint32_t code, std::uint32_t parameter1, std::uint32_t parameter2,
                        std::uint32_t parameter3, std::uint32_t parameter4) {
  QEL_LOG_DEBUG(log::krnl(), "*** STOP: 0x{:08X} (0x{:08X}, 0x{:08X}, 0x{:08X}, 0x{:08X})", code,
                parameter1, parameter2, parameter3, parameter4);
  std::fflush(stdout);
  debug::Break();
}

void KeBugCheck_entry(std::uint32_t code) { KeBugCheckEx_entry(code, 0, 0, 0, 0); }

QEL_EXPORT(DbgBreakPoint, DbgBreakPoint_entry);
QEL_EXPORT(RtlRaiseException, RtlRaiseException_entry);
QEL_EXPORT(KeBugCheckEx, KeBugCheckEx_entry);
QEL_EXPORT(KeBugCheck, KeBugCheck_entry);

}  // namespace qel::kernel::xboxkrnl
