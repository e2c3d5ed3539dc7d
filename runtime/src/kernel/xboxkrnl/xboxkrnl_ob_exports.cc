// Object-manager exports: kernel objects by handle, by guest body address and
// by name, their handle counts, duplicate and close, event queries, and the
// symbolic links of the virtual file system.
//
// The reference exports hand the guest an object's guest body address, which
// is 0 for an object that has none; the dereference export takes such an
// address back. Both keep the count of the object's primary handle, which is
// what the guest's reference count is on the console.
//
// Registered at static initialisation in the order of this file.

#include "kernel/xboxkrnl/xboxkrnl_ob_exports.h"

#include <string>
#include <string_view>

#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/core/utf8.h"
#include "qel/core/utf8_path.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/kernel/export_marshal.h"
#include "qel/system/ansi_path.h"
#include "qel/system/guest_strings.h"
#include "qel/system/kernel_state.h"
#include "qel/system/object_table.h"
#include "qel/system/xevent.h"
#include "qel/system/xmodule.h"
#include "qel/system/xthread.h"

namespace qel::kernel::xboxkrnl {

namespace {

using system::object_ref;
using system::XObject;

// Stands for the calling guest thread.
constexpr std::uint32_t kCurrentThreadHandle = 0xFFFFFFFE;
// Preset for the local handle variables that the object table fills in. Of the exports here, only
// NtDuplicateObject can pass it on to the guest, because the others store a handle only after
// checking for success.
constexpr std::uint32_t kInvalidHandleValue = 0xFFFFFFFF;
// A dereference the console's own libraries issue for an object they never
// referenced.
constexpr std::uint32_t kIgnoredObjectAddress = 0xDEADF00D;
// Compared with the whole options word and not tested as a bit, so options 3 leaves the source
// handle open.
constexpr std::uint32_t kDuplicateCloseSource = 1;
// The namespace of the console's DOS device names ("\??\D:").
constexpr std::string_view kDosDevicesPrefix = "\\??\\";
constexpr char32_t kGuestPathSeparator = '\\';

// The limit is the highest NTSTATUS with both severity bits clear, so an informational code such
// as 0x40000000 already counts as a failure here.
bool Succeeded(X_STATUS status) { return status <= 0x3FFFFFFF; }

// Holds the null test that lets the guest omit an out word. Callers pass host-order values, and
// the assignment through endian_store does the byte-order conversion.
void StoreWord(GuestWord out, std::uint32_t value) {
  if (out) *out = value;
}

}  // namespace

// ObReferenceObjectByHandle adds the result to the address of the kernel globals block. The
// records lie 28 bytes apart, so with the block at 0x80001000 an event expects 0x8000101C and a
// semaphore 0x80001054.
std::int32_t ExpectedObjectTypeOffset(XObject::Type type) {
  switch (type) {
    case XObject::Type::Thread:
      return kThreadObjectTypeOffset;
    case XObject::Type::Event:
      return kEventObjectTypeOffset;
    case XObject::Type::Mutant:
      return kMutantObjectTypeOffset;
    case XObject::Type::Semaphore:
      return kSemaphoreObjectTypeOffset;
    case XObject::Type::Timer:
      return kTimerObjectTypeOffset;
    default:
      // Zero could not mark an unchecked kind, since it is the offset of the thread record. The
      // caller therefore tests for offset >= 0 before it converts to unsigned.
      return -1;
  }
}

X_STATUS ObOpenObjectByName_entry(MappedPtr<system::X_OBJECT_ATTRIBUTES> object_attributes,
                                  std::uint32_t /*object_type*/, std::uint32_t /*parse_context*/,
                                  GuestWord handle_out) {
  if (!object_attributes) return X_STATUS_INVALID_PARAMETER;
  std::string_view name;
  const std::uint32_t name_address = object_attributes->object_name;
  // A zero name address or a zero length leaves the name empty. The lookup below still runs with
  // that empty name, and its status decides the result.
  if (name_address != 0) {
    // Both the string record and its buffer are given as guest addresses, so each takes its own
    // translation against the base that the mapped attributes pointer carries.
    const auto* string = reinterpret_cast<const X_ANSI_STRING*>(
        GuestAddressToHost(object_attributes.base(), name_address));
    const std::uint16_t length = string->length;
    if (length != 0) {
      // Exactly `length` bytes: the guest's text need not be terminated.
      name = std::string_view(reinterpret_cast<const char*>(
                                  GuestAddressToHost(object_attributes.base(), string->buffer)),
                              length);
    }
  }
  std::uint32_t handle = kInvalidHandleValue;
  const X_STATUS status = system::kernel_state()->object_table()->GetObjectByName(name, &handle);
  // No RetainHandle follows, unlike in the other open and reference calls: the lookup by name has
  // already added the handle reference the guest receives.
  if (Succeeded(status)) StoreWord(handle_out, handle);
  return status;
}

X_STATUS ObOpenObjectByPointer_entry(MappedPtr<std::uint8_t> object, GuestWord handle_out) {
  if (!object) return X_STATUS_UNSUCCESSFUL;
  object_ref<XObject> native = XObject::GetNativeObject(system::kernel_state(), object.get());
  if (!native) return X_STATUS_UNSUCCESSFUL;
  // The local object_ref keeps the object alive only until return. This handle reference is what
  // outlasts the call, and the guest gives it back through NtClose or ObDereferenceObject.
  native->RetainHandle();
  StoreWord(handle_out, native->handle());
  return X_STATUS_SUCCESS;
}

X_STATUS ObLookupThreadByThreadId_entry(std::uint32_t thread_id, GuestWord thread_out) {
  object_ref<system::XThread> thread = system::kernel_state()->GetThreadByID(thread_id);
  if (!thread) return qel::X_STATUS_NOT_FOUND;
  thread->RetainHandle();
  // The guest gets the body address and not a handle, so the matching release is
  // ObDereferenceObject, which takes such an address.
  StoreWord(thread_out, thread->guest_object());
  return X_STATUS_SUCCESS;
}

X_STATUS ObReferenceObjectByHandle_entry(std::uint32_t handle, std::uint32_t object_type,
                                         GuestWord object_out) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[ObReferenceObjectByHandle] handle={:#x} type={:#x}", handle, object_type);
  system::KernelState* kernel_state = system::kernel_state();
  // The pseudo handle 0xFFFFFFFE is answered from the current thread without asking the object
  // table. retain_object turns the plain thread pointer into a counted reference, so both branches
  // yield an owner that can be dropped on return in the same way.
  object_ref<XObject> object =
      handle == kCurrentThreadHandle
          ? object_ref<XObject>(system::retain_object(system::XThread::GetCurrentThread()))
          : kernel_state->object_table()->LookupObject<XObject>(handle);
  if (!object) return qel::X_STATUS_INVALID_HANDLE;

  const std::uint32_t object_address = object->guest_object();
  if (object_type != 0) {
    const std::int32_t offset = ExpectedObjectTypeOffset(object->type());
    const std::uint32_t block = kernel_state->guest_globals_address();
    // The comparison is skipped for kinds without a record and while the globals block has no
    // address, since no expected address can be formed then. Otherwise the guest must pass the
    // exact record address.
    if (offset >= 0 && block != 0 && block + static_cast<std::uint32_t>(offset) != object_type) {
      return X_STATUS_OBJECT_TYPE_MISMATCH;
    }
  }
  // Comes after the type check, so a mismatch returns with the handle count as it was and the out
  // word unwritten.
  object->RetainHandle();
  StoreWord(object_out, object_address);
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[ObReferenceObjectByHandle] -> 0x0 obj={:#x}",
                object_address);
  return X_STATUS_SUCCESS;
}

X_STATUS ObReferenceObjectByName_entry(MappedPtr<const char> name, std::uint32_t /*attributes*/,
                                       std::uint32_t object_type,
                                       MappedPtr<std::uint8_t> /*parse_context*/,
                                       GuestWord object_out) {
  // Here the name is a terminated C string, unlike the counted string in ObOpenObjectByName. A
  // null pointer becomes an empty name and is still looked up.
  const std::string_view text = name ? std::string_view(name.get()) : std::string_view();
  std::uint32_t handle = kInvalidHandleValue;
  const X_STATUS status = system::kernel_state()->object_table()->GetObjectByName(text, &handle);
  // Returning here keeps the lookup's own status. Going on would look up the preset handle and
  // report that result instead.
  if (!Succeeded(status)) return status;
  return ObReferenceObjectByHandle_entry(handle, object_type, object_out);
}

X_STATUS ObDereferenceObject_entry(MappedPtr<std::uint8_t> object) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[ObDereferenceObject] ptr={:#x}",
                object.guest_address());
  // The marker is compared as a plain guest address, before GetNativeObject is asked to treat that
  // address as an object body.
  if (object.guest_address() == kIgnoredObjectAddress || !object) return X_STATUS_SUCCESS;
  object_ref<XObject> native = XObject::GetNativeObject(system::kernel_state(), object.get());
  // An address that yields no object is ignored, and the guest still sees success.
  if (native) native->ReleaseHandle();
  return X_STATUS_SUCCESS;
}

X_STATUS ObCreateSymbolicLink_entry(MappedPtr<const X_ANSI_STRING> link,
                                    MappedPtr<const X_ANSI_STRING> target) {
  system::KernelState* kernel_state = system::kernel_state();
  const memory::Memory* guest_memory = kernel_state->memory();
  // Both texts are copied into host strings, so the checks and edits below work on stable text
  // even if the guest changes its buffers.
  const std::string link_text = system::util::TranslateAnsiPath(guest_memory, link);
  const std::string target_text = system::util::TranslateAnsiPath(guest_memory, target);
  // Path canonicalisation works on UTF-8 text; guest bytes that are not are
  // refused as the file system refuses such a link.
  if (!string::utf8_is_valid(link_text) || !string::utf8_is_valid(target_text)) {
    QEL_LOG_WARN(log::krnl(), "[ObCreateSymbolicLink] refused a path that is not UTF-8");
    return X_STATUS_UNSUCCESSFUL;
  }
  std::string link_path = string::utf8_canonicalize_path(link_text, kGuestPathSeparator);
  const std::string target_path = string::utf8_canonicalize_path(target_text, kGuestPathSeparator);
  if (link_path.starts_with(kDosDevicesPrefix)) link_path.erase(0, kDosDevicesPrefix.size());
  return kernel_state->file_system()->RegisterSymbolicLink(link_path, target_path)
             ? X_STATUS_SUCCESS
             : X_STATUS_UNSUCCESSFUL;
}

X_STATUS ObDeleteSymbolicLink_entry(MappedPtr<const X_ANSI_STRING> link) {
  system::KernelState* kernel_state = system::kernel_state();
  const std::string link_path = system::util::TranslateAnsiPath(kernel_state->memory(), link);
  return kernel_state->file_system()->UnregisterSymbolicLink(link_path) ? X_STATUS_SUCCESS
                                                                        : X_STATUS_UNSUCCESSFUL;
}

X_STATUS NtDuplicateObject_entry(std::uint32_t source_handle, GuestWord new_handle_out,
                                 std::uint32_t options) {
  system::util::ObjectTable* table = system::kernel_state()->object_table();
  std::uint32_t new_handle = kInvalidHandleValue;
  // Duplication comes before the source is removed, so the source handle is still there to be
  // duplicated. The status returned is this one, and the outcome of the removal is not reported.
  const X_STATUS status = table->DuplicateHandle(source_handle, &new_handle);
  StoreWord(new_handle_out, new_handle);
  if (options == kDuplicateCloseSource) table->RemoveHandle(source_handle);
  return status;
}

X_STATUS NtClose_entry(std::uint32_t handle) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[NtClose] handle={:#x}", handle);
  // Undoes one handle reference: a handle with a count of 2 is still valid after one close. The
  // table's status goes back to the guest unchanged.
  const X_STATUS status = system::kernel_state()->object_table()->ReleaseHandle(handle);
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[NtClose] -> {:#x}", status);
  return status;
}

X_STATUS NtQueryEvent_entry(std::uint32_t handle, MappedPtr<X_EVENT_INFORMATION> information_out) {
  object_ref<system::XEvent> event =
      system::kernel_state()->object_table()->LookupObject<system::XEvent>(handle);
  if (!event) return qel::X_STATUS_INVALID_HANDLE;
  std::uint32_t type = 0;
  std::uint32_t state = 0;
  // Query fills host-order locals, which are then assigned to the big-endian fields of the guest
  // record.
  event->Query(&type, &state);
  // A null record is accepted: the handle has been checked by then, and the call still succeeds.
  if (information_out) {
    information_out->type = type;
    information_out->state = state;
  }
  return X_STATUS_SUCCESS;
}

// Each line pairs the bare export name with its typed function, so a new export needs an entry
// here besides its declaration in the header.
QEL_EXPORT(ObOpenObjectByName, ObOpenObjectByName_entry);
QEL_EXPORT(ObOpenObjectByPointer, ObOpenObjectByPointer_entry);
QEL_EXPORT(ObLookupThreadByThreadId, ObLookupThreadByThreadId_entry);
QEL_EXPORT(ObReferenceObjectByHandle, ObReferenceObjectByHandle_entry);
QEL_EXPORT(ObReferenceObjectByName, ObReferenceObjectByName_entry);
QEL_EXPORT(ObDereferenceObject, ObDereferenceObject_entry);
QEL_EXPORT(ObCreateSymbolicLink, ObCreateSymbolicLink_entry);
QEL_EXPORT(ObDeleteSymbolicLink, ObDeleteSymbolicLink_entry);
QEL_EXPORT(NtDuplicateObject, NtDuplicateObject_entry);
QEL_EXPORT(NtClose, NtClose_entry);
QEL_EXPORT(NtQueryEvent, NtQueryEvent_entry);

}  // namespace qel::kernel::xboxkrnl
