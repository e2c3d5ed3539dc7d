/*
 * Moves names between host strings and the fixed-size fields of content records, and builds and
 * compares the aggregate form. Both setters clear the whole field before copying, so nothing of an
 * earlier, longer name remains. The aggregate constructor copies names through these getters and
 * setters, so units after a source terminator are dropped.
 */
#include "qel/system/xam/content_records.h"

#include <algorithm>
#include <cstring>

namespace qel::system::xam {

std::u16string XCONTENT_DATA::display_name() const {
  std::u16string name;
  for (const auto& unit : display_name_units) {
    if (unit.get() == 0) break;
    name.push_back(static_cast<char16_t>(unit.get()));
  }
  return name;
}

void XCONTENT_DATA::set_display_name(std::u16string_view name) {
  for (auto& unit : display_name_units) unit = std::uint16_t{0};
  // One unit is held back, so the last one stays zero and ends the name.
  const std::size_t kept = std::min(name.size(), kDisplayNameUnits - 1);
  for (std::size_t i = 0; i < kept; ++i) {
    display_name_units[i] = static_cast<std::uint16_t>(name[i]);
  }
}

std::string XCONTENT_DATA::file_name() const {
  const char* end =
      static_cast<const char*>(std::memchr(file_name_bytes, 0, kFileNameBytes));
  // A name that fills the field has no terminator; the field size then bounds it.
  return std::string(file_name_bytes, end ? end : file_name_bytes + kFileNameBytes);
}

void XCONTENT_DATA::set_file_name(std::string_view name) {
  std::memset(file_name_bytes, 0, kFileNameBytes);
  std::memcpy(file_name_bytes, name.data(), std::min(name.size(), kFileNameBytes));
}

XCONTENT_AGGREGATE_DATA::XCONTENT_AGGREGATE_DATA(const XCONTENT_DATA& source) {
  data.device_id = source.device_id;
  data.content_type = source.content_type;
  data.set_display_name(source.display_name());
  data.set_file_name(source.file_name());
  data.padding[0] = 0;
  data.padding[1] = 0;
  set_xuid(0);
  title_id = kRunningTitle;
}

// Display name and xuid do not take part.
bool XCONTENT_AGGREGATE_DATA::operator==(const XCONTENT_AGGREGATE_DATA& other) const {
  return data.device_id.raw == other.data.device_id.raw && title_id.raw == other.title_id.raw &&
         data.content_type.raw == other.data.content_type.raw &&
         data.file_name() == other.data.file_name();
}

}  // namespace qel::system::xam
