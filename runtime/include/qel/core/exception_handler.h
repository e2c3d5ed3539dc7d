#pragma once

// Host CPU faults dispatched to registered handlers.
//
// A handler sees an access violation (with the faulting address and whether
// it was a read or a write) or an illegal instruction, together with a copy
// of the faulting thread's registers. A handler that deals with the fault
// returns true; the thread then resumes with the copy's instruction pointer
// and flags and with every register whose bit the handler set in the
// modified masks (registers whose bits are clear are not written back). When
// no handler takes the fault it goes on to whatever handled it before (in
// the end, the default action that ends the process). The memory-mapped I/O
// handler emulates device accesses this way; guest memory tracks writes to
// watched pages.
//
// Threads: handlers run on the faulting thread, possibly on several threads
// at once; dispatch takes no lock and allocates nothing. Install and
// Uninstall take no lock either: their users call them at set-up and
// shutdown, while no fault is being dispatched.

#include <cstdint>

#include "qel/core/vec128.h"

namespace qel::arch {

// x86-64 encoding order of the general registers.
enum class X64Register : std::uint32_t {
  kRax = 0,
  kRcx,
  kRdx,
  kRbx,
  kRsp,
  kRbp,
  kRsi,
  kRdi,
  kR8,
  kR9,
  kR10,
  kR11,
  kR12,
  kR13,
  kR14,
  kR15,
};

struct HostThreadContext {
  std::uint64_t rip;
  std::uint32_t eflags;
  std::uint64_t int_registers[16];
  vec128_s xmm_registers[16];
};

class Exception {
 public:
  enum class Code : std::uint32_t {
    kInvalidException = 0,
    kAccessViolation = 1,
    kIllegalInstruction = 2,
  };
  enum class AccessViolationOperation : std::uint32_t {
    // Neither a read nor a write, for example an instruction fetch.
    kUnknown = 0,
    kRead = 1,
    kWrite = 2,
  };

  void InitializeAccessViolation(HostThreadContext* thread_context, std::uint64_t fault_address,
                                 AccessViolationOperation operation) {
    code_ = Code::kAccessViolation;
    thread_context_ = thread_context;
    fault_address_ = fault_address;
    access_violation_operation_ = operation;
  }
  void InitializeIllegalInstruction(HostThreadContext* thread_context) {
    code_ = Code::kIllegalInstruction;
    thread_context_ = thread_context;
  }

  Code code() const { return code_; }
  // The register copy; a handler may change it.
  HostThreadContext* thread_context() const { return thread_context_; }
  std::uint64_t pc() const { return thread_context_->rip; }
  void set_resume_pc(std::uint64_t pc) { thread_context_->rip = pc; }

  // A general register to change, marked for writing back.
  std::uint64_t& ModifyIntRegister(X64Register reg) {
    auto index = static_cast<std::uint32_t>(reg);
    modified_int_registers_ |= static_cast<std::uint16_t>(1u << index);
    return thread_context_->int_registers[index];
  }
  std::uint64_t& ModifyIntRegister(std::uint32_t index) {
    return ModifyIntRegister(static_cast<X64Register>(index & 15));
  }
  vec128_s& ModifyXmmRegister(std::uint32_t index) {
    index &= 15;
    modified_xmm_registers_ |= static_cast<std::uint16_t>(1u << index);
    return thread_context_->xmm_registers[index];
  }
  std::uint16_t modified_int_registers() const { return modified_int_registers_; }
  std::uint16_t modified_xmm_registers() const { return modified_xmm_registers_; }
  void set_modified_int_registers(std::uint16_t mask) { modified_int_registers_ = mask; }
  void set_modified_xmm_registers(std::uint16_t mask) { modified_xmm_registers_ = mask; }

  // Access violations only; 0 otherwise.
  std::uint64_t fault_address() const { return fault_address_; }
  AccessViolationOperation access_violation_operation() const {
    return access_violation_operation_;
  }

 private:
  Code code_ = Code::kInvalidException;
  HostThreadContext* thread_context_ = nullptr;
  std::uint16_t modified_int_registers_ = 0;
  std::uint16_t modified_xmm_registers_ = 0;
  std::uint64_t fault_address_ = 0;
  AccessViolationOperation access_violation_operation_ = AccessViolationOperation::kUnknown;
};

class ExceptionHandler {
 public:
  // True when the handler has dealt with the fault.
  using Handler = bool (*)(Exception* exception, void* data);
  static constexpr int kMaxHandlers = 8;

  // Adds (handler, data) after the installed ones; the first installation
  // hooks the host's fault signals. With all eight slots taken the call does
  // nothing (and logs an error).
  static void Install(Handler handler, void* data);
  // Removes the first slot holding exactly that pair, keeping the order of
  // the others; the host hooks go when the last one goes. A pair that is not
  // installed changes nothing.
  static void Uninstall(Handler handler, void* data);
  // Gives the calling thread an alternate signal stack, so that a fault is
  // still dispatched when the thread's own stack is exhausted. Install does
  // it for the calling thread; the host thread layer calls it at the start of
  // each thread it creates. Idempotent; the stack is freed at thread exit.
  static void PrepareThread();
};

// Whether a 32-bit AArch64 instruction word is a load, a prefetch or a
// store; `is_store` is written for loads and stores that are not literal
// loads (a literal load is never a store: callers preset it to false).
bool IsArm64LoadPrefetchStore(std::uint32_t instruction, bool& is_store);

}  // namespace qel::arch
