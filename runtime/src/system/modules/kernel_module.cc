/*
 * Turns an import request, an ordinal plus an address in the calling code, into a guest address. A
 * variable export yields its stored address; a function export yields a thunk that the dispatcher
 * allocates for the registered host function. Thunks are kept per caller module and ordinal in a
 * map under one mutex, so repeated requests get the same address until a range invalidation drops
 * it. A failed lookup gives 0.
 */
#include "qel/system/kernel_module.h"

#include <string>

#include "qel/core/logging.h"
#include "qel/core/utf8_path.h"
#include "qel/system/export_registry.h"
#include "qel/system/export_resolver.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"

namespace qel::system {

std::size_t KernelModule::ThunkKeyHash::operator()(const ThunkKey& key) const {
  // The ordinal fills the low 16 bits and the caller's base sits above them, so two different keys
  // never share a value before mixing: base 0x82000000 with ordinal 0x0197 gives 0x820000000197.
  const std::uint64_t mixed =
      (std::uint64_t{key.caller_module_base} << 16 | key.ordinal) * 0x9E3779B97F4A7C15ull;
  // Multiplication carries upward only, so the product's low bits know nothing of the base's high
  // bits; the fold brings the upper bits down into them.
  return static_cast<std::size_t>(mixed ^ (mixed >> 29));
}

KernelModule::KernelModule(KernelState* kernel_state, std::string_view path)
    : XModule(kernel_state, ModuleType::kKernelModule),
      runtime_(kernel_state->runtime()),
      memory_(runtime_ ? runtime_->memory() : nullptr),
      export_resolver_(runtime_ ? runtime_->export_resolver() : nullptr),
      name_(string::utf8_find_base_name_from_path(path, string::kGuestPathSeparator)),
      path_(path) {
  set_host_owned(true);
  OnLoad();
}

KernelModule::~KernelModule() = default;

std::uint32_t KernelModule::GetProcAddressByOrdinal(std::uint16_t ordinal,
                                                    std::uint32_t caller_address) {
  // The table is registered under the path's file name ("xboxkrnl.exe").
  const std::string file_name =
      string::utf8_find_name_from_path(path_, string::kGuestPathSeparator);
  const runtime::Export* export_entry =
      export_resolver_ ? export_resolver_->GetExportByOrdinal(file_name, ordinal) : nullptr;
  if (!export_entry) {
    QEL_LOG_DEBUG(log::sys(), "GetProcAddressByOrdinal: ordinal {:04X} not found in {}", ordinal,
                  name_);
    return 0;
  }
  // Variables return before the dispatcher is asked for, so they resolve without one and never
  // enter the thunk cache.
  if (export_entry->type == runtime::Export::Type::kVariable) {
    QEL_LOG_DEBUG(log::sys(), "GetProcAddressByOrdinal: {} ({:04X}) -> variable at {:08X}",
                  export_entry->name, ordinal, export_entry->variable_ptr);
    return export_entry->variable_ptr;
  }

  runtime::FunctionDispatcher* dispatcher = runtime_ ? runtime_->function_dispatcher() : nullptr;
  if (!dispatcher) return 0;
  const ThunkKey key{dispatcher->FindCallerModuleBase(caller_address), ordinal};
  // Held through the allocation: a second thread asking for the same key
  // waits and finds the first one's thunk instead of taking another.
  std::lock_guard cache_lock(thunk_cache_mutex_);
  if (auto cached = thunk_cache_.find(key); cached != thunk_cache_.end()) {
    QEL_LOG_DEBUG(log::sys(), "GetProcAddressByOrdinal: {} ({:04X}) in {} -> cached thunk {:08X}",
                  export_entry->name, ordinal, name_, cached->second);
    return cached->second;
  }

  const std::string shim_name = std::string("__imp__") + export_entry->name;
  QEL_LOG_DEBUG(log::sys(), "GetProcAddressByOrdinal: searching registry for '{}'", shim_name);
  std::uint32_t thunk = 0;
  for (const ppc::PPCFuncRegistryEntry& entry : ppc::GetPPCFuncRegistry()) {
    if (shim_name != entry.first) continue;
    // A registered name with a null function leaves the thunk at 0 and ends in the warning below,
    // as an absent name does.
    if (entry.second) thunk = dispatcher->AllocateThunk(entry.second, caller_address);
    break;
  }
  if (thunk == 0) {
    QEL_LOG_WARN(log::sys(),
                 "GetProcAddressByOrdinal: function {} ({:04X}) in {} - no native implementation",
                 export_entry->name, ordinal, name_);
    return 0;
  }
  // Failures are not stored, so a later request searches the registry again.
  thunk_cache_.emplace(key, thunk);
  QEL_LOG_INFO(log::sys(), "GetProcAddressByOrdinal: {} ({:04X}) in {} -> thunk at {:08X}",
               export_entry->name, ordinal, name_, thunk);
  return thunk;
}

std::uint32_t KernelModule::GetProcAddressByName(std::string_view /*name*/) {
  QEL_LOG_ERROR(log::sys(), "KernelModule::GetProcAddressByName not implemented");
  return 0;
}

void KernelModule::InvalidateThunkCacheInRange(std::uint32_t low, std::uint32_t high) {
  std::lock_guard cache_lock(thunk_cache_mutex_);
  // Matches the thunk's own address, not the caller's, and the upper bound is exclusive: for
  // 0x1000 to 0x2000, a thunk at 0x1FFC goes and one at 0x2000 stays.
  std::erase_if(thunk_cache_,
                [&](const auto& entry) { return entry.second >= low && entry.second < high; });
}

}  // namespace qel::system
