/*
 * Builds big-endian byte images of title data for tests: an XDBF file and a sequence of tagged
 * chunks. XdbfBuilder collects finished blocks, and Build writes the header, the entry table, the
 * free table and then the block contents in the order they were added. GameInfoBuilder has no such
 * final layout step: each call appends to bytes_ at once, so call order is chunk order. PutBig16
 * and PutBig32 overwrite a field in an image that already exists.
 */
#include "qel_test/title_data_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qel::test {

namespace {

// Writes the low `length` bytes of the value, highest first: 0x1234 with length 2 gives 0x12,
// 0x34. Higher bytes are dropped, and the length may be at most 8, the width of the value.
void Append(std::vector<std::uint8_t>& bytes, std::uint64_t value, std::size_t length) {
  for (std::size_t i = length; i-- > 0;) {
    bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

void AppendText(std::vector<std::uint8_t>& bytes, std::string_view text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
}

// The 12-byte header of a table block.
std::vector<std::uint8_t> TableBlock(std::string_view magic, std::size_t body_size) {
  std::vector<std::uint8_t> block;
  AppendText(block, magic);
  Append(block, 1, 4);  // version
  // The size field counts the header as well as the body, so a 16-byte body is recorded as 28.
  Append(block, XdbfBuilder::kBlockHeaderSize + body_size, 4);
  return block;
}

// Overwrites bytes in place and does not grow the vector; a range that does not fit aborts the
// test program.
void Put(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value,
         std::size_t length) {
  // Comparing with the space left avoids the sum offset + length, which could wrap for a huge
  // offset.
  if (offset > bytes.size() || length > bytes.size() - offset) {
    std::fprintf(stderr, "PutBig: %zu bytes at %zu outside %zu bytes\n", length, offset,
                 bytes.size());
    std::abort();
  }
  for (std::size_t i = 0; i < length; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (length - 1 - i)));
  }
}

}  // namespace

XdbfBuilder& XdbfBuilder::AddBlock(std::uint16_t section, std::uint64_t id,
                                   std::vector<std::uint8_t> block) {
  blocks_.push_back({section, id, std::move(block)});
  return *this;
}

XdbfBuilder& XdbfBuilder::AddStringTable(std::uint32_t language,
                                         const std::vector<XdbfString>& strings) {
  // Two bytes for the string count, then an id, a length and the text for each string. "Hi" and
  // "Game" give 2 + 6 + 8 = 16. The sum has to match what is appended below, since the header is
  // written first.
  std::size_t body = 2;
  for (const XdbfString& s : strings) body += 4 + s.text.size();
  std::vector<std::uint8_t> block = TableBlock("XSTR", body);
  Append(block, strings.size(), 2);
  for (const XdbfString& s : strings) {
    Append(block, s.id, 2);
    // The length field has 16 bits, so a text may be at most 65535 bytes long. No terminator is
    // written.
    Append(block, s.text.size(), 2);
    AppendText(block, s.text);
  }
  return AddBlock(kSectionStringTable, language, std::move(block));
}

XdbfBuilder& XdbfBuilder::AddAchievements(const std::vector<XdbfAchievement>& achievements) {
  // The size is computed before the records exist, so kAchievementSize has to equal the bytes the
  // loop appends: 20 for the fields and 16 zeros, 36 in all.
  std::vector<std::uint8_t> block = TableBlock("XACH", 2 + kAchievementSize * achievements.size());
  Append(block, achievements.size(), 2);
  for (const XdbfAchievement& a : achievements) {
    Append(block, a.id, 2);
    Append(block, a.label_id, 2);
    Append(block, a.description_id, 2);
    Append(block, a.unachieved_id, 2);
    Append(block, a.image_id, 4);
    Append(block, a.gamerscore, 2);
    Append(block, 0, 2);
    Append(block, a.flags, 4);
    block.resize(block.size() + 16, 0);
  }
  return AddBlock(kSectionMetadata, 0x58414348, std::move(block));
}

XdbfBuilder& XdbfBuilder::AddTitleSettings(std::uint32_t default_language) {
  std::vector<std::uint8_t> block = TableBlock("XSTC", 4);
  Append(block, default_language, 4);
  return AddBlock(kSectionMetadata, 0x58535443, std::move(block));
}

XdbfBuilder& XdbfBuilder::AddIcon(std::vector<std::uint8_t> image) {
  // The image goes in as it is, without the table header that the other blocks carry.
  return AddBlock(kSectionImage, 0x8000, std::move(image));
}

XdbfBuilder& XdbfBuilder::set_spare_entry_slots(std::uint32_t count) {
  spare_entry_slots_ = count;
  return *this;
}

XdbfBuilder& XdbfBuilder::set_free_slots(std::uint32_t count) {
  free_slots_ = count;
  return *this;
}

// Adding a block or changing either slot count moves this offset, so read offsets after the
// builder is fully set up.
std::size_t XdbfBuilder::ContentOffset() const {
  return kHeaderSize + kEntrySize * (blocks_.size() + spare_entry_slots_) +
         kFreeSlotSize * free_slots_;
}

// The result counts from the start of the file. An index past the last block gives the end of the
// contents, which size() relies on.
std::size_t XdbfBuilder::BlockOffset(std::size_t index) const {
  std::size_t offset = ContentOffset();
  for (std::size_t i = 0; i < index && i < blocks_.size(); ++i) offset += blocks_[i].bytes.size();
  return offset;
}

std::size_t XdbfBuilder::size() const { return BlockOffset(blocks_.size()); }

std::vector<std::uint8_t> XdbfBuilder::Build() const {
  std::vector<std::uint8_t> bytes;
  AppendText(bytes, "XDBF");
  Append(bytes, 0x10000, 4);  // version
  // The table's capacity comes first, then the entries in use: two blocks and one spare slot write
  // 3 and 2. The free table below writes the same number for both.
  Append(bytes, blocks_.size() + spare_entry_slots_, 4);
  Append(bytes, blocks_.size(), 4);
  Append(bytes, free_slots_, 4);
  Append(bytes, free_slots_, 4);
  // Entry offsets count from the start of the contents, not of the file: blocks of 20 and 30 bytes
  // get 0 and 20.
  std::size_t block_offset = 0;
  for (const Block& block : blocks_) {
    Append(bytes, block.section, 2);
    Append(bytes, block.id, 8);
    Append(bytes, block_offset, 4);
    Append(bytes, block.bytes.size(), 4);
    block_offset += block.bytes.size();
  }
  // Spare entries directly follow the used ones and the free table follows them, so one run of
  // zeros covers both. Its length must agree with ContentOffset.
  bytes.resize(bytes.size() + kEntrySize * spare_entry_slots_ + kFreeSlotSize * free_slots_, 0);
  for (const Block& block : blocks_) {
    bytes.insert(bytes.end(), block.bytes.begin(), block.bytes.end());
  }
  return bytes;
}

GameInfoBuilder& GameInfoBuilder::AddComm(std::uint32_t title_id, std::size_t extra) {
  std::vector<std::uint8_t> data;
  Append(data, title_id, 4);
  data.resize(data.size() + extra, 0);
  return AddChunk("COMM", std::move(data));
}

GameInfoBuilder& GameInfoBuilder::AddTitl(std::vector<std::uint8_t> data) {
  return AddChunk("TITL", std::move(data));
}

// The chunk always takes kExecSize bytes. `length_field` replaces just the stored length, so a
// test can make it disagree with the real size.
GameInfoBuilder& GameInfoBuilder::AddExec(std::string_view virtual_title_id,
                                          std::string_view module_name,
                                          std::string_view build_description,
                                          std::optional<std::uint32_t> length_field) {
  std::size_t start = bytes_.size();
  AppendText(bytes_, "EXEC");
  // The default length leaves out the 8 bytes of tag and length.
  Append(bytes_, length_field.value_or(kExecSize - 8), 4);
  bytes_.resize(start + kExecSize, 0);
  auto place = [&](std::size_t offset, std::string_view text, std::size_t width) {
    // Longer text is cut to the field. Text that fills the field has no zero after it; shorter
    // text keeps the zeros from the resize.
    text = text.substr(0, width);
    std::copy(text.begin(), text.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(start + offset));
  };
  place(kExecVirtualTitleIdOffset, virtual_title_id, 32);
  place(kExecModuleNameOffset, module_name, 42);
  place(kExecBuildDescriptionOffset, build_description, 64);
  return *this;
}

GameInfoBuilder& GameInfoBuilder::AddChunk(std::string_view tag, std::vector<std::uint8_t> data) {
  // A tag needs four characters: a longer one is cut, but a shorter one is not padded and would
  // shift the length field.
  AppendText(bytes_, tag.substr(0, 4));
  Append(bytes_, data.size(), 4);
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return *this;
}

GameInfoBuilder& GameInfoBuilder::AddRaw(std::vector<std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

void PutBig16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
  Put(bytes, offset, value, 2);
}

void PutBig32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  Put(bytes, offset, value, 4);
}

}  // namespace qel::test
