/*
 * Decodes the fields of a content package's header on demand from the raw bytes it holds, at fixed
 * offsets. Multi-byte numbers are big-endian, except the two file-table fields and the SVOD start
 * block, which are little-endian, so a new accessor must choose its byte order deliberately. The
 * accessors do not look at the magic or the volume type first; that is left to the caller.
 */
#include "qel/filesystem/stfs_header.h"

#include <cstring>

#include "filesystem/volume_format.h"
#include "qel/core/byte_order.h"

namespace qel::filesystem {

namespace {

// Each is compared as exactly four bytes, so the space in "CON " counts.
constexpr std::string_view kPackageMagics[] = {"CON ", "LIVE", "PIRS"};

}  // namespace

bool StfsHeader::IsPackageMagic(std::span<const std::uint8_t> first_bytes) {
  // The comparison below reads four bytes, so shorter input is turned away first.
  if (first_bytes.size() < 4) return false;
  for (std::string_view magic : kPackageMagics) {
    if (std::memcmp(first_bytes.data(), magic.data(), 4) == 0) return true;
  }
  return false;
}

bool StfsHeader::has_package_magic() const { return IsPackageMagic(bytes); }

// A view into the header's own bytes, not terminated, and valid only while the header exists; the
// same lifetime applies to license_area.
std::string_view StfsHeader::magic() const {
  return {reinterpret_cast<const char*>(bytes.data() + kMagicOffset), 4};
}

std::span<const std::uint8_t> StfsHeader::license_area() const {
  return std::span<const std::uint8_t>(bytes).subspan(kLicenseAreaOffset, kLicenseAreaSize);
}

std::uint32_t StfsHeader::header_size() const {
  return LoadBigEndian<std::uint32_t>(bytes.data() + kHeaderSizeOffset);
}

std::uint32_t StfsHeader::content_type() const {
  return LoadBigEndian<std::uint32_t>(bytes.data() + kContentTypeOffset);
}

std::uint32_t StfsHeader::metadata_version() const {
  return LoadBigEndian<std::uint32_t>(bytes.data() + kMetadataVersionOffset);
}

std::uint32_t StfsHeader::title_id() const {
  return LoadBigEndian<std::uint32_t>(bytes.data() + kTitleIdOffset);
}

std::uint32_t StfsHeader::data_file_count() const {
  return LoadBigEndian<std::uint32_t>(bytes.data() + kDataFileCountOffset);
}

std::uint32_t StfsHeader::volume_type() const {
  return LoadBigEndian<std::uint32_t>(bytes.data() + kVolumeTypeOffset);
}

std::uint8_t StfsHeader::stfs_flags() const { return bytes[kStfsFlagsOffset]; }

bool StfsHeader::stfs_read_only_format() const {
  return (stfs_flags() & kStfsFlagReadOnlyFormat) != 0;
}

bool StfsHeader::stfs_root_active_index() const {
  return (stfs_flags() & kStfsFlagRootActiveIndex) != 0;
}

std::uint16_t StfsHeader::stfs_file_table_block_count() const {
  return internal::LoadLittleEndian16(bytes.data() + kStfsFileTableBlockCountOffset);
}

// Three bytes, lowest first: 34 12 00 reads as 0x1234, and the largest value is 0xFFFFFF.
std::uint32_t StfsHeader::stfs_file_table_block_number() const {
  return internal::LoadLittleEndian24(bytes.data() + kStfsFileTableBlockNumberOffset);
}

std::uint32_t StfsHeader::stfs_total_block_count() const {
  return LoadBigEndian<std::uint32_t>(bytes.data() + kStfsTotalBlockCountOffset);
}

std::uint32_t StfsHeader::stfs_free_block_count() const {
  return LoadBigEndian<std::uint32_t>(bytes.data() + kStfsFreeBlockCountOffset);
}

std::uint8_t StfsHeader::svod_features() const { return bytes[kSvodFeaturesOffset]; }

bool StfsHeader::svod_enhanced_gdf_layout() const {
  return (svod_features() & kSvodFeatureEnhancedGdfLayout) != 0;
}

std::uint32_t StfsHeader::svod_start_data_block() const {
  return internal::LoadLittleEndian24(bytes.data() + kSvodStartDataBlockOffset);
}

// Languages 1 to 9 lie in the first table and 10 to 12 in the second, which is read only from
// metadata version 2 on. Language 3 uses slot 2 of the first, language 11 slot 1 of the second.
// Other numbers give an empty name.
std::u16string StfsHeader::display_name(int language) const {
  std::size_t slot_offset = 0;
  if (language >= 1 && language <= 9) {
    slot_offset =
        kDisplayNames1Offset + static_cast<std::size_t>(language - 1) * kDisplayNameSlotSize;
  } else if (language >= 10 && language <= 12 && metadata_version() >= 2) {
    slot_offset =
        kDisplayNames2Offset + static_cast<std::size_t>(language - 10) * kDisplayNameSlotSize;
  } else {
    return {};
  }
  std::u16string name;
  // The limit also ends a name that fills its slot without a terminating zero.
  for (std::size_t i = 0; i < kDisplayNameMaxChars; ++i) {
    const char16_t unit =
        static_cast<char16_t>(LoadBigEndian<std::uint16_t>(bytes.data() + slot_offset + i * 2));
    if (unit == 0) break;
    name += unit;
  }
  return name;
}

std::uint64_t StfsHeader::data_offset() const {
  const std::uint64_t size = header_size();
  // Rounds up to a multiple of 0x1000: 0x971A becomes 0xA000, and 0xA000 stays. The size is
  // widened to 64 bits beforehand, so 0xFFFFFFFF gives 0x100000000 instead of wrapping to 0.
  const std::uint64_t rounded = (size + 0xFFF) & ~std::uint64_t{0xFFF};
  if (size == 0 || rounded <= kMinDataOffset) return kMinDataOffset;
  return rounded;
}

}  // namespace qel::filesystem
