#pragma once

// Synthetic XEX2 images for the executable-loader tests: the main header,
// optional headers by key, the security block in either layout with its page
// runs, plain, basic-block and LZX bodies (the LZX block chain with its SHA-1
// references), import directories, patch descriptors and delta-patch
// records, and the PE headers an image body begins with. Every field can be
// set to a wrong value, and Build reports where each part went so that tests
// can corrupt it further.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::test {

using Bytes = std::vector<std::uint8_t>;
using Sha1Digest = std::array<std::uint8_t, 20>;

// SHA-1 by OpenSSL, independent of the runtime's hasher.
Sha1Digest Sha1Of(std::span<const std::uint8_t> data);

// Big-endian field writes into a byte vector (growing it as needed).
void PutBe16(Bytes& bytes, std::size_t offset, std::uint16_t value);
void PutBe32(Bytes& bytes, std::size_t offset, std::uint32_t value);
std::uint32_t GetBe32(std::span<const std::uint8_t> bytes, std::size_t offset);

struct XexBasicBlock {
  Bytes data;
  std::uint32_t zero_size = 0;
};

// Import libraries of an import directory.
struct XexImportLibrary {
  std::uint16_t name_index = 0;
  std::uint32_t id = 0;
  std::uint32_t version = 0;
  std::uint32_t min_version = 0;
  std::vector<std::uint32_t> import_addresses;
  std::optional<std::uint32_t> record_size = std::nullopt;   // override of 40 + 4 × count
  std::optional<std::uint16_t> import_count = std::nullopt;  // override of the addresses' count
};
struct XexImportDirectory {
  std::vector<std::string> names;
  std::vector<XexImportLibrary> libraries;
  std::optional<std::uint32_t> name_count;       // override of names.size()
  std::optional<std::uint32_t> name_table_size;  // override
  std::optional<std::uint32_t> total_size;       // override
  bool end_with_zero_record = false;             // a record size of 0 after the libraries
};
Bytes EncodeImportDirectory(const XexImportDirectory& directory);

// Delta-patch records.
struct XexDeltaRecord {
  std::uint32_t old_address = 0;
  std::uint32_t new_address = 0;
  std::uint16_t uncompressed_length = 0;
  std::uint16_t compressed_length = 0;  // 0 zero fill, 1 copy, else lzx.size() by default
  Bytes lzx;
};
XexDeltaRecord DeltaCopy(std::uint32_t from, std::uint32_t to, std::uint16_t length);
XexDeltaRecord DeltaZero(std::uint32_t at, std::uint16_t length);
// The bytes at `at` rewritten from `lzx`, decoded with the old bytes at
// `reference` (same length) in the window.
XexDeltaRecord DeltaLzx(std::uint32_t reference, std::uint32_t at, std::uint16_t length, Bytes lzx);
XexDeltaRecord DeltaEnd();
Bytes EncodeDeltaRecords(std::span<const XexDeltaRecord> records);

struct XexPatchDescriptor {
  std::uint32_t new_version = 0;
  std::uint32_t base_version = 0;
  Sha1Digest base_identity_digest{};
  std::uint32_t patched_header_size = 0;
  std::uint32_t header_source_offset = 0;
  std::uint32_t header_source_size = 0;
  std::uint32_t header_target_offset = 0;
  std::uint32_t image_source_offset = 0;
  std::uint32_t image_source_size = 0;
  std::uint32_t image_target_offset = 0;
  XexDeltaRecord header_delta = DeltaEnd();
};
Bytes EncodePatchDescriptor(const XexPatchDescriptor& descriptor);

// PE headers of an image body (little-endian).
struct PeSection {
  std::string name;
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_address = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t characteristics = 0;
};
struct PeHeaders {
  std::uint32_t e_lfanew = 0x80;
  std::uint32_t signature = 0x00004550;
  std::uint16_t machine = 0x01F2;
  std::uint16_t size_of_optional_header = 0x00E0;
  std::uint16_t characteristics = 0x0102;
  std::uint16_t magic = 0x010B;
  std::uint16_t subsystem = 14;
  std::uint32_t exception_rva = 0;
  std::uint32_t exception_size = 0;
  std::vector<PeSection> sections;
};
// Writes "MZ" 0x90 0x00 and the PE headers into `image`, growing it to hold them.
void WritePeHeaders(Bytes& image, const PeHeaders& headers);
// An image of `size` bytes: PE headers with one code section, the rest a
// recognisable pattern.
Bytes MakePeImage(std::size_t size);

// Where Build put things, as offsets from the start of the file.
struct XexFile {
  Bytes bytes;
  std::uint32_t header_size = 0;
  std::uint32_t security_offset = 0;
  std::map<std::uint32_t, std::uint32_t> record_offsets;  // by key
  std::vector<std::uint32_t> block_offsets;               // LZX or patch body blocks
};

class XexBuilder {
 public:
  XexBuilder();

  XexBuilder& set_magic(std::uint32_t magic);  // "XEX2" by default; "XEX1" selects layout 1
  XexBuilder& set_module_flags(std::uint32_t flags);
  XexBuilder& set_load_address(std::uint32_t address);
  XexBuilder& set_security_image_size(std::uint32_t size);
  XexBuilder& set_export_table_address(std::uint32_t address);
  XexBuilder& set_identity_block(std::span<const std::uint8_t> block);  // 256 bytes
  XexBuilder& add_page_run(std::uint32_t page_count, std::uint32_t kind);

  // Directory entries, in call order. AddValue: keys whose low byte is 0x00
  // or 0x01 (the value word). AddRecord: the bytes go into the header area
  // and the entry holds their offset. AddRawEntry: any value, unchecked.
  XexBuilder& AddValue(std::uint32_t key, std::uint32_t value);
  XexBuilder& AddRecord(std::uint32_t key, Bytes record);
  XexBuilder& AddRawEntry(std::uint32_t key, std::uint32_t value);

  // Bodies: each sets the file-format record (added to the directory last)
  // and the data after the header.
  XexBuilder& SetPlainBody(Bytes image);
  XexBuilder& SetBasicBody(std::vector<XexBasicBlock> blocks);
  // `stream` split into chunks of at most `chunk_size` bytes, `chunks_per_block`
  // chunks to a block, chained by SHA-1 references.
  XexBuilder& SetLzxBody(Bytes stream, std::uint32_t window_size, std::size_t chunk_size = 0x8000,
                         std::size_t chunks_per_block = 1);
  // An LZX block chain of raw block payloads (what follows each block's
  // leading reference: chunks and their ending length of 0).
  XexBuilder& SetLzxBlocks(std::vector<Bytes> payloads, std::uint32_t window_size);
  // A patch image's data: one block per run of delta records, chained as
  // LZX blocks are; the format record carries the window size.
  XexBuilder& SetPatchBody(std::vector<Bytes> block_records, std::uint32_t window_size,
                           std::uint16_t compression = 2);
  // Any format record and data.
  XexBuilder& SetRawBody(Bytes format_record, Bytes data);
  XexBuilder& set_compression_kind(std::uint16_t kind);  // overrides the body's kind

  // Header fields written as given instead of as built.
  XexBuilder& override_header_size(std::uint32_t size);
  XexBuilder& override_directory_count(std::uint32_t count);
  XexBuilder& override_security_offset(std::uint32_t offset);
  XexBuilder& override_page_run_count(std::uint32_t count);

  XexFile Build() const;

 private:
  struct Entry {
    std::uint32_t key;
    std::uint32_t value;
    std::optional<Bytes> record;
  };
  std::uint32_t magic_;
  std::uint32_t module_flags_ = 0x00000001;
  std::uint32_t load_address_ = 0x82000000;
  std::uint32_t security_image_size_ = 0;
  std::uint32_t export_table_address_ = 0;
  Bytes identity_block_;
  std::vector<std::uint32_t> page_runs_;  // descriptors
  std::vector<Entry> entries_;

  Bytes format_record_;
  bool has_format_record_ = false;
  Bytes plain_data_;
  std::vector<Bytes> chain_payloads_;  // LZX or patch blocks
  bool chain_body_ = false;
  std::optional<std::uint16_t> compression_override_;

  std::optional<std::uint32_t> header_size_override_;
  std::optional<std::uint32_t> directory_count_override_;
  std::optional<std::uint32_t> security_offset_override_;
  std::optional<std::uint32_t> page_run_count_override_;
};

}  // namespace qel::test
