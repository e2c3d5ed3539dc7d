#include "kernel/xboxkrnl/xboxkrnl_xconfig_exports.h"

#include <cstring>
#include <optional>

#include "kernel/xam/xam_locale_exports.h"
#include "kernel/xam/xam_user_exports.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/kernel/export_marshal.h"

namespace qel::kernel::xboxkrnl {

namespace {

// One setting's bytes as the guest reads them.
struct Value {
  std::uint8_t bytes[4];
  std::uint16_t size;
};

Value Word(std::uint32_t value) {
  Value result{{}, 4};
  StoreBigEndian<std::uint32_t>(result.bytes, value);
  return result;
}

Value Byte(std::uint8_t value) { return Value{{value}, 1}; }

std::optional<Value> UserSetting(std::uint16_t setting) {
  switch (setting) {
    case 0x0001:
    case 0x0002:
    case 0x0003:
    case 0x0004:
    case 0x0005:
    case 0x0006:
    case 0x0007:
      return Word(0);
    case 0x0009:  // language
      return Word(QEL_FLAG(user_language).load());
    case 0x000A:
      return Word(0x00040000);
    case 0x000B:
      return Word(0x00010001);
    case 0x000C:
      return Word(0x00000040);
    case 0x000E:  // country: the console keeps one byte
      return Byte(static_cast<std::uint8_t>(QEL_FLAG(user_country).load()));
    case 0x0019:
      return Byte(3);
    default:
      return std::nullopt;
  }
}

}  // namespace

X_STATUS plExGetXConfigSetting(std::uint16_t category, std::uint16_t setting, void* buffer,
                               std::uint16_t buffer_size, std::uint16_t* required_size) {
  std::optional<Value> value;
  if (category == kXConfigUserCategory) {
    value = UserSetting(setting);
    if (!value) {
      QEL_LOG_WARN(log::krnl(), "Unimplemented XConfig USER setting 0x{:04X}", setting);
      return X_STATUS_INVALID_PARAMETER_2;
    }
  } else if (category == kXConfigSecuredCategory) {
    if (setting != 0x0002) {
      QEL_LOG_WARN(log::krnl(), "Unimplemented XConfig SECURED setting 0x{:04X}", setting);
      return X_STATUS_INVALID_PARAMETER_2;
    }
    value = Word(0x00001000);
  } else {
    QEL_LOG_WARN(log::krnl(), "Unimplemented XConfig category 0x{:04X}", category);
    return X_STATUS_INVALID_PARAMETER_1;
  }

  if (buffer) {
    if (buffer_size < value->size) return X_STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, value->bytes, value->size);
  } else if (buffer_size != 0) {
    return X_STATUS_INVALID_PARAMETER_3;
  }
  if (required_size) *required_size = value->size;
  return X_STATUS_SUCCESS;
}

// The guest reads the size only after a success: a failure leaves 0 there.
X_STATUS ExGetXConfigSetting_entry(std::uint16_t category, std::uint16_t setting,
                                   MappedPtr<std::uint8_t> buffer, std::uint16_t buffer_size,
                                   MappedPtr<endian_store<std::uint16_t>> required_size) {
  std::uint16_t size = 0;
  const X_STATUS status = plExGetXConfigSetting(category, setting, buffer.get(), buffer_size,
                                                required_size ? &size : nullptr);
  if (required_size) *required_size = size;
  return status;
}

QEL_EXPORT(ExGetXConfigSetting, ExGetXConfigSetting_entry);

}  // namespace qel::kernel::xboxkrnl
