// Thread-end callbacks on Windows: a list per thread in one fiber-local
// storage slot, whose callback the system runs as the thread ends. The
// thread library's own keys are no place for it: they are the ones that free
// the C++ runtime's thread_local blocks, in no order we choose.

#include <windows.h>

#include "qel/core/thread_exit.h"

namespace qel::thread {

namespace {

struct ExitCall {
  void (*callback)(void*);
  void* argument;
  ExitCall* next;
};

void WINAPI RunExitCalls(void* list) {
  for (auto* call = static_cast<ExitCall*>(list); call;) {
    ExitCall* next = call->next;
    call->callback(call->argument);
    delete call;
    call = next;
  }
}

DWORD ExitSlot() {
  static const DWORD slot = FlsAlloc(&RunExitCalls);
  return slot;
}

}  // namespace

void CallAtThreadExit(void (*callback)(void*), void* argument) {
  const DWORD slot = ExitSlot();
  if (slot == FLS_OUT_OF_INDEXES) return;
  auto* call = new ExitCall{callback, argument, static_cast<ExitCall*>(FlsGetValue(slot))};
  FlsSetValue(slot, call);
}

}  // namespace qel::thread
