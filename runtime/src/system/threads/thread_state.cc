#include "qel/system/thread_state.h"

#include <cstring>

#include "qel/core/thread.h"
#include "qel/memory/physical_heap.h"

namespace qel::runtime {

namespace {

thread_local ThreadState* current_thread_state = nullptr;

// The write-watch diagnostics name the guest thread that wrote: its id, the
// return address its translated code last stored and its stack pointer.
memory::GuestThreadIdentity CurrentGuestThreadIdentity() {
  const ThreadState* state = current_thread_state;
  if (!state) return {};
  const PPCContext* context = state->context();
  return {state->thread_id(), static_cast<std::uint32_t>(context->lr),
          static_cast<std::uint32_t>(context->r1)};
}

// Installed when the library loads, before any guest thread exists.
[[maybe_unused]] const bool identity_query_installed = [] {
  memory::SetGuestThreadIdentityQuery(&CurrentGuestThreadIdentity);
  return true;
}();

}  // namespace

ThreadState::ThreadState(std::uint32_t thread_id, std::uint32_t stack_base,
                         std::uint32_t pcr_address, memory::Memory* memory)
    : memory_(memory), pcr_address_(pcr_address), thread_id_(thread_id) {
  if (thread_id_ == 0xFFFFFFFF) {
    // Host threads that run guest code get ids that no guest thread has.
    thread_id_ = qel::thread::current_thread_system_id() | 0x80000000u;
  }
  context_ptr_ = &context_;
  std::memset(static_cast<void*>(context_ptr_), 0, sizeof(PPCContext));
  context_ptr_->r1 = stack_base;
  context_ptr_->r13 = pcr_address_;
}

ThreadState::~ThreadState() {
  if (current_thread_state == this) current_thread_state = nullptr;
}

void ThreadState::Bind(ThreadState* thread_state) { current_thread_state = thread_state; }

ThreadState* ThreadState::Get() { return current_thread_state; }

std::uint32_t ThreadState::GetThreadID() {
  return current_thread_state ? current_thread_state->thread_id_ : 0xFFFFFFFF;
}

thread_local Thread* Thread::current_thread_ = nullptr;

Thread::Thread() = default;

Thread::~Thread() = default;

void Thread::set_thread(std::unique_ptr<qel::thread::Thread> thread) {
  thread_ = std::move(thread);
}

bool Thread::IsInThread() { return current_thread_ != nullptr; }

Thread* Thread::GetCurrentThread() { return current_thread_; }

std::uint32_t Thread::GetCurrentThreadId() { return current_thread_->thread_state()->thread_id(); }

}  // namespace qel::runtime
