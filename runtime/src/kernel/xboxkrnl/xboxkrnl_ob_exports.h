#pragma once

// Typed implementations of the object-manager exports: kernel objects named
// by handle, by the guest address of their guest body and by name, the
// handle counts the guest's reference and dereference calls keep, duplicate
// and close, the state of an event, and symbolic links in the virtual file
// system. Called through their __imp__ shims in xboxkrnl_ob_exports.cc, on the
// calling guest thread.
//
// Two counts are involved: the object reference count, taken by every
// lookup and dropped before an export returns, and the count of the object's
// primary handle, which the reference, dereference and close exports change
// for good (the handle goes away at 0). Failures are only the status in r3;
// out words stay unwritten then (NtDuplicateObject writes 0xFFFFFFFF), and
// an out word at guest address 0 is never written.

#include <cstdint>

#include "kernel/xboxkrnl/xboxkrnl_io_exports.h"
#include "qel/core/endian_store.h"
#include "qel/core/status.h"
#include "qel/memory/mapped_ptr.h"
#include "qel/system/guest_strings.h"
#include "qel/system/xobject.h"

namespace qel::kernel::xboxkrnl {

// Object-type records in the kernel globals block that the type argument of
// the reference exports is compared against (ExThreadObjectType and so on).
inline constexpr std::uint32_t kThreadObjectTypeOffset = 0;
inline constexpr std::uint32_t kEventObjectTypeOffset = 28;
inline constexpr std::uint32_t kMutantObjectTypeOffset = 56;
inline constexpr std::uint32_t kSemaphoreObjectTypeOffset = 84;
inline constexpr std::uint32_t kTimerObjectTypeOffset = 112;

// Written by NtQueryEvent (big-endian).
struct X_EVENT_INFORMATION {
  endian_store<std::uint32_t> type;   // 0 notification (manual reset), 1 synchronization
  endian_store<std::uint32_t> state;  // 1 signalled
};
static_assert(sizeof(X_EVENT_INFORMATION) == 8);

using GuestWord = MappedPtr<endian_store<std::uint32_t>>;

// The handle of the object whose name the attributes give (one handle
// reference added). Type and parse context are not looked at.
X_STATUS ObOpenObjectByName_entry(MappedPtr<system::X_OBJECT_ATTRIBUTES> object_attributes,
                                  std::uint32_t object_type, std::uint32_t parse_context,
                                  GuestWord handle_out);
// The primary handle of the object whose guest body lies at `object` (an
// unbound event, mutant or semaphore record gets its object now), with one
// handle reference added.
X_STATUS ObOpenObjectByPointer_entry(MappedPtr<std::uint8_t> object, GuestWord handle_out);
// The guest body address of the thread with that id, with one handle
// reference added; X_STATUS_NOT_FOUND when there is none.
X_STATUS ObLookupThreadByThreadId_entry(std::uint32_t thread_id, GuestWord thread_out);
// The guest body address of the handle's object, with one handle reference
// added. A non-zero `object_type` must be the object-type record of the
// object's kind, for the kinds that have one.
X_STATUS ObReferenceObjectByHandle_entry(std::uint32_t handle, std::uint32_t object_type,
                                         GuestWord object_out);
// As ObReferenceObjectByHandle for the object of that name; the name lookup
// adds a handle reference of its own, so success adds two.
X_STATUS ObReferenceObjectByName_entry(MappedPtr<const char> name, std::uint32_t attributes,
                                       std::uint32_t object_type,
                                       MappedPtr<std::uint8_t> parse_context, GuestWord object_out);
// Drops one handle reference of the object whose body lies at `object`.
// Always succeeds.
X_STATUS ObDereferenceObject_entry(MappedPtr<std::uint8_t> object);
// Registers `link` (canonical, without a leading "\??\") as a symbolic link
// to `target` (canonical) in the virtual file system; an existing link of
// that path is kept. X_STATUS_UNSUCCESSFUL (logged) for a path that is not
// UTF-8, and when the file system refuses the link.
X_STATUS ObCreateSymbolicLink_entry(MappedPtr<const X_ANSI_STRING> link,
                                    MappedPtr<const X_ANSI_STRING> target);
// Removes the link of exactly that path (ignoring case, not canonicalised);
// X_STATUS_UNSUCCESSFUL when there is none.
X_STATUS ObDeleteSymbolicLink_entry(MappedPtr<const X_ANSI_STRING> link);
// A second handle for the source's object; `options` 1 exactly closes the
// source, whatever the duplication gave.
X_STATUS NtDuplicateObject_entry(std::uint32_t source_handle, GuestWord new_handle_out,
                                 std::uint32_t options);
// Drops one reference of the handle (removing it at 0).
X_STATUS NtClose_entry(std::uint32_t handle);
// Type and state of an event, without changing the state.
X_STATUS NtQueryEvent_entry(std::uint32_t handle, MappedPtr<X_EVENT_INFORMATION> information_out);

// The object-type record expected for an object kind, as an offset into the
// kernel globals block; -1 for kinds that are not type-checked.
std::int32_t ExpectedObjectTypeOffset(system::XObject::Type type);

}  // namespace qel::kernel::xboxkrnl
