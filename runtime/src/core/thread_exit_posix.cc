// Thread-end callbacks on Linux: a list per thread in one key of the thread
// library, whose destructor the library runs as the thread ends.

#include <pthread.h>

#include "qel/core/thread_exit.h"

namespace qel::thread {

namespace {

struct ExitCall {
  void (*callback)(void*);
  void* argument;
  ExitCall* next;
};

void RunExitCalls(void* list) {
  for (auto* call = static_cast<ExitCall*>(list); call;) {
    ExitCall* next = call->next;
    call->callback(call->argument);
    delete call;
    call = next;
  }
}

pthread_key_t ExitKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, &RunExitCalls);
    return k;
  }();
  return key;
}

}  // namespace

void CallAtThreadExit(void (*callback)(void*), void* argument) {
  const pthread_key_t key = ExitKey();
  auto* call = new ExitCall{callback, argument, static_cast<ExitCall*>(pthread_getspecific(key))};
  pthread_setspecific(key, call);
}

}  // namespace qel::thread
