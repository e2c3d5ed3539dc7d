#pragma once

// Builders of synthetic title data for tests: XDBF databases (entry table,
// free table, content area with string tables, achievement tables, title
// settings and images) and game-information blobs (COMM, TITL and EXEC
// chunks). They are written from the formats' layouts on their own and do not
// use the runtime's readers, so a test that builds bytes here and reads them
// with the runtime checks the readers.
//
// Typical use:
//
//   qel::test::XdbfBuilder builder;
//   builder.AddTitleSettings(3).AddStringTable(3, {{0x8000, "Title"}});
//   std::vector<std::uint8_t> bytes = builder.Build();
//
// Blocks are placed in the content area in the order they were added, and
// entries are listed in that order too. The *Offset functions say where a
// field lies in the built bytes, for tests that corrupt them (PutBig16/32).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

struct XdbfString {
  std::uint16_t id = 0;
  std::string text;
};

struct XdbfAchievement {
  std::uint16_t id = 0;
  std::uint16_t label_id = 0;
  std::uint16_t description_id = 0;
  std::uint16_t unachieved_id = 0;
  std::uint32_t image_id = 0;
  std::uint16_t gamerscore = 0;
  std::uint32_t flags = 0;
};

class XdbfBuilder {
 public:
  static constexpr std::size_t kHeaderSize = 24;
  static constexpr std::size_t kEntrySize = 18;
  static constexpr std::size_t kFreeSlotSize = 8;
  // The header every table block starts with (magic, version, size).
  static constexpr std::size_t kBlockHeaderSize = 12;
  static constexpr std::size_t kAchievementSize = 36;

  static constexpr std::uint16_t kSectionMetadata = 1;
  static constexpr std::uint16_t kSectionImage = 2;
  static constexpr std::uint16_t kSectionStringTable = 3;

  // A block written exactly as given.
  XdbfBuilder& AddBlock(std::uint16_t section, std::uint64_t id, std::vector<std::uint8_t> block);
  // Section 3, id = the language: block header "XSTR", u16 count, then per
  // string u16 id, u16 length and the text.
  XdbfBuilder& AddStringTable(std::uint32_t language, const std::vector<XdbfString>& strings);
  // Section 1, id "XACH": block header, u16 count, 36-byte records.
  XdbfBuilder& AddAchievements(const std::vector<XdbfAchievement>& achievements);
  // Section 1, id "XSTC": block header, u32 default language.
  XdbfBuilder& AddTitleSettings(std::uint32_t default_language);
  // Section 2, id 0x8000: the image bytes as they are.
  XdbfBuilder& AddIcon(std::vector<std::uint8_t> image);

  // Entry slots beyond those in use, and free-space slots: both move the
  // content area.
  XdbfBuilder& set_spare_entry_slots(std::uint32_t count);
  XdbfBuilder& set_free_slots(std::uint32_t count);

  std::vector<std::uint8_t> Build() const;

  // Where things lie in Build()'s bytes.
  static std::size_t EntryOffset(std::size_t index) { return kHeaderSize + kEntrySize * index; }
  std::size_t ContentOffset() const;
  std::size_t BlockOffset(std::size_t index) const;
  std::size_t size() const;

 private:
  struct Block {
    std::uint16_t section;
    std::uint64_t id;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Block> blocks_;
  std::uint32_t spare_entry_slots_ = 0;
  std::uint32_t free_slots_ = 0;
};

class GameInfoBuilder {
 public:
  // The EXEC chunk's fixed span and the places of its texts from its start.
  static constexpr std::size_t kExecSize = 149;
  static constexpr std::size_t kExecVirtualTitleIdOffset = 8;
  static constexpr std::size_t kExecModuleNameOffset = 41;
  static constexpr std::size_t kExecBuildDescriptionOffset = 84;

  // COMM: the title id, followed by `extra` zero bytes.
  GameInfoBuilder& AddComm(std::uint32_t title_id, std::size_t extra = 0);
  GameInfoBuilder& AddTitl(std::vector<std::uint8_t> data = {});
  // EXEC: the three texts, each cut to its width (32, 42, 64) and followed
  // by a NUL; the length field says `length_field` (default: the span less
  // the chunk header).
  GameInfoBuilder& AddExec(std::string_view virtual_title_id, std::string_view module_name,
                           std::string_view build_description,
                           std::optional<std::uint32_t> length_field = std::nullopt);
  // Any chunk: a 4-character tag, the data's length and the data.
  GameInfoBuilder& AddChunk(std::string_view tag, std::vector<std::uint8_t> data);
  // Bytes appended as they are (a cut-short chunk, say).
  GameInfoBuilder& AddRaw(std::vector<std::uint8_t> bytes);

  // Offset in Build()'s bytes at which the next chunk will start.
  std::size_t size() const { return bytes_.size(); }
  std::vector<std::uint8_t> Build() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Big-endian stores into built bytes; the range must lie inside them.
void PutBig16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value);
void PutBig32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);

}  // namespace qel::test
