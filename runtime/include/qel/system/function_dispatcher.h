#pragma once

// Guest code addresses and the native functions that implement them.
//
// For every registered module the dispatcher keeps a guest function table in
// guest memory (created by qel::memory::Memory), which translated code reads
// directly for indirect calls: one 8-byte host function pointer per 4-byte
// code address of [code_base, code_base + code_size + 0x10000), the slot of
// guest address A at image_base + image_size + (A - code_base) * 2. The 64 KiB
// after the code is the module's thunk reserve: AllocateThunk hands out its
// addresses, in increasing order, for native functions the guest must reach
// through a guest address (kernel exports, exports of recompiled modules).
// Beside the tables one map holds every address set, for misses, host calls
// and look-ups across modules.
//
// Translated code that finds no table entry stores the target in the
// context's indirect_target and calls ResolveIndirectFunction, which never
// returns null: an address nothing implements gives InvalidFunctionTrap,
// which ends the process.
//
// Ownership: the runtime object creates one dispatcher after guest memory
// and destroys it at shutdown; the destructor neither unregisters modules
// nor destroys function tables.
//
// Threads: one recursive mutex guards all bookkeeping (a registration
// callback runs with it held and may call back in). Guest code reads the
// table slots without any lock, and GetFunction and ResolveIndirectFunction
// take none either: the map of every address is read without a lock while
// writers change it under the mutex (a map outgrown while a reader holds it
// is freed only once no reader does). Execute holds no lock while the guest function runs;
// ExecuteInterrupt holds the global critical region for the whole call.
// Both restore state after the call and so carry a GuestJmpBarrier
// (qel/system/guest_jmp_barrier.h): a guest longjmp out of the function they
// run, to a setjmp made outside it, ends the process.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/system/module_registrar.h"
#include "qel/system/ppc_context.h"

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::runtime {

class ExportResolver;
class ThreadState;

namespace internal {
class FunctionMap;
}  // namespace internal

// The function for `guest_address`, or InvalidFunctionTrap when there is no
// runtime, no dispatcher or nothing registered there. Never null.
PPCFunc* ResolveIndirectFunction(std::uint32_t guest_address);

// Logs "[FATAL] Call to invalid or unregistered function at guest address
// 0x<indirect_target>" at critical level, flushes the logs and aborts.
[[noreturn]] void InvalidFunctionTrap(PPCContext& ctx, std::uint8_t* base);

class FunctionDispatcher final : public IModuleRegistrar {
 public:
  struct ModuleTableInfo {
    std::uint32_t code_base;
    std::uint32_t code_size;
    std::uint32_t image_base;
    std::uint32_t image_size;
    std::uint32_t next_thunk;  // starts at code_base + code_size
    std::uint32_t thunk_end;   // code_base + code_size + 0x10000
  };
  struct ModuleRegistration {
    std::uint32_t code_base;
    std::vector<std::uint32_t> addresses;  // in the order the callback set them
  };
  using RegisterCallback = std::function<void(IModuleRegistrar* registrar)>;

  // Room for thunks after each module's code.
  static constexpr std::uint32_t kThunkReserve = 0x10000;
  // Guest stack space a host-initiated call reserves below the caller's r1.
  static constexpr std::uint32_t kHostCallStackFrame = 176;
  // The link register while a host-initiated call runs.
  static constexpr std::uint32_t kHostCallReturnAddress = 0xBCBCBCBC;
  // The result of Execute and ExecuteInterrupt when nothing was registered.
  static constexpr std::uint64_t kNotExecuted = 0xDEADBABE;

  // Neither is owned; the export resolver is only kept for its users.
  FunctionDispatcher(memory::Memory* memory, ExportResolver* export_resolver);
  ~FunctionDispatcher();
  FunctionDispatcher(const FunctionDispatcher&) = delete;
  FunctionDispatcher& operator=(const FunctionDispatcher&) = delete;

  memory::Memory* memory() const { return memory_; }
  ExportResolver* export_resolver() const { return export_resolver_; }

  // The function set for an address, or null. Takes no lock; safe while
  // other threads register and unregister modules.
  PPCFunc* GetFunction(std::uint32_t guest_address);

  // Registers a module's code range and creates its table after the image.
  // Refused (false, logged) when an entry point is already registered and
  // this is one, when the image-plus-table range [image_base, image_base +
  // image_size + 2 * code_size + 0x20000) or the code range [code_base,
  // code_base + code_size + 0x10000) overlaps another module's, or when guest
  // memory cannot create the table.
  bool InitializeFunctionTable(std::uint32_t code_base, std::uint32_t code_size,
                               std::uint32_t image_base, std::uint32_t image_size,
                               bool is_entrypoint);

  // Binds a function (null: none) to an address of a registered module's
  // range, in the map and in the table slot. False, leaving neither behind,
  // when no module holds the address.
  bool SetFunction(std::uint32_t guest_address, PPCFunc* host_function) override;

  // The next thunk address of the module that holds `caller_address` (0: the
  // entry-point module), bound to `host_function`; 0 when there is no such
  // module or its 16384 thunks are used up.
  std::uint32_t AllocateThunk(PPCFunc* host_function, std::uint32_t caller_address);

  // code_base of the first module whose code range holds the address, 0 when
  // none does.
  std::uint32_t FindCallerModuleBase(std::uint32_t address);

  // Runs the callback with this dispatcher as the registrar and records the
  // addresses it sets under `name`. A name registered before is unregistered
  // first. A registration started from inside a callback ends the process.
  // When the callback throws, recording stops and the exception continues.
  void RegisterModule(std::string_view name, std::uint32_t code_base,
                      const RegisterCallback& callback);
  // Removes the module's recorded functions and its thunks, and destroys its
  // table. The range of thunks removed, (first thunk, next_thunk), when the
  // module's table still existed; nothing when the name is unknown or it did
  // not.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> UnregisterModule(std::string_view name);

  // Calls the guest function at `guest_address` on `thread_state`'s context
  // with up to eight arguments in r3 to r10 and further ones as big-endian
  // words at r1 - 92 + 8 * (k - 8). Binds the state for the call and restores
  // the previous binding, r1 and lr afterwards. The context's r3, or
  // kNotExecuted when nothing is registered there.
  std::uint64_t Execute(ThreadState* thread_state, std::uint32_t guest_address,
                        const std::uint64_t* args, std::uint64_t arg_count);
  // An interrupt routine: under the global critical region, up to five
  // arguments in r3 to r7, with the first word of the thread's PCR (its TLS
  // block address) cleared during the call and restored afterwards.
  std::uint64_t ExecuteInterrupt(ThreadState* thread_state, std::uint32_t guest_address,
                                 const std::uint64_t* args, std::uint64_t arg_count);

  // A copy of the registered modules, in registration order.
  std::vector<ModuleTableInfo> module_tables();

 private:
  // Reads functions_ itself, so that an indirect call's slow path is one
  // call.
  friend PPCFunc* ResolveIndirectFunction(std::uint32_t guest_address);

  bool Execute(ThreadState* thread_state, std::uint32_t guest_address);
  // Called with the mutex held.
  ModuleTableInfo* FindModuleByAddress(std::uint32_t address);

  memory::Memory* memory_;
  ExportResolver* export_resolver_;

  // Every address set: read without the mutex, changed only with it held.
  const std::unique_ptr<internal::FunctionMap> functions_;

  // Guards every field below, and every change of functions_.
  std::recursive_mutex mutex_;
  std::vector<ModuleTableInfo> module_tables_;
  std::uint32_t entrypoint_code_base_ = 0;
  bool recording_ = false;
  std::vector<std::uint32_t> recorded_;
  std::unordered_map<std::string, ModuleRegistration> registrations_;
};

}  // namespace qel::runtime
