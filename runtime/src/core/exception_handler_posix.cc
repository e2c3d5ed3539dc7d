// Host faults on Linux x86-64: SIGSEGV, SIGBUS and SIGILL handlers that run
// on an alternate signal stack, copy the ucontext registers for the
// handlers, write back only what a handler marked, and pass everything they
// decline to the previous handler.

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/exception_handler_internal.h"

namespace qel::arch {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
// x86 page-fault error code bits.
constexpr greg_t kPageFaultWrite = 0x2;
constexpr greg_t kPageFaultInstructionFetch = 0x10;
constexpr greg_t kTrapPageFault = 14;

// The dispositions found when hooking, restored when unhooking and called
// for the faults no handler takes.
struct sigaction previous_actions_[kSignalCount];

constexpr int kGregOfInt[16] = {
    REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
    REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15,
};

int SignalIndex(int signal) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signal) return i;
  }
  return -1;
}

void CopyIn(const ucontext_t& uc, HostThreadContext& tc) {
  const greg_t* gregs = uc.uc_mcontext.gregs;
  tc.rip = static_cast<std::uint64_t>(gregs[REG_RIP]);
  tc.eflags = static_cast<std::uint32_t>(gregs[REG_EFL]);
  for (int i = 0; i < 16; ++i) tc.int_registers[i] = static_cast<std::uint64_t>(gregs[kGregOfInt[i]]);
  if (uc.uc_mcontext.fpregs) {
    for (int i = 0; i < 16; ++i) {
      std::memcpy(&tc.xmm_registers[i], uc.uc_mcontext.fpregs->_xmm[i].element, 16);
    }
  } else {
    std::memset(tc.xmm_registers, 0, sizeof(tc.xmm_registers));
  }
}

void CopyOut(const Exception& ex, const HostThreadContext& tc, ucontext_t& uc) {
  greg_t* gregs = uc.uc_mcontext.gregs;
  gregs[REG_RIP] = static_cast<greg_t>(tc.rip);
  gregs[REG_EFL] = static_cast<greg_t>(tc.eflags);
  for (int i = 0; i < 16; ++i) {
    if (ex.modified_int_registers() & (1u << i)) {
      gregs[kGregOfInt[i]] = static_cast<greg_t>(tc.int_registers[i]);
    }
  }
  if (!uc.uc_mcontext.fpregs) return;
  for (int i = 0; i < 16; ++i) {
    if (ex.modified_xmm_registers() & (1u << i)) {
      std::memcpy(uc.uc_mcontext.fpregs->_xmm[i].element, &tc.xmm_registers[i], 16);
    }
  }
}

void PassOn(int signal, siginfo_t* info, void* context) {
  int index = SignalIndex(signal);
  const struct sigaction& previous = previous_actions_[index];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) {
      previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // The default action (a fault cannot be ignored: it would recur at once).
  // The signal stays blocked until this handler returns, and is then
  // delivered with the default disposition.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

void ExceptionHandlerCallback(int signal, siginfo_t* info, void* context) {
  // Signals sent by kill, raise and the like are not faults of this thread.
  if (info->si_code <= 0) {
    PassOn(signal, info, context);
    return;
  }
  auto* uc = static_cast<ucontext_t*>(context);
  HostThreadContext tc;
  CopyIn(*uc, tc);
  Exception ex;
  if (signal == SIGILL) {
    ex.InitializeIllegalInstruction(&tc);
  } else {
    auto operation = Exception::AccessViolationOperation::kUnknown;
    const greg_t* gregs = uc->uc_mcontext.gregs;
    if (gregs[REG_TRAPNO] == kTrapPageFault) {
      greg_t error = gregs[REG_ERR];
      if (error & kPageFaultInstructionFetch) {
        operation = Exception::AccessViolationOperation::kUnknown;
      } else if (error & kPageFaultWrite) {
        operation = Exception::AccessViolationOperation::kWrite;
      } else {
        operation = Exception::AccessViolationOperation::kRead;
      }
    }
    ex.InitializeAccessViolation(&tc, reinterpret_cast<std::uint64_t>(info->si_addr), operation);
  }
  if (detail::DispatchException(&ex)) {
    CopyOut(ex, tc, *uc);
    return;
  }
  PassOn(signal, info, context);
}

// The calling thread's alternate signal stack, freed at thread exit.
class AlternateStack {
 public:
  void Ensure() {
    if (memory_) return;
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
      return;  // someone else gave this thread one
    }
    size_ = std::max<std::size_t>(static_cast<std::size_t>(SIGSTKSZ), 128 * 1024);
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    stack_t stack = {};
    stack.ss_sp = p;
    stack.ss_size = size_;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(p, size_);
      return;
    }
    memory_ = p;
  }
  ~AlternateStack() {
    if (!memory_) return;
    stack_t disable = {};
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
    munmap(memory_, size_);
  }

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

void ExceptionHandler::PrepareThread() {
  thread_local AlternateStack stack;
  stack.Ensure();
}

namespace detail {

void* InstallHostFaultHooks() {
  struct sigaction action = {};
  action.sa_sigaction = ExceptionHandlerCallback;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    if (sigaction(kSignals[i], &action, &previous_actions_[i]) != 0) {
      for (int j = 0; j < i; ++j) sigaction(kSignals[j], &previous_actions_[j], nullptr);
      return nullptr;
    }
  }
  return previous_actions_;
}

void RemoveHostFaultHooks(void*) {
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &previous_actions_[i], nullptr);
}

}  // namespace detail

}  // namespace qel::arch
