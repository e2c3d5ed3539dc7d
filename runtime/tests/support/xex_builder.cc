/*
 * Builds XEX files, and the import tables, patch records and PE images that go with them, as byte
 * vectors. The XexBuilder setters only record what is wanted; Build then lays out directory,
 * security block, records and body, and fills in the leading header fields last. The latest body
 * setter decides both the format record and the data after the header. Overrides change stored
 * numbers and not the layout, so a file can state sizes that its bytes contradict. PE fields are
 * little-endian, the container's own fields big-endian.
 */
#include "qel_test/xex_builder.h"


#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qel::test {

namespace {

constexpr std::uint32_t kMagicXex2 = 0x58455832;
constexpr std::uint32_t kFormatRecordKey = 0x000003FF;
// Sizes of the security block before its page runs: the larger goes with kMagicXex2, the smaller
// with any other magic.
constexpr std::size_t kSecurityFixedSize2 = 0x184;
constexpr std::size_t kSecurityFixedSize1 = 0x168;

// Rounds up to a multiple of alignment, which must not be 0: 13 with alignment 4 gives 16, and 12
// stays 12.
std::size_t Align(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void Append(Bytes& bytes, std::span<const std::uint8_t> more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
}

// Never shortens, so the Put helpers can append a field or patch an earlier one without losing
// what follows it.
void Grow(Bytes& bytes, std::size_t size) {
  if (bytes.size() < size) {
    bytes.resize(size, 0);
  }
}

void PutLe16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  Grow(bytes, offset + 2);
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void PutLe32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  Grow(bytes, offset + 4);
  for (int i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// A block reference: the size of the block and its digest.
Bytes BlockRef(std::span<const std::uint8_t> block) {
  Bytes ref(24, 0);
  // The reference is 4 bytes of size and 20 of digest. An empty block keeps it all zero, the same
  // form that ends a chain.
  if (!block.empty()) {
    PutBe32(ref, 0, static_cast<std::uint32_t>(block.size()));
    Sha1Digest digest = Sha1Of(block);
    std::memcpy(ref.data() + 4, digest.data(), digest.size());
  }
  return ref;
}

// Chains payloads into blocks that each begin with the reference of the next;
// gives the blocks and the reference of the first.
std::vector<Bytes> ChainBlocks(const std::vector<Bytes>& payloads, Bytes* first_ref) {
  std::vector<Bytes> blocks(payloads.size());
  Bytes next_ref(24, 0);
  // Goes from last to first, because a block contains the digest of the next one, which must be
  // complete by then. For payloads A and B, block B is 24 zero bytes and B, block A is the
  // reference of block B and A, and first_ref describes block A. Without payloads first_ref stays
  // zero.
  for (std::size_t i = payloads.size(); i-- > 0;) {
    blocks[i] = next_ref;
    Append(blocks[i], payloads[i]);
    next_ref = BlockRef(blocks[i]);
  }
  *first_ref = next_ref;
  return blocks;
}

Bytes ChainFormatRecord(std::uint16_t compression, std::uint32_t window_size,
                        const Bytes& first_ref) {
  Bytes record;
  // The record's own size: 12 bytes of fields and the 24-byte reference.
  PutBe32(record, 0, 36);
  PutBe16(record, 6, compression);
  PutBe32(record, 8, window_size);
  Grow(record, 12);
  Append(record, first_ref);
  return record;
}

}  // namespace

void PutBe16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  Grow(bytes, offset + 2);
  bytes[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

void PutBe32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  Grow(bytes, offset + 4);
  for (int i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

// Four bytes must remain in the span from offset on.
std::uint32_t GetBe32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
}

Bytes EncodeImportDirectory(const XexImportDirectory& directory) {
  Bytes names;
  for (const std::string& name : directory.names) {
    std::size_t at = names.size();
    // Each name gets at least one ending zero and is padded to four bytes: "abc" takes 4 bytes,
    // "abcd" takes 8.
    names.resize(Align(at + name.size() + 1, 4), 0);
    std::memcpy(names.data() + at, name.data(), name.size());
  }
  // Room for total size, name table size and name count. The last two can be overridden without
  // changing the names that follow.
  Bytes out(12, 0);
  PutBe32(out, 4, directory.name_table_size.value_or(static_cast<std::uint32_t>(names.size())));
  PutBe32(out, 8,
          directory.name_count.value_or(static_cast<std::uint32_t>(directory.names.size())));
  Append(out, names);
  for (const XexImportLibrary& library : directory.libraries) {
    std::size_t at = out.size();
    // A record has 40 fixed bytes and 4 per import address, so two imports make 48. The space
    // taken follows the real address list even when record_size or import_count states something
    // else.
    std::uint32_t size = static_cast<std::uint32_t>(40 + 4 * library.import_addresses.size());
    Grow(out, at + size);
    PutBe32(out, at, library.record_size.value_or(size));
    PutBe32(out, at + 24, library.id);
    PutBe32(out, at + 28, library.version);
    PutBe32(out, at + 32, library.min_version);
    PutBe16(out, at + 36, library.name_index);
    PutBe16(
        out, at + 38,
        library.import_count.value_or(static_cast<std::uint16_t>(library.import_addresses.size())));
    for (std::size_t i = 0; i < library.import_addresses.size(); ++i) {
      PutBe32(out, at + 40 + 4 * i, library.import_addresses[i]);
    }
  }
  // A library record begins with its size, so four zero bytes read as a record of size 0.
  if (directory.end_with_zero_record) {
    Grow(out, out.size() + 4);
  }
  // Written last, since the total also covers the libraries and the zero record.
  PutBe32(out, 0, directory.total_size.value_or(static_cast<std::uint32_t>(out.size())));
  return out;
}

// The compressed length doubles as the record's kind: 1 is a copy, 0 a fill with zeros, and from 2
// up it counts the LZX bytes that follow.
XexDeltaRecord DeltaCopy(std::uint32_t from, std::uint32_t to, std::uint16_t length) {
  return XexDeltaRecord{from, to, length, 1, {}};
}

XexDeltaRecord DeltaZero(std::uint32_t at, std::uint16_t length) {
  return XexDeltaRecord{0, at, length, 0, {}};
}

XexDeltaRecord DeltaLzx(std::uint32_t reference, std::uint32_t at, std::uint16_t length,
                        Bytes lzx) {
  // Lengths 0 and 1 already mean zero fill and copy, and the field has only 16 bits.
  if (lzx.size() < 2 || lzx.size() > 0xFFFF) {
    throw std::invalid_argument("delta LZX data must be 2 to 65535 bytes");
  }
  auto compressed = static_cast<std::uint16_t>(lzx.size());
  return XexDeltaRecord{reference, at, length, compressed, std::move(lzx)};
}

XexDeltaRecord DeltaEnd() { return XexDeltaRecord{}; }

Bytes EncodeDeltaRecords(std::span<const XexDeltaRecord> records) {
  Bytes out;
  for (const XexDeltaRecord& record : records) {
    std::size_t at = out.size();
    PutBe32(out, at, record.old_address);
    PutBe32(out, at + 4, record.new_address);
    PutBe16(out, at + 8, record.uncompressed_length);
    PutBe16(out, at + 10, record.compressed_length);
    // Records are packed without padding: after a 12-byte head and 5 bytes of LZX data the next
    // record starts at byte 17.
    Append(out, record.lzx);
  }
  return out;
}

Bytes EncodePatchDescriptor(const XexPatchDescriptor& descriptor) {
  // The fixed part, with the header delta directly behind it. Bytes 32 to 47 are not written below
  // and stay zero.
  Bytes out(76, 0);
  PutBe32(out, 4, descriptor.new_version);
  PutBe32(out, 8, descriptor.base_version);
  std::memcpy(out.data() + 12, descriptor.base_identity_digest.data(), 20);
  PutBe32(out, 48, descriptor.patched_header_size);
  PutBe32(out, 52, descriptor.header_source_offset);
  PutBe32(out, 56, descriptor.header_source_size);
  PutBe32(out, 60, descriptor.header_target_offset);
  PutBe32(out, 64, descriptor.image_source_offset);
  PutBe32(out, 68, descriptor.image_source_size);
  PutBe32(out, 72, descriptor.image_target_offset);
  XexDeltaRecord delta = descriptor.header_delta;
  Append(out, EncodeDeltaRecords({&delta, 1}));
  // The size includes the delta and its LZX bytes, so it is known only now.
  PutBe32(out, 0, static_cast<std::uint32_t>(out.size()));
  return out;
}

void WritePeHeaders(Bytes& image, const PeHeaders& headers) {
  const std::size_t pe = headers.e_lfanew;
  // 248 is the 4-byte signature, the 20-byte file header and a 224-byte optional header. The
  // section table is placed there whatever size_of_optional_header says.
  Grow(image, pe + 248 + 40 * headers.sections.size());
  image[0] = 0x4D;
  image[1] = 0x5A;
  image[2] = 0x90;
  image[3] = 0x00;
  PutLe32(image, 60, headers.e_lfanew);
  PutLe32(image, pe, headers.signature);
  PutLe16(image, pe + 4, headers.machine);
  PutLe16(image, pe + 6, static_cast<std::uint16_t>(headers.sections.size()));
  PutLe16(image, pe + 20, headers.size_of_optional_header);
  PutLe16(image, pe + 22, headers.characteristics);
  PutLe16(image, pe + 24, headers.magic);
  PutLe16(image, pe + 92, headers.subsystem);
  // The exception entry of the data directory: the optional header starts at pe + 24, its
  // directory 96 bytes later, and entry 3 another 24 bytes on, which makes pe + 144.
  PutLe32(image, pe + 144, headers.exception_rva);
  PutLe32(image, pe + 148, headers.exception_size);
  for (std::size_t i = 0; i < headers.sections.size(); ++i) {
    const PeSection& section = headers.sections[i];
    const std::size_t at = pe + 248 + 40 * i;
    std::memset(image.data() + at, 0, 40);  // names shorter than 8 bytes are NUL-padded
    // A name of 8 bytes or more fills the field and has no ending zero.
    std::memcpy(image.data() + at, section.name.data(),
                std::min<std::size_t>(section.name.size(), 8));
    PutLe32(image, at + 8, section.virtual_size);
    PutLe32(image, at + 12, section.virtual_address);
    PutLe32(image, at + 16, section.raw_size);
    PutLe32(image, at + 20, section.raw_address);
    PutLe32(image, at + 36, section.characteristics);
  }
}

Bytes MakePeImage(std::size_t size) {
  Bytes image(size, 0);
  for (std::size_t i = 0; i < size; ++i) {
    // Without the i >> 8 term the pattern would repeat every 256 bytes. With it byte 0 is 7 and
    // byte 256 is 7 ^ 1 = 6, so data taken from the wrong place is noticeable.
    image[i] = static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 8));
  }
  PeHeaders headers;
  // An image of 0x1000 bytes or less gets 0 here instead of a size that wrapped around.
  headers.sections.push_back(
      PeSection{".text", 0x1000, static_cast<std::uint32_t>(size > 0x1000 ? size - 0x1000 : 0),
                0x1000, 0, 0x60000020});
  // The headers overwrite the start of the pattern, and lengthen the image if size is too small to
  // hold them.
  WritePeHeaders(image, headers);
  return image;
}

// The default identity block holds 256 different byte values, so a shifted copy cannot pass for
// the right one.
XexBuilder::XexBuilder() : magic_(kMagicXex2), identity_block_(256) {
  for (std::size_t i = 0; i < identity_block_.size(); ++i) {
    identity_block_[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  }
}

XexBuilder& XexBuilder::set_magic(std::uint32_t magic) {
  magic_ = magic;
  return *this;
}
XexBuilder& XexBuilder::set_module_flags(std::uint32_t flags) {
  module_flags_ = flags;
  return *this;
}
XexBuilder& XexBuilder::set_load_address(std::uint32_t address) {
  load_address_ = address;
  return *this;
}
XexBuilder& XexBuilder::set_security_image_size(std::uint32_t size) {
  security_image_size_ = size;
  return *this;
}
XexBuilder& XexBuilder::set_export_table_address(std::uint32_t address) {
  export_table_address_ = address;
  return *this;
}
XexBuilder& XexBuilder::set_identity_block(std::span<const std::uint8_t> block) {
  // Build copies the block to bytes 8 to 0x107 of the security block, just short of the load
  // address at 0x110 in the kMagicXex2 layout.
  if (block.size() != 256) {
    throw std::invalid_argument("identity block must be 256 bytes");
  }
  identity_block_.assign(block.begin(), block.end());
  return *this;
}
XexBuilder& XexBuilder::add_page_run(std::uint32_t page_count, std::uint32_t kind) {
  // The count sits above a 4-bit kind: 3 pages of kind 1 give 0x31. Higher bits of kind are
  // dropped.
  page_runs_.push_back((page_count << 4) | (kind & 0xF));
  return *this;
}

XexBuilder& XexBuilder::AddValue(std::uint32_t key, std::uint32_t value) {
  entries_.push_back(Entry{key, value, std::nullopt});
  return *this;
}
XexBuilder& XexBuilder::AddRecord(std::uint32_t key, Bytes record) {
  // The 0 holds the place of the record's offset, which Build knows only once it has laid the
  // record out.
  entries_.push_back(Entry{key, 0, std::move(record)});
  return *this;
}
XexBuilder& XexBuilder::AddRawEntry(std::uint32_t key, std::uint32_t value) {
  return AddValue(key, value);
}

XexBuilder& XexBuilder::SetPlainBody(Bytes image) {
  format_record_.assign(8, 0);
  PutBe32(format_record_, 0, 8);
  PutBe16(format_record_, 6, 0);
  has_format_record_ = true;
  plain_data_ = std::move(image);
  chain_body_ = false;
  return *this;
}

XexBuilder& XexBuilder::SetBasicBody(std::vector<XexBasicBlock> blocks) {
  // After 8 bytes of head each block has a pair of numbers, its data size and its count of zeros.
  format_record_.assign(8 + 8 * blocks.size(), 0);
  PutBe32(format_record_, 0, static_cast<std::uint32_t>(format_record_.size()));
  PutBe16(format_record_, 6, 1);
  plain_data_.clear();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    PutBe32(format_record_, 8 + 8 * i, static_cast<std::uint32_t>(blocks[i].data.size()));
    PutBe32(format_record_, 12 + 8 * i, blocks[i].zero_size);
    // Only the data enters the body. A block of 16 bytes followed by 4080 zeros adds 16 bytes here
    // and leaves the zeros as a number in the record.
    Append(plain_data_, blocks[i].data);
  }
  has_format_record_ = true;
  chain_body_ = false;
  return *this;
}

XexBuilder& XexBuilder::SetLzxBody(Bytes stream, std::uint32_t window_size, std::size_t chunk_size,
                                   std::size_t chunks_per_block) {
  // A chunk's length must fit 16 bits and cannot be 0, which ends a block; a step of 0 in either
  // loop would never finish.
  if (chunk_size == 0 || chunk_size > 0xFFFF || chunks_per_block == 0) {
    throw std::invalid_argument("LZX chunks hold 1 to 65535 bytes");
  }
  std::vector<Bytes> chunks;
  for (std::size_t at = 0; at < stream.size(); at += chunk_size) {
    // The last chunk may be short. A 10-byte stream in chunks of 4 gives 4, 4 and 2; with two
    // chunks per block the payloads are 14 and 6 bytes, counting the 2-byte lengths and endings.
    std::size_t length = std::min(chunk_size, stream.size() - at);
    Bytes chunk(2, 0);
    PutBe16(chunk, 0, static_cast<std::uint16_t>(length));
    Append(chunk, std::span(stream).subspan(at, length));
    chunks.push_back(std::move(chunk));
  }
  chain_payloads_.clear();
  for (std::size_t at = 0; at < chunks.size(); at += chunks_per_block) {
    Bytes payload;
    for (std::size_t i = at; i < std::min(chunks.size(), at + chunks_per_block); ++i) {
      Append(payload, chunks[i]);
    }
    Grow(payload, payload.size() + 2);  // the ending chunk length of 0
    chain_payloads_.push_back(std::move(payload));
  }
  Bytes first_ref;
  // Only the first reference is needed for the format record. The blocks are dropped, and Build
  // chains the same payloads again to get the same bytes.
  ChainBlocks(chain_payloads_, &first_ref);
  format_record_ = ChainFormatRecord(2, window_size, first_ref);
  has_format_record_ = true;
  chain_body_ = true;
  return *this;
}

XexBuilder& XexBuilder::SetLzxBlocks(std::vector<Bytes> payloads, std::uint32_t window_size) {
  // Payloads are used as given: chunk lengths and the ending 0 must already be in them, unlike
  // with SetLzxBody.
  return SetPatchBody(std::move(payloads), window_size, 2);
}

XexBuilder& XexBuilder::SetPatchBody(std::vector<Bytes> block_records, std::uint32_t window_size,
                                     std::uint16_t compression) {
  chain_payloads_ = std::move(block_records);
  Bytes first_ref;
  ChainBlocks(chain_payloads_, &first_ref);
  format_record_ = ChainFormatRecord(compression, window_size, first_ref);
  has_format_record_ = true;
  chain_body_ = true;
  return *this;
}

// Record and data are stored as given and need not agree with each other.
XexBuilder& XexBuilder::SetRawBody(Bytes format_record, Bytes data) {
  format_record_ = std::move(format_record);
  has_format_record_ = true;
  plain_data_ = std::move(data);
  chain_body_ = false;
  return *this;
}

XexBuilder& XexBuilder::set_compression_kind(std::uint16_t kind) {
  compression_override_ = kind;
  return *this;
}
XexBuilder& XexBuilder::override_header_size(std::uint32_t size) {
  header_size_override_ = size;
  return *this;
}
XexBuilder& XexBuilder::override_directory_count(std::uint32_t count) {
  directory_count_override_ = count;
  return *this;
}
XexBuilder& XexBuilder::override_security_offset(std::uint32_t offset) {
  security_offset_override_ = offset;
  return *this;
}
XexBuilder& XexBuilder::override_page_run_count(std::uint32_t count) {
  page_run_count_override_ = count;
  return *this;
}

XexFile XexBuilder::Build() const {
  std::vector<Entry> entries = entries_;
  if (has_format_record_) {
    Bytes record = format_record_;
    if (compression_override_) {
      // Changes a copy of the record, so the body keeps the form its setter gave it.
      PutBe16(record, 6, *compression_override_);
    }
    entries.push_back(Entry{kFormatRecordKey, 0, std::move(record)});
  }

  XexFile file;
  Bytes& out = file.bytes;
  // The directory follows 24 header bytes with 8 bytes per entry, so the format record must be in
  // the list before this point. Three entries end at byte 48, where the security block then
  // starts.
  out.assign(24 + 8 * entries.size(), 0);

  const bool layout1 = magic_ != kMagicXex2;
  const std::size_t security = Align(out.size(), 16);
  file.security_offset = static_cast<std::uint32_t>(security);
  const std::size_t fixed = layout1 ? kSecurityFixedSize1 : kSecurityFixedSize2;
  // Each page run takes 24 bytes, of which only the first four are written; the rest stay zero.
  Grow(out, security + fixed + 24 * page_runs_.size());
  PutBe32(out, security + 4, security_image_size_);
  std::memcpy(out.data() + security + 8, identity_block_.data(), identity_block_.size());
  PutBe32(out, security + (layout1 ? 0x130 : 0x110), load_address_);
  PutBe32(out, security + (layout1 ? 0x15C : 0x160), export_table_address_);
  PutBe32(out, security + (layout1 ? 0x164 : 0x180),
          page_run_count_override_.value_or(static_cast<std::uint32_t>(page_runs_.size())));
  for (std::size_t i = 0; i < page_runs_.size(); ++i) {
    PutBe32(out, security + fixed + 24 * i, page_runs_[i]);
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint32_t value = entries[i].value;
    // A record is appended at a multiple of four and its offset becomes the directory value; a
    // plain entry keeps its own value. If two records share a key, record_offsets keeps the later
    // offset.
    if (entries[i].record) {
      std::size_t at = Align(out.size(), 4);
      Grow(out, at);
      Append(out, *entries[i].record);
      value = static_cast<std::uint32_t>(at);
      file.record_offsets[entries[i].key] = value;
    }
    PutBe32(out, 24 + 8 * i, entries[i].key);
    PutBe32(out, 28 + 8 * i, value);
  }

  const std::size_t header_size = Align(out.size(), 16);
  Grow(out, header_size);
  // Tells the real size, even where an override puts another one into the header.
  file.header_size = static_cast<std::uint32_t>(header_size);

  if (chain_body_) {
    Bytes first_ref;
    for (const Bytes& block : ChainBlocks(chain_payloads_, &first_ref)) {
      // Taken before the append, so it is the offset at which the block begins.
      file.block_offsets.push_back(static_cast<std::uint32_t>(out.size()));
      Append(out, block);
    }
  } else {
    Append(out, plain_data_);
  }

  PutBe32(out, 0, magic_);
  PutBe32(out, 4, module_flags_);
  PutBe32(out, 8, header_size_override_.value_or(static_cast<std::uint32_t>(header_size)));
  PutBe32(out, 16, security_offset_override_.value_or(static_cast<std::uint32_t>(security)));
  PutBe32(out, 20, directory_count_override_.value_or(static_cast<std::uint32_t>(entries.size())));
  return file;
}

}  // namespace qel::test
