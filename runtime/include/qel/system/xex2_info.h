#pragma once

// The console's XEX2 executable image format as the loader reads it: the main
// header and its directory of optional headers, the security block in its two
// layouts, page runs, the file-format record with its basic blocks and LZX
// block chain, the delta-patch descriptor and records, the import directory,
// resources, thread-local storage and execution records.
//
// Every multi-byte field is big-endian. The readers take the header area (the
// first header-size bytes of the file, or the module's copy of them) as a
// byte span and check every offset, count and size they read against it: a
// record that does not fit is logged as an error in the "core" category and
// answered as unusable, never read past its bounds. Pure functions; any
// thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::runtime {

// Keys of the optional-header directory. The low byte tells how an entry's
// value is read: 0x00 the value itself, 0x01 the value in place (the datum is
// the entry's value word), anything else the offset of a record in the header.
enum xex2_header_keys : std::uint32_t {
  xex2_key_resources = 0x000002FF,
  xex2_key_format_record = 0x000003FF,
  xex2_key_patch_descriptor = 0x000005FF,
  xex2_key_entry_point = 0x00010100,
  xex2_key_image_base = 0x00010201,
  xex2_key_import_directory = 0x000103FF,
  xex2_key_tls_record = 0x00020104,
  xex2_key_stack_size = 0x00020200,
  xex2_key_system_flags = 0x00030000,
  xex2_key_execution_record = 0x00040006,
  xex2_key_pe_exports = 0x00E10402,
};

namespace xex2 {

inline constexpr std::uint32_t kMagicXex2 = 0x58455832;  // "XEX2": security layout 2
inline constexpr std::uint32_t kMagicXex1 = 0x58455831;  // "XEX1": security layout 1

inline constexpr std::uint32_t kModuleFlagTitle = 0x00000001;
inline constexpr std::uint32_t kModuleFlagLibrary = 0x00000008;
inline constexpr std::uint32_t kModuleFlagsPatch = 0x00000070;  // any of them marks a patch

// Main header.
inline constexpr std::size_t kModuleFlagsOffset = 4;
inline constexpr std::size_t kHeaderSizeOffset = 8;
inline constexpr std::size_t kSecurityOffsetOffset = 16;
inline constexpr std::size_t kDirectoryCountOffset = 20;
inline constexpr std::size_t kDirectoryOffset = 24;
inline constexpr std::size_t kMainHeaderSize = 24;
inline constexpr std::size_t kDirectoryEntrySize = 8;

// Security block (offsets from its start).
inline constexpr std::size_t kSecurityImageSizeOffset = 4;
inline constexpr std::size_t kIdentityBlockOffset = 8;
inline constexpr std::size_t kIdentityBlockSize = 256;
struct SecurityLayout {
  std::size_t load_address;
  std::size_t export_table_address;
  std::size_t page_run_count;
  std::size_t page_runs;  // also the size of the fixed part of the block
};
inline constexpr SecurityLayout kSecurityLayout2 = {0x110, 0x160, 0x180, 0x184};
inline constexpr SecurityLayout kSecurityLayout1 = {0x130, 0x15C, 0x164, 0x168};
inline constexpr std::size_t kPageRunSize = 24;
inline constexpr std::uint32_t kPageRunKindCode = 1;

// File-format record.
inline constexpr std::size_t kFormatRecordCompressionOffset = 6;
inline constexpr std::size_t kFormatRecordBlocksOffset = 8;
inline constexpr std::size_t kFormatRecordWindowSizeOffset = 8;
inline constexpr std::size_t kFormatRecordFirstBlockOffset = 12;
inline constexpr std::size_t kFormatRecordChainSize = 36;  // record with a window and first block
inline constexpr std::size_t kBasicBlockSize = 8;
inline constexpr std::size_t kDigestSize = 20;
inline constexpr std::size_t kBlockRefSize = 24;

// Delta patches.
inline constexpr std::size_t kPatchDescriptorHeaderDeltaOffset = 76;
inline constexpr std::size_t kDeltaPatchSize = 12;

// Import directory.
inline constexpr std::size_t kImportDirectoryFixedSize = 12;
inline constexpr std::size_t kImportLibraryFixedSize = 40;
inline constexpr std::size_t kMaxImportNames = 32;

// Resource list.
inline constexpr std::size_t kResourceEntrySize = 16;

}  // namespace xex2

enum class xex2_compression : std::uint16_t {
  kNone = 0,
  kBasic = 1,
  kLzx = 2,
};

// The main header, decoded.
struct xex2_header {
  std::uint32_t magic;
  std::uint32_t module_flags;
  std::uint32_t header_size;
  std::uint32_t security_offset;
  std::uint32_t directory_count;
};

// The security block's values; offsets are from the start of the header.
struct xex2_security_info {
  std::uint32_t layout;  // 1 or 2
  std::uint32_t image_size;
  std::uint32_t identity_block_offset;  // xex2::kIdentityBlockSize bytes
  std::uint32_t load_address;
  std::uint32_t export_table_address;
  std::uint32_t page_run_count;
  std::uint32_t page_runs_offset;  // page_run_count entries of xex2::kPageRunSize bytes
};

struct xex2_page_run {
  std::uint32_t page_count;  // bits 4-31 of the descriptor
  std::uint32_t kind;        // bits 0-3; xex2::kPageRunKindCode marks code
};

struct xex2_basic_block {
  std::uint32_t data_size;  // bytes copied from the file
  std::uint32_t zero_size;  // bytes of zero that follow them in the image
};

struct xex2_block_ref {
  std::uint32_t size;  // of the next block, its own leading reference included; 0 ends
  std::array<std::uint8_t, xex2::kDigestSize> digest;  // SHA-1 of that whole block
};

struct xex2_format_record {
  std::uint32_t record_size;
  std::uint16_t compression;                   // an xex2_compression value, or an unknown one
  std::vector<xex2_basic_block> basic_blocks;  // compression kBasic
  // Compression kLzx and every patch image (has_block_chain):
  bool has_block_chain;
  std::uint32_t window_size;
  xex2_block_ref first_block;
};

struct xex2_patch_descriptor {
  std::uint32_t new_version;
  std::uint32_t base_version;
  std::array<std::uint8_t, xex2::kDigestSize> base_identity_digest;
  std::uint32_t patched_header_size;
  std::uint32_t header_source_offset;
  std::uint32_t header_source_size;
  std::uint32_t header_target_offset;
  std::uint32_t image_source_offset;
  std::uint32_t image_source_size;
  std::uint32_t image_target_offset;
  // The header delta record, checked to lie inside the patch header.
  std::uint32_t header_delta_offset;  // from the start of the header
  std::uint32_t header_delta_length;  // 12 + its compressed length
};

struct xex2_delta_patch {
  std::uint32_t old_address;
  std::uint32_t new_address;
  std::uint16_t uncompressed_length;
  std::uint16_t compressed_length;  // 0 zero fill, 1 copy, 2+ bytes of LZX data that follow
};

// A version word: a = bits 0-3, b = bits 4-7, c = bits 8-23, d = bits 24-31.
struct xex2_version_word {
  std::uint32_t value;
  std::uint32_t a() const { return value & 0xF; }
  std::uint32_t b() const { return (value >> 4) & 0xF; }
  std::uint32_t c() const { return (value >> 8) & 0xFFFF; }
  std::uint32_t d() const { return value >> 24; }
};
// "a.b.c.d".
std::string FormatXexVersion(std::uint32_t value);

struct xex2_import_library {
  std::string name;             // as the name table gives it ("xboxkrnl.exe")
  std::uint32_t record_offset;  // from the start of the header
  std::uint32_t id;
  std::uint32_t version;
  std::uint32_t min_version;
  std::uint16_t name_index;
  // The guest addresses of the import records, 0 entries included.
  std::vector<std::uint32_t> import_addresses;
};

struct xex2_import_directory {
  std::vector<std::string> names;  // at most xex2::kMaxImportNames
  // Records in file order; a record whose name index selects no name read is
  // left out (with a warning).
  std::vector<xex2_import_library> libraries;
};

struct xex2_resource_entry {
  std::string name;  // up to 8 bytes, NUL padding dropped
  std::uint32_t address;
  std::uint32_t size;
};

struct xex2_tls_record {
  std::uint32_t slot_count;
  std::uint32_t raw_data_address;
  std::uint32_t data_size;
  std::uint32_t raw_data_size;
};

// A directory entry found by key.
struct xex2_opt_header {
  std::uint32_t key;
  std::uint32_t value;
  std::uint32_t entry_offset;  // of the entry; its value word is 4 bytes further
};

// The main header of `data`; none (nothing logged) for data shorter than four
// bytes or a magic other than "XEX1"/"XEX2", none with an error line when the
// data is shorter than the main header.
std::optional<xex2_header> ReadXex2Header(std::span<const std::uint8_t> data);

// Checks a whole file's header area: the main header, a header size within
// the file that holds the directory, and the security block with its page
// runs inside the header. Logs the first fault found.
std::optional<xex2_header> CheckXex2File(std::span<const std::uint8_t> file);

// Directory lookup: the first entry with `key`; none for a count of 0, no
// match, or a directory that does not fit the header (logged).
std::optional<xex2_opt_header> FindOptHeader(std::span<const std::uint8_t> header,
                                             std::uint32_t key);

// The offset of the record of `key` (a key whose low byte is neither 0x00
// nor 0x01); none when the key is absent or, logged, when fewer than
// `min_size` bytes of the header follow the offset.
std::optional<std::uint32_t> FindOptHeaderRecord(std::span<const std::uint8_t> header,
                                                 std::uint32_t key, std::size_t min_size);

// The security block by layout (1 or 2); none, logged, when its fixed part or
// its page runs run past the header.
std::optional<xex2_security_info> ReadSecurityInfo(std::span<const std::uint8_t> header,
                                                   std::uint32_t layout);
// Run `index` (< page_run_count) of a block ReadSecurityInfo accepted.
xex2_page_run ReadPageRun(std::span<const std::uint8_t> header, const xex2_security_info& info,
                          std::uint32_t index);
std::uint64_t TotalPageCount(std::span<const std::uint8_t> header, const xex2_security_info& info);

// The file-format record; for LZX images and for every patch image
// (`patch_image`) it must also hold the window size and the first block
// reference. None when absent or, logged, malformed.
std::optional<xex2_format_record> ReadFormatRecord(std::span<const std::uint8_t> header,
                                                   bool patch_image);

// The patch descriptor with its header delta record; none when absent or,
// logged, when the descriptor or its delta record runs past the header.
std::optional<xex2_patch_descriptor> ReadPatchDescriptor(std::span<const std::uint8_t> header);

// The import directory; none when absent or, logged, malformed (a size,
// record or count running past the directory or the header).
std::optional<xex2_import_directory> ReadImportDirectory(std::span<const std::uint8_t> header);

// The resource list (none when absent or malformed); a list of size 19 or
// less holds no entries.
std::optional<std::vector<xex2_resource_entry>> ReadResources(std::span<const std::uint8_t> header);

std::optional<xex2_tls_record> ReadTlsRecord(std::span<const std::uint8_t> header);
// The title id (u32 at offset 12 of the execution record).
std::optional<std::uint32_t> ReadExecutionTitleId(std::span<const std::uint8_t> header);

// Records at a pointer the caller has bounded (xex2::kBlockRefSize and
// xex2::kDeltaPatchSize bytes).
xex2_block_ref ReadBlockRef(const std::uint8_t* data);
xex2_delta_patch ReadDeltaPatch(const std::uint8_t* data);

}  // namespace qel::runtime
