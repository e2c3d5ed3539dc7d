// XDBF title data. The layout is trusted by the console, but here the bytes
// come from a file the player supplies: every size is compared in 64-bit
// arithmetic, so that no field, however large, can wrap a check or move a
// read outside the given bytes.

#include "qel/system/xdbf_utils.h"

#include <cstring>

#include "qel/core/logging.h"

namespace qel::system::util {

namespace {

// Of the header, the code reads the magic at 0 and three big-endian u32 values: entry slots at 8,
// entries in use at 12 and free slots at 16.
constexpr std::size_t kHeaderSize = 24;
// Section (u16) at 0, id (u64) at 2, offset (u32) at 10 and size (u32) at 14, packed without gaps,
// which is why entries are read bytewise rather than through a struct.
constexpr std::size_t kEntrySize = 18;
constexpr std::size_t kFreeSlotSize = 8;
// Every block that is a table begins with a 12-byte header that is not read.
constexpr std::size_t kBlockHeaderSize = 12;
// A table's count (u16) follows the block header; its records follow it.
constexpr std::size_t kTableRecordsOffset = kBlockHeaderSize + 2;
constexpr std::size_t kAchievementSize = sizeof(XdbfAchievementTableEntry);
// String id (u16), then text length in bytes (u16); the text follows.
constexpr std::size_t kStringRecordHeaderSize = 4;
constexpr std::uint8_t kMagic[4] = {'X', 'D', 'B', 'F'};

}  // namespace

// Keeps pointers into the caller's bytes and copies nothing, so the buffer has to outlive the
// wrapper and the blocks it hands out. When a check fails, the data pointer and size are cleared.
XdbfWrapper::XdbfWrapper(const std::uint8_t* data, std::size_t data_size)
    : data_(data), data_size_(data_size) {
  auto invalidate = [this] {
    data_ = nullptr;
    data_size_ = 0;
  };
  if (!data_ || data_size_ <= kHeaderSize || std::memcmp(data_, kMagic, sizeof(kMagic)) != 0) {
    invalidate();
    return;
  }
  std::uint64_t entry_table_length = LoadBigEndian<std::uint32_t>(data_ + 8);
  std::uint32_t entry_count = LoadBigEndian<std::uint32_t>(data_ + 12);
  std::uint64_t free_table_length = LoadBigEndian<std::uint32_t>(data_ + 16);
  // The content area starts after both tables at their full slot counts, used or not: 512 entry
  // slots and 512 free slots give 24 + 9216 + 4096 = 13336.
  std::uint64_t content_offset =
      kHeaderSize + kEntrySize * entry_table_length + kFreeSlotSize * free_table_length;
  if (content_offset > data_size_) {
    QEL_LOG_ERROR(log::core(),
                  "XDBF: {} entry slots and {} free slots need {} bytes, the data has {}",
                  entry_table_length, free_table_length, content_offset, data_size_);
    invalidate();
    return;
  }
  // GetEntry loops up to the count in use without checking the table's end again, so the count has
  // to fit in the slots measured above.
  if (entry_count > entry_table_length) {
    QEL_LOG_ERROR(log::core(), "XDBF: {} entries in use but only {} entry slots", entry_count,
                  entry_table_length);
    invalidate();
    return;
  }
  header_ = data_;
  entries_ = data_ + kHeaderSize;
  free_table_ = entries_ + kEntrySize * entry_table_length;
  content_ = data_ + content_offset;
  entry_count_ = entry_count;
}

// Searches the used entries in order and takes the first match on section and id. If that entry's
// range is bad, the result is empty and no later duplicate is tried.
XdbfBlock XdbfWrapper::GetEntry(XdbfSection section, std::uint64_t id) const {
  if (!is_valid()) return {};
  for (std::uint32_t i = 0; i < entry_count_; ++i) {
    const std::uint8_t* entry = entries_ + kEntrySize * i;
    if (LoadBigEndian<std::uint16_t>(entry) != static_cast<std::uint16_t>(section) ||
        LoadBigEndian<std::uint64_t>(entry + 2) != id) {
      continue;
    }
    std::uint64_t offset = LoadBigEndian<std::uint32_t>(entry + 10);
    std::uint64_t size = LoadBigEndian<std::uint32_t>(entry + 14);
    std::uint64_t available = static_cast<std::uint64_t>(data_ + data_size_ - content_);
    // The offset is tested first so that the subtraction cannot go below zero. With 100 bytes
    // available, offset 90 and size 20 fail because only 10 remain, while offset 100 with size 0
    // passes.
    if (offset > available || size > available - offset) {
      QEL_LOG_ERROR(log::core(),
                    "XDBF: block {}/{:X} at {} ({} bytes) runs past the content area ({} bytes)",
                    static_cast<unsigned>(section), id, offset, size, available);
      return {};
    }
    return {content_ + offset, static_cast<std::size_t>(size)};
  }
  return {};
}

// The language number serves as the entry id of its string table. Records vary in length, so they
// are walked from the start. An empty result may mean no table, a damaged one, an unknown id or an
// empty string.
std::string XdbfWrapper::GetStringTableEntry(XLanguage language, std::uint16_t string_id) const {
  XdbfBlock block =
      GetEntry(XdbfSection::kSectionStringTable, static_cast<std::uint64_t>(language));
  if (!block) return {};
  if (block.size < kTableRecordsOffset) {
    QEL_LOG_ERROR(log::core(), "XDBF: string table of language {} is only {} bytes",
                  static_cast<std::uint32_t>(language), block.size);
    return {};
  }
  std::uint16_t count = LoadBigEndian<std::uint16_t>(block.buffer + kBlockHeaderSize);
  std::size_t position = kTableRecordsOffset;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Cannot wrap: position starts within the block, and the length check below keeps each step
    // inside it.
    std::size_t left = block.size - position;
    if (left < kStringRecordHeaderSize) {
      QEL_LOG_ERROR(log::core(),
                    "XDBF: string table of language {} ends after {} of its {} strings",
                    static_cast<std::uint32_t>(language), i, count);
      return {};
    }
    std::uint16_t id = LoadBigEndian<std::uint16_t>(block.buffer + position);
    std::size_t length = LoadBigEndian<std::uint16_t>(block.buffer + position + 2);
    if (length > left - kStringRecordHeaderSize) {
      QEL_LOG_ERROR(log::core(),
                    "XDBF: string {:X} of language {} ({} bytes) runs past its table",
                    id, static_cast<std::uint32_t>(language), length);
      return {};
    }
    const char* text = reinterpret_cast<const char*>(block.buffer + position + 4);
    if (id == string_id) return std::string(text, length);
    // A 5-byte string at position 14 puts the next record at 14 + 4 + 5 = 23.
    position += kStringRecordHeaderSize + length;
  }
  return {};
}

std::vector<XdbfAchievementTableEntry> XdbfWrapper::GetAchievements() const {
  XdbfBlock block = GetEntry(XdbfSection::kSectionMetadata, kXdbfIdXach);
  if (!block) return {};
  // Has to precede the division below, whose subtraction would wrap for a shorter block.
  if (block.size < kTableRecordsOffset) {
    QEL_LOG_ERROR(log::core(), "XDBF: achievement table is only {} bytes", block.size);
    return {};
  }
  std::size_t count = LoadBigEndian<std::uint16_t>(block.buffer + kBlockHeaderSize);
  std::size_t fitting = (block.size - kTableRecordsOffset) / kAchievementSize;
  // Records have a fixed size, so a count that is too high costs only the missing ones: a claim of
  // 12 with space for 10 returns 10. The string table instead gives up at its first broken record.
  if (count > fitting) {
    QEL_LOG_ERROR(log::core(),
                  "XDBF: achievement table holds {} records but claims {}; reading {}", fitting,
                  count, fitting);
    count = fitting;
  }
  std::vector<XdbfAchievementTableEntry> achievements(count);
  const std::uint8_t* record = block.buffer + kTableRecordsOffset;
  for (XdbfAchievementTableEntry& achievement : achievements) {
    // Bytes are copied as stored, without byte-order conversion, and no longer depend on the
    // source buffer.
    std::memcpy(achievement.bytes.data(), record, kAchievementSize);
    record += kAchievementSize;
  }
  return achievements;
}

XLanguage XdbfGameData::default_language() const {
  XdbfBlock block = GetEntry(XdbfSection::kSectionMetadata, kXdbfIdXstc);
  if (!block) return XLanguage::kEnglish;
  if (block.size < kBlockHeaderSize + 4) {
    QEL_LOG_ERROR(log::core(), "XDBF: title settings are only {} bytes", block.size);
    return XLanguage::kEnglish;
  }
  // The stored number is cast without a check against the known languages, so callers may get a
  // value with no enumerator.
  return static_cast<XLanguage>(LoadBigEndian<std::uint32_t>(block.buffer + kBlockHeaderSize));
}

// A language exists here if it has a non-empty title. The default returned otherwise is not tested
// for one.
XLanguage XdbfGameData::GetExistingLanguage(XLanguage language) const {
  return title(language).empty() ? default_language() : language;
}

std::string XdbfGameData::title(XLanguage language) const {
  return GetStringTableEntry(language, static_cast<std::uint16_t>(kXdbfIdTitle));
}

std::string XdbfGameData::title() const { return title(default_language()); }

// Shares its id with the title string; the section tells them apart.
XdbfBlock XdbfGameData::icon() const { return GetEntry(XdbfSection::kSectionImage, kXdbfIdTitle); }

}  // namespace qel::system::util
