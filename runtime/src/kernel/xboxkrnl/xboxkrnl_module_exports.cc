// Module exports: finding loaded modules, their sections and procedures,
// loading and unloading images while the title runs, and the title's
// execution privileges.
//
// A guest module handle is the guest address of the module's loader record;
// its load count (offset 0x40) counts XexLoadImage calls not yet matched by
// XexUnloadImage and changes under the global critical region. While the
// count of a user module is above 0 the guest holds one reference on it,
// taken when the count leaves 0 and dropped when it returns there (or when
// the kernel unloads the module, KernelState::UnloadUserModule), so a module
// the guest found already loaded (the title itself, say) is never released
// on its behalf more often than it was retained.

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/core/endian_store.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/kernel/export_marshal.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/thread_state.h"
#include "qel/system/user_module.h"
#include "qel/system/xmodule.h"
#include "qel/system/xthread.h"

namespace qel::kernel::xboxkrnl {

namespace {

// The system-flags header: one bit per execution privilege.
constexpr std::uint32_t kSystemFlagsKey = 0x00030000;
// Second arguments of XexGetProcedureAddress above this are name addresses.
constexpr std::uint32_t kHighestOrdinal = 0xFFFF;

std::string_view GuestText(MappedPtr<const char> text) {
  return text ? std::string_view(text.get()) : std::string_view();
}

// Resolves a module handle; empty for 0 and for handles naming no module.
system::object_ref<system::XModule> ModuleFromHandle(system::KernelState* kernel_state,
                                                     std::uint32_t handle) {
  if (handle == 0) return system::object_ref<system::XModule>();
  return system::XModule::GetFromHModule(
      kernel_state, kernel_state->memory()->TranslateVirtual<const void*>(handle));
}

// Adds one load under the global critical region; the first load of a user
// module takes the guest's reference on it. Kernel modules live as long as
// the kernel state and are not held.
void AddLoad(system::XModule* module) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  system::X_LDR_DATA_TABLE_ENTRY* record = module->loader_record_host();
  if (!record) return;
  const std::uint16_t count = record->load_count;
  if (module->module_type() == system::XModule::ModuleType::kUserModule) {
    module->TakeGuestReference();
  }
  record->load_count = static_cast<std::uint16_t>(count + 1);
}

}  // namespace

std::uint32_t XexCheckExecutablePrivilege_entry(std::uint32_t privilege) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[XexCheckExecutablePrivilege] priv={}",
                privilege);
  system::KernelState* kernel_state = system::KernelState::shared();
  if (!kernel_state) return 0;
  system::object_ref<system::UserModule> module = kernel_state->GetExecutableModule();
  if (!module) return 0;
  std::uint32_t flags = 0;
  if (!XSucceeded(module->GetOptHeader(kSystemFlagsKey, &flags))) flags = 0;
  return (flags >> (privilege % 32)) & 1;
}

std::uint32_t XexGetModuleHandle_entry(MappedPtr<const char> name,
                                       MappedPtr<endian_store<std::uint32_t>> out_handle) {
  system::KernelState* kernel_state = system::KernelState::shared();
  system::object_ref<system::XModule> module;
  if (kernel_state) {
    if (name) {
      module = kernel_state->GetModule(GuestText(name));
    } else {
      module = system::object_ref<system::XModule>(kernel_state->GetExecutableModule());
    }
  }
  if (!module) {
    if (out_handle) *out_handle = 0;
    return X_ERROR_NOT_FOUND;
  }
  if (out_handle) *out_handle = module->loader_record();
  return X_STATUS_SUCCESS;
}

X_STATUS XexGetModuleSection_entry(std::uint32_t handle, MappedPtr<const char> name,
                                   MappedPtr<endian_store<std::uint32_t>> out_address,
                                   MappedPtr<endian_store<std::uint32_t>> out_size) {
  system::KernelState* kernel_state = system::KernelState::shared();
  if (!kernel_state) return qel::X_STATUS_INVALID_HANDLE;
  system::object_ref<system::XModule> module = ModuleFromHandle(kernel_state, handle);
  if (!module) return qel::X_STATUS_INVALID_HANDLE;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  const X_STATUS status = module->GetSection(GuestText(name), &address, &size);
  if (XSucceeded(status)) {
    if (out_address) *out_address = address;
    if (out_size) *out_size = size;
  }
  return status;
}

X_STATUS XexGetProcedureAddress_entry(std::uint32_t handle, std::uint32_t ordinal_or_name,
                                      MappedPtr<endian_store<std::uint32_t>> out_address) {
  system::KernelState* kernel_state = system::KernelState::shared();
  if (!kernel_state) return qel::X_STATUS_INVALID_HANDLE;
  std::uint32_t caller_address = 0;
  if (system::XThread::IsInThread()) {
    system::XThread* thread = system::XThread::GetCurrentThread();
    if (thread && thread->thread_state() && thread->thread_state()->context()) {
      caller_address = static_cast<std::uint32_t>(thread->thread_state()->context()->lr);
    }
  }
  system::object_ref<system::XModule> module =
      handle == 0 ? system::object_ref<system::XModule>(kernel_state->GetExecutableModule())
                  : ModuleFromHandle(kernel_state, handle);
  if (!module) return qel::X_STATUS_INVALID_HANDLE;

  std::uint32_t address = 0;
  if (ordinal_or_name > kHighestOrdinal) {
    const char* text = kernel_state->memory()->TranslateVirtual<const char*>(ordinal_or_name);
    const std::string_view name = text ? std::string_view(text) : std::string_view();
    address = module->GetProcAddressByName(name);
    if (address == 0) {
      QEL_LOG_WARN(log::krnl(), "ERROR: XexGetProcedureAddress export '{}' in '{}' not found!",
                   name, module->name());
    }
  } else {
    const auto ordinal = static_cast<std::uint16_t>(ordinal_or_name);
    address = module->GetProcAddressByOrdinal(ordinal, caller_address);
    if (address == 0) {
      QEL_LOG_WARN(log::krnl(),
                   "ERROR: XexGetProcedureAddress ordinal {} (0x{:X}) in '{}' not found!", ordinal,
                   ordinal, module->name());
    }
  }
  if (out_address) *out_address = address;
  return address != 0 ? X_STATUS_SUCCESS : X_STATUS_DRIVER_ENTRYPOINT_NOT_FOUND;
}

X_STATUS XexLoadImage_entry(MappedPtr<const char> name, std::uint32_t /*flags*/,
                            std::uint32_t /*min_version*/,
                            MappedPtr<endian_store<std::uint32_t>> out_handle) {
  system::KernelState* kernel_state = system::KernelState::shared();
  if (!kernel_state) return X_STATUS_NO_SUCH_FILE;
  const std::string_view text = GuestText(name);
  {
    auto global_lock = thread::global_critical_region::AcquireDirect();
    if (system::object_ref<system::XModule> module = kernel_state->GetModule(text)) {
      AddLoad(module.get());
      if (out_handle) *out_handle = module->loader_record();
      return X_STATUS_SUCCESS;
    }
  }
  system::object_ref<system::UserModule> module = kernel_state->LoadUserModule(text, true);
  if (!module) {
    if (out_handle) *out_handle = 0;
    return X_STATUS_NO_SUCH_FILE;
  }
  AddLoad(module.get());
  if (out_handle) *out_handle = module->loader_record();
  return X_STATUS_SUCCESS;
}

X_STATUS XexUnloadImage_entry(std::uint32_t handle) {
  system::KernelState* kernel_state = system::KernelState::shared();
  if (!kernel_state) return qel::X_STATUS_INVALID_HANDLE;
  system::object_ref<system::XModule> module = ModuleFromHandle(kernel_state, handle);
  if (!module) return qel::X_STATUS_INVALID_HANDLE;
  if (module->module_type() == system::XModule::ModuleType::kKernelModule) {
    return X_STATUS_SUCCESS;
  }
  bool last_load = false;
  {
    auto global_lock = thread::global_critical_region::AcquireDirect();
    system::X_LDR_DATA_TABLE_ENTRY* record = module->loader_record_host();
    if (!record) return X_STATUS_SUCCESS;
    const std::uint16_t count = record->load_count;
    // An unload without a load takes nothing the guest did not give.
    if (count == 0) return X_STATUS_SUCCESS;
    record->load_count = static_cast<std::uint16_t>(count - 1);
    // The lookup reference keeps the object alive past this release.
    last_load = count == 1 && module->DropGuestReference();
  }
  if (last_load) {
    system::object_ref<system::UserModule> user_module =
        system::retain_object(static_cast<system::UserModule*>(module.get()));
    // The running title stays, however often the guest loaded its image.
    if (user_module != kernel_state->GetExecutableModule()) {
      kernel_state->UnloadUserModule(user_module, true);
    }
  }
  return X_STATUS_SUCCESS;
}

X_STATUS XexLoadImageHeaders_entry(MappedPtr<const char> path, std::uint32_t /*buffer*/) {
  QEL_LOG_DEBUG(log::krnl(), "XexLoadImageHeaders({}) - stub", GuestText(path));
  return X_STATUS_NOT_IMPLEMENTED;
}

QEL_EXPORT(XexCheckExecutablePrivilege, XexCheckExecutablePrivilege_entry);
QEL_EXPORT(XexGetModuleHandle, XexGetModuleHandle_entry);
QEL_EXPORT(XexGetModuleSection, XexGetModuleSection_entry);
QEL_EXPORT(XexLoadImage, XexLoadImage_entry);
QEL_EXPORT(XexUnloadImage, XexUnloadImage_entry);
QEL_EXPORT(XexGetProcedureAddress, XexGetProcedureAddress_entry);
QEL_EXPORT(XexLoadImageHeaders, XexLoadImageHeaders_entry);

}  // namespace qel::kernel::xboxkrnl
