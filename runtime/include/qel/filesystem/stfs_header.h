#pragma once

// The XContent header that begins every console content package
// (downloadable content, title updates, installed games): what the package
// is, for which title, and how its file-system volume (STFS or SVOD) is laid
// out.
//
// The header is kept byte for byte as stored; the accessors convert its
// numbers (big-endian unless noted otherwise) on each call. It is read
// whole by StfsContainerDevice::ReadPackageHeader (without mounting) and by
// the content package device when it mounts a package. A plain value: no
// lock, copy freely.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::filesystem {

// The volume type field: which reader lays out the package's files.
enum class XContentVolumeType : std::uint32_t {
  kStfs = 0,
  kSvod = 1,
};

struct StfsHeader {
  static constexpr std::size_t kSize = 0x971A;

  // Field offsets from the start of the package file.
  static constexpr std::size_t kMagicOffset = 0x0000;
  static constexpr std::size_t kLicenseAreaOffset = 0x022C;
  static constexpr std::size_t kLicenseAreaSize = 0x100;
  static constexpr std::size_t kHeaderSizeOffset = 0x0340;
  static constexpr std::size_t kContentTypeOffset = 0x0344;
  static constexpr std::size_t kMetadataVersionOffset = 0x0348;
  static constexpr std::size_t kTitleIdOffset = 0x0360;
  static constexpr std::size_t kVolumeDescriptorOffset = 0x0379;
  static constexpr std::size_t kDataFileCountOffset = 0x039D;
  static constexpr std::size_t kVolumeTypeOffset = 0x03A9;
  static constexpr std::size_t kDisplayNames1Offset = 0x0411;  // languages 1 to 9
  static constexpr std::size_t kDisplayNames2Offset = 0x541A;  // languages 10 to 12
  static constexpr std::size_t kDisplayNameSlotSize = 0x100;
  static constexpr std::size_t kDisplayNameMaxChars = 128;
  // The STFS form of the volume descriptor.
  static constexpr std::size_t kStfsFlagsOffset = 0x037B;
  static constexpr std::size_t kStfsFileTableBlockCountOffset = 0x037C;   // little-endian 16
  static constexpr std::size_t kStfsFileTableBlockNumberOffset = 0x037E;  // little-endian 24
  static constexpr std::size_t kStfsTotalBlockCountOffset = 0x0395;
  static constexpr std::size_t kStfsFreeBlockCountOffset = 0x0399;
  // The SVOD form of the volume descriptor.
  static constexpr std::size_t kSvodFeaturesOffset = 0x0391;
  static constexpr std::size_t kSvodStartDataBlockOffset = 0x0395;  // little-endian 24

  static constexpr std::uint8_t kStfsFlagReadOnlyFormat = 0x01;
  static constexpr std::uint8_t kStfsFlagRootActiveIndex = 0x02;
  static constexpr std::uint8_t kSvodFeatureEnhancedGdfLayout = 0x40;

  // Data block 0 of an STFS volume never starts before this offset.
  static constexpr std::uint64_t kMinDataOffset = 0xB000;

  // "CON ", "LIVE" or "PIRS": the first four bytes of every package.
  static bool IsPackageMagic(std::span<const std::uint8_t> first_bytes);

  bool has_package_magic() const;
  std::string_view magic() const;
  // Carried unchanged for the content manager.
  std::span<const std::uint8_t> license_area() const;
  std::uint32_t header_size() const;
  std::uint32_t content_type() const;
  std::uint32_t metadata_version() const;
  std::uint32_t title_id() const;
  // 0 or 1: the package is one file; more: its data lies in that many
  // fragment files.
  std::uint32_t data_file_count() const;
  // Raw, since a damaged package may hold any value (see XContentVolumeType).
  std::uint32_t volume_type() const;

  std::uint8_t stfs_flags() const;
  bool stfs_read_only_format() const;
  bool stfs_root_active_index() const;
  std::uint16_t stfs_file_table_block_count() const;
  std::uint32_t stfs_file_table_block_number() const;
  std::uint32_t stfs_total_block_count() const;
  std::uint32_t stfs_free_block_count() const;

  std::uint8_t svod_features() const;
  bool svod_enhanced_gdf_layout() const;
  std::uint32_t svod_start_data_block() const;

  // The display name for a language (1 to 12), up to its terminating 0
  // character; empty for other languages and, while the metadata version is
  // below 2, for languages 10 to 12.
  std::u16string display_name(int language) const;

  // The byte offset of data block 0 of an STFS volume: the header size
  // rounded up to 0x1000, and never below 0xB000 (also for a size of 0).
  std::uint64_t data_offset() const;

  std::array<std::uint8_t, kSize> bytes{};
};

static_assert(sizeof(StfsHeader) == StfsHeader::kSize);

}  // namespace qel::filesystem
