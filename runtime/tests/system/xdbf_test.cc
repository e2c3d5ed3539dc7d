// XDBF title data read from databases built by the test-support builder.
// Every database is read from an exact-size copy, so that a read past its end
// is caught under the address sanitizer.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qel/system/xdbf_utils.h"
#include "qel_test/exact_bytes.h"
#include "qel_test/log_capture.h"
#include "qel_test/title_data_builder.h"

namespace {

using qel::system::XLanguage;
using qel::system::util::XdbfBlock;
using qel::system::util::XdbfGameData;
using qel::system::util::XdbfSection;
using qel::system::util::XdbfWrapper;
using qel::test::ExactBytes;
using qel::test::PutBig16;
using qel::test::PutBig32;
using qel::test::XdbfBuilder;

// Entry ids in the metadata section. The first is looked up in databases that must find nothing,
// and the second is the id under which a hand-made title settings block is stored.
constexpr std::uint64_t kXach = 0x58414348;
constexpr std::uint64_t kXstc = 0x58535443;

XLanguage Language(std::uint32_t number) { return static_cast<XLanguage>(number); }

// Copies a block so that it can be compared by value. A block that tests false becomes an empty
// vector and its pointer is not used.
std::vector<std::uint8_t> Bytes(const XdbfBlock& block) {
  return block ? std::vector<std::uint8_t>(block.buffer, block.buffer + block.size)
               : std::vector<std::uint8_t>{};
}

// Every lookup of an invalid or empty database finds nothing.
void ExpectFindsNothing(const XdbfGameData& data) {
  // The lookups must be harmless on invalid data as well: they return empty blocks, strings and
  // lists. default_language() is the exception, since it always has an answer and falls back to
  // English.
  EXPECT_FALSE(data.GetEntry(XdbfSection::kSectionMetadata, kXach));
  EXPECT_EQ(data.GetEntry(XdbfSection::kSectionImage, 0x8000).size, 0u);
  EXPECT_EQ(data.GetStringTableEntry(XLanguage::kEnglish, 0x8000), "");
  EXPECT_TRUE(data.GetAchievements().empty());
  EXPECT_EQ(data.default_language(), XLanguage::kEnglish);
  EXPECT_EQ(data.title(), "");
  EXPECT_FALSE(data.icon());
}

TEST(XdbfWrapper, BytesThatAreNoDatabaseGiveAnInvalidWrapperThatFindsNothing) {
  std::vector<std::uint8_t> database = XdbfBuilder().AddTitleSettings(3).Build();
  // Only the first byte differs from a good database. The header-only copy has the opposite fault:
  // its magic is right, but it is cut off after 24 bytes, before the entry that its header counts.
  std::vector<std::uint8_t> wrong_magic = database;
  wrong_magic[0] = 'Y';
  std::vector<std::uint8_t> header_only(database.begin(), database.begin() + 24);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"short", {'X', 'D', 'B', 'F'}},
      {"24 bytes beginning with the magic", header_only},
      {"wrong magic", wrong_magic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBytes bytes(c.bytes);
    XdbfGameData data(bytes.data(), bytes.size());
    EXPECT_FALSE(data.is_valid());
    ExpectFindsNothing(data);
  }
  // A null pointer must be refused even though the size claims 100 bytes.
  XdbfGameData null_data(nullptr, 100);
  EXPECT_FALSE(null_data.is_valid());
  ExpectFindsNothing(null_data);
}

TEST(XdbfWrapper, DatabaseWithoutEntriesIsValidAndFindsNothing) {
  std::vector<std::uint8_t> bytes = XdbfBuilder().Build();
  // A database without entries is just the header. This pins the header's size, so that the byte
  // added next makes the data 25 bytes long.
  ASSERT_EQ(bytes.size(), 24u);
  bytes.push_back(0);  // 25 bytes: one past the header
  ExactBytes exact(bytes);
  XdbfGameData data(exact.data(), exact.size());
  EXPECT_TRUE(data.is_valid());
  ExpectFindsNothing(data);
}

// An entry is found by section and id together. Id 7 stands in three sections, and twice in
// section 2, where the earlier one wins.
TEST(XdbfWrapper, GetEntryTakesTheFirstEntryOfThatSectionAndId) {
  XdbfBuilder builder;
  builder.AddBlock(1, 7, {1, 1})
      .AddBlock(2, 7, {2, 2, 2})
      .AddBlock(3, 7, {3})
      .AddBlock(2, 7, {9, 9, 9, 9})   // a later duplicate: never returned
      .AddBlock(2, 8, {4, 4, 4, 4, 4});
  ExactBytes bytes(builder.Build());
  XdbfWrapper data(bytes.data(), bytes.size());
  ASSERT_TRUE(data.is_valid());
  struct Case {
    XdbfSection section;
    std::uint64_t id;
    std::vector<std::uint8_t> expected;
    // Position in the order of the AddBlock calls, from 0. Index 3 is the duplicate, which is why
    // the last case has 4.
    std::size_t block_index;
  } cases[] = {
      {XdbfSection::kSectionMetadata, 7, {1, 1}, 0},
      {XdbfSection::kSectionImage, 7, {2, 2, 2}, 1},
      {XdbfSection::kSectionStringTable, 7, {3}, 2},
      {XdbfSection::kSectionImage, 8, {4, 4, 4, 4, 4}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.section) << "/" << c.id);
    XdbfBlock block = data.GetEntry(c.section, c.id);
    EXPECT_EQ(Bytes(block), c.expected);
    // The block points into the caller's bytes and is not a copy, so it is valid only as long as
    // they are.
    EXPECT_EQ(block.buffer, bytes.data() + builder.BlockOffset(c.block_index));
  }
  // Id 8 exists in section 2 but not in section 1. The second lookup has 7 in its low 32 bits and
  // one more bit above them, so it finds nothing only if all 64 bits are compared.
  EXPECT_FALSE(data.GetEntry(XdbfSection::kSectionMetadata, 8));
  EXPECT_FALSE(data.GetEntry(XdbfSection::kSectionImage, 0x7 | (1ull << 32)));
}

TEST(XdbfWrapper, EntriesBeyondTheCountInUseAreNotSearched) {
  XdbfBuilder builder;
  builder.AddBlock(1, 1, {1}).AddBlock(1, 2, {2});
  std::vector<std::uint8_t> bytes = builder.Build();
  // The word at 12 counts the entries in use, while the number of slots at 8 stays 2. The second
  // entry is still complete in the table but no longer counts.
  PutBig32(bytes, 12, 1);  // only the first slot in use
  ExactBytes exact(bytes);
  XdbfWrapper data(exact.data(), exact.size());
  ASSERT_TRUE(data.is_valid());
  EXPECT_TRUE(data.GetEntry(XdbfSection::kSectionMetadata, 1));
  EXPECT_FALSE(data.GetEntry(XdbfSection::kSectionMetadata, 2));
}

// The content starts after every slot of both tables, used or not. Two blocks and three spare
// slots make five entries of 18 bytes, and two free slots take 8 bytes each: 24 + 90 + 16 = 130.
// Counting only the entries in use would put it at 24 + 36 + 16 = 76, inside the entry table.
TEST(XdbfWrapper, ContentAreaFollowsTheWholeEntryTableAndTheFreeTable) {
  XdbfBuilder builder;
  builder.set_spare_entry_slots(3).set_free_slots(2).AddStringTable(1, {{0x8000, "Spaced"}});
  builder.AddIcon({0x89, 'P', 'N', 'G'});
  ASSERT_EQ(builder.ContentOffset(), 24u + 18 * 5 + 8 * 2);
  ExactBytes bytes(builder.Build());
  XdbfGameData data(bytes.data(), bytes.size());
  ASSERT_TRUE(data.is_valid());
  EXPECT_EQ(data.title(XLanguage::kEnglish), "Spaced");
  EXPECT_EQ(Bytes(data.icon()), (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
}

// A missing id, a missing table and a stored empty string all give "", so callers cannot tell them
// apart. Of two tables for one language only the first is searched.
TEST(XdbfWrapper, StringTableEntriesByLanguageAndId) {
  XdbfBuilder builder;
  builder.AddStringTable(1, {{1, "one"}, {2, ""}, {0x8000, "English title"}})
      .AddStringTable(3, {{1, "eins"}, {0x8000, "Deutscher Titel \xC3\xA4"}})
      .AddStringTable(5, {})
      .AddStringTable(3, {{1, "shadowed"}});
  ExactBytes bytes(builder.Build());
  XdbfWrapper data(bytes.data(), bytes.size());
  struct Case {
    std::uint32_t language;
    std::uint16_t id;
    const char* expected;
  } cases[] = {
      {1, 1, "one"},
      {1, 2, ""},
      {1, 0x8000, "English title"},
      {1, 3, ""},
      {3, 1, "eins"},  // the first table of language 3
      {3, 0x8000, "Deutscher Titel \xC3\xA4"},
      {4, 1, ""},  // no table
      {5, 1, ""},  // an empty table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.language << "/" << c.id);
    EXPECT_EQ(data.GetStringTableEntry(Language(c.language), c.id), c.expected);
  }
}

// GetExistingLanguage returns the language asked for when the database has a title in it, and
// otherwise the default. Language 3 has a table and comes back as it is; 4 has none and becomes
// English.
TEST(XdbfGameData, TitleByLanguageAndTheExistingLanguage) {
  XdbfBuilder builder;
  builder.AddTitleSettings(1)
      .AddStringTable(1, {{0x8000, "Title"}})
      .AddStringTable(3, {{1, "Label"}, {0x8000, "Titel"}});
  ExactBytes bytes(builder.Build());
  XdbfGameData data(bytes.data(), bytes.size());
  EXPECT_EQ(data.title(Language(3)), "Titel");
  EXPECT_EQ(data.title(Language(4)), "");
  EXPECT_EQ(data.GetExistingLanguage(Language(3)), Language(3));
  EXPECT_EQ(data.GetExistingLanguage(Language(4)), XLanguage::kEnglish);
  EXPECT_EQ(data.title(), "Title");
}

// The French table alone does not make French the default. Without title settings the answer is
// English, and title() without an argument follows whichever default applies.
TEST(XdbfGameData, DefaultLanguageComesFromTheTitleSettings) {
  XdbfBuilder with_settings;
  with_settings.AddStringTable(1, {{0x8000, "English"}})
      .AddStringTable(4, {{0x8000, "Francais"}})
      .AddTitleSettings(4);
  XdbfBuilder without_settings;
  without_settings.AddStringTable(1, {{0x8000, "English"}})
      .AddStringTable(4, {{0x8000, "Francais"}});
  struct Case {
    const char* name;
    XdbfBuilder* builder;
    XLanguage default_language;
    const char* title;
  } cases[] = {
      {"with title settings", &with_settings, XLanguage::kFrench, "Francais"},
      {"without title settings", &without_settings, XLanguage::kEnglish, "English"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBytes bytes(c.builder->Build());
    XdbfGameData data(bytes.data(), bytes.size());
    EXPECT_EQ(data.default_language(), c.default_language);
    EXPECT_EQ(data.title(), c.title);
    // A language without a name falls back to the default.
    EXPECT_EQ(data.GetExistingLanguage(XLanguage::kJapanese), c.default_language);
  }
}

// Values such as 0xFFFE, 0xFFFF and 0xDEADBEEF have their top bit set, so a field read as signed
// or in the wrong byte order would not match.
TEST(XdbfWrapper, AchievementsAreHandedOutAsStoredInTableOrder) {
  XdbfBuilder builder;
  builder.AddStringTable(1, {{10, "label"}})
      .AddAchievements({
          {.id = 1, .label_id = 10, .description_id = 11, .unachieved_id = 12,
           .image_id = 0x00010001, .gamerscore = 20, .flags = 0x80000001},
          {.id = 0x1234, .label_id = 0xFFFE, .description_id = 2, .unachieved_id = 3,
           .image_id = 0xDEADBEEF, .gamerscore = 0xFFFF, .flags = 7},
      });
  std::vector<std::uint8_t> built = builder.Build();
  ExactBytes bytes(built);
  XdbfWrapper data(bytes.data(), bytes.size());
  auto achievements = data.GetAchievements();
  // Must stop the test on a mismatch, since the lines below index both records.
  ASSERT_EQ(achievements.size(), 2u);

  EXPECT_EQ(achievements[0].id(), 1);
  EXPECT_EQ(achievements[0].label_id(), 10);
  EXPECT_EQ(achievements[0].description_id(), 11);
  EXPECT_EQ(achievements[0].unachieved_id(), 12);
  EXPECT_EQ(achievements[0].image_id(), 0x00010001u);
  EXPECT_EQ(achievements[0].gamerscore(), 20);
  EXPECT_EQ(achievements[0].flags(), 0x80000001u);
  EXPECT_EQ(achievements[1].id(), 0x1234);
  EXPECT_EQ(achievements[1].label_id(), 0xFFFE);
  EXPECT_EQ(achievements[1].image_id(), 0xDEADBEEFu);
  EXPECT_EQ(achievements[1].gamerscore(), 0xFFFF);
  EXPECT_EQ(achievements[1].flags(), 7u);

  // The records are the stored big-endian bytes, unchanged.
  std::size_t records = builder.BlockOffset(1) + XdbfBuilder::kBlockHeaderSize + 2;
  // Records are 36 bytes each and follow the block's header and the two-byte count. The string
  // table was added first, so the achievements are block 1.
  for (std::size_t i = 0; i < achievements.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(achievements[i].bytes.data(), built.data() + records + 36 * i, 36), 0);
  }
}

// Two different databases with the same answer: one has an achievement table with a count of 0,
// the other has no such table at all.
TEST(XdbfWrapper, NoAchievementTableGivesAnEmptyList) {
  ExactBytes bytes(XdbfBuilder().AddTitleSettings(1).AddAchievements({}).Build());
  XdbfWrapper with_empty_table(bytes.data(), bytes.size());
  EXPECT_TRUE(with_empty_table.GetAchievements().empty());
  ExactBytes none(XdbfBuilder().AddTitleSettings(1).Build());
  XdbfWrapper without_table(none.data(), none.size());
  EXPECT_TRUE(without_table.GetAchievements().empty());
}

// Another image comes before the icon, so the icon has to be chosen by its id and not by its
// position. The bytes include zeros and line ends, which a read as text could cut or change.
TEST(XdbfGameData, IconIsTheWholeImageBlock) {
  std::vector<std::uint8_t> image = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  XdbfBuilder builder;
  builder.AddBlock(2, 0x8001, {1, 2, 3}).AddIcon(image).AddStringTable(1, {{0x8000, "T"}});
  ExactBytes bytes(builder.Build());
  XdbfGameData data(bytes.data(), bytes.size());
  XdbfBlock icon = data.icon();
  EXPECT_EQ(Bytes(icon), image);
  EXPECT_EQ(icon.buffer, bytes.data() + builder.BlockOffset(1));
}

// Tables that claim more than the data holds make the database invalid.
TEST(XdbfWrapper, TablesRunningPastTheDataMakeItInvalid) {
  // The header words patched below are the number of entry slots at 8, the entries in use at 12
  // and the free slots at 16. Each case spoils one of them in a database that is otherwise good.
  XdbfBuilder builder;
  builder.AddStringTable(1, {{0x8000, "Title"}});
  std::vector<std::uint8_t> good = builder.Build();
  struct Case {
    const char* name;
    // The largest counts must not wrap. In 32 bits, 24 + 18 * 0xFFFFFFFF comes out as 6, and 24 +
    // 18 + 8 * 0xFFFFFFFF as 34. Both would look like a content offset inside the data.
    std::size_t field;
    std::uint32_t value;
  } cases[] = {
      {"entry table past the end", 8, 1000},
      {"largest entry table", 8, 0xFFFFFFFF},
      {"free table past the end", 16, 1000},
      {"largest free table", 16, 0xFFFFFFFF},
      {"more entries in use than slots", 12, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bad = good;
    PutBig32(bad, c.field, c.value);
    ExactBytes bytes(bad);
    // Starts before the database is opened, because opening it logs the error. The count is taken
    // after all the lookups, so it also shows that they add no further message.
    qel::test::LogCapture capture;
    XdbfGameData data(bytes.data(), bytes.size());
    EXPECT_FALSE(data.is_valid());
    ExpectFindsNothing(data);
    EXPECT_EQ(capture.Count(spdlog::level::err, "XDBF:", "core"), 1);
  }
}

// A block outside the content area is not found; the other blocks still are.
TEST(XdbfWrapper, BlocksOutsideTheDataAreNotFound) {
  XdbfBuilder builder;
  builder.AddIcon({1, 2, 3, 4}).AddStringTable(1, {{0x8000, "Title"}});
  std::vector<std::uint8_t> good = builder.Build();
  // Block offsets are relative to the start of the content area, so its size is the limit for
  // offset + size.
  std::size_t content_size = good.size() - builder.ContentOffset();
  // The icon was added first and so has entry 0. In an 18-byte entry the offset is the word at
  // byte 10 and the size the word at byte 14.
  std::size_t icon = XdbfBuilder::EntryOffset(0);
  struct Case {
    const char* name;
    // Offset and size must be added in more than 32 bits: 0xFFFFFFFF + 2 would wrap to 1 and pass
    // as inside. An offset past the end is refused even when the size is 0.
    std::uint32_t offset;
    std::uint32_t size;
  } cases[] = {
      {"offset past the end", static_cast<std::uint32_t>(content_size + 1), 0},
      {"size past the end", 0, static_cast<std::uint32_t>(content_size + 1)},
      {"one byte past the end", 1, static_cast<std::uint32_t>(content_size)},
      {"offset and size wrap 32 bits", 0xFFFFFFFF, 2},
      {"largest offset and size", 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bad = good;
    PutBig32(bad, icon + 10, c.offset);
    PutBig32(bad, icon + 14, c.size);
    ExactBytes bytes(bad);
    XdbfGameData data(bytes.data(), bytes.size());
    // A bad block does not spoil the database. Blocks are checked when they are looked up, which
    // is why the log capture starts only after the database is opened and catches just the one
    // message from icon().
    ASSERT_TRUE(data.is_valid());
    qel::test::LogCapture capture;
    EXPECT_FALSE(data.icon());
    EXPECT_EQ(capture.Count(spdlog::level::err, "runs past the content area", "core"), 1);
    EXPECT_EQ(data.title(), "Title");
  }
  // A block that ends exactly at the end of the data is whole.
  std::vector<std::uint8_t> edge = good;
  // The limit itself is allowed: offset content_size - 2 plus size 2 is exactly content_size. So
  // the check must refuse only what is greater.
  PutBig32(edge, icon + 10, static_cast<std::uint32_t>(content_size - 2));
  PutBig32(edge, icon + 14, 2);
  ExactBytes bytes(edge);
  XdbfGameData data(bytes.data(), bytes.size());
  EXPECT_EQ(data.icon().size, 2u);
  EXPECT_EQ(data.icon().buffer, bytes.data() + bytes.size() - 2);
}

TEST(XdbfWrapper, StringTablesClaimingMoreThanTheyHoldReadOnlyWhatLiesInside) {
  // A block header of 12 bytes, the count at 12, then one record at 14: its id at 14, the length
  // of its text at 16 and the text at 18.
  std::vector<std::uint8_t> one_string = {'X', 'S', 'T', 'R', 0, 0, 0, 1, 0, 0, 0, 0,
                                          0, 1,          // count
                                          0, 5, 0, 2, 'h', 'i'};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> block;
    std::uint16_t id;
    const char* expected;
    // Whether the lookup must log an error.
    bool corrupt;
  } cases[] = {
      {"whole table", one_string, 5, "hi", false},
      {"shorter than its count", one_string, 5, "", true},   // count patched to 3 below
      {"record text past the end", one_string, 6, "", true},  // length patched below
      {"cut inside a record header", {'X', 'S', 'T', 'R', 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 5},
       5, "", true},
      {"no room for the count", {'X', 'S', 'T', 'R', 0, 0, 0, 1, 0, 0, 0, 0, 0}, 5, "", true},
  };
  // Byte 13 is the low byte of the count, which now claims three records where there is one.
  // Looking for id 9, which is not there, makes the search go past the only record and reach the
  // end of the block.
  cases[1].block[13] = 3;
  cases[1].id = 9;
  // Byte 17 is the low byte of the record's length. The lookup uses the record's own id 5, so the
  // text that runs past the end is the very one asked for.
  cases[2].block[17] = 3;  // text of 3 bytes, 2 present
  cases[2].id = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XdbfBuilder builder;
    builder.AddBlock(3, 1, c.block);
    ExactBytes bytes(builder.Build());
    XdbfWrapper data(bytes.data(), bytes.size());
    qel::test::LogCapture capture;
    EXPECT_EQ(data.GetStringTableEntry(XLanguage::kEnglish, c.id), c.expected);
    EXPECT_EQ(capture.Count(spdlog::level::err, "XDBF:", "core"), c.corrupt ? 1 : 0);
  }
  // A string before the point where a table breaks off is still found.
  std::vector<std::uint8_t> long_count = one_string;
  // The same table with a count of 2, but now the lookup is for the record that is present. The
  // search returns it before it reaches the place where the second record should be.
  long_count[13] = 2;
  XdbfBuilder builder;
  builder.AddBlock(3, 1, long_count);
  ExactBytes bytes(builder.Build());
  XdbfWrapper data(bytes.data(), bytes.size());
  EXPECT_EQ(data.GetStringTableEntry(XLanguage::kEnglish, 5), "hi");
}

// The count is a claim, and the block's size is the limit. With 0xFFFF claimed, 72 bytes after the
// count still give 72 / 36 = 2 records, and with 71 bytes only one whole record is left. A block
// of 13 bytes has one byte of the count, so it gives none.
TEST(XdbfWrapper, AchievementTablesClaimingMoreThanTheyHoldGiveOnlyWholeRecords) {
  XdbfBuilder builder;
  builder.AddAchievements({{.id = 1}, {.id = 2}});
  std::vector<std::uint8_t> bytes = builder.Build();
  std::size_t count = builder.BlockOffset(0) + XdbfBuilder::kBlockHeaderSize;
  struct Case {
    const char* name;
    std::uint16_t count;
    std::size_t block_size;
    std::size_t expected;
  } cases[] = {
      {"count beyond the records", 0xFFFF, 12 + 2 + 72, 2},
      {"last record cut short", 2, 12 + 2 + 71, 1},
      {"no room for the count", 2, 13, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bad = bytes;
    PutBig16(bad, count, c.count);
    // The size in the entry and the end of the data are cut to the same point. The block therefore
    // stays inside the content area, and what is tested is the reading of the table and not the
    // check on the block.
    PutBig32(bad, XdbfBuilder::EntryOffset(0) + 14, static_cast<std::uint32_t>(c.block_size));
    bad.resize(builder.BlockOffset(0) + c.block_size);
    ExactBytes exact(bad);
    XdbfWrapper data(exact.data(), exact.size());
    qel::test::LogCapture capture;
    auto achievements = data.GetAchievements();
    ASSERT_EQ(achievements.size(), c.expected);
    // The builder was given ids 1 and 2, so record i must have id i + 1. This shows that the
    // records kept are the first ones, in order.
    for (std::size_t i = 0; i < achievements.size(); ++i) EXPECT_EQ(achievements[i].id(), i + 1);
    // One message for each table, however many of the claimed records are absent.
    EXPECT_EQ(capture.Count(spdlog::level::err, "XDBF:", "core"), 1);
  }
}

TEST(XdbfGameData, TitleSettingsTooShortForTheLanguageGiveEnglish) {
  XdbfBuilder builder;
  // After the 12-byte block header only three bytes are left where the language should be. The
  // block itself is found, so this is not the case of missing title settings, and it is logged as
  // an error.
  builder.AddBlock(1, kXstc, {'X', 'S', 'T', 'C', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})  // 15 bytes
      .AddStringTable(1, {{0x8000, "English"}});
  ExactBytes bytes(builder.Build());
  XdbfGameData data(bytes.data(), bytes.size());
  qel::test::LogCapture capture;
  EXPECT_EQ(data.default_language(), XLanguage::kEnglish);
  EXPECT_EQ(capture.Count(spdlog::level::err, "title settings", "core"), 1);
  // title() without an argument uses the same fallback, so the title can still be read.
  EXPECT_EQ(data.title(), "English");
}

}  // namespace
