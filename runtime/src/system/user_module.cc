#include "qel/system/user_module.h"

#include "qel/core/byte_order.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"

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

X_STATUS UserModule::GetOptHeader(std::uint32_t key, std::uint32_t* out_value) const {
  if (guest_xex_header_ == 0 || !kernel_state_) return X_STATUS_UNSUCCESSFUL;
  const memory::Memory* guest_memory = kernel_state_->memory();
  return GetOptHeader(guest_memory, guest_memory->TranslateVirtual(guest_xex_header_), key,
                      out_value);
}

X_STATUS UserModule::GetOptHeader(const memory::Memory* memory, const std::uint8_t* header,
                                  std::uint32_t key, std::uint32_t* out_value) {
  *out_value = 0;
  if (!header) return X_STATUS_UNSUCCESSFUL;
  // Header layout: module flags at +4, header size at +8, the count of
  // optional headers at +0x14 and their {key, value} pairs from +0x18.
  constexpr std::uint32_t kTableOffset = 0x18;
  const std::uint32_t header_size = LoadBigEndian<std::uint32_t>(header + 8);
  const std::uint32_t count = LoadBigEndian<std::uint32_t>(header + 0x14);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t entry = kTableOffset + 8 * i;
    if (entry + 8 > header_size) break;
    if (LoadBigEndian<std::uint32_t>(header + entry) != key) continue;
    const std::uint32_t value = LoadBigEndian<std::uint32_t>(header + entry + 4);
    const std::uint32_t header_address = memory->HostToGuestVirtual(header);
    switch (key & 0xFF) {
      case 0:
        *out_value = value;
        break;
      case 1:
        *out_value = header_address + static_cast<std::uint32_t>(entry) + 4;
        break;
      default:
        *out_value = header_address + value;
        break;
    }
    return X_STATUS_SUCCESS;
  }
  return X_STATUS_NOT_FOUND;
}

}  // namespace qel::system
