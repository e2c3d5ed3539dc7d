/*
 * Backs a loaded guest module with a loader record in guest memory, so that guest code and the
 * kernel can name the same module. The record carries the module's handle; an HMODULE from the
 * guest points at such a record, and reading the handle back out leads to the object through the
 * object table. Loading and unloading register and unregister the module with the kernel state.
 * Saving writes a tag, the path and the record's address ahead of the common object state, and
 * restoring checks the tag before passing the rest to UserModule.
 */
#include "qel/system/xmodule.h"

#include <exception>

#include "qel/core/byte_order.h"
#include "qel/core/byte_stream.h"
#include "qel/core/logging.h"
#include "qel/core/utf8.h"
#include "qel/core/utf8_path.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/object_table.h"
#include "qel/system/user_module.h"

namespace qel::system {

namespace {

constexpr std::uint32_t kLoaderRecordAlignment = 32;

}  // namespace

XModule::XModule(KernelState* kernel_state, ModuleType module_type)
    : XObject(kernel_state, kObjectType), module_type_(module_type) {
  AllocateLoaderRecord();
}

// Allocates no loader record; TakeBackLoaderRecord supplies one later.
XModule::XModule(ModuleType module_type) : XObject(kObjectType), module_type_(module_type) {}

// Without guest memory, or when the heap is full, loader_record_ stays 0, which the accessor and
// the destructor both test for. The handle must already be set, because it is copied into the
// record here.
void XModule::AllocateLoaderRecord() {
  memory::Memory* guest_memory = memory();
  if (!guest_memory) return;
  loader_record_ = guest_memory->SystemHeapAlloc(
      sizeof(X_LDR_DATA_TABLE_ENTRY), kLoaderRecordAlignment, memory::kSystemHeapVirtual);
  if (loader_record_ == 0) {
    QEL_LOG_ERROR(log::sys(), "XModule: no system heap room for the loader record (handle {:08X})",
                  handle());
    return;
  }
  guest_memory->Zero(loader_record_, sizeof(X_LDR_DATA_TABLE_ENTRY));
  loader_record_host()->module_handle = handle();
}

XModule::~XModule() {
  if (kernel_state_) kernel_state_->UnregisterModule(this);
  if (loader_record_ != 0) memory()->SystemHeapFree(loader_record_);
}

X_LDR_DATA_TABLE_ENTRY* XModule::loader_record_host() const {
  if (loader_record_ == 0) return nullptr;
  return memory()->TranslateVirtual<X_LDR_DATA_TABLE_ENTRY*>(loader_record_);
}

X_STATUS XModule::GetSection(std::string_view /*name*/, std::uint32_t* /*out_section_address*/,
                             std::uint32_t* /*out_section_size*/) {
  return X_STATUS_UNSUCCESSFUL;
}

bool XModule::Matches(std::string_view name) const {
  // Module names come from guest calls; text that is not UTF-8 names no
  // module rather than ending the call.
  try {
    return string::utf8_equal_case(
               name, string::utf8_find_name_from_path(path(), string::kGuestPathSeparator)) ||
           string::utf8_equal_case(name, this->name()) || string::utf8_equal_case(name, path());
  } catch (const std::exception& e) {
    QEL_LOG_WARN(log::sys(), "XModule::Matches: module name is not valid UTF-8 ({})", e.what());
    return false;
  }
}

object_ref<XModule> XModule::GetFromHModule(KernelState* kernel_state, const void* hmodule) {
  return kernel_state->object_table()->LookupObject<XModule>(GetHandleFromHModule(hmodule));
}

std::uint32_t XModule::GetHandleFromHModule(const void* hmodule) {
  // The field is big-endian guest data, so it is loaded by bytes rather than through a host
  // integer. The pointer is dereferenced unchecked and must not be null.
  return LoadBigEndian<std::uint32_t>(static_cast<const std::uint8_t*>(hmodule) +
                                      offsetof(X_LDR_DATA_TABLE_ENTRY, module_handle));
}

bool XModule::Save(stream::ByteStream* stream) {
  QEL_LOG_DEBUG(log::sys(), "XModule {:08X} ({})", handle(), path());
  stream->Write<std::uint32_t>(kSaveTag);
  stream->Write<std::string>(path());
  stream->Write<std::uint32_t>(loader_record_);
  return SaveObject(stream);
}

// The flag allows one guest reference at a time: a second call returns false and retains nothing,
// so a single drop balances it.
bool XModule::TakeGuestReference() {
  if (holds_guest_reference_) return false;
  holds_guest_reference_ = true;
  Retain();
  return true;
}

bool XModule::DropGuestReference() {
  if (!holds_guest_reference_) return false;
  // Cleared before Release, which may destroy this object.
  holds_guest_reference_ = false;
  Release();
  return true;
}

// Returns true when the saved record is adopted, false when a new one had to be requested. The
// module's handle has to be restored first, since it is what proves ownership of the record.
bool XModule::TakeBackLoaderRecord(std::uint32_t saved_address) {
  if (saved_address != 0 && IsGuestRangeWritable(saved_address, sizeof(X_LDR_DATA_TABLE_ENTRY))) {
    const auto* record = memory()->TranslateVirtual<const std::uint8_t*>(saved_address);
    // A record freed and reused since, or never restored, names another
    // object (or none): it is not this module's.
    if (handle() != 0 && GetHandleFromHModule(record) == handle()) {
      loader_record_ = saved_address;
      return true;
    }
  }
  AllocateLoaderRecord();
  return false;
}

object_ref<XModule> XModule::Restore(KernelState* kernel_state, stream::ByteStream* stream) {
  const std::uint32_t tag = stream->Read<std::uint32_t>();
  if (stream->failed() || tag != kSaveTag) {
    QEL_LOG_ERROR(log::sys(),
                  "XModule::Restore: the saved record does not begin with a module tag");
    return object_ref<XModule>();
  }
  // These two reads leave the stream at the state written by SaveObject, which UserModule
  // continues from.
  const std::string path = stream->Read<std::string>();
  const std::uint32_t loader_record = stream->Read<std::uint32_t>();
  if (stream->failed()) {
    QEL_LOG_ERROR(log::sys(), "XModule::Restore: the saved module record is truncated");
    return object_ref<XModule>();
  }
  return object_ref<XModule>(UserModule::Restore(kernel_state, stream, path, loader_record));
}

void XModule::OnLoad() {
  if (kernel_state_) kernel_state_->RegisterModule(this);
}

void XModule::OnUnload() {
  // The destructor unregisters too, so UnregisterModule has to accept a module that is already
  // gone.
  if (kernel_state_) kernel_state_->UnregisterModule(this);
}

}  // namespace qel::system
