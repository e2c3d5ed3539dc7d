#pragma once

// The console's two records of a content package (a saved game, an add-on):
// XCONTENT_DATA names a package on a storage device, XCONTENT_AGGREGATE_DATA
// adds the owning profile and the title. Both keep every field big-endian
// wherever they are (guest memory, the content store's table, header files
// on disk); the accessors swap single fields. Plain data, any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/core/byte_order.h"
#include "qel/core/endian_store.h"

namespace qel::system {

// Content type codes the store treats specially; others only name folders.
enum XContentType : std::uint32_t {
  kContentTypeSavedGame = 1,
  kContentTypeMarketplace = 2,  // shared by all profiles: stored under XUID 0
};

}  // namespace qel::system

namespace qel::system::xam {

struct XCONTENT_DATA {
  static constexpr std::size_t kDisplayNameUnits = 128;
  static constexpr std::size_t kFileNameBytes = 42;

  endian_store<std::uint32_t> device_id;  // 0 in requests: any device
  endian_store<std::uint32_t> content_type;
  endian_store<std::uint16_t> display_name_units[kDisplayNameUnits];  // ends at a NUL unit
  char file_name_bytes[kFileNameBytes];  // ends at a NUL byte or after 42 bytes
  std::uint8_t padding[2];

  // The units up to the first NUL, at most 128.
  std::u16string display_name() const;
  // Clears the field and keeps at most 127 units and a NUL.
  void set_display_name(std::u16string_view name);
  // The bytes up to the first NUL, at most 42.
  std::string file_name() const;
  // Clears the field and keeps at most 42 bytes (exactly 42 have no NUL).
  void set_file_name(std::string_view name);
};
static_assert(sizeof(XCONTENT_DATA) == 308);
static_assert(offsetof(XCONTENT_DATA, display_name_units) == 8);
static_assert(offsetof(XCONTENT_DATA, file_name_bytes) == 264);

// 328 bytes: also the whole of a package's header file. Kept 4-aligned (the
// XUID is stored as bytes) so that any guest copy can be read in place.
struct XCONTENT_AGGREGATE_DATA {
  // No owner is set for XUID 0 and 0xFFFFFFFFFFFFFFFF.
  static constexpr std::uint64_t kNoXuid = 0xFFFFFFFFFFFFFFFF;
  // The running title.
  static constexpr std::uint32_t kRunningTitle = 0xFFFFFFFF;

  XCONTENT_AGGREGATE_DATA() = default;
  // Device id and type as stored, the names by the field rules, XUID 0 and
  // the running title.
  explicit XCONTENT_AGGREGATE_DATA(const XCONTENT_DATA& data);

  std::uint64_t xuid() const { return LoadBigEndian<std::uint64_t>(xuid_bytes); }
  void set_xuid(std::uint64_t value) { StoreBigEndian<std::uint64_t>(xuid_bytes, value); }
  bool has_owner() const { return xuid() != 0 && xuid() != kNoXuid; }

  // Device ids, title ids (0xFFFFFFFF as it stands), types and file names
  // byte for byte; not the XUID or the display name.
  bool operator==(const XCONTENT_AGGREGATE_DATA& other) const;

  XCONTENT_DATA data{};
  std::uint8_t padding[4]{};
  std::uint8_t xuid_bytes[8]{};
  endian_store<std::uint32_t> title_id{};
  std::uint8_t padding2[4]{};
};
static_assert(sizeof(XCONTENT_AGGREGATE_DATA) == 328);
static_assert(offsetof(XCONTENT_AGGREGATE_DATA, xuid_bytes) == 312);
static_assert(offsetof(XCONTENT_AGGREGATE_DATA, title_id) == 320);

}  // namespace qel::system::xam
