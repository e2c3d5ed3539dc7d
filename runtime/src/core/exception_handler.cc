// The fault handler slots and the AArch64 load/store classifier.

#include <utility>

#include "core/exception_handler_internal.h"
#include "qel/core/logging.h"

namespace qel::arch {

namespace {

struct Slot {
  ExceptionHandler::Handler handler = nullptr;
  void* data = nullptr;
};

// Filled from slot 0 without gaps. Written only by Install and Uninstall,
// which never run while a fault is dispatched.
Slot handlers_[ExceptionHandler::kMaxHandlers];
// The host hooks while at least one slot is filled, else null.
void* veh_handle_ = nullptr;

}  // namespace

void ExceptionHandler::Install(Handler handler, void* data) {
  PrepareThread();
  for (Slot& slot : handlers_) {
    if (slot.handler) continue;
    if (!veh_handle_) {
      veh_handle_ = detail::InstallHostFaultHooks();
      if (!veh_handle_) {
        QEL_LOG_ERROR(log::core(), "Unable to hook host fault signals; handler not installed");
        return;
      }
    }
    slot = {handler, data};
    return;
  }
  QEL_LOG_ERROR(log::core(), "All {} host fault handler slots are taken; handler not installed",
                kMaxHandlers);
}

void ExceptionHandler::Uninstall(Handler handler, void* data) {
  for (int i = 0; i < kMaxHandlers; ++i) {
    if (handlers_[i].handler != handler || handlers_[i].data != data || !handler) continue;
    for (int j = i; j + 1 < kMaxHandlers; ++j) handlers_[j] = handlers_[j + 1];
    handlers_[kMaxHandlers - 1] = {};
    if (!handlers_[0].handler && veh_handle_) {
      detail::RemoveHostFaultHooks(veh_handle_);
      veh_handle_ = nullptr;
    }
    return;
  }
}

namespace detail {

bool DispatchException(Exception* exception) {
  for (const Slot& slot : handlers_) {
    if (!slot.handler) return false;
    if (slot.handler(exception, slot.data)) return true;
  }
  return false;
}

}  // namespace detail

bool IsArm64LoadPrefetchStore(std::uint32_t instruction, bool& is_store) {
  if ((instruction & 0x3B000000) == 0x18000000) return true;  // load or prefetch literal
  if ((instruction & 0x0A000000) != 0x08000000) return false;
  if ((instruction & 0x38000000) == 0x28000000) {  // load/store pair
    is_store = !(instruction & 0x400000);
    return true;
  }
  switch (instruction & 0xC4C00000) {
    case 0x00000000:  // store byte
    case 0x04000000:  // store 8-bit vector register
    case 0x04800000:  // store 128-bit vector register
    case 0x40000000:  // store halfword
    case 0x44000000:  // store 16-bit vector register
    case 0x80000000:  // store 32-bit register
    case 0x84000000:  // store 32-bit vector register
    case 0xC0000000:  // store 64-bit register
    case 0xC4000000:  // store 64-bit vector register
      is_store = true;
      return true;
    case 0x00400000:  // load byte
    case 0x00800000:  // load signed byte to 64 bits
    case 0x00C00000:  // load signed byte to 32 bits
    case 0x04400000:  // load 8-bit vector register
    case 0x04C00000:  // load 128-bit vector register
    case 0x40400000:  // load halfword
    case 0x40800000:  // load signed halfword to 64 bits
    case 0x40C00000:  // load signed halfword to 32 bits
    case 0x44400000:  // load 16-bit vector register
    case 0x80400000:  // load 32-bit register
    case 0x80800000:  // load signed word to 64 bits
    case 0x84400000:  // load 32-bit vector register
    case 0xC0400000:  // load 64-bit register
    case 0xC0800000:  // prefetch
    case 0xC4400000:  // load 64-bit vector register
      is_store = false;
      return true;
    default:
      return false;
  }
}

}  // namespace qel::arch
