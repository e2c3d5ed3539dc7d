/*
 * Fills guest setting records from typed settings. Each override first lets the base store the
 * type, then adds its value: numbers go straight into the record, while text and binary data go to
 * the byte stream and the record keeps their length and guest address.
 */
#include "qel/system/xam/profile_settings.h"

#include <bit>
#include <span>
#include <utility>

#include "qel/core/byte_order.h"

namespace qel::system::xam {
namespace {

// Appends `bytes` to the stream and points the value record at them; an
// empty value leaves the record's length and pointer zero.
void AppendBytes(X_USER_PROFILE_SETTING_DATA* data, SettingByteStream* stream,
                 std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  data->value = static_cast<std::uint32_t>(bytes.size());
  // The offset is read before the write, so the pointer names the first of these bytes.
  data->pointer = static_cast<std::uint32_t>(stream->guest_base() + stream->offset());
  stream->Write(bytes);
}

}  // namespace

void Setting::Append(X_USER_PROFILE_SETTING_DATA* data, SettingByteStream* /*stream*/) {
  data->type = static_cast<std::uint8_t>(type);
}

void Int32Setting::Append(X_USER_PROFILE_SETTING_DATA* data, SettingByteStream* stream) {
  Setting::Append(data, stream);
  data->value = static_cast<std::uint32_t>(value);
}

void FloatSetting::Append(X_USER_PROFILE_SETTING_DATA* data, SettingByteStream* stream) {
  Setting::Append(data, stream);
  // The bits are kept, not the number: 1.0f is stored as 0x3F800000.
  data->value = std::bit_cast<std::uint32_t>(value);
}

void UnicodeSetting::Append(X_USER_PROFILE_SETTING_DATA* data, SettingByteStream* stream) {
  Setting::Append(data, stream);
  if (value.empty()) return;
  // Big-endian UTF-16 with its terminator.
  std::vector<std::uint8_t> bytes((value.size() + 1) * 2, 0);
  for (std::size_t i = 0; i < value.size(); ++i) {
    StoreBigEndian<std::uint16_t>(&bytes[i * 2], static_cast<std::uint16_t>(value[i]));
  }
  // The length counts the terminator: "Hi" gives 6 bytes, 00 48 00 69 00 00.
  AppendBytes(data, stream, bytes);
}

void BinarySetting::Append(X_USER_PROFILE_SETTING_DATA* data, SettingByteStream* stream) {
  Setting::Append(data, stream);
  AppendBytes(data, stream, value);
}

void BinarySetting::Deserialize(std::vector<std::uint8_t> bytes) {
  value = std::move(bytes);
  // Set even when the bytes are empty.
  is_set = true;
}

}  // namespace qel::system::xam
