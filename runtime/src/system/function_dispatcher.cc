/*
 * Maps guest code addresses to host functions and runs guest code through that map. A module's
 * ranges are set up by InitializeFunctionTable; after that SetFunction and AllocateThunk add
 * entries, which go both into functions_ and into Memory's own table. RegisterModule records the
 * addresses set during its callback, so that UnregisterModule can take them out of both tables as
 * a batch. Changes to the tables are made under mutex_, while GetFunction and
 * ResolveIndirectFunction look up without it. The Execute family puts arguments into the thread's
 * context, calls the host function and takes the result from r3.
 */
#include "qel/system/function_dispatcher.h"

#include <algorithm>
#include <cstdlib>

#include "qel/core/byte_order.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/log_setup.h"
#include "qel/core/logging.h"
#include "qel/memory/xmemory.h"
#include "qel/system/guest_jmp_barrier.h"
#include "qel/system/runtime.h"
#include "qel/system/thread_state.h"
#include "system/function_map.h"

namespace qel::runtime {

namespace {

// Half-open ranges [a_begin, a_end) and [b_begin, b_end), in 64 bits so that
// ranges ending at 4 GiB compare correctly.
bool Overlaps(std::uint64_t a_begin, std::uint64_t a_end, std::uint64_t b_begin,
              std::uint64_t b_end) {
  // Ranges that only touch do not overlap: [0x82000000, 0x82100000) and [0x82100000, 0x82200000)
  // give false.
  return a_begin < b_end && b_begin < a_end;
}

// Behind the image comes room for two bytes per byte of code and thunk space, that is, eight bytes
// per 4-byte code address. With base 0x82000000, image size 0x100000 and code size 0x80000, the
// end is 0x82200000 plus twice kThunkReserve.
std::uint64_t ImageRangeEnd(std::uint32_t image_base, std::uint32_t image_size,
                            std::uint32_t code_size) {
  return std::uint64_t{image_base} + image_size + 2 * std::uint64_t{code_size} +
         2 * std::uint64_t{FunctionDispatcher::kThunkReserve};
}

// The thunks lie directly behind the code, 4 bytes apart, so a module has room for kThunkReserve /
// 4 of them.
std::uint64_t CodeRangeEnd(std::uint32_t code_base, std::uint32_t code_size) {
  return std::uint64_t{code_base} + code_size + FunctionDispatcher::kThunkReserve;
}

// abort runs no destructors or exit handlers, so log lines still buffered would be lost without
// the flush.
[[noreturn]] void Abort() {
  FlushLogging();
  std::abort();
}

}  // namespace

// Does not return null: without a runtime, a dispatcher or an entry the caller gets the trap, so
// it can call the result unchecked.
PPCFunc* ResolveIndirectFunction(std::uint32_t guest_address) {
  Runtime* runtime = Runtime::instance();
  FunctionDispatcher* dispatcher = runtime ? runtime->function_dispatcher() : nullptr;
  if (!dispatcher) return &InvalidFunctionTrap;
  PPCFunc* function = dispatcher->functions_->Find(guest_address);
  return function ? function : &InvalidFunctionTrap;
}

// Has the signature of a guest function so that it can stand in for one. The address it reports is
// the one the caller left in indirect_target before the call.
void InvalidFunctionTrap(PPCContext& ctx, std::uint8_t* /*base*/) {
  QEL_LOG_CRITICAL(log::core(),
                   "[FATAL] Call to invalid or unregistered function at guest address 0x{:08X}",
                   ctx.indirect_target);
  Abort();
}

FunctionDispatcher::FunctionDispatcher(memory::Memory* memory, ExportResolver* export_resolver)
    : memory_(memory),
      export_resolver_(export_resolver),
      functions_(std::make_unique<internal::FunctionMap>()) {}

FunctionDispatcher::~FunctionDispatcher() = default;

// Null for an address with no entry, unlike ResolveIndirectFunction.
PPCFunc* FunctionDispatcher::GetFunction(std::uint32_t guest_address) {
  return functions_->Find(guest_address);
}

// Makes all its checks before it changes anything, so a rejected module leaves the dispatcher as
// it was. It has to succeed before SetFunction or AllocateThunk can work for the module.
bool FunctionDispatcher::InitializeFunctionTable(std::uint32_t code_base, std::uint32_t code_size,
                                                 std::uint32_t image_base, std::uint32_t image_size,
                                                 bool is_entrypoint) {
  std::lock_guard lock(mutex_);
  // A base of 0 means that no entrypoint is registered; UnregisterModule sets it back to 0, after
  // which another one can be registered.
  if (is_entrypoint && entrypoint_code_base_ != 0) {
    QEL_LOG_ERROR(log::core(), "InitializeFunctionTable: entrypoint already registered at {:08X}",
                  entrypoint_code_base_);
    return false;
  }
  const std::uint64_t image_end = ImageRangeEnd(image_base, image_size, code_size);
  const std::uint64_t code_end = CodeRangeEnd(code_base, code_size);
  for (const ModuleTableInfo& existing : module_tables_) {
    const std::uint64_t existing_image_end =
        ImageRangeEnd(existing.image_base, existing.image_size, existing.code_size);
    if (Overlaps(image_base, image_end, existing.image_base, existing_image_end)) {
      QEL_LOG_ERROR(log::core(),
                    "Module image range [{:08X}, {:08X}) overlaps existing [{:08X}, {:08X})",
                    image_base, image_end, existing.image_base, existing_image_end);
      return false;
    }
    if (Overlaps(code_base, code_end, existing.code_base, existing.thunk_end)) {
      QEL_LOG_ERROR(log::core(),
                    "Module code range [{:08X}, {:08X}) overlaps existing [{:08X}, {:08X})",
                    code_base, code_end, existing.code_base, existing.thunk_end);
      return false;
    }
  }
  // Done before the module is listed, so that a failure here leaves no entry in module_tables_
  // without a table in Memory.
  if (!memory_->InitializeFunctionTable(code_base, code_size, image_base, image_size)) {
    QEL_LOG_ERROR(log::core(), "Failed to initialize guest memory function table");
    return false;
  }
  // The fifth value is next_thunk, which starts at the first address behind the code.
  module_tables_.push_back({code_base, code_size, image_base, image_size, code_base + code_size,
                            static_cast<std::uint32_t>(code_end)});
  if (is_entrypoint) entrypoint_code_base_ = code_base;
  QEL_LOG_INFO(log::core(),
               "Function table initialized for module: code={:08X}-{:08X}, image={:08X}-{:08X}",
               code_base, code_base + code_size, image_base, image_base + image_size);
  return true;
}

// Accepts addresses from the module's code and from the thunk space behind it. AllocateThunk calls
// this with mutex_ already held, as does a RegisterModule callback that sets functions, so the
// mutex must be recursive.
bool FunctionDispatcher::SetFunction(std::uint32_t guest_address, PPCFunc* host_function) {
  std::lock_guard lock(mutex_);
  if (!FindModuleByAddress(guest_address)) {
    QEL_LOG_ERROR(log::core(), "SetFunction: address {:08X} outside all registered module ranges",
                  guest_address);
    return false;
  }
  functions_->Set(guest_address, host_function);
  if (!memory_->SetFunction(guest_address, host_function)) {
    QEL_LOG_ERROR(log::core(),
                  "SetFunction: dispatcher / Memory module-table state out of sync at {:08X}",
                  guest_address);
    // Takes the entry back out so that functions_ does not hold an address that Memory refused.
    functions_->Erase(guest_address);
    return false;
  }
  // True only while a RegisterModule callback runs. That call holds mutex_, so functions set by
  // other threads wait and do not end up in its batch.
  if (recording_) recorded_.push_back(guest_address);
  return true;
}

// Gives the host function a guest address in the module that contains caller_address, or in the
// entrypoint module if that is 0. A module with code at 0x82000000 and size 0x1000 hands out
// 0x82001000, then 0x82001004. Returns 0 on failure.
std::uint32_t FunctionDispatcher::AllocateThunk(PPCFunc* host_function,
                                                std::uint32_t caller_address) {
  std::lock_guard lock(mutex_);
  ModuleTableInfo* module = nullptr;
  if (caller_address != 0) {
    module = FindModuleByAddress(caller_address);
    if (!module) {
      QEL_LOG_ERROR(log::core(),
                    "AllocateThunk: caller_address {:08X} not in any registered module",
                    caller_address);
      return 0;
    }
  } else {
    if (entrypoint_code_base_ == 0) {
      QEL_LOG_ERROR(log::core(), "AllocateThunk: caller_address=0 but no entrypoint registered");
      return 0;
    }
    module = FindModuleByAddress(entrypoint_code_base_);
    if (!module) {
      QEL_LOG_ERROR(log::core(), "AllocateThunk: entrypoint code_base {:08X} not in module_tables_",
                    entrypoint_code_base_);
      return 0;
    }
  }
  if (module->next_thunk >= module->thunk_end) {
    QEL_LOG_ERROR(log::core(), "Thunk address space exhausted for module at {:08X}",
                  module->code_base);
    return 0;
  }
  const std::uint32_t thunk = module->next_thunk;
  module->next_thunk += 4;
  // Through the virtual slot, as a registrar's caller would; SetFunction
  // does not add or remove modules, so `module` stays valid.
  IModuleRegistrar* registrar = this;
  if (!registrar->SetFunction(thunk, host_function)) {
    // mutex_ is still held, so no other thread has taken a later slot and stepping back reuses
    // this one.
    module->next_thunk -= 4;
    return 0;
  }
  return thunk;
}

// An address in the thunk space counts as the module's own; 0 means that no module contains the
// address.
std::uint32_t FunctionDispatcher::FindCallerModuleBase(std::uint32_t address) {
  std::lock_guard lock(mutex_);
  const ModuleTableInfo* module = FindModuleByAddress(address);
  return module ? module->code_base : 0;
}

// The caller must hold mutex_. The pointer goes into the module_tables_ vector, so adding or
// removing a module invalidates it. At most one module can match, since InitializeFunctionTable
// rejects overlapping code ranges.
FunctionDispatcher::ModuleTableInfo* FunctionDispatcher::FindModuleByAddress(
    std::uint32_t address) {
  for (ModuleTableInfo& module : module_tables_) {
    if (address >= module.code_base && address < module.thunk_end) return &module;
  }
  return nullptr;
}

// Keeps mutex_ for the whole callback, so the callback must not wait for another thread that needs
// the dispatcher.
void FunctionDispatcher::RegisterModule(std::string_view name, std::uint32_t code_base,
                                        const RegisterCallback& callback) {
  std::unique_lock lock(mutex_);
  // Other threads are held up at the lock above, so this is seen only when a callback calls
  // RegisterModule itself.
  if (recording_) {
    QEL_LOG_CRITICAL(log::core(),
                     "[FATAL] RegisterModule called while already recording (re-entrancy)");
    Abort();
  }
  if (registrations_.count(std::string(name)) != 0) {
    QEL_LOG_WARN(log::core(), "RegisterModule: '{}' is already registered; cleaning up prior batch",
                 name);
    UnregisterModule(name);
  }
  QEL_LOG_INFO(log::core(), "Registering module: {} (code_base={:08X})", name, code_base);
  recorded_.clear();
  recording_ = true;
  // A throwing callback must not leave the dispatcher recording.
  struct StopRecording {
    FunctionDispatcher* dispatcher;
    // Runs before `lock` is released, because locals are destroyed in reverse order, so the flag
    // and the list change under mutex_.
    ~StopRecording() {
      dispatcher->recording_ = false;
      dispatcher->recorded_.clear();
    }
  } stop_recording{this};
  if (callback) callback(this);
  // Takes the list before StopRecording clears it.
  ModuleRegistration registration{code_base, std::move(recorded_)};
  const std::size_t count = registration.addresses.size();
  registrations_.insert_or_assign(std::string(name), std::move(registration));
  QEL_LOG_INFO(log::core(), "Module '{}' registered {} functions", name, count);
}

// Returns the half-open range of thunk addresses that were in use, so that the caller can tell
// which ones are gone: three thunks behind code ending at 0x82001000 give 0x82001000 and
// 0x8200100C. The two are equal if there were none. The result is empty if the name is unknown or
// no table has the module's code base.
std::optional<std::pair<std::uint32_t, std::uint32_t>> FunctionDispatcher::UnregisterModule(
    std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = registrations_.find(std::string(name));
  if (it == registrations_.end()) {
    QEL_LOG_WARN(log::core(), "UnregisterModule: module '{}' not found", name);
    return std::nullopt;
  }
  const ModuleRegistration& registration = it->second;
  QEL_LOG_INFO(log::core(), "Unregistering module: {} ({} functions)", name,
               registration.addresses.size());
  for (std::uint32_t address : registration.addresses) {
    functions_->Erase(address);
    memory_->SetFunction(address, nullptr);
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> result;
  auto module = std::find_if(
      module_tables_.begin(), module_tables_.end(),
      [&](const ModuleTableInfo& info) { return info.code_base == registration.code_base; });
  if (module != module_tables_.end()) {
    const std::uint32_t first_thunk = module->code_base + module->code_size;
    // Covers thunks allocated outside the callback, which were not recorded. Recorded ones are
    // cleared here a second time.
    for (std::uint32_t address = first_thunk; address < module->next_thunk; address += 4) {
      functions_->Erase(address);
      memory_->SetFunction(address, nullptr);
    }
    result.emplace(first_thunk, module->next_thunk);
    if (module->code_base == entrypoint_code_base_) entrypoint_code_base_ = 0;
    // Comes after the entries have been cleared, since clearing them goes through this table.
    memory_->DestroyFunctionTable(module->code_base);
    module_tables_.erase(module);
  }
  // Comes last because `registration` refers into this element.
  registrations_.erase(it);
  return result;
}

// Runs the function on the calling thread with thread_state bound, and returns false without
// touching the context if there is no entry. mutex_ is not held during the call, so guest code can
// get back into the dispatcher.
bool FunctionDispatcher::Execute(ThreadState* thread_state, std::uint32_t guest_address) {
  PPCFunc* function = GetFunction(guest_address);
  if (!function) {
    QEL_LOG_ERROR(log::cpu(), "Execute({:08X}): function not in function table", guest_address);
    return false;
  }
  // The binding, r1 and lr are put back after the call: a guest longjmp out
  // of it would leave them wrong.
  GuestJmpBarrier barrier;
  // Calls can nest, so the earlier binding is put back afterwards rather than cleared.
  ThreadState* previous = ThreadState::Get();
  ThreadState::Bind(thread_state);
  PPCContext* context = thread_state->context();
  // Gives the callee a frame below the current stack pointer, so that it does not write over the
  // stack of whatever was running.
  context->r1 -= kHostCallStackFrame;
  const std::uint64_t saved_lr = context->lr;
  context->lr = kHostCallReturnAddress;
  function(*context, memory_->virtual_membase());
  context->lr = saved_lr;
  context->r1 += kHostCallStackFrame;
  ThreadState::Bind(previous);
  return true;
}

// Arguments 1 to 8 go into r3 to r10 and the rest onto the guest stack, where only their low 32
// bits are stored. The argument registers are not put back afterwards. Returns r3, or kNotExecuted
// if the address has no entry.
std::uint64_t FunctionDispatcher::Execute(ThreadState* thread_state, std::uint32_t guest_address,
                                          const std::uint64_t* args, std::uint64_t arg_count) {
  PPCContext* context = thread_state->context();
  std::uint64_t* const registers[] = {&context->r3, &context->r4, &context->r5, &context->r6,
                                      &context->r7, &context->r8, &context->r9, &context->r10};
  for (std::uint64_t i = 0; i < arg_count && i < 8; ++i) *registers[i] = args[i];
  // The callee reads arguments 9 onward from its caller's parameter area,
  // r1 + 0x54 upward as it sees r1, which sits 176 bytes lower.
  const std::uint32_t stack_pointer = static_cast<std::uint32_t>(context->r1);
  for (std::uint64_t k = 8; k < arg_count; ++k) {
    // 0x54 is 84, and 84 - 176 = -92, since Execute has not lowered r1 yet. Argument 9 (k = 8)
    // goes to r1 - 92 and argument 10 to r1 - 84.
    const std::uint32_t address = stack_pointer - 92 + 8 * static_cast<std::uint32_t>(k - 8);
    StoreBigEndian<std::uint32_t>(memory_->TranslateVirtual(address),
                                  static_cast<std::uint32_t>(args[k]));
  }
  return Execute(thread_state, guest_address) ? context->r3 : kNotExecuted;
}

// Passes at most five arguments, in r3 to r7, and ignores the others. The global critical region
// is held for the whole routine.
std::uint64_t FunctionDispatcher::ExecuteInterrupt(ThreadState* thread_state,
                                                   std::uint32_t guest_address,
                                                   const std::uint64_t* args,
                                                   std::uint64_t arg_count) {
  // Holds the region and the saved TLS word across the call.
  GuestJmpBarrier barrier;
  auto global_lock = thread::global_critical_region::AcquireDirect();
  PPCContext* context = thread_state->context();
  std::uint64_t* const registers[] = {&context->r3, &context->r4, &context->r5, &context->r6,
                                      &context->r7};
  for (std::uint64_t i = 0; i < arg_count && i < 5; ++i) *registers[i] = args[i];
  // Interrupt routines run with no TLS block, as on the console.
  std::uint8_t* pcr = memory_->TranslateVirtual(static_cast<std::uint32_t>(context->r13));
  // r13 points to the block whose first word is the TLS pointer. The word is put back below even
  // if the routine was not found.
  const std::uint32_t saved_tls = LoadBigEndian<std::uint32_t>(pcr);
  StoreBigEndian<std::uint32_t>(pcr, 0);
  const bool ran = Execute(thread_state, guest_address);
  StoreBigEndian<std::uint32_t>(pcr, saved_tls);
  return ran ? context->r3 : kNotExecuted;
}

// Returns a copy made under the lock, so the caller can walk it without holding mutex_; later
// changes do not show up in it.
std::vector<FunctionDispatcher::ModuleTableInfo> FunctionDispatcher::module_tables() {
  std::lock_guard lock(mutex_);
  return module_tables_;
}

}  // namespace qel::runtime
