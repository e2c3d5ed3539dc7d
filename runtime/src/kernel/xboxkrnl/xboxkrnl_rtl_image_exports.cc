// Run-time library image-header exports: the PE headers inside an image laid
// out in guest memory (the PE format's own, little-endian), and the optional
// headers of an executable image's XEX header (big-endian).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "kernel/xboxkrnl/xboxkrnl_rtl_exports.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/system/xex2_info.h"

namespace qel::kernel::xboxkrnl {

namespace {

constexpr std::uint16_t kDosSignature = 0x5A4D;     // "MZ"
constexpr std::uint32_t kNtSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint32_t kNtHeaderOffsetField = 0x3C;
constexpr std::uint32_t kKeyKindMask = 0xFF;
constexpr std::uint32_t kKeyKindValue = 0x00;
constexpr std::uint32_t kKeyKindInPlace = 0x01;

std::uint32_t LoadLittle32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

std::uint16_t LoadLittle16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

}  // namespace

std::uint32_t RtlImageNtHeader_entry(MappedPtr<const std::uint8_t> image_base) {
  if (!image_base || LoadLittle16(image_base) != kDosSignature) {
    return 0;
  }
  const auto offset = static_cast<std::int32_t>(LoadLittle32(image_base + kNtHeaderOffsetField));
  // The offset comes from the image: one that leaves the guest's 32-bit
  // address space would reach host memory outside guest memory.
  const std::int64_t header = std::int64_t{image_base.guest_address()} + offset;
  if (header <= 0 || header > std::int64_t{0xFFFFFFFC}) {
    QEL_LOG_WARN(log::krnl(),
                 "[RtlImageNtHeader] image {:08X}: PE header offset {:#x} leaves guest memory",
                 image_base.guest_address(), static_cast<std::uint32_t>(offset));
    return 0;
  }
  const auto header_address = static_cast<std::uint32_t>(header);
  if (LoadLittle32(GuestAddressToHost(image_base.base(), header_address)) != kNtSignature) {
    return 0;
  }
  return header_address;
}

std::uint32_t RtlImageXexHeaderField_entry(MappedPtr<const std::uint8_t> header,
                                           std::uint32_t key) {
  if (!header) {
    return 0;
  }
  // The lookup reads no further than the header says it reaches, and never
  // past the end of the guest address space.
  const std::uint64_t room = std::uint64_t{0x100000000} - header.guest_address();
  const std::uint32_t declared_size =
      room < runtime::xex2::kMainHeaderSize
          ? 0
          : LoadBigEndian<std::uint32_t>(header + runtime::xex2::kHeaderSizeOffset);
  const std::span<const std::uint8_t> bytes(
      header.get(), static_cast<std::size_t>(std::min<std::uint64_t>(declared_size, room)));
  const std::optional<runtime::xex2_opt_header> entry = runtime::FindOptHeader(bytes, key);
  if (!entry) {
    return 0;
  }
  switch (key & kKeyKindMask) {
    case kKeyKindValue:
      return entry->value;
    case kKeyKindInPlace:
      return header.guest_address() + entry->entry_offset + 4;
    default:
      return header.guest_address() + entry->value;
  }
}

}  // namespace qel::kernel::xboxkrnl
