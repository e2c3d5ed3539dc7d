// Recompiled shared modules: the registry the program fills with the guest
// modules it has translated code for, and the attach and detach steps that
// bind and unbind that code when the guest loads and unloads the module.

#include <algorithm>
#include <string>
#include <utility>

#include "qel/core/logging.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_module.h"
#include "qel/system/kernel_state.h"
#include "qel/system/shared_library.h"
#include "qel/system/user_module.h"
#include "system/xex/xex_module.h"

namespace qel::system {

namespace {

// Looked up by name in each library, so a library has to export it unmangled under exactly this
// spelling.
constexpr const char* kRegisterSymbol = "QelModule_Register";

using RegisterFunction = void (*)(runtime::IModuleRegistrar* registrar);

}  // namespace

// Normalises the guest path before taking the lock and keeps the first registration of a path: a
// second one is logged and dropped, whatever its pe name or library path.
void KernelState::RegisterRecompiledModule(const char* pe_name, const char* guest_path,
                                           const char* library_path) {
  RecompiledModuleInfo info{pe_name ? pe_name : "",
                            guest_path ? NormalizeGuestPath(guest_path) : std::string(),
                            library_path ? library_path : ""};
  auto global_lock = global_critical_region_.Acquire();
  for (const RecompiledModuleInfo& existing : recompiled_modules_) {
    if (existing.guest_path == info.guest_path) {
      QEL_LOG_ERROR(log::sys(),
                    "RegisterRecompiledModule: duplicate guest_path '{}' (existing pe='{}', new "
                    "pe='{}')",
                    info.guest_path, existing.pe_name, info.pe_name);
      return;
    }
  }
  QEL_LOG_INFO(log::sys(), "Registered recompiled module: pe='{}' guest='{}' lib='{}'",
               info.pe_name, info.guest_path, info.library_path);
  // Comes after the log line because the move may leave the strings of info empty.
  recompiled_modules_.push_back(std::move(info));
}

// Returns a copy, so the caller can go on using the record after the lock is released, even if a
// later registration makes the vector reallocate.
std::optional<KernelState::RecompiledModuleInfo> KernelState::FindRecompiledModule(
    std::string_view guest_path) {
  const std::string key = NormalizeGuestPath(guest_path);
  auto global_lock = global_critical_region_.Acquire();
  for (const RecompiledModuleInfo& info : recompiled_modules_) {
    if (info.guest_path == key) return info;
  }
  return std::nullopt;
}

// True from the moment AttachRecompiledModule reserves the path, so also while the library is
// still being loaded.
bool KernelState::IsRecompiledModuleAttached(std::string_view guest_path) {
  const std::string key = NormalizeGuestPath(guest_path);
  auto global_lock = global_critical_region_.Acquire();
  return recompiled_libraries_.count(key) != 0;
}

std::size_t KernelState::retired_library_count() {
  auto global_lock = global_critical_region_.Acquire();
  return retired_libraries_.size();
}

// Reserves the path under the lock, loads and checks the library without it, then takes the lock
// again to fill in the entry. Each failing exit also calls ReleaseHandle on the module, so a
// caller must not count on that handle after false.
bool KernelState::AttachRecompiledModule(const RecompiledModuleInfo& info, UserModule* module) {
  {
    auto global_lock = global_critical_region_.Acquire();
    // try_emplace inserts an empty entry only if the path is absent, which makes the check and the
    // reservation one step: a second load of the path is refused even while the first is still in
    // progress.
    if (!recompiled_libraries_.try_emplace(info.guest_path).second) {
      QEL_LOG_ERROR(log::sys(), "Recompiled module '{}' already loaded; refusing duplicate load",
                    info.guest_path);
      module->ReleaseHandle();
      return false;
    }
  }
  auto library = std::make_unique<SharedLibrary>();
  // Gives the reservation back so that the path can be loaded again. The lock is released before
  // the library is destroyed, which keeps the unload outside the global region.
  auto roll_back = [&] {
    auto global_lock = global_critical_region_.Acquire();
    recompiled_libraries_.erase(info.guest_path);
    module->ReleaseHandle();
    global_lock.unlock();
    library.reset();
    return false;
  };

  if (!library->Load(info.library_path)) {
    QEL_LOG_ERROR(log::sys(), "Failed to load shared library for module '{}'", info.pe_name);
    return roll_back();
  }
  auto register_function = reinterpret_cast<RegisterFunction>(library->GetSymbol(kRegisterSymbol));
  if (!register_function) {
    QEL_LOG_ERROR(log::sys(), "QelModule_Register not found in '{}'", info.library_path);
    return roll_back();
  }
  runtime::XexModule* image = module->xex_module();
  const runtime::XexModule::PESection* text = image ? image->GetPESection(".text") : nullptr;
  if (!text) {
    QEL_LOG_ERROR(log::sys(), "Module '{}' has no .text section", info.pe_name);
    return roll_back();
  }
  // RegisterModule runs only once this has succeeded, so roll_back has no registration to undo.
  if (!function_dispatcher_->InitializeFunctionTable(text->address, text->size,
                                                     image->base_address(), image->image_size(),
                                                     false)) {
    QEL_LOG_ERROR(log::sys(), "InitializeFunctionTable failed for module '{}'", info.pe_name);
    return roll_back();
  }
  // The callback holds a bare function pointer into the library and does not own the library,
  // which therefore has to stay mapped for as long as the callback can run.
  function_dispatcher_->RegisterModule(info.guest_path, text->address,
                                       [register_function](runtime::IModuleRegistrar* registrar) {
                                         register_function(registrar);
                                       });

  // The subscript finds the entry reserved at the start. Storing the module in it lets
  // DetachRecompiledModule find the entry by pointer when the path does not match.
  auto global_lock = global_critical_region_.Acquire();
  RecompiledLibrary& entry = recompiled_libraries_[info.guest_path];
  entry.library = std::move(library);
  entry.module = module;
  return true;
}

// Looks the module up by path, then by pointer, and does nothing if neither leads to a
// registration. FindRecompiledModule acquires the global region again, so this relies on the
// region letting its current owner in twice.
void KernelState::DetachRecompiledModule(UserModule* module) {
  auto global_lock = global_critical_region_.Acquire();
  std::optional<RecompiledModuleInfo> info = FindRecompiledModule(module->path());
  std::string key;
  if (info) {
    key = info->guest_path;
  } else {
    // The module keeps the path its file resolved to, which need not spell
    // the guest path it was registered and loaded under.
    auto it = std::find_if(recompiled_libraries_.begin(), recompiled_libraries_.end(),
                           [&](const auto& entry) { return entry.second.module == module; });
    if (it == recompiled_libraries_.end()) return;
    key = it->first;
    info = FindRecompiledModule(key);
    if (!info) return;
  }
  // The dispatcher reports the range the module covered, and the kernel modules drop their cached
  // thunks in it, which would otherwise outlast the registration.
  if (std::optional<std::pair<std::uint32_t, std::uint32_t>> range =
          function_dispatcher_->UnregisterModule(key)) {
    for (const object_ref<KernelModule>& kernel_module : kernel_modules_) {
      kernel_module->InvalidateThunkCacheInRange(range->first, range->second);
    }
  }
  if (info->library_path.empty()) return;
  auto entry = recompiled_libraries_.find(key);
  if (entry == recompiled_libraries_.end()) return;
  // Code of the library may still be on a guest stack; it stays mapped.
  if (entry->second.library) retired_libraries_.push_back(std::move(entry->second.library));
  // Frees the path, so a later AttachRecompiledModule can reserve it again.
  recompiled_libraries_.erase(entry);
}

}  // namespace qel::system
