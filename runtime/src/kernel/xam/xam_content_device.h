#pragma once

// The storage devices the system presents to the game: a hard disk (id 1)
// and an optical disc (id 2), from one fixed table, and the console's device
// descriptor the XAM exports write for them. Plain data, any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel/core/byte_order.h"
#include "qel/core/endian_store.h"

namespace qel::kernel::xam {

inline constexpr std::uint32_t kDeviceTypeHardDisk = 1;
inline constexpr std::uint32_t kDeviceTypeOpticalDisc = 4;

struct DummyDeviceInfo {
  std::uint32_t device_id;
  std::uint32_t device_type;
  std::uint64_t total_bytes;
  std::uint64_t free_bytes;
  std::u16string_view name;
};

// The row of device 1 or 2; null for any other id.
const DummyDeviceInfo* GetDummyDeviceInfo(std::uint32_t device_id);

// The console's device descriptor (80 bytes, big-endian). Kept 4-aligned
// (the 64-bit sizes are stored as bytes) so that a guest copy at any word
// address can be written in place.
struct X_CONTENT_DEVICE_DATA {
  static constexpr std::size_t kNameUnits = 28;

  std::uint64_t total_bytes() const { return LoadBigEndian<std::uint64_t>(total_bytes_raw); }
  std::uint64_t free_bytes() const { return LoadBigEndian<std::uint64_t>(free_bytes_raw); }

  endian_store<std::uint32_t> device_id;
  endian_store<std::uint32_t> device_type;
  std::uint8_t total_bytes_raw[8];
  std::uint8_t free_bytes_raw[8];
  endian_store<std::uint16_t> name[kNameUnits];  // at most 27 units, then zeros
};
static_assert(sizeof(X_CONTENT_DEVICE_DATA) == 80);
static_assert(alignof(X_CONTENT_DEVICE_DATA) == 4);
static_assert(offsetof(X_CONTENT_DEVICE_DATA, total_bytes_raw) == 0x08);
static_assert(offsetof(X_CONTENT_DEVICE_DATA, free_bytes_raw) == 0x10);
static_assert(offsetof(X_CONTENT_DEVICE_DATA, name) == 0x18);

// Zeroes all 80 bytes of `out` (host memory or guest memory alike) and
// writes the descriptor of `device`.
void WriteDeviceData(const DummyDeviceInfo& device, X_CONTENT_DEVICE_DATA* out);

}  // namespace qel::kernel::xam
