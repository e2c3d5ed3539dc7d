// The user-module registry of the kernel state: loading and unloading user
// modules with their DLL entry calls, lookup of a module by the name a guest
// gives, and the preparation of the title's main thread.

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "qel/core/logging.h"
#include "qel/core/utf8.h"
#include "qel/core/utf8_path.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_module.h"
#include "qel/system/kernel_state.h"
#include "qel/system/module.h"
#include "qel/system/thread_state.h"
#include "qel/system/user_module.h"
#include "qel/system/xthread.h"

namespace qel::system {

namespace {

// The reasons a DLL's entry point is called with.
constexpr std::uint32_t kDllProcessDetach = 0;
constexpr std::uint32_t kDllProcessAttach = 1;

// Creation flags of the title's main thread: it starts suspended.
constexpr std::uint32_t kMainThreadCreationFlags = XThread::kCreateSuspended;

}  // namespace

bool KernelState::RegisterUserModule(object_ref<UserModule> module) {
  auto global_lock = global_critical_region_.Acquire();
  for (const object_ref<UserModule>& existing : user_modules_) {
    if (existing->path() == module->path()) return false;
  }
  user_modules_.push_back(std::move(module));
  return true;
}

void KernelState::UnregisterUserModule(UserModule* module) {
  auto global_lock = global_critical_region_.Acquire();
  auto it = std::find_if(
      user_modules_.begin(), user_modules_.end(),
      [&](const object_ref<UserModule>& existing) { return existing->path() == module->path(); });
  if (it != user_modules_.end()) user_modules_.erase(it);
}

std::vector<object_ref<UserModule>> KernelState::user_modules() {
  auto global_lock = global_critical_region_.Acquire();
  return user_modules_;
}

object_ref<XModule> KernelState::GetModule(std::string_view name, bool user_only) {
  if (name.empty()) return object_ref<XModule>(executable_module_);
  // Titles ask for the host OS's own library; the console has none.
  try {
    if (string::utf8_equal_case(name, "kernel32.dll")) return object_ref<XModule>();
  } catch (const std::exception& e) {
    QEL_LOG_WARN(log::sys(), "GetModule: module name is not valid UTF-8 ({})", e.what());
    return object_ref<XModule>();
  }
  if (!user_only) {
    auto global_lock = global_critical_region_.Acquire();
    for (const object_ref<KernelModule>& module : kernel_modules_) {
      if (module->Matches(name)) return object_ref<XModule>(module);
    }
  }
  // A module is known by the absolute path of its file; a name the file
  // system resolves is compared in that form.
  std::string text(name);
  if (file_system_) {
    if (filesystem::Entry* entry = file_system_->ResolvePath(name)) text = entry->absolute_path();
  }
  auto global_lock = global_critical_region_.Acquire();
  for (const object_ref<UserModule>& module : user_modules_) {
    if (module->Matches(text)) return object_ref<XModule>(module);
  }
  return object_ref<XModule>();
}

object_ref<UserModule> KernelState::LoadUserModule(std::string_view raw_path, bool call_entry) {
  std::string path;
  try {
    const std::string name =
        string::utf8_find_name_from_path(raw_path, string::kGuestPathSeparator);
    if (name == raw_path) {
      // A bare file name is looked for beside the title.
      if (!executable_module_) {
        QEL_LOG_ERROR(log::sys(), "LoadUserModule: '{}' has no folder and no executable is loaded",
                      raw_path);
        return object_ref<UserModule>();
      }
      path = string::utf8_join_paths(
          string::utf8_find_base_path(executable_module_->path(), string::kGuestPathSeparator),
          name, string::kGuestPathSeparator);
    } else {
      path = std::string(raw_path);
    }
  } catch (const std::exception& e) {
    QEL_LOG_ERROR(log::sys(), "LoadUserModule: module path is not valid UTF-8 ({})", e.what());
    return object_ref<UserModule>();
  }
  // Modules are kept under the absolute path of their file, so a second load
  // through another name of the same file finds the first.
  std::string resolved_path = path;
  if (file_system_) {
    if (filesystem::Entry* entry = file_system_->ResolvePath(path)) {
      resolved_path = entry->absolute_path();
    }
  }

  {
    auto global_lock = global_critical_region_.Acquire();
    for (const object_ref<UserModule>& existing : user_modules_) {
      if (existing->path() == path || existing->path() == resolved_path) return existing;
    }
    // The title is no listed module, yet its image is loaded: a second copy
    // could only collide with it.
    if (executable_module_ && (executable_module_->path() == path ||
                               executable_module_->path() == resolved_path)) {
      return executable_module_;
    }
    if (!loading_modules_.insert(resolved_path).second) {
      QEL_LOG_WARN(log::sys(), "LoadUserModule: '{}' already being loaded by another thread", path);
      return object_ref<UserModule>();
    }
  }
  struct LoadingMark {
    KernelState* kernel_state;
    const std::string& path;
    ~LoadingMark() {
      auto global_lock = kernel_state->global_critical_region_.Acquire();
      kernel_state->loading_modules_.erase(path);
    }
  } loading_mark{this, resolved_path};

  object_ref<UserModule> module(new UserModule(this));
  if (!XSucceeded(module->LoadFromFile(path))) {
    auto global_lock = global_critical_region_.Acquire();
    module->ReleaseHandle();
    return object_ref<UserModule>();
  }
  module->Dump();

  // Translated code of the module binds before its entry point runs.
  std::optional<RecompiledModuleInfo> recompiled = FindRecompiledModule(path);
  if (!recompiled && resolved_path != path) recompiled = FindRecompiledModule(resolved_path);
  if (recompiled && !recompiled->library_path.empty() &&
      !AttachRecompiledModule(*recompiled, module.get())) {
    return object_ref<UserModule>();
  }

  {
    auto global_lock = global_critical_region_.Acquire();
    user_modules_.push_back(module);
  }

  if (module->is_dll_module() && module->entry_point() != 0 && call_entry) {
    if (XThread::IsInThread()) {
      if (CallModuleEntry(module.get(), kDllProcessAttach) == 0) {
        QEL_LOG_ERROR(log::sys(),
                      "DllMain(DLL_PROCESS_ATTACH) returned FALSE for '{}'; rolling back load",
                      module->name());
        UnloadUserModule(module, false);
        return object_ref<UserModule>();
      }
    } else {
      QEL_LOG_WARN(log::sys(),
                   "DllMain(DLL_PROCESS_ATTACH) skipped for '{}': not on a guest thread",
                   module->name());
    }
  }
  return module;
}

void KernelState::UnloadUserModule(const object_ref<UserModule>& module, bool call_entry) {
  if (!module) return;
  // The running title's image stays however its handle reaches here; the
  // kernel state's destruction drops the executable module first.
  if (module == executable_module_) {
    QEL_LOG_WARN(log::sys(), "UnloadUserModule: '{}' is the running title; not unloaded",
                 module->path());
    return;
  }
  if (module->is_dll_module() && module->entry_point() != 0 && call_entry) {
    if (XThread::IsInThread()) {
      CallModuleEntry(module.get(), kDllProcessDetach);
    } else {
      QEL_LOG_WARN(log::sys(),
                   "DllMain(DLL_PROCESS_DETACH) skipped for '{}': not on a guest thread",
                   module->name());
    }
  }
  auto global_lock = global_critical_region_.Acquire();
  auto it = std::find_if(
      user_modules_.begin(), user_modules_.end(),
      [&](const object_ref<UserModule>& existing) { return existing->path() == module->path(); });
  if (it == user_modules_.end()) {
    global_lock.unlock();
    QEL_LOG_ERROR(log::sys(), "UnloadUserModule: module '{}' not found in user_modules_",
                  module->path());
    return;
  }
  ReleaseGuestLoads(module.get());
  DetachRecompiledModule(module.get());
  // The list's reference goes after the handle's, so that the object lives
  // until both are dropped.
  object_ref<UserModule> listed = std::move(*it);
  user_modules_.erase(it);
  listed->ReleaseHandle();
}

void KernelState::ReleaseGuestLoads(UserModule* module) {
  auto global_lock = global_critical_region_.Acquire();
  if (X_LDR_DATA_TABLE_ENTRY* record = module->loader_record_host()) record->load_count = 0;
  // The caller holds its own reference, so this is never the last.
  module->DropGuestReference();
}

std::uint32_t KernelState::CallModuleEntry(UserModule* module, std::uint32_t reason) {
  XThread* thread = XThread::GetCurrentThread();
  const std::uint64_t args[] = {module->loader_record(), reason, 0};
  const std::uint64_t result =
      function_dispatcher_->Execute(thread->thread_state(), module->entry_point(), args, 3);
  return static_cast<std::uint32_t>(result);
}

object_ref<XThread> KernelState::PrepareModuleLaunch(object_ref<UserModule> module) {
  if (!module || !module->loaded_image() || !module->loaded_image()->is_executable()) {
    return object_ref<XThread>();
  }
  SetExecutableModule(module);
  QEL_LOG_INFO(log::sys(), "KernelState: Preparing module launch...");

  object_ref<XThread> thread(new XThread(this, module->stack_size(), 0, module->entry_point(), 0,
                                         kMainThreadCreationFlags, true, true, 0));
  thread->set_name("Main XThread");
  const X_STATUS status = thread->Create();
  if (!XSucceeded(status)) {
    QEL_LOG_ERROR(log::sys(), "Could not create launch thread: {:08X}", status);
    return object_ref<XThread>();
  }
  return thread;
}

object_ref<XThread> KernelState::LaunchModule(object_ref<UserModule> module) {
  object_ref<XThread> thread = PrepareModuleLaunch(std::move(module));
  if (thread) thread->Resume();
  return thread;
}

}  // namespace qel::system
