// The lookup of named objects behind the Nt create exports.

#include "qel/kernel/xboxkrnl_threading.h"

#include <string_view>

#include "qel/core/status.h"
#include "qel/memory/xmemory.h"
#include "qel/system/guest_strings.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xevent.h"
#include "qel/system/xmutant.h"
#include "qel/system/xsemaphore.h"
#include "qel/system/xtimer.h"

namespace qel::kernel::xboxkrnl {

// Follows the guest's object attributes to a counted name, asks the object table for that name,
// and returns a typed reference. An empty result covers a null argument, a missing or empty name,
// an unknown name and an object of another type, so a caller can't tell these cases apart.
template <typename T>
system::object_ref<T> LookupNamedObject(system::KernelState* kernel_state,
                                        std::uint32_t object_attributes) {
  if (object_attributes == 0 || !kernel_state) return {};
  memory::Memory* memory = kernel_state->memory();
  const auto* attributes =
      memory->TranslateVirtual<system::X_OBJECT_ATTRIBUTES*>(object_attributes);
  const std::uint32_t name_address = attributes->object_name;
  if (name_address == 0) return {};
  const auto* name = memory->TranslateVirtual<X_ANSI_STRING*>(name_address);
  const std::uint16_t length = name->length;
  const std::uint32_t buffer = name->buffer;
  if (length == 0 || buffer == 0) return {};
  // The length bounds the view, so the guest string needs no terminator. The view points straight
  // into guest memory and serves only for the lookup below.
  const std::string_view text(reinterpret_cast<const char*>(memory->TranslateVirtual(buffer)),
                              length);

  std::uint32_t handle = 0;
  if (!XSucceeded(kernel_state->object_table()->GetObjectByName(text, &handle))) return {};
  // This reference must be taken before the handle is released, because it keeps the object alive
  // afterwards.
  system::object_ref<system::XObject> object =
      kernel_state->object_table()->LookupObject<system::XObject>(handle);
  if (!object) return {};
  // The name lookup took a handle reference for the caller; the ordinary
  // reference is all the creating export keeps.
  object->ReleaseHandle();
  // The type test comes after the release, so a mismatch leaves no handle reference behind. It
  // also justifies the static_cast below.
  if (object->type() != T::kObjectType) return {};
  return system::object_ref<T>(static_cast<T*>(object.release()));
}

// The template body is visible only here, so each type that other sources look up needs an
// instantiation.
template system::object_ref<system::XEvent> LookupNamedObject<system::XEvent>(system::KernelState*,
                                                                              std::uint32_t);
template system::object_ref<system::XSemaphore> LookupNamedObject<system::XSemaphore>(
    system::KernelState*, std::uint32_t);
template system::object_ref<system::XMutant> LookupNamedObject<system::XMutant>(
    system::KernelState*, std::uint32_t);
template system::object_ref<system::XTimer> LookupNamedObject<system::XTimer>(system::KernelState*,
                                                                              std::uint32_t);

}  // namespace qel::kernel::xboxkrnl
