#pragma once

// Readers of a title's XDBF database: the title data (display names in every
// language, the icon, achievements) that the executable carries as a
// resource section named by its title id.
//
// XdbfWrapper and XdbfGameData are read-only views over the caller's bytes:
// they copy and own nothing, so the bytes must outlive the view and must not
// change under it. Any number of threads may read one view. All fields of the
// format are big-endian.
//
// Nothing here fails loudly toward the caller. Bytes that are no database give
// an invalid view (is_valid false) on which every lookup finds nothing: an
// empty block, an empty string, an empty list, English as default language.
// Every offset, length and count read from the data is checked against the
// given size first; a database whose tables or blocks run past it is reported
// once per lookup on the "core" log and treated as holding nothing there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/system/xlanguage.h"

namespace qel::system::util {

enum class XdbfSection : std::uint16_t {
  kSectionMetadata = 1,
  kSectionImage = 2,
  kSectionStringTable = 3,
};

// Ids of the blocks read here.
inline constexpr std::uint64_t kXdbfIdTitle = 0x8000;  // icon (image) and name (string id)
inline constexpr std::uint64_t kXdbfIdXach = 0x58414348;  // "XACH": achievement table
inline constexpr std::uint64_t kXdbfIdXstc = 0x58535443;  // "XSTC": title settings

// One block of the database: its first byte and size; null and 0 when
// nothing was found.
struct XdbfBlock {
  const std::uint8_t* buffer = nullptr;
  std::size_t size = 0;

  explicit operator bool() const { return buffer != nullptr; }
};

// One achievement record as stored (36 bytes, big-endian); the accessors
// convert the fields readers use to host order.
struct XdbfAchievementTableEntry {
  std::array<std::uint8_t, 36> bytes;

  std::uint16_t id() const { return LoadBigEndian<std::uint16_t>(&bytes[0]); }
  // String ids, looked up in the string table of the chosen language.
  std::uint16_t label_id() const { return LoadBigEndian<std::uint16_t>(&bytes[2]); }
  std::uint16_t description_id() const { return LoadBigEndian<std::uint16_t>(&bytes[4]); }
  // The description shown while the achievement is not achieved.
  std::uint16_t unachieved_id() const { return LoadBigEndian<std::uint16_t>(&bytes[6]); }
  std::uint32_t image_id() const { return LoadBigEndian<std::uint32_t>(&bytes[8]); }
  std::uint16_t gamerscore() const { return LoadBigEndian<std::uint16_t>(&bytes[12]); }
  std::uint32_t flags() const { return LoadBigEndian<std::uint32_t>(&bytes[16]); }
};
static_assert(sizeof(XdbfAchievementTableEntry) == 36);

class XdbfWrapper {
 public:
  // `data` may be null (a title without title data).
  XdbfWrapper(const std::uint8_t* data, std::size_t data_size);

  bool is_valid() const { return data_ != nullptr; }

  // The block of the first entry in use with this section and id.
  XdbfBlock GetEntry(XdbfSection section, std::uint64_t id) const;
  // The UTF-8 text of `string_id` in the language's string table; empty when
  // the language has no table or the table no such string.
  std::string GetStringTableEntry(XLanguage language, std::uint16_t string_id) const;
  // The achievement records in stored order; empty without an achievement
  // table.
  std::vector<XdbfAchievementTableEntry> GetAchievements() const;

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t data_size_ = 0;
  // Set for a valid database only; the tables lie wholly inside the data.
  const std::uint8_t* header_ = nullptr;
  const std::uint8_t* entries_ = nullptr;
  const std::uint8_t* free_table_ = nullptr;
  const std::uint8_t* content_ = nullptr;
  std::uint32_t entry_count_ = 0;
};

// The title-data lookups over a database.
class XdbfGameData : public XdbfWrapper {
 public:
  using XdbfWrapper::XdbfWrapper;

  // From the title settings; English when the database has none.
  XLanguage default_language() const;
  // `language` when the title has a display name in it, else the default.
  XLanguage GetExistingLanguage(XLanguage language) const;
  // The display name in `language`; empty when that language has none.
  std::string title(XLanguage language) const;
  // The display name in the default language.
  std::string title() const;
  // The title icon's image bytes, as stored.
  XdbfBlock icon() const;
};

}  // namespace qel::system::util
