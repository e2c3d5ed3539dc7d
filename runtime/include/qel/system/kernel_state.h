#pragma once

// The emulated console kernel's global state: one instance per runtime,
// reached by every kernel export and kernel object through kernel_state().
//
// This is the part the kernel objects rely on: the guest memory and the
// handle table of guest kernel objects. The guest globals block, the XAM
// managers and the module, thread, notification and fiber registries join it
// with the runtime's set-up.
//
// Ownership: the runtime creates it after guest memory and destroys it at
// shutdown; destruction releases every object still in the handle table.
// Only one may exist at a time.
//
// Threads: constructed and destroyed on the thread that sets up and shuts
// down the runtime; any thread may use it in between. The handle table has
// its own locking.

#include "qel/system/util/object_table.h"

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::system {

class KernelState {
 public:
  // A second instance while one exists ends the process.
  explicit KernelState(memory::Memory* memory);
  ~KernelState();
  KernelState(const KernelState&) = delete;
  KernelState& operator=(const KernelState&) = delete;

  static KernelState* shared();

  memory::Memory* memory() const { return memory_; }
  util::ObjectTable* object_table() { return &object_table_; }

 private:
  memory::Memory* memory_;  // not owned
  util::ObjectTable object_table_;
};

// The one KernelState of the process; null before construction and after
// destruction.
extern KernelState* shared_kernel_state_;
KernelState* kernel_state();

}  // namespace qel::system
