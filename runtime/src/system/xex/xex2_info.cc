/*
 * Reads the big-endian header of an XEX image into plain structs. ReadXex2Header takes the fixed
 * fields and CheckXex2File adds the size, directory and security checks, while FindOptHeader and
 * FindOptHeaderRecord find the directory entries that the record readers start from. Offsets
 * handed back count from the start of the header span, so one span must serve all related calls.
 * An empty result can mean an absent record or a malformed one. ReadPageRun, ReadBlockRef and
 * ReadDeltaPatch check no bounds, so their callers must do it first.
 */
#include "qel/system/xex2_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "qel/core/byte_order.h"
#include "qel/core/logging.h"

namespace qel::runtime {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Checks no bounds: the caller must already know that four bytes at offset lie inside the span.
std::uint32_t U32(Bytes bytes, std::size_t offset) {
  return LoadBigEndian<std::uint32_t>(bytes.data() + offset);
}
std::uint16_t U16(Bytes bytes, std::size_t offset) {
  return LoadBigEndian<std::uint16_t>(bytes.data() + offset);
}

// True when [offset, offset + length) lies inside `size` bytes.
bool Fits(std::uint64_t offset, std::uint64_t length, std::size_t size) {
  // The order of the two tests matters: size - offset is meaningful only once offset is within
  // size. An offset of 0xFFFFFFF0 in a 0x1000-byte header fails the first test.
  return offset <= size && length <= size - offset;
}

// CheckXex2File picks layout 2 for kMagicXex2 and layout 1 for the other accepted magic; any other
// number gives null.
const xex2::SecurityLayout* LayoutOf(std::uint32_t layout) {
  switch (layout) {
    case 1:
      return &xex2::kSecurityLayout1;
    case 2:
      return &xex2::kSecurityLayout2;
    default:
      return nullptr;
  }
}

// The directory entries that fit; logs and gives false when the stated count
// does not.
bool DirectoryFits(Bytes header, std::uint32_t* count) {
  if (header.size() < xex2::kMainHeaderSize) {
    QEL_LOG_ERROR(log::core(), "XEX header of {:#x} bytes is shorter than its main header",
                  header.size());
    return false;
  }
  *count = U32(header, xex2::kDirectoryCountOffset);
  // The count is widened to 64 bits before multiplying, so a huge count cannot wrap to a small
  // product that passes.
  if (!Fits(xex2::kDirectoryOffset, std::uint64_t{*count} * xex2::kDirectoryEntrySize,
            header.size())) {
    QEL_LOG_ERROR(log::core(),
                  "XEX optional-header directory of {} entries runs past the {:#x}-byte header",
                  *count, header.size());
    return false;
  }
  return true;
}

}  // namespace

std::string FormatXexVersion(std::uint32_t value) {
  xex2_version_word version{value};
  return fmt::format("{}.{}.{}.{}", version.a(), version.b(), version.c(), version.d());
}

// Data without a known magic gives an empty result with no log line, so it can be used to probe
// arbitrary data. Only data that has the magic but is too short is logged. The sizes, offsets and
// counts are returned as stored, without being checked.
std::optional<xex2_header> ReadXex2Header(Bytes data) {
  if (data.size() < 4) {
    return std::nullopt;
  }
  std::uint32_t magic = U32(data, 0);
  if (magic != xex2::kMagicXex2 && magic != xex2::kMagicXex1) {
    return std::nullopt;
  }
  if (data.size() < xex2::kMainHeaderSize) {
    QEL_LOG_ERROR(log::core(), "XEX image of {:#x} bytes is shorter than its main header",
                  data.size());
    return std::nullopt;
  }
  xex2_header header{};
  header.magic = magic;
  header.module_flags = U32(data, xex2::kModuleFlagsOffset);
  header.header_size = U32(data, xex2::kHeaderSizeOffset);
  header.security_offset = U32(data, xex2::kSecurityOffsetOffset);
  header.directory_count = U32(data, xex2::kDirectoryCountOffset);
  return header;
}

// A returned header has a header size within the file, a directory that fits that size and a
// readable security block. The contents of optional headers are not examined here.
std::optional<xex2_header> CheckXex2File(Bytes file) {
  std::optional<xex2_header> header = ReadXex2Header(file);
  if (!header) {
    return std::nullopt;
  }
  if (header->header_size > file.size()) {
    QEL_LOG_ERROR(log::core(), "XEX header size {:#x} exceeds the file size {:#x}",
                  header->header_size, file.size());
    return std::nullopt;
  }
  // The remaining checks run against the stated header size, not the file size, so a directory or
  // security block that spills into the data after the header is refused.
  Bytes area = file.first(header->header_size);
  std::uint32_t count = 0;
  if (!DirectoryFits(area, &count)) {
    return std::nullopt;
  }
  // Called for its checks alone; the parsed block is dropped and a caller that needs it reads it
  // again.
  if (!ReadSecurityInfo(area, header->magic == xex2::kMagicXex2 ? 2 : 1)) {
    return std::nullopt;
  }
  return header;
}

std::optional<xex2_opt_header> FindOptHeader(Bytes header, std::uint32_t key) {
  // In an empty directory the key is simply absent, so this returns before the directory check
  // could log an error.
  if (header.size() >= xex2::kMainHeaderSize && U32(header, xex2::kDirectoryCountOffset) == 0) {
    return std::nullopt;
  }
  std::uint32_t count = 0;
  if (!DirectoryFits(header, &count)) {
    return std::nullopt;
  }
  // The first match wins; a later entry with the same key is never seen.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t entry = xex2::kDirectoryOffset + std::size_t{i} * xex2::kDirectoryEntrySize;
    if (U32(header, entry) == key) {
      // The value is handed back unchecked, as its meaning depends on the key. FindOptHeaderRecord
      // is the function that treats it as an offset.
      return xex2_opt_header{key, U32(header, entry + 4), static_cast<std::uint32_t>(entry)};
    }
  }
  return std::nullopt;
}

// Guarantees only that min_size bytes at the returned offset lie inside the header. A reader whose
// record states its own size has to check that size separately.
std::optional<std::uint32_t> FindOptHeaderRecord(Bytes header, std::uint32_t key,
                                                 std::size_t min_size) {
  std::optional<xex2_opt_header> entry = FindOptHeader(header, key);
  if (!entry) {
    return std::nullopt;
  }
  if (!Fits(entry->value, min_size, header.size())) {
    QEL_LOG_ERROR(
        log::core(),
        "XEX optional header {:08X} at {:#x} needs {:#x} bytes, past the {:#x}-byte header", key,
        entry->value, min_size, header.size());
    return std::nullopt;
  }
  return entry->value;
}

std::optional<xex2_security_info> ReadSecurityInfo(Bytes header, std::uint32_t layout) {
  const xex2::SecurityLayout* offsets = LayoutOf(layout);
  if (offsets == nullptr || header.size() < xex2::kMainHeaderSize) {
    return std::nullopt;
  }
  const std::uint32_t base = U32(header, xex2::kSecurityOffsetOffset);
  // The block up to its page runs must fit before the fields below are read; the runs are checked
  // once their count is known.
  if (!Fits(base, offsets->page_runs, header.size())) {
    QEL_LOG_ERROR(log::core(), "XEX security block at {:#x} runs past the {:#x}-byte header", base,
                  header.size());
    return std::nullopt;
  }
  xex2_security_info info{};
  info.layout = layout;
  info.image_size = U32(header, base + xex2::kSecurityImageSizeOffset);
  // Stored relative to the header, not to the security block, so users can index the header span
  // directly.
  info.identity_block_offset = base + static_cast<std::uint32_t>(xex2::kIdentityBlockOffset);
  info.load_address = U32(header, base + offsets->load_address);
  info.export_table_address = U32(header, base + offsets->export_table_address);
  info.page_run_count = U32(header, base + offsets->page_run_count);
  info.page_runs_offset = base + static_cast<std::uint32_t>(offsets->page_runs);
  // Once this passes, ReadPageRun may be called for any index below page_run_count without a check
  // of its own.
  if (!Fits(info.page_runs_offset, std::uint64_t{info.page_run_count} * xex2::kPageRunSize,
            header.size())) {
    QEL_LOG_ERROR(log::core(), "XEX security block's {} page runs run past the {:#x}-byte header",
                  info.page_run_count, header.size());
    return std::nullopt;
  }
  return info;
}

// Needs the same header span that info was read from and an index below info.page_run_count.
xex2_page_run ReadPageRun(Bytes header, const xex2_security_info& info, std::uint32_t index) {
  std::uint32_t descriptor =
      U32(header, info.page_runs_offset + std::size_t{index} * xex2::kPageRunSize);
  // The descriptor packs two values: 0x123 splits into 0x12 and 3.
  return xex2_page_run{descriptor >> 4, descriptor & 0xF};
}

std::uint64_t TotalPageCount(Bytes header, const xex2_security_info& info) {
  // A 32-bit sum could wrap over many large runs; 64 bits hold any 32-bit number of 32-bit counts.
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < info.page_run_count; ++i) {
    total += ReadPageRun(header, info, i).page_count;
  }
  return total;
}

// Reads four bytes of size and then the digest, which is copied as raw bytes without swapping. The
// caller must have checked that both are there.
xex2_block_ref ReadBlockRef(const std::uint8_t* data) {
  xex2_block_ref ref{};
  ref.size = LoadBigEndian<std::uint32_t>(data);
  std::memcpy(ref.digest.data(), data + 4, ref.digest.size());
  return ref;
}

// Reads 12 bytes with no check; lzxdelta_apply_patch and ReadPatchDescriptor make sure of the room
// first.
xex2_delta_patch ReadDeltaPatch(const std::uint8_t* data) {
  return xex2_delta_patch{
      LoadBigEndian<std::uint32_t>(data),
      LoadBigEndian<std::uint32_t>(data + 4),
      LoadBigEndian<std::uint16_t>(data + 8),
      LoadBigEndian<std::uint16_t>(data + 10),
  };
}

// The compression value decides which parts of the result are filled: basic compression gives the
// block list, LZX gives the window size and first block, and other values leave both out unless
// patch_image is set.
std::optional<xex2_format_record> ReadFormatRecord(Bytes header, bool patch_image) {
  std::optional<std::uint32_t> offset =
      FindOptHeaderRecord(header, xex2_key_format_record, xex2::kFormatRecordBlocksOffset);
  if (!offset) {
    return std::nullopt;
  }
  xex2_format_record record{};
  record.record_size = U32(header, *offset);
  record.compression = U16(header, *offset + xex2::kFormatRecordCompressionOffset);
  // The lookup proved only that the fixed part fits. The record's own size must cover that part
  // too, or the subtraction that counts the basic blocks would wrap.
  if (record.record_size < xex2::kFormatRecordBlocksOffset ||
      !Fits(*offset, record.record_size, header.size())) {
    QEL_LOG_ERROR(log::core(),
                  "XEX file-format record of {:#x} bytes at {:#x} does not fit the "
                  "{:#x}-byte header",
                  record.record_size, *offset, header.size());
    return std::nullopt;
  }
  Bytes body = header.subspan(*offset, record.record_size);
  if (record.compression == static_cast<std::uint16_t>(xex2_compression::kBasic)) {
    // The division rounds down, so trailing bytes too few for a whole block are ignored.
    std::size_t count =
        (record.record_size - xex2::kFormatRecordBlocksOffset) / xex2::kBasicBlockSize;
    record.basic_blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t at = xex2::kFormatRecordBlocksOffset + i * xex2::kBasicBlockSize;
      record.basic_blocks.push_back(xex2_basic_block{U32(body, at), U32(body, at + 4)});
    }
  }
  // A patch image is read as having a block chain whatever its compression value, so one marked
  // basic fills both the block list and the chain fields.
  if (patch_image || record.compression == static_cast<std::uint16_t>(xex2_compression::kLzx)) {
    if (record.record_size < xex2::kFormatRecordChainSize) {
      QEL_LOG_ERROR(log::core(),
                    "XEX file-format record of {:#x} bytes has no room for its window size and "
                    "first block",
                    record.record_size);
      return std::nullopt;
    }
    record.has_block_chain = true;
    record.window_size = U32(body, xex2::kFormatRecordWindowSizeOffset);
    record.first_block = ReadBlockRef(body.data() + xex2::kFormatRecordFirstBlockOffset);
  }
  return record;
}

// The minimum size asked for covers the fixed fields and the fixed part of the header delta behind
// them, so the reads up to the delta's length need no further check.
std::optional<xex2_patch_descriptor> ReadPatchDescriptor(Bytes header) {
  std::optional<std::uint32_t> offset =
      FindOptHeaderRecord(header, xex2_key_patch_descriptor,
                          xex2::kPatchDescriptorHeaderDeltaOffset + xex2::kDeltaPatchSize);
  if (!offset) {
    return std::nullopt;
  }
  Bytes record = header.subspan(*offset);
  xex2_patch_descriptor descriptor{};
  descriptor.new_version = U32(record, 4);
  descriptor.base_version = U32(record, 8);
  std::memcpy(descriptor.base_identity_digest.data(), record.data() + 12, xex2::kDigestSize);
  descriptor.patched_header_size = U32(record, 48);
  descriptor.header_source_offset = U32(record, 52);
  descriptor.header_source_size = U32(record, 56);
  descriptor.header_target_offset = U32(record, 60);
  descriptor.image_source_offset = U32(record, 64);
  descriptor.image_source_size = U32(record, 68);
  descriptor.image_target_offset = U32(record, 72);
  // Counted from the start of the header, unlike the field positions above, which count from the
  // record.
  descriptor.header_delta_offset =
      *offset + static_cast<std::uint32_t>(xex2::kPatchDescriptorHeaderDeltaOffset);
  xex2_delta_patch delta = ReadDeltaPatch(header.data() + descriptor.header_delta_offset);
  descriptor.header_delta_length = static_cast<std::uint32_t>(xex2::kDeltaPatchSize);
  // Compressed lengths 0 and 1 mark zero fill and copy and carry no data. From 2 up the value is
  // the size of the LZX data behind the fixed part, so 0x100 adds 0x100 bytes.
  if (delta.compressed_length >= 2) {
    descriptor.header_delta_length += delta.compressed_length;
  }
  // A second check is needed because the length of the delta's data is known only after its fixed
  // part has been read.
  if (!Fits(descriptor.header_delta_offset, descriptor.header_delta_length, header.size())) {
    QEL_LOG_ERROR(log::core(),
                  "XEX patch descriptor's header delta of {:#x} bytes runs past the {:#x}-byte "
                  "header",
                  descriptor.header_delta_length, header.size());
    return std::nullopt;
  }
  return descriptor;
}

// The directory is a fixed part, a name table and then a chain of library records that refer to
// names by index. Names are read first so each record can be resolved as it is met. A malformed
// record discards the whole result, while one naming an unread library is only skipped.
std::optional<xex2_import_directory> ReadImportDirectory(Bytes header) {
  std::optional<std::uint32_t> offset =
      FindOptHeaderRecord(header, xex2_key_import_directory, xex2::kImportDirectoryFixedSize);
  if (!offset) {
    return std::nullopt;
  }
  const std::uint32_t total_size = U32(header, *offset);
  const std::uint32_t name_table_size = U32(header, *offset + 4);
  const std::uint32_t name_count = U32(header, *offset + 8);
  if (total_size < xex2::kImportDirectoryFixedSize || !Fits(*offset, total_size, header.size())) {
    QEL_LOG_ERROR(log::core(),
                  "XEX import directory of {:#x} bytes at {:#x} does not fit the "
                  "{:#x}-byte header",
                  total_size, *offset, header.size());
    return std::nullopt;
  }
  // From here on bounds are tested against the directory rather than the header, so a bad size
  // cannot reach into whatever follows it.
  Bytes directory = header.subspan(*offset, total_size);
  if (!Fits(xex2::kImportDirectoryFixedSize, name_table_size, directory.size())) {
    QEL_LOG_ERROR(log::core(),
                  "XEX import name table of {:#x} bytes runs past its {:#x}-byte directory",
                  name_table_size, directory.size());
    return std::nullopt;
  }

  xex2_import_directory result;
  Bytes names = directory.subspan(xex2::kImportDirectoryFixedSize, name_table_size);
  std::size_t position = 0;
  // Stops at the stated count or at the end of the table, whichever comes first; a table with
  // fewer names than stated is not an error here.
  while (result.names.size() < name_count && position < names.size()) {
    if (result.names.size() == xex2::kMaxImportNames) {
      QEL_LOG_WARN(log::core(),
                   "XEX import directory names {} libraries; only the first {} are read",
                   name_count, xex2::kMaxImportNames);
      break;
    }
    // A 12-character name at position 0 puts the next one at (0 + 12 + 4) & ~3 = 16. An empty name
    // still takes a slot, which keeps later indexes right.
    const char* text = reinterpret_cast<const char*>(names.data() + position);
    // The length is bounded by the table, so a last name without a NUL ends at the table's end.
    std::size_t length = strnlen(text, names.size() - position);
    result.names.emplace_back(text, length);
    // Each name with its NUL is padded to a multiple of four bytes.
    position = (position + length + 4) & ~std::size_t{3};
  }

  // Records start after the table's stated size, not where name reading stopped, so a capped or
  // short name list does not shift them.
  std::size_t record = xex2::kImportDirectoryFixedSize + name_table_size;
  while (record < directory.size()) {
    if (directory.size() - record < 4) {
      QEL_LOG_ERROR(log::core(), "XEX import library record at {:#x} is truncated",
                    *offset + record);
      return std::nullopt;
    }
    const std::uint32_t record_size = U32(directory, record);
    // A zero size ends the chain; stepping by it would never advance.
    if (record_size == 0) {
      break;
    }
    // The minimum size makes the fixed fields below readable and guarantees that each step moves
    // forward.
    if (record_size < xex2::kImportLibraryFixedSize ||
        !Fits(record, record_size, directory.size())) {
      QEL_LOG_ERROR(log::core(),
                    "XEX import library record of {:#x} bytes at {:#x} does not fit its "
                    "{:#x}-byte directory",
                    record_size, *offset + record, directory.size());
      return std::nullopt;
    }
    Bytes library = directory.subspan(record, record_size);
    const std::uint16_t name_index = U16(library, 36);
    const std::uint16_t import_count = U16(library, 38);
    if (!Fits(xex2::kImportLibraryFixedSize, std::uint64_t{import_count} * 4, library.size())) {
      QEL_LOG_ERROR(log::core(),
                    "XEX import library record at {:#x} lists {} imports, past its {:#x} bytes",
                    *offset + record, import_count, library.size());
      return std::nullopt;
    }
    // The loader uses the low byte of the name index.
    const std::size_t name = name_index & 0xFF;
    // An index of 0x0102 is looked up as 2. The record is skipped with a warning when that name
    // was not read, which can also happen after the name cap was reached.
    if (name >= result.names.size()) {
      QEL_LOG_WARN(log::core(),
                   "XEX import library record at {:#x} names library {} of {} read; skipped",
                   *offset + record, name, result.names.size());
    } else {
      xex2_import_library entry;
      entry.name = result.names[name];
      // Counted from the start of the header, while record itself counts from the directory.
      entry.record_offset = static_cast<std::uint32_t>(*offset + record);
      entry.id = U32(library, 24);
      entry.version = U32(library, 28);
      entry.min_version = U32(library, 32);
      // Kept whole, including the high byte that the lookup drops.
      entry.name_index = name_index;
      entry.import_addresses.reserve(import_count);
      for (std::size_t i = 0; i < import_count; ++i) {
        entry.import_addresses.push_back(U32(library, xex2::kImportLibraryFixedSize + i * 4));
      }
      result.libraries.push_back(std::move(entry));
    }
    // Outside the branch above, so a skipped record is stepped over as well.
    record += record_size;
  }
  return result;
}

std::optional<std::vector<xex2_resource_entry>> ReadResources(Bytes header) {
  std::optional<std::uint32_t> offset = FindOptHeaderRecord(header, xex2_key_resources, 4);
  if (!offset) {
    return std::nullopt;
  }
  const std::uint32_t size = U32(header, *offset);
  // The stated size includes its own four bytes, so less than 4 is malformed and exactly 4 is a
  // valid empty list, distinct from the empty result for no list.
  if (size < 4 || !Fits(*offset, size, header.size())) {
    QEL_LOG_ERROR(log::core(),
                  "XEX resource list of {:#x} bytes at {:#x} does not fit the "
                  "{:#x}-byte header",
                  size, *offset, header.size());
    return std::nullopt;
  }
  std::vector<xex2_resource_entry> entries;
  // Leftover bytes that do not make a whole entry are ignored.
  const std::size_t count = (size - 4) / xex2::kResourceEntrySize;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = *offset + 4 + i * xex2::kResourceEntrySize;
    const char* name = reinterpret_cast<const char*>(header.data() + at);
    // The name field is eight bytes wide and has no NUL when all eight are used, hence the bounded
    // length.
    entries.push_back(xex2_resource_entry{std::string(name, strnlen(name, 8)), U32(header, at + 8),
                                          U32(header, at + 12)});
  }
  return entries;
}

std::optional<xex2_tls_record> ReadTlsRecord(Bytes header) {
  // The 16 bytes requested are exactly the four words read below.
  std::optional<std::uint32_t> offset = FindOptHeaderRecord(header, xex2_key_tls_record, 16);
  if (!offset) {
    return std::nullopt;
  }
  return xex2_tls_record{U32(header, *offset), U32(header, *offset + 4), U32(header, *offset + 8),
                         U32(header, *offset + 12)};
}

std::optional<std::uint32_t> ReadExecutionTitleId(Bytes header) {
  // The title ID is the word at byte 12, so a 16-byte minimum reaches just to its end.
  std::optional<std::uint32_t> offset = FindOptHeaderRecord(header, xex2_key_execution_record, 16);
  if (!offset) {
    return std::nullopt;
  }
  return U32(header, *offset + 12);
}

}  // namespace qel::runtime
