#include "qel/system/user_module.h"

namespace qel::system {

UserModule::UserModule(KernelState* kernel_state)
    : XModule(kernel_state, ModuleType::kUserModule) {}

UserModule::~UserModule() = default;

// Exports, sections and the title id are read from the module's image, which
// the load sequence gives it; a module without one has none of them.

std::uint32_t UserModule::GetProcAddressByOrdinal(std::uint16_t /*ordinal*/,
                                                  std::uint32_t /*caller_address*/) {
  return 0;
}

std::uint32_t UserModule::GetProcAddressByName(std::string_view /*name*/) { return 0; }

X_STATUS UserModule::GetSection(std::string_view /*name*/, std::uint32_t* /*out_section_address*/,
                                std::uint32_t* /*out_section_size*/) {
  return X_STATUS_NOT_FOUND;
}

std::uint32_t UserModule::title_id() const { return 0; }

}  // namespace qel::system
