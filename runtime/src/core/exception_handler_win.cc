// Host faults on Windows x86-64: a vectored exception handler, registered
// first, that copies the CONTEXT registers for the handlers, writes back
// only what a handler marked, and continues the search for everything they
// decline.

#include <windows.h>

#include <cstring>

#include "core/exception_handler_internal.h"

namespace qel::arch {

namespace {

// The debuggers' thread-naming notification.
constexpr DWORD kThreadNameException = 0x406D1388;

// CONTEXT's general registers in x86-64 encoding order.
DWORD64* IntRegister(CONTEXT& context, int index) {
  DWORD64* registers[16] = {
      &context.Rax, &context.Rcx, &context.Rdx, &context.Rbx, &context.Rsp, &context.Rbp,
      &context.Rsi, &context.Rdi, &context.R8,  &context.R9,  &context.R10, &context.R11,
      &context.R12, &context.R13, &context.R14, &context.R15,
  };
  return registers[index];
}

M128A* XmmRegister(CONTEXT& context, int index) { return &context.FltSave.XmmRegisters[index]; }

void CopyIn(CONTEXT& context, HostThreadContext& tc) {
  tc.rip = context.Rip;
  tc.eflags = context.EFlags;
  for (int i = 0; i < 16; ++i) tc.int_registers[i] = *IntRegister(context, i);
  for (int i = 0; i < 16; ++i) std::memcpy(&tc.xmm_registers[i], XmmRegister(context, i), 16);
}

void CopyOut(const Exception& ex, const HostThreadContext& tc, CONTEXT& context) {
  context.Rip = tc.rip;
  context.EFlags = tc.eflags;
  for (int i = 0; i < 16; ++i) {
    if (ex.modified_int_registers() & (1u << i)) *IntRegister(context, i) = tc.int_registers[i];
  }
  for (int i = 0; i < 16; ++i) {
    if (ex.modified_xmm_registers() & (1u << i)) {
      std::memcpy(XmmRegister(context, i), &tc.xmm_registers[i], 16);
    }
  }
}

LONG CALLBACK ExceptionHandlerCallback(PEXCEPTION_POINTERS pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  // Exceptions raised in software (a rethrown guard, RaiseException) are
  // not faults of this thread's code.
  if (record->ExceptionCode == kThreadNameException ||
      (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  CONTEXT& context = *pointers->ContextRecord;
  HostThreadContext tc;
  CopyIn(context, tc);
  Exception ex;
  switch (record->ExceptionCode) {
    case STATUS_ACCESS_VIOLATION: {
      auto operation = Exception::AccessViolationOperation::kUnknown;
      if (record->NumberParameters >= 2) {
        switch (record->ExceptionInformation[0]) {
          case 0:
            operation = Exception::AccessViolationOperation::kRead;
            break;
          case 1:
            operation = Exception::AccessViolationOperation::kWrite;
            break;
          default:
            break;
        }
      }
      const std::uint64_t address =
          record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0;
      ex.InitializeAccessViolation(&tc, address, operation);
      break;
    }
    case STATUS_ILLEGAL_INSTRUCTION:
      ex.InitializeIllegalInstruction(&tc);
      break;
    default:
      return EXCEPTION_CONTINUE_SEARCH;
  }
  if (!detail::DispatchException(&ex)) return EXCEPTION_CONTINUE_SEARCH;
  CopyOut(ex, tc, context);
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

void ExceptionHandler::PrepareThread() {
  // Windows keeps a stack reserve for exception dispatch; make it large
  // enough for the handlers when the thread's own stack is exhausted.
  thread_local bool prepared = false;
  if (prepared) return;
  prepared = true;
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
}

namespace detail {

void* InstallHostFaultHooks() { return AddVectoredExceptionHandler(1, ExceptionHandlerCallback); }

void RemoveHostFaultHooks(void* token) { RemoveVectoredExceptionHandler(token); }

}  // namespace detail

}  // namespace qel::arch
