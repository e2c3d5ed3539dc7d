// The console's content records: their layout, the rules of their text
// fields and the comparison the content store uses.

#include "qel/system/xam/content_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using qel::system::xam::XCONTENT_AGGREGATE_DATA;
using qel::system::xam::XCONTENT_DATA;

// Checks the content records as the guest sees them in memory and as the store compares them. Data
// builds a plain record through the setters, and the tests wrap it in an aggregate record, whose
// constructor cleans up the text fields and fills in defaults for owner and title. One test then
// looks at fields and raw bytes, the other changes one thing at a time and compares.
XCONTENT_DATA Data(std::uint32_t device, std::uint32_t type, std::u16string_view display,
                   std::string_view file) {
  XCONTENT_DATA data{};
  data.device_id = device;
  data.content_type = type;
  data.set_display_name(display);
  data.set_file_name(file);
  return data;
}

TEST(ContentRecords, TextFieldsKeepTheirLimits) {
  XCONTENT_DATA guest{};
  // 128 units and no NUL, as a guest may write them.
  for (auto& unit : guest.display_name_units) unit = std::uint16_t{'n'};
  std::memset(guest.file_name_bytes, 'f', sizeof(guest.file_name_bytes));
  guest.padding[0] = guest.padding[1] = 0xEE;
  // Building the aggregate forces a NUL into the last display name unit, so 128 units become 127.
  // The file name keeps 42 characters, and the padding is cleared.
  const XCONTENT_AGGREGATE_DATA aggregate(guest);
  EXPECT_EQ(guest.display_name().size(), 128u);
  EXPECT_EQ(aggregate.data.display_name(), std::u16string(127, u'n'));
  EXPECT_EQ(aggregate.data.display_name_units[127].get(), 0);
  EXPECT_EQ(aggregate.data.file_name(), std::string(42, 'f'));
  EXPECT_EQ(aggregate.data.padding[0], 0);
  EXPECT_EQ(aggregate.data.padding[1], 0);
  EXPECT_EQ(aggregate.xuid(), 0u);
  EXPECT_EQ(aggregate.title_id, 0xFFFFFFFFu);

  XCONTENT_DATA short_names = Data(1, 1, u"ten units!", "save\0junk");
  const XCONTENT_AGGREGATE_DATA from_short(short_names);
  EXPECT_EQ(from_short.data.display_name(), u"ten units!");
  for (std::size_t i = 10; i < 128; ++i) EXPECT_EQ(from_short.data.display_name_units[i].get(), 0);
  // Ten bytes are the five of "save0", the NUL and "tail". Reading has to stop at the NUL although
  // more text follows.
  std::memcpy(short_names.file_name_bytes, "save0\0tail", 10);
  EXPECT_EQ(short_names.file_name(), "save0");
  // Big-endian in place.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&from_short);
  // Device 1 is stored as 00 00 00 01, so byte 3 holds the 1. The display name starts at offset 8,
  // after two 32-bit fields, with 't' as 00 74.
  EXPECT_EQ(bytes[3], 1);
  EXPECT_EQ(bytes[8], 0);
  EXPECT_EQ(bytes[9], 't');
}

TEST(ContentRecords, EqualityIgnoresOwnerAndDisplayNameButNotFileNameCase) {
  const XCONTENT_AGGREGATE_DATA base(Data(1, 1, u"Save", "save01"));
  // The changes are lambdas without captures, so they convert to plain function pointers.
  struct Case {
    const char* name;
    void (*change)(XCONTENT_AGGREGATE_DATA&);
    bool equal;
  } cases[] = {
      {"XUID", [](XCONTENT_AGGREGATE_DATA& r) { r.set_xuid(0xE000000012345678); }, true},
      {"display name", [](XCONTENT_AGGREGATE_DATA& r) { r.data.set_display_name(u"Other"); },
       true},
      {"bytes after the file name's NUL",
       [](XCONTENT_AGGREGATE_DATA& r) { r.data.file_name_bytes[10] = 'x'; }, true},
      {"file name case", [](XCONTENT_AGGREGATE_DATA& r) { r.data.set_file_name("SAVE01"); },
       false},
      {"device", [](XCONTENT_AGGREGATE_DATA& r) { r.data.device_id = 2u; }, false},
      {"type", [](XCONTENT_AGGREGATE_DATA& r) { r.data.content_type = 2u; }, false},
      {"the running title named", [](XCONTENT_AGGREGATE_DATA& r) { r.title_id = 0x11223344u; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps the changes apart, so a result comes from one difference
    // alone.
    XCONTENT_AGGREGATE_DATA other = base;
    c.change(other);
    EXPECT_EQ(other == base, c.equal);
  }
}

}  // namespace
