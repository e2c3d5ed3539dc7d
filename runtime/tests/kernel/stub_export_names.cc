#include "stub_export_names.h"

// Taken from the lists the stubs are made from, so that a new stub row is
// covered without a second copy of its name.

namespace qel::test {

#define QEL_EXPORT_ROW(ordinal, kind, name, implementation) QEL_STUB_NAME_##implementation(name)
#define QEL_STUB_NAME_kStub(name) #name,
#define QEL_STUB_NAME_kImplemented(name)

std::span<const char* const> XboxkrnlStubNames() {
  static constexpr const char* kNames[] = {
#include "kernel/xboxkrnl/xboxkrnl_exports.inc"
  };
  return kNames;
}

std::span<const char* const> XamStubNames() {
  static constexpr const char* kNames[] = {
#include "kernel/xam/xam_exports.inc"
  };
  return kNames;
}

std::span<const char* const> XbdmStubNames() {
  static constexpr const char* kNames[] = {
#include "kernel/xbdm/xbdm_exports.inc"
  };
  return kNames;
}

#undef QEL_STUB_NAME_kImplemented
#undef QEL_STUB_NAME_kStub
#undef QEL_EXPORT_ROW

}  // namespace qel::test
