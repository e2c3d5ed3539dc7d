/*
 * Checks that TranslateUnicodeString turns a guest string record, whose buffer holds big-endian
 * 16-bit units, into a host UTF-16 string. The fixture allocates one block in the system heap, and
 * Record() rewrites the record at its start for each case: it stores the units first, then length,
 * maximum_length and the guest address of the buffer. The table test keeps its units in the same
 * block, while the last test puts them in a different heap.
 */
#include "qel/system/unicode_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qel/core/byte_order.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/guest_strings.h"
#include "qel_test/guest_memory.h"

namespace {

using qel::kernel::X_UNICODE_STRING;
using qel::system::util::TranslateUnicodeString;

class UnicodeStringTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    record_ = guest_->SystemHeapAlloc(0x100);
    ASSERT_NE(record_, 0u);
  }
  // A record at record_ over big-endian units at `buffer`.
  const X_UNICODE_STRING* Record(std::uint32_t buffer, std::uint16_t length,
                                 std::uint16_t maximum_length, const std::u16string& units) {
    // The units are not checked against the space at `buffer`, so the caller must leave enough. At
    // record_ + 0x20 the block has 0xE0 bytes left, room for 112 units.
    std::uint8_t* host = guest_->TranslateVirtual(buffer);
    for (std::size_t i = 0; i < units.size(); ++i) {
      qel::StoreBigEndian<std::uint16_t>(host + 2 * i, units[i]);
    }
    auto* record = guest_->TranslateVirtual<X_UNICODE_STRING*>(record_);
    record->length = length;
    record->maximum_length = maximum_length;
    record->buffer = buffer;
    return record;
  }

  qel::test::GuestMemory guest_;
  std::uint32_t record_ = 0;
};

TEST_F(UnicodeStringTest, ReadsHalfTheLengthInUnitsWhateverTheBufferSize) {
  const std::uint32_t buffer = record_ + 0x20;
  // The length is in bytes: 5 gives 5 / 2 = 2 whole units, "He". A length of 6 beside a
  // maximum_length of 0 still gives three units, and a zero unit inside the length does not end
  // the string.
  struct Case {
    const char* name;
    std::uint16_t length;
    std::uint16_t maximum_length;
    std::u16string units;
    std::u16string expected;
  } cases[] = {
      {"whole", 10, 12, u"Hello", u"Hello"},
      {"odd byte dropped", 5, 12, u"Hello", u"He"},
      {"zero unit kept", 8, 8, std::u16string(u"ab\0d", 4), std::u16string(u"ab\0d", 4)},
      {"size ignored", 6, 0, u"xyz!", u"xyz"},
      {"non-ASCII", 4, 4, u"\u00E9\u4E2D", u"\u00E9\u4E2D"},
      {"empty", 0, 10, u"abc", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TranslateUnicodeString(&guest_.memory(),
                                     Record(buffer, c.length, c.maximum_length, c.units)),
              c.expected);
  }
}

TEST_F(UnicodeStringTest, NullRecordIsEmpty) {
  EXPECT_EQ(TranslateUnicodeString(&guest_.memory(), nullptr), u"");
}

// A buffer in the 0xE0000000 window goes through that heap's host offset,
// as every other guest access to it does.
TEST_F(UnicodeStringTest, BufferInAnotherHeapUsesItsHostOffset) {
  qel::memory::BaseHeap* heap = guest_->LookupHeap(0xE0000000);
  ASSERT_NE(heap, nullptr);
  std::uint32_t buffer = 0;
  ASSERT_TRUE(heap->Alloc(0x1000, 0x1000, qel::memory::kAllocReserve | qel::memory::kAllocCommit,
                          qel::memory::kProtectRead | qel::memory::kProtectWrite, false, &buffer));
  ASSERT_GE(buffer, 0xE0000000u);
  EXPECT_EQ(TranslateUnicodeString(&guest_.memory(), Record(buffer, 8, 8, u"Disc")), u"Disc");
}

}  // namespace
